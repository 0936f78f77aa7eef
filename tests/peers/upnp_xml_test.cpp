/*
 * Runs literal device descriptions, SOAP replies, URLs and chunked bodies through the UPnP parsers
 * and compares what comes out. Each test walks a table of inputs and starts every row with a fresh
 * result, so that no row can pass on what an earlier one left behind; a failure prints the row's
 * name or text. The URL test goes on after its table: it parses one base URL and resolves control
 * URLs against it, so the base has to parse first.
 */
#include "peers/upnp_xml.h"

#include <gtest/gtest.h>

#include "peers/upnp_http.h"

namespace corvane::Net::UPnP {
namespace {

using boost::asio::ip::make_address_v4;

// Both texts are pasted in unescaped, so they must already be valid XML content. An empty control
// gives an empty controlURL element, not a missing one.
std::string Service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

// The scan takes the first service in document order, at whatever depth, that has a WAN IP or PPP
// connection type and a control URL that is not empty. PPP therefore wins when it stands first,
// and an IP service with an empty URL gives way to the PPP service after it. Tag prefixes are
// ignored, a tag inside an XML comment opens nothing, and blanks around a value are trimmed.
TEST(UpnpDescription, FindsTheFirstWanConnectionService) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  const std::string l3f = "urn:schemas-upnp-org:service:Layer3Forwarding:1";
  struct Case {
    const char* name;
    std::string body;
    bool found;
    std::string type;
    std::string control;
    std::string base;
  } cases[] = {
      {"nested device lists", "<root><device><serviceList>" + Service(l3f, "/l3f") +
                                  "</serviceList><deviceList><device><serviceList>" +
                                  Service(ip1, "/ctl/IPConn") + "</serviceList></device>" +
                                  "</deviceList></device></root>",
       true, ip1, "/ctl/IPConn", ""},
      {"version 2", "<root>" + Service(ip2, "/v2") + "</root>", true, ip2, "/v2", ""},
      {"PPP", "<root>" + Service(ppp, "/ppp") + "</root>", true, ppp, "/ppp", ""},
      {"first in document order", "<root>" + Service(ppp, "/ppp") + Service(ip1, "/ip") + "</root>",
       true, ppp, "/ppp", ""},
      {"prefixes, blanks and a base",
       "<?xml version=\"1.0\"?><!-- <service> --><d:root><d:URLBase> http://10.0.0.1:80/ "
       "</d:URLBase><d:service>\n <d:serviceType>\n" + ip1 +
           "\n</d:serviceType><d:controlURL attr=\"x\"> /c </d:controlURL></d:service></d:root>",
       true, ip1, "/c", "http://10.0.0.1:80/"},
      {"empty control URL skipped",
       "<root>" + Service(ip1, "") + Service(ppp, "/ppp") + "</root>", true, ppp, "/ppp", ""},
      {"no WAN service", "<root>" + Service(l3f, "/l3f") + "</root>", false, "", "", ""},
      {"unclosed service", "<root><service><serviceType>" + ip1 + "</serviceType>", false, "", "",
       ""},
      {"not XML", "{\"service\": 1}", false, "", "", ""},
      {"empty", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    WanService service;
    EXPECT_EQ(ScanDescription(c.body, service), c.found) << c.name;
    // Compared for rows without a match too: an unclosed service whose type was already readable
    // must still leave the fields empty.
    EXPECT_EQ(service.service_type, c.type) << c.name;
    EXPECT_EQ(service.control_url, c.control) << c.name;
    EXPECT_EQ(service.url_base, c.base) << c.name;
  }
}

// A fault in the body counts before the HTTP status: errorCode 718 comes back with status 500 and
// with 200 alike. The code must be a whole number and not negative, so 7x and -5 both become
// kInvalidResponse. kHttpError is for a status such as 404 with no fault to read.
TEST(UpnpSoapReply, ValuesFaultsAndGarbage) {
  const std::string ok =
      "<s:Envelope><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"x\">"
      "<NewExternalIPAddress> 11.0.0.1 </NewExternalIPAddress>"
      "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  const std::string fault =
      "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode>"
      "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  struct Case {
    const char* name;
    unsigned int status;
    std::string body;
    int code;
    std::string value;
  } cases[] = {
      {"answer", 200, ok, 0, "11.0.0.1"},
      {"fault", 500, fault, 718, ""},
      {"fault with status 200", 200, fault, 718, ""},
      {"fault code not a number", 500,
       "<s:Fault><errorCode>7x</errorCode></s:Fault>", kInvalidResponse, ""},
      {"negative fault code", 500, "<errorCode>-5</errorCode>", kInvalidResponse, ""},
      {"other status without fault", 404, "not found", kHttpError, ""},
      {"200 without the response element", 200, "<x>garbage</x>", kInvalidResponse, ""},
      {"another action's response", 200,
       "<u:AddPortMappingResponse></u:AddPortMappingResponse>", kInvalidResponse, ""},
  };
  for (const auto& c : cases) {
    // The action name selects the element looked for: with status 200 the body must hold
    // GetExternalIPAddressResponse, and another action's response is invalid.
    const SoapReply reply = ReadSoapReply(c.status, c.body, "GetExternalIPAddress");
    EXPECT_EQ(reply.code, c.code) << c.name;
    // Failed rows expect empty text, so Value must also cope with a name the reply does not hold.
    EXPECT_EQ(reply.Value("NewExternalIPAddress"), c.value) << c.name;
  }
  EXPECT_STREQ(ErrorText(718), "ConflictInMappingEntry");
  EXPECT_STREQ(ErrorText(725), "OnlyPermanentLeasesSupported");
  EXPECT_STREQ(ErrorText(12345), "UnknownError");
}

// The host must be the gateway's address in full dotted form, so a host name, a user part and the
// short form 10.1 are all refused. A missing port means 80 and a missing path means "/"; ports 0
// and 65536 lie just outside the valid range. A blank or line break in the path is refused, since
// either would end the target early in an HTTP request line.
TEST(UpnpUrls, OnlyHttpOnTheGatewaysOwnAddress) {
  const auto gateway = make_address_v4("10.0.0.1");
  struct Case {
    const char* text;
    bool ok;
    unsigned short port;
    const char* path;
  } cases[] = {
      {"http://10.0.0.1:5000/rootDesc.xml", true, 5000, "/rootDesc.xml"},
      {"http://10.0.0.1/", true, 80, "/"},
      {"http://10.0.0.1", true, 80, "/"},
      {"http://10.0.0.2:5000/d.xml", false, 0, ""},
      {"http://router.lan:5000/d.xml", false, 0, ""},
      {"http://10.1:5000/d.xml", false, 0, ""},
      {"http://user@10.0.0.1:5000/d.xml", false, 0, ""},
      {"https://10.0.0.1:5000/d.xml", false, 0, ""},
      {"HTTP://10.0.0.1/", false, 0, ""},
      {"http://10.0.0.1:0/", false, 0, ""},
      {"http://10.0.0.1:65536/", false, 0, ""},
      {"http://10.0.0.1:80x/", false, 0, ""},
      {"http://10.0.0.1/a b", false, 0, ""},
      {"http://10.0.0.1/a\r\nHost: evil", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    HttpUrl url;
    EXPECT_EQ(ParseGatewayUrl(c.text, gateway, url), c.ok) << c.text;
    // For refused URLs the port and path in the table are only fillers; the contents of url are
    // not specified then.
    if (!c.ok) continue;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.path, c.path) << c.text;
  }

  HttpUrl base;
  ASSERT_TRUE(ParseGatewayUrl("http://10.0.0.1:5000/rootDesc.xml", gateway, base));
  HttpUrl control;
  // A relative control URL takes its port from the base, here 5000; an absolute one brings its
  // own, as 6000 does below.
  ASSERT_TRUE(ResolveControlUrl("/ctl/IPConn", base, gateway, control));
  EXPECT_EQ(control.port, 5000);
  EXPECT_EQ(control.path, "/ctl/IPConn");
  ASSERT_TRUE(ResolveControlUrl("ctl/IPConn", base, gateway, control));
  EXPECT_EQ(control.path, "/ctl/IPConn");
  ASSERT_TRUE(ResolveControlUrl("http://10.0.0.1:6000/c", base, gateway, control));
  EXPECT_EQ(control.port, 6000);
  // An absolute control URL passes the same gateway check as a description URL, so a device cannot
  // direct control requests to another host.
  EXPECT_FALSE(ResolveControlUrl("http://192.0.2.99:5000/c", base, gateway, control));
  EXPECT_FALSE(ResolveControlUrl("ftp://10.0.0.1/c", base, gateway, control));
  EXPECT_FALSE(ResolveControlUrl("", base, gateway, control));
}

}  // namespace
}  // namespace corvane::Net::UPnP

