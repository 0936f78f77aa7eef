/*
 * Converts port mappings to JSON text and back. FormatMappings writes the rows as they are, while
 * ParseSavedMappings checks each element by itself, so one bad entry costs only itself and not the
 * rest of the list.
 */
#include "peers/mappings_text.h"

#include <json/value.h>

#include <set>

#include "core/json_text.h"
#include "core/logging.h"

namespace corvane::Net::NATT {

namespace {

bool ReadAddress(const Json::Value& value, boost::asio::ip::address_v4& address) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  boost::system::error_code error;
  address = boost::asio::ip::make_address_v4(text, error);
  // Comparing with the text form accepts only the spelling FormatMappings itself writes.
  return !error && address.to_string() == text;
}

bool ReadNumber(const Json::Value& value, int64_t minimum, int64_t maximum, int64_t& number) {
  if (!value.isIntegral()) return false;
  // The second argument lies just below the valid range, so getting it back fails the next test.
  // For ext_port, with a minimum of 1, that value is 0.
  number = Core::JsonInt(value, minimum - 1, minimum, maximum);
  return number >= minimum;
}

}  // namespace

std::string FormatMappings(const std::vector<MappingRow>& rows) {
  Json::Value array(Json::arrayValue);
  for (const auto& row : rows) {
    Json::Value element(Json::objectValue);
    element["local_ip"] = row.local_ip.to_string();
    element["local_port"] = row.local_port;
    element["gw_ip"] = row.gw_ip.to_string();
    element["ext_ip"] = row.ext_ip.to_string();
    element["ext_port"] = row.ext_port;
    element["expire_at"] = static_cast<Json::Int64>(row.expire_at);
    array.append(element);
  }
  return Core::JsonCompact(array) + "\n";
}

std::vector<MappingRow> ParseSavedMappings(const std::string& saved, uint16_t port, time_t now) {
  std::vector<MappingRow> rows;
  Json::Value array;
  // Texts of at most two characters, such as "[]", cannot hold a mapping and are not parsed.
  if (saved.size() <= 2 || !Core::ParseJson(saved, array) || !array.isArray()) return rows;
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const auto& element : array) {
    const std::string text = Core::JsonCompact(element);
    MappingRow row;
    int64_t expire_at = 0;
    int64_t local_port = 0;
    int64_t ext_port = 0;
    // isObject must come first, as the lookups by name after it are not allowed on numbers or
    // strings.
    if (!element.isObject() || !ReadNumber(element["expire_at"], 0, INT64_MAX - 1, expire_at) ||
        !ReadNumber(element["local_port"], 0, 65535, local_port) ||
        !ReadNumber(element["ext_port"], 1, 65535, ext_port) ||
        !ReadAddress(element["local_ip"], row.local_ip) ||
        !ReadAddress(element["gw_ip"], row.gw_ip) || !ReadAddress(element["ext_ip"], row.ext_ip)) {
      CV_LOGGER(0).Warning("Skipped malformed port mapping: %s", text.c_str());
      continue;
    }
    // With now at 1000, a mapping that expires at 999 is skipped and one that expires at 1000 is
    // kept.
    if (expire_at < now) {
      CV_LOGGER(0).Warning("Skipped expired port mapping: %s", text.c_str());
      continue;
    }
    if (local_port != port) {
      CV_LOGGER(0).Warning("Skipped mapping because we're listening on another port %d: %s",
                           port, text.c_str());
      continue;
    }
    // Tested last, so an expired or malformed element does not block a usable one for the same
    // pair. Among usable ones the first wins, even if the external address differs.
    if (!seen.insert({row.local_ip.to_uint(), row.gw_ip.to_uint()}).second) {
      CV_LOGGER(0).Warning(
          "Skipped mapping because we're already have mapping on that gateway: %s", text.c_str());
      continue;
    }
    row.local_port = port;
    row.ext_port = static_cast<uint16_t>(ext_port);
    row.expire_at = expire_at;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace corvane::Net::NATT
