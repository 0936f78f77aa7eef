/*
 * Pulls named element texts out of description and SOAP bodies held in memory. NextTag is the one
 * place that recognises tags; the other scanners work with offsets into the same body, search
 * forward for a closing tag and resume behind it. ScanDescription uses this to choose a WAN
 * service, ReadSoapReply to turn a reply into a code and its New* values. Malformed input ends a
 * scan early instead of raising an error, so callers judge by the returned flag, code or list.
 */
#include "peers/upnp_xml.h"

#include <charconv>
#include <cstring>

namespace corvane::Net::UPnP {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsSpace(text[first])) ++first;
  while (last > first && IsSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

struct Tag {
  size_t begin = 0;  // '<'
  size_t end = 0;    // one past '>'
  bool closing = false;
  bool self_closing = false;
  std::string local_name;
};

// The next tag at or after `from`; comments, declarations and processing
// instructions are passed over. False when no whole tag remains.
bool NextTag(const std::string& body, size_t from, Tag& tag) {
  for (size_t at = body.find('<', from); at != std::string::npos; at = body.find('<', at + 1)) {
    if (body.compare(at, 4, "<!--") == 0) {
      const size_t close = body.find("-->", at + 4);
      if (close == std::string::npos) return false;
      // This is the '>' of "-->", so the loop step resumes right behind the comment. Comments come
      // before the general case because they may contain '>' and whole tags.
      at = close + 2;
      continue;
    }
    const size_t close = body.find('>', at + 1);
    if (close == std::string::npos) return false;
    // The '>' was found at or after at + 1, so that index lies inside the body.
    if (body[at + 1] == '?' || body[at + 1] == '!') {
      at = close;
      continue;
    }
    tag.begin = at;
    tag.end = close + 1;
    size_t name = at + 1;
    tag.closing = name < close && body[name] == '/';
    if (tag.closing) ++name;
    size_t name_end = name;
    while (name_end < close && !IsSpace(body[name_end]) && body[name_end] != '/') ++name_end;
    // For "<u:Foo/>" the name stops at the slash, self_closing is set and the local name becomes
    // "Foo".
    tag.self_closing = !tag.closing && body[close - 1] == '/';
    std::string qualified = body.substr(name, name_end - name);
    const size_t colon = qualified.rfind(':');
    tag.local_name = colon == std::string::npos ? qualified : qualified.substr(colon + 1);
    return true;
  }
  return false;
}

// Element texts of `name` between [from, to).
std::vector<std::string> Texts(const std::string& body, size_t from, size_t to,
                               const std::string& name) {
  std::vector<std::string> texts;
  Tag tag;
  size_t at = from;
  while (at < to && NextTag(body, at, tag) && tag.end <= to) {
    at = tag.end;
    if (tag.closing || tag.self_closing || tag.local_name != name) continue;
    Tag close;
    size_t search = tag.end;
    bool found = false;
    // The first closing tag of that name ends the element. An element nested in one of the same
    // name is therefore not reported separately, and inner markup stays in the text.
    while (NextTag(body, search, close) && close.end <= to) {
      if (close.closing && close.local_name == name) {
        found = true;
        break;
      }
      search = close.end;
    }
    // An element left open ends the search; texts found before it are kept.
    if (!found) break;
    texts.push_back(Trim(body.substr(tag.end, close.begin - tag.end)));
    at = close.end;
  }
  return texts;
}

// The comparison is exact: another version number or letter case does not match.
bool IsWanType(const std::string& type) {
  return type == "urn:schemas-upnp-org:service:WANIPConnection:1" ||
         type == "urn:schemas-upnp-org:service:WANIPConnection:2" ||
         type == "urn:schemas-upnp-org:service:WANPPPConnection:1";
}

}  // namespace

std::vector<std::string> ElementTexts(const std::string& body, const std::string& name) {
  return Texts(body, 0, body.size(), name);
}

