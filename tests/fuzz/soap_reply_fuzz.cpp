// SOAP replies of a gateway's WAN connection service.
#include <cstddef>
#include <cstdint>
#include <string>

#include "peers/upnp_xml.h"

using namespace corvane::Net::UPnP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Larger bodies are skipped, so the parser is run with at most kMaxBody bytes.
  if (size > kMaxBody) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (unsigned int status : {200u, 500u}) {
    const SoapReply reply = ReadSoapReply(status, body, "GetExternalIPAddress");
    ErrorText(reply.code);
    // The same body is read under both statuses: even a well-formed success body must give a
    // nonzero code under 500.
    if (reply.code == 0 && status != 200) __builtin_trap();
    reply.Value("NewExternalIPAddress");
  }
  return 0;
}
