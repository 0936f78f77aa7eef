// The service's records in the library's words.
#include <gtest/gtest.h>
#include <json/json.h>

#include "control/node_record.h"
#include "control/proxy_settings.h"
#include "core/json_text.h"

namespace {

using namespace corvane;
using control::ConvertNodeRecord;

// A text that does not parse fails the test and is printed, but the function still returns, so the
// comparison that follows runs too.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

// JsonCpp keeps the members of an object sorted by key, so equal values give equal text. The
// expected strings in this file must therefore list their keys in alphabetical order.
std::string Compact(const Json::Value& value) { return Core::JsonCompact(value); }

// One device "d1" of a computer record, converted.
Json::Value Device(const std::string& device) {
  // For the device {"st":"lok"} the record becomes {"nid":"7","devs":{"d1":{"st":"lok"}}}. If the
  // conversion yields no device, the result is null and the caller's comparison fails as well.
  const Json::Value out = ConvertNodeRecord(Parse(R"({"nid":"7","devs":{"d1":)" + device + "}}"));
  EXPECT_EQ(out["devices"].size(), 1u);
  return out["devices"][0];
}

// One conversion: the device as the service writes it, and the compact text expected from the
// library. The name only appears in the failure message.
struct DeviceCase {
  const char* name;
  const char* device;
  const char* expected;
};

// Words outside a map are left out of the result instead of being passed on, and flags come out as
// the texts "true" and "false", whether the service sent 1 or "false".
TEST(ConvertNodeRecord, DeviceMembersFollowTheWordMapsAndCopyRules) {
  // One source member can set several results: "lok" gives both access "deny" and status "online",
  // and "link" gives both id_redirector and is_udp. A shared connection overrides the device's own
  // "off" only when it has a cid; without one the device stays "offline". The cls array is used
  // only with three elements, so [255,1,2] becomes class 255, sub_class 1 and protocol 2, while
  // [9,0] is dropped and the other usb members stay.
  const DeviceCase cases[] = {
      {"locked shows deny and online", R"({"st":"lok"})",
       R"({"access":"deny","id_device":"d1","status":"online"})"},
      {"deleted device is offline", R"({"st":"del"})",
       R"({"access":"allow","id_device":"d1","status":"offline"})"},
      {"no st: neither access nor status", R"({})", R"({"id_device":"d1"})"},
      {"shared with cid wins over own st", R"({"st":"off","conn":{"cid":"5","st":"shared"}})",
       R"({"access":"allow","connect_info":{"id_connection":"5","status":"done"},)"
       R"("id_device":"d1","status":"shared"})"},
      {"shared without cid uses the device map", R"({"st":"off","conn":{"st":"shared"}})",
       R"({"access":"allow","connect_info":{"status":"done"},"id_device":"d1","status":"offline"})"},
      {"link udp", R"({"conn":{"link":"udp"}})",
       R"({"connect_info":{"id_redirector":"","is_udp":"true"},"id_device":"d1"})"},
      {"link redirector", R"({"conn":{"link":"redirector"}})",
       R"({"connect_info":{"id_redirector":"1","is_udp":"false"},"id_device":"d1"})"},
      {"link absent", R"({"conn":{"cid":"3"}})",
       R"({"connect_info":{"id_connection":"3"},"id_device":"d1"})"},
      {"zip bestsize is no library word", R"({"conn":{"zip":"bestsize","restore":1}})",
       R"({"connect_info":{"reconnect":"true"},"id_device":"d1"})"},
      {"connection keys", R"({"conn":{"nid_server":"1","nid_client":"2","email_client":"e",)"
                          R"("zip":"zlib","restore":"false","st":"deleted"}})",
       R"({"connect_info":{"compress":"zlib","email_client":"e","id_comp_client":"2",)"
       R"("id_comp_server":"1","reconnect":"false","status":"aborted"},"id_device":"d1"})"},
      {"two-element cls keeps the rest of usb",
       R"({"info":{"kind":"usb","usb":{"cls":[9,0],"vid":"0x1","pid":"0x2","rev":"1.0","loc":"1-2"}}})",
       R"({"id_device":"d1","kind":"usbdevice","usb_info":{"id_product":"0x2",)"
       R"("id_revision":"1.0","id_vendor":"0x1","usb_port":"1-2"}})"},
      {"three-element cls", R"({"info":{"usb":{"cls":[255,1,2]}}})",
       R"({"id_device":"d1","usb_info":{"class":255,"protocol":2,"sub_class":1}})"},
      {"serial port and info texts",
       R"({"info":{"kind":"ser","nick":"n","name":"m","timeout":30,"com":{"original_name":"ttyS0"}}})",
       R"({"com_info":{"original_name":"ttyS0"},"description":"n","id_device":"d1",)"
       R"("kind":"comport","name":"m","timeout":30})"},
      {"unknown kind is left out", R"({"info":{"kind":"bt"}})", R"({"id_device":"d1"})"},
      {"invites, deleted loses its status",
       R"({"invites":[{"invid":"i1","to":"a@b","st":"created"},{"invid":"i2","to":"c@d","st":"deleted"}]})",
       R"({"id_device":"d1","invites":[{"email":"a@b","id_invite":"i1","status":"created"},)"
       R"({"email":"c@d","id_invite":"i2"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(Device(c.device)), c.expected) << c.name;
}

// "devices" is present in every result, as an empty array when the record has no devs, when devs
// is not an object, or when the record itself is only a string. An unknown status such as "zzz" is
// left out, and eip becomes "confirmed" or "none".
TEST(ConvertNodeRecord, ComputerMembersAndDevicesInKeyOrder) {
  struct Case {
    const char* record;
    const char* expected;
  } cases[] = {
      {R"({"nid":"7","name":"box","st":"onl","eip":true,"email":"o@x"})",
       R"({"comp_name":"box","devices":[],"email":"o@x","external_ip":"confirmed","id_comp":"7","status":"online"})"},
      {R"({"nid":"7","eip":false,"st":"zzz"})", R"({"devices":[],"external_ip":"none","id_comp":"7"})"},
      {R"({"nid":"7","st":"del"})", R"({"devices":[],"id_comp":"7","status":"deleted"})"},
      {R"({"nid":"7","devs":[]})", R"({"devices":[],"id_comp":"7"})"},
      {R"("not an object")", R"({"devices":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Compact(ConvertNodeRecord(Parse(c.record))), c.expected);
  // The keys are given as b, a, c and must come out as a, b, c, so the first and last places are
  // enough to show the order.
  const Json::Value out = ConvertNodeRecord(Parse(R"({"devs":{"b":{},"a":{},"c":{}}})"));
  ASSERT_EQ(out["devices"].size(), 3u);
  EXPECT_EQ(out["devices"][0]["id_device"], "a");
  EXPECT_EQ(out["devices"][2]["id_device"], "c");
}

// Members are picked from a fixed set at each level: "extra" and "tag" vanish at the top, "x" in
// stats and "y" in idle_timeout. The status is mapped, "shared" to "done", and auto_connect is
// renamed and turned into text, while "started" stays a boolean.
TEST(ConvertConnectionStatus, KeepsTheKnownMembersOnly) {
  EXPECT_EQ(Compact(control::ConvertConnectionStatus(Parse(
                R"({"cmd":"connection_status","tag":"t","id_connection":"4","id_comp":"7",)"
                R"("id_device":"d","status":"shared","auto_connect":true,"extra":1,)"
                R"("stats":{"kbytes_in":5,"kbytes_out":6,"x":1,"idle_timeout":{"started":true,"seconds":9,"y":2}}})"))),
            R"({"id_comp":"7","id_connection":"4","id_device":"d","service_auto_connect":"true",)"
            R"("stats":{"idle_timeout":{"seconds":9,"started":true},"kbytes_in":5,"kbytes_out":6},)"
            R"("status":"done"})");
  // A status outside the map is dropped, and with nothing else given the object is empty.
  EXPECT_EQ(Compact(control::ConvertConnectionStatus(Parse(R"({"status":"gone"})"))), "{}");
}

TEST(ProxySettings, ServiceAnswerJsonFormAndValidity) {
  // The service's short names get the proxy_ prefix and "auth" becomes "proxy_auth". Booleans turn
  // into text, so true is written "true", but the port stays the number 1080.
  EXPECT_EQ(Compact(control::ProxyAnswerToJson(Parse(
                R"({"err":"OK","settings":{"enabled":true,"dns":false,"type":"socks5","host":"h","port":1080},)"
                R"("auth":{"enabled":"true","user":"u","passwd":"p"}})"))),
            R"({"proxy_auth":{"enabled":"true","proxy_passwd":"p","proxy_user":"u"},)"
            R"("proxy_settings":{"enabled":"true","proxy_dns":"false","proxy_host":"h",)"
            R"("proxy_port":1080,"proxy_type":"socks5"}})");
  // A type outside the map is dropped; nothing given gives an empty object.
  EXPECT_EQ(Compact(control::ProxyAnswerToJson(Parse(R"({"settings":{"type":"ftp"}})"))),
            R"({"proxy_settings":{}})");
  EXPECT_EQ(Compact(control::ProxyAnswerToJson(Parse(R"({"err":"OK"})"))), "{}");

  // proxy_dns is read but never written: "false" comes back as "true".
  const auto settings =
      control::ProxySettings::Create(true, "http", "h", "8080", "false", false, "", "");
  // From here the settings go through JSON and back, to show what survives a round trip.
  const Json::Value json = control::ProxySettings::ToJson(*settings);
  EXPECT_FALSE(json["proxy_settings"].isMember("proxy_dns"));
  EXPECT_EQ(control::ProxySettings::FromJson(json)->proxy_dns, "true");
  // The port went in as text and is read back as the same text.
  EXPECT_EQ(control::ProxySettings::FromJson(json)->proxy_port, "8080");

  // Enabled settings need a known type, a host, and a dns value that is empty, "true" or "false";
  // "maybe" is refused. Authentication needs a user name, and it also needs the proxy itself to be
  // enabled: the second case has the user "u" and is still invalid. Disabled settings without
  // authentication are valid with an empty host.
  struct Case {
    bool enabled;
    const char* type;
    const char* host;
    const char* dns;
    bool auth;
    const char* user;
    bool valid;
  } cases[] = {
      {false, "none", "", "true", false, "", true},  {false, "none", "", "true", true, "u", false},
      {true, "http", "h", "", false, "", true},      {true, "ftp", "h", "", false, "", false},
      {true, "socks5", "", "", false, "", false},    {true, "socks4", "h", "maybe", false, "", false},
      {true, "socks5", "h", "true", true, "", false}, {true, "socks5", "h", "false", true, "u", true},
  };
  // Port and password are the same in every case, so the verdict depends only on the columns of
  // the table.
  for (const auto& c : cases)
    EXPECT_EQ(control::ProxySettings::Create(c.enabled, c.type, c.host, "1", c.dns, c.auth, c.user, "")
                  ->IsValid(),
              c.valid)
        << c.type << " " << c.host << " " << c.dns << " " << c.user;
}

}  // namespace