bool ScanDescription(const std::string& body, WanService& service) {
  service = WanService{};
  const auto bases = ElementTexts(body, "URLBase");
  Tag tag;
  size_t at = 0;
  while (NextTag(body, at, tag)) {
    at = tag.end;
    if (tag.closing || tag.self_closing || tag.local_name != "service") continue;
    // The service's own closing tag (services do not nest).
    Tag close;
    size_t search = tag.end;
    bool found = false;
    while (NextTag(body, search, close)) {
      if (close.closing && close.local_name == "service") {
        found = true;
        break;
      }
      search = close.end;
    }
    if (!found) return false;
    const auto types = Texts(body, tag.end, close.begin, "serviceType");
    const auto controls = Texts(body, tag.end, close.begin, "controlURL");
    at = close.end;
    // A service that lacks a type or control URL is passed over, and the scan goes on behind its
    // closing tag, so a later complete service can still be chosen.
    if (types.empty() || controls.empty() || controls.front().empty()) continue;
    if (!IsWanType(types.front())) continue;
    service.service_type = types.front();
    service.control_url = controls.front();
    if (!bases.empty()) service.url_base = bases.front();
    return true;
  }
  return false;
}

// The first value of that name wins; an absent name gives an empty string, the same as an empty
// element.
std::string SoapReply::Value(const std::string& name) const {
  for (const auto& [key, value] : values)
    if (key == name) return value;
  return {};
}

SoapReply ReadSoapReply(unsigned int http_status, const std::string& body,
                        const std::string& action) {
  SoapReply reply;
  const auto codes = ElementTexts(body, "errorCode");
  // Checked before the status because a SOAP fault normally arrives with HTTP 500, and its own
  // code says more than kHttpError would.
  if (!codes.empty()) {
    int code = 0;
    const std::string& text = codes.front();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
    // The whole text has to be a positive number that fits an int: "718" gives 718, while "718x",
    // "0", an empty text and an overflowing number give kInvalidResponse.
    reply.code = error == std::errc() && end == text.data() + text.size() && code > 0
                     ? code
                     : kInvalidResponse;
    return reply;
  }
  if (http_status != 200) {
    reply.code = kHttpError;
    return reply;
  }
  // The response element must be there: a 200 with anything else is no answer.
  Tag tag;
  size_t at = 0;
  bool answered = false;
  while (NextTag(body, at, tag)) {
    at = tag.end;
    if (tag.closing) continue;
    // There is no skip to the closing tag here, so the loop goes on into the response element and
    // meets its New* children. A self-closing response counts as an answer without values.
    if (tag.local_name == action + "Response") answered = true;
    if (tag.self_closing || tag.local_name.compare(0, 3, "New") != 0) continue;
    Tag close;
    size_t search = tag.end;
    bool found = false;
    while (NextTag(body, search, close)) {
      if (close.closing && close.local_name == tag.local_name) {
        found = true;
        break;
      }
      search = close.end;
    }
    // An unclosed value ends the loop but keeps the values read so far; the code still depends on
    // answered alone.
    if (!found) break;
    reply.values.emplace_back(tag.local_name, Trim(body.substr(tag.end, close.begin - tag.end)));
    at = close.end;
  }
  reply.code = answered ? 0 : kInvalidResponse;
  return reply;
}

const char* ErrorText(int code) {
  struct Row {
    int code;
    const char* text;
  };
  static constexpr Row rows[] = {
      {0, "Success"},
      {kUnknownError, "Miscellaneous failure"},
      {kHttpError, "HTTP error"},
      {kInvalidResponse, "Invalid response"},
      {401, "Invalid Action"},
      {402, "Invalid Args"},
      {501, "Action Failed"},
      {606, "Action not authorized"},
      {713, "SpecifiedArrayIndexInvalid"},
      {714, "NoSuchEntryInArray"},
      {715, "WildCardNotPermittedInSrcIP"},
      {716, "WildCardNotPermittedInExtPort"},
      {718, "ConflictInMappingEntry"},
      {724, "SamePortValuesRequired"},
      {725, "OnlyPermanentLeasesSupported"},
      {726, "RemoteHostOnlySupportsWildcard"},
      {727, "ExternalPortOnlySupportsWildcard"},
      {728, "NoPortMapsAvailable"},
      {729, "ConflictWithOtherMechanisms"},
  };
  // A code missing from the table gets the fallback text, so the result is never null.
  for (const auto& row : rows)
    if (row.code == code) return row.text;
  return "UnknownError";
}

}  // namespace corvane::Net::UPnP