namespace corvane::Net::UPnP {
namespace {

// Chunk sizes are hexadecimal and anything after a semicolon is skipped: 4 bytes "<roo" and 3
// bytes "t/>" join to "<root/>". The limit of 32 applies to the decoded body, so size 21, which is
// 33 bytes, is too long. The zero chunk is required, but the empty line after it is not.
TEST(UpnpHttp, ChunkedBodies) {
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    std::string body;
  } cases[] = {
      {"two chunks", "4\r\n<roo\r\n3;ext=1\r\nt/>\r\n0\r\n\r\n", true, "<root/>"},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n", true, "0123456789"},
      {"no last chunk", "4\r\n<roo\r\n", false, ""},
      {"size past the data", "10\r\nshort\r\n0\r\n", false, ""},
      {"missing chunk end", "4\r\n<rooX0\r\n", false, ""},
      {"not hexadecimal", "4g\r\n<roo\r\n0\r\n", false, ""},
      {"empty size", "\r\n", false, ""},
      {"over the limit", "21\r\n" + std::string(33, 'x') + "\r\n0\r\n", false, ""},
      {"huge size", "ffffffffffffffffffff\r\n", false, ""},
  };
  for (const auto& c : cases) {
    std::string body;
    EXPECT_EQ(DecodeChunked(c.raw, 32, body), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(body, c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::Net::UPnP
