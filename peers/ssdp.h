#pragma once

#include <string>

// Search for UPnP devices and services (SSDP M-SEARCH).
namespace corvane::Net::SSDP {

struct Service {
  std::string usn;
  std::string location;
  std::string st;
  std::string server;
  std::string address;  // the answering host
};

namespace Types {
inline constexpr const char* IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
inline constexpr const char* ROOT = "upnp:rootdevice";
inline constexpr const char* ALL = "ssdp:all";
inline constexpr const char* WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* WANPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
}  // namespace Types

// Searches `host` (an IP literal; IPv6 with an optional "%scope") on `port`
// for `mx` seconds. A unicast search ends at the target's first usable answer
// and hears no other sender; a multicast search keeps the last answer. True
// when an answer came.
bool ResolveService(const std::string& st, const std::string& host, unsigned short port,
                    Service& service, unsigned int mx);

}  // namespace corvane::Net::SSDP
