#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The mappings text a client stores (its account's "mappings_db"): a compact
// JSON array, one object per granted mapping. No I/O here.
namespace corvane::Net::NATT {

struct MappingRow {
  boost::asio::ip::address_v4 local_ip;
  uint16_t local_port = 0;
  boost::asio::ip::address_v4 gw_ip;
  boost::asio::ip::address_v4 ext_ip;
  uint16_t ext_port = 0;
  int64_t expire_at = 0;
};

// Members in name order, a line feed at the end.
std::string FormatMappings(const std::vector<MappingRow>& rows);

// The usable elements of a saved text for a client on `port`, one per
// (local, gateway) pair; expired ones, other ports' ones, repeats and
// malformed ones are skipped, each with a warning.
std::vector<MappingRow> ParseSavedMappings(const std::string& saved, uint16_t port, time_t now);

}  // namespace corvane::Net::NATT
