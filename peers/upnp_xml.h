#pragma once

#include <string>
#include <vector>

// What the port mapper reads from a gateway's XML: the description's WAN
// connection service and the values of a SOAP reply. A tag scanner, not an XML
// parser: namespace prefixes are ignored, element texts are taken as they
// stand (trimmed of white space). No I/O here.
namespace corvane::Net::UPnP {

// Bodies larger than this are not read.
inline constexpr size_t kMaxBody = 64 * 1024;

struct WanService {
  std::string service_type;
  std::string control_url;
  std::string url_base;  // the description's URLBase, empty when absent
};

// The first service of type WANIPConnection:1 or :2 or WANPPPConnection:1 in
// document order with a non-empty control URL.
bool ScanDescription(const std::string& body, WanService& service);

// The text of every element with the local name `name`, in document order.
std::vector<std::string> ElementTexts(const std::string& body, const std::string& name);

// Result codes besides 0 and the UPnP error codes of a fault.
inline constexpr int kUnknownError = -1;
inline constexpr int kHttpError = -3;
inline constexpr int kInvalidResponse = -4;

struct SoapReply {
  int code = kInvalidResponse;
  std::vector<std::pair<std::string, std::string>> values;  // the New* elements
  std::string Value(const std::string& name) const;
};

// 0 for an HTTP 200 reply holding `action`Response, the fault's errorCode for a
// fault, kHttpError for another status without one, kInvalidResponse else.
SoapReply ReadSoapReply(unsigned int http_status, const std::string& body,
                        const std::string& action);

// The text for a result code, for logs.
const char* ErrorText(int code);

}  // namespace corvane::Net::UPnP
