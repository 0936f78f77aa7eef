/*
 * Drives a gateway's WAN connection service over SOAP. Load must succeed first: it fetches the
 * description, picks the service and stores the control URL and service type that the actions use.
 * Each action goes through Call, which builds the envelope, posts it and turns the HTTP result
 * into a code and named values. The actions are const, so a mapping made here is not remembered by
 * the object.
 */
#include "peers/upnp_igd.h"

#include "core/logging.h"
#include "peers/upnp_xml.h"

namespace corvane::Net::UPnP {

namespace {

// Values go into the envelope as text: markup characters are escaped.
std::string Escape(const std::string& text) {
  std::string out;
  // One pass over the input, so the ampersands of the entities written here are not escaped again:
  // "a<b&c" becomes "a&lt;b&amp;c".
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool Igd::Load(const boost::asio::ip::address_v4& gateway, const std::string& location,
               std::string& error) {
  HttpUrl description;
  if (!ParseGatewayUrl(location, gateway, description)) {
    error = "location is not an http URL on the gateway";
    return false;
  }
  const HttpResult reply = HttpGet(description);
  if (!reply.ok) {
    error = reply.error;
    return false;
  }
  if (reply.status != 200) {
    error = "HTTP status " + std::to_string(reply.status);
    return false;
  }
  WanService service;
  if (!ScanDescription(reply.body, service)) {
    error = "no WAN connection service";
    return false;
  }
  // Without a URLBase, a relative control path is resolved against the address the description
  // came from. A URLBase that is present but refused fails the load; there is no falling back.
  HttpUrl base = description;
  if (!service.url_base.empty() && !ParseGatewayUrl(service.url_base, gateway, base)) {
    error = "URLBase is not an http URL on the gateway";
    return false;
  }
  if (!ResolveControlUrl(service.control_url, base, gateway, control_)) {
    error = "control URL is not an http URL on the gateway";
    return false;
  }
  service_type_ = service.service_type;
  return true;
}

int Igd::Call(const std::string& action, std::initializer_list<Argument> arguments,
              SoapReply& reply) const {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"" + service_type_ + "\">";
  for (const auto& a : arguments)
    body += std::string("<") + a.name + ">" + Escape(a.value) + "</" + a.name + ">";
  body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
  // The action is named by service type and action joined with "#", such as
  // "urn:schemas-upnp-org:service:WANIPConnection:1#GetStatusInfo"; the type is the same one the
  // envelope uses as namespace.
  const HttpResult result = HttpPost(control_, service_type_ + "#" + action, body);
  if (!result.ok) {
    CV_LOGGER(0).Debug("%s: %s", action.c_str(), result.error.c_str());
    // Starting from an empty reply leaves no earlier values next to the failure code.
    reply = SoapReply{};
    reply.code = kHttpError;
    return reply.code;
  }
  reply = ReadSoapReply(result.status, result.body, action);
  return reply.code;
}

int Igd::GetStatusInfo(std::string& status) const {
  SoapReply reply;
  if (Call("GetStatusInfo", {}, reply) != 0) return reply.code;
  // A reply without this element still counts as success and leaves the status empty.
  status = reply.Value("NewConnectionStatus");
  return 0;
}

int Igd::GetExternalIPAddress(std::string& address) const {
  SoapReply reply;
  if (Call("GetExternalIPAddress", {}, reply) != 0) return reply.code;
  address = reply.Value("NewExternalIPAddress");
  return 0;
}

int Igd::AddPortMapping(const std::string& external_port, const std::string& internal_port,
                        const std::string& internal_client, const std::string& description,
                        const std::string& lease) const {
  SoapReply reply;
  return Call("AddPortMapping",
              {{"NewRemoteHost", ""},
               {"NewExternalPort", external_port},
               {"NewProtocol", "TCP"},
               {"NewInternalPort", internal_port},
               {"NewInternalClient", internal_client},
               {"NewEnabled", "1"},
               {"NewPortMappingDescription", description},
               {"NewLeaseDuration", lease.empty() ? "0" : lease}},
              reply);
}

// Remote host and protocol repeat what AddPortMapping sent, since a gateway identifies a mapping
// by remote host, external port and protocol together.
int Igd::DeletePortMapping(const std::string& external_port) const {
  SoapReply reply;
  return Call("DeletePortMapping",
              {{"NewRemoteHost", ""}, {"NewExternalPort", external_port}, {"NewProtocol", "TCP"}},
              reply);
}

}  // namespace corvane::Net::UPnP
