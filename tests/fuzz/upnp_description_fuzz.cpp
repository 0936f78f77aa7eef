// Device descriptions as a gateway serves them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "peers/upnp_http.h"
#include "peers/upnp_xml.h"

using namespace corvane::Net::UPnP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBody) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  // The same bytes as a chunked body, joined, when they frame as one.
  std::string joined;
  if (DecodeChunked(body, kMaxBody, joined)) {
    if (joined.size() > kMaxBody) __builtin_trap();
    body = joined;
  }
  WanService service;
  if (!ScanDescription(body, service)) return 0;
  const auto gateway = boost::asio::ip::make_address_v4("10.0.0.1");
  HttpUrl base;
  base.host = gateway;
  HttpUrl control;
  if (!service.url_base.empty() && !ParseGatewayUrl(service.url_base, gateway, base)) return 0;
  // Whatever the description says, the control URL never leaves the gateway.
  if (ResolveControlUrl(service.control_url, base, gateway, control) && control.host != gateway)
    __builtin_trap();
  return 0;
}
