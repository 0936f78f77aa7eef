#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <string>

#include "peers/upnp_http.h"
#include "peers/upnp_xml.h"

namespace corvane::Net::UPnP {

// A gateway's WAN connection service, driven with SOAP. Results are 0 or a
// UPnP error code (negative for failures without one, see upnp_xml.h).
class Igd {
 public:
  // Fetches and scans the description at `location`; false with the reason.
  bool Load(const boost::asio::ip::address_v4& gateway, const std::string& location,
            std::string& error);

  int GetStatusInfo(std::string& status) const;
  int GetExternalIPAddress(std::string& address) const;
  // An empty lease asks for a permanent mapping.
  int AddPortMapping(const std::string& external_port, const std::string& internal_port,
                     const std::string& internal_client, const std::string& description,
                     const std::string& lease) const;
  int DeletePortMapping(const std::string& external_port) const;

  const std::string& ServiceType() const { return service_type_; }

 private:
  struct Argument {
    const char* name;
    std::string value;
  };
  int Call(const std::string& action, std::initializer_list<Argument> arguments,
           SoapReply& reply) const;

  HttpUrl control_;
  std::string service_type_;
};

}  // namespace corvane::Net::UPnP
