/*
 * Checks the node protocol's message schemas against literal JSON, comparing the exact validation
 * messages and their order. A valid fixture is parsed, changed by path-addressed edits, and handed
 * to a schema together with a new validator that collects the messages. One table covers chosen
 * faults, and a sweep then puts odd values at every path of every fixture. The last two tests call
 * an object builder directly and compare strict with relaxed validation. The fixtures must stay
 * valid, because each expected list assumes that the edits are the only faults.
 */
#include "protocol/node_schemas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "protocol/validator.h"

namespace {

using corvane::protocolv3::validate::Cmd;
using corvane::protocolv3::validate::Validator;
namespace cmd = corvane::protocolv3::node_val::cmd;
namespace obj = corvane::protocolv3::node_val::obj;

// One valid message per schema; the cases below break them one edit at a time.
const char* const kHello = R"({"cmd": "hello", "tag": "t1", "proto": 3, "ping": 30})";
// Differs from kHelloErr only in the word under err: response_ok accepts OK and nothing like "ok"
// or "ERR", while response_err accepts other words but refuses OK.
const char* const kHelloOk = R"({"cmd": "hello", "tag": "t1", "err": "OK"})";
const char* const kHelloErr = R"({"cmd": "hello", "tag": "t1", "err": "unsupported_protocol"})";
// The largest fixture, with objects, maps keyed by address or device, and arrays nested in each
// other. D1 carries a full info object while D2 has only a status, so this one message also shows
// that info is optional.
const char* const kLogin = R"({
  "cmd": "login", "tag": "t2", "email": "ann@example.org", "hid": "H-1", "app_ver": "3.1.0",
  "os": {"name": "Linux", "ver": "6.1", "bits": 64},
  "proto": 3,
  "x_node": {"diff": false, "node": {
    "st": "onl", "name": "desk", "addr": {"192.0.2.1:5000": true}, "udp": true, "eip": false,
    "ssl_crt_no": "0A", "direct": {},
    "devs": {"D1": {"st": "onl", "info": {"name": "Stick", "nick": "", "timeout": 30, "kind": "usb",
                                           "usb": {"loc": "1-2", "cls": [9, 0, 1], "vid": 4660, "pid": 22136, "rev": 256}}},
             "D2": {"st": "off"}}}},
  "supported": ["chat", "keepdev"]})";
// The account key contains "@" and dots, which is no problem for edit paths because only "/"
// separates their steps.
const char* const kLoginOk = R"({
  "cmd": "login", "tag": "t2", "err": "OK", "nid": "N1", "server": "s1", "time": 1700000000,
  "x_accs": {"uid": "U1", "diff": false, "accs": {"ann@example.org": {
    "rev": 4, "email": "ann@example.org", "lvl": 2, "nodes": {"N1": {"addr": {}}}, "invites": [{"nid": "N2"}]}}},
  "x_banners": {"banners": []}})";
const char* const kLoginErr = R"({"cmd": "login", "tag": "t2", "err": "wrong_pass", "server": "s1", "time": 5})";
const char* const kGoodbye = R"({"cmd": "goodbye", "tag": "t3", "reason": "logout"})";
// Only uid is given here: diff and accs may be absent. An accs map that is present must not be
// empty, though, as one of the fault cases shows.
const char* const kInfoAcc = R"({"cmd": "inf_acc", "tag": "t4", "x_accs": {"uid": "U1"}})";
// The node has no st and the usb object holds only cls, so both the status and the vendor fields
// are optional here. Edits can still set them, since Apply creates members that do not exist.
const char* const kInfoNod = R"({"cmd": "inf_nod", "tag": "t5", "x_node": {"node": {
  "addr": {}, "devs": {"D1": {"st": "onl", "info": {"name": "Stick", "kind": "usb", "usb": {"cls": [9, 0, 0]}}}}}}})";

// A parse failure is recorded without stopping the test, and the value is returned as it stands;
// fatal gtest assertions cannot be used in a function that returns a value. The text need not be
// an object: "null" and "[1]" are parsed here as whole messages too.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  if (!corvane::Core::ParseJson(text, value)) ADD_FAILURE() << "fixture does not parse: " << text;
  return value;
}

// One edit of a fixture: the JSON text put at a "/"-separated path of keys
// and array indices, or, without text, the removal of that member.
struct Edit {
  // Keys that contain "/" cannot be addressed, since there is no escape for it.
  std::string path;
  // A null pointer removes the member, whereas the text "null" stores a JSON null. The schemas
  // treat these differently: a removed ping is "missing", a null ping has "wrong type: 0".
  const char* json;
};

// Takes the message by value, so a fixture can be reused for many edits without being changed. The
// edits run in order, each on the result of those before it. For "os/bits" with "16", the first
// step moves to the os object, and the second reaches bits and overwrites it with the number 16.
Json::Value Apply(Json::Value message, const std::vector<Edit>& edits) {
  for (const auto& edit : edits) {
    // Starts again from the root for each edit, since an earlier edit may have replaced or removed
    // the value the pointer last stood on.
    Json::Value* at = &message;
    std::string rest = edit.path;
    for (;;) {
      const auto slash = rest.find('/');
      // Without a slash, slash is npos and substr returns the whole rest, which is the final step.
      const std::string step = rest.substr(0, slash);
      const bool last = slash == std::string::npos;
      // Removal has to come before the step down, while at still points to the parent. Stepping
      // first would create a missing member and leave nothing to remove it from. The parent must
      // be an object, so array elements cannot be removed this way.
      if (last && !edit.json) {
        at->removeMember(step);
        break;
      }
      // The index operator of a mutable jsoncpp value creates what is missing: an absent key
      // becomes a null member, and an index past the end lengthens the array. A mistyped path
      // therefore adds a new member instead of failing. On an array the step is read with atoi, so
      // text that is not a number means index 0.
      at = at->isArray() ? &(*at)[static_cast<Json::ArrayIndex>(std::atoi(step.c_str()))] : &(*at)[step];
      if (last) {
        *at = Parse(edit.json);
        break;
      }
      // Reached only when a slash was found, so slash + 1 is at most the length of rest and substr
      // cannot throw.
      rest = rest.substr(slash + 1);
    }
  }
  return message;
}

// Validates in strict mode, starting from an empty path, so messages begin with "/" and the
// schema's name. The messages are returned by value because the validator ends with this call.
std::vector<std::string> Check(const Cmd& schema, const Json::Value& message, bool* passed = nullptr) {
  // A new validator for each message keeps the findings of one check out of the next. Leftover
  // messages would also matter to the outcome, since after a first message some checks are no
  // longer made.
  Validator validator("", false, {});
  const bool result = schema.validate(message, validator);
  if (passed) *passed = result;
  return validator.messages();
}

// The baseline for the fault cases: if a fixture stopped being valid, its own messages would mix
// with those the edits are meant to cause.
TEST(NodeSchemas, ValidMessagesPass) {
  const struct {
    const Cmd* schema;
    const char* message;
  } cases[] = {
      {&cmd::hello::request, kHello},       {&cmd::hello::response_ok, kHelloOk},
      {&cmd::hello::response_err, kHelloErr}, {&cmd::login::request, kLogin},
      {&cmd::login::response_ok, kLoginOk}, {&cmd::login::response_err, kLoginErr},
      {&cmd::goodbye::request, kGoodbye},   {&cmd::info_acc::request, kInfoAcc},
      {&cmd::info_nod::request, kInfoNod},
  };
  for (const auto& c : cases) {
    bool passed = false;
    EXPECT_THAT(Check(*c.schema, Parse(c.message), &passed), testing::IsEmpty()) << c.message;
    EXPECT_TRUE(passed) << c.message;
  }
}

// One row of the fault table. base is JSON text, either a fixture or a literal such as "null", and
// what appears only in failure output.
struct Case {
  const char* what;
  const Cmd* schema;
  const char* base;
  // An empty list validates base as it is, which the rows with a wrong whole message rely on.
  std::vector<Edit> edits;
  // An empty list means that the schema must accept the message. The number after "wrong type" is
  // jsoncpp's value type: 0 null, 1 signed integer, 3 real, 4 text, 5 boolean, 6 array, 7 object.
  std::vector<std::string> expected;
};

// Every row: a fixture with its edits, and the exact messages in order.
TEST(NodeSchemas, MessagesForFaults) {
  // Integers are range-checked before they are narrowed to 32 bits. os/bits of 4294967360 is 2^32
  // + 64 and would shrink to the valid value 64 if it were cut first; it must be reported as out
  // of range instead. A real without a fraction counts as an integer, so 3.0 passes as protocol 3
  // while 3.5 has the wrong type. A value of 1e300, too large for any integer type, is also
  // reported as a wrong type and not as out of range.
  const Case cases[] = {
      // Meta keys and the whole message.
      {"null message", &cmd::hello::request, "null", {}, {"/hello: empty object"}},
      {"empty object", &cmd::hello::request, "{}", {}, {"/hello: empty object"}},
      {"empty array", &cmd::hello::request, "[]", {}, {"/hello: empty object"}},
      {"array message", &cmd::hello::request, "[1]", {}, {"/hello: message has wrong type: 6"}},
      {"text message", &cmd::goodbye::request, "\"bye\"", {}, {"/goodbye: message has wrong type: 4"}},
      {"cmd a number", &cmd::hello::request, kHello, {{"cmd", "5"}}, {"/hello: cmd has wrong type: 1"}},
      {"cmd misspelt", &cmd::hello::request, kHello, {{"cmd", "\"helo\""}}, {"/hello: wrong command helo"}},
      {"cmd missing", &cmd::hello::request, kHello, {{"cmd", nullptr}}, {"/hello: missing meta <cmd>"}},
      {"cmd empty", &cmd::hello::request, kHello, {{"cmd", "\"\""}}, {"/hello: cmd is empty"}},
      {"tag missing", &cmd::hello::request, kHello, {{"tag", nullptr}}, {"/hello: missing meta <tag>"}},
      {"tag empty", &cmd::hello::request, kHello, {{"tag", "\"\""}}, {"/hello: tag is empty"}},
      {"tag null", &cmd::hello::request, kHello, {{"tag", "null"}}, {"/hello: tag has wrong type: 0"}},
      {"command word of another schema", &cmd::info_acc::request, kInfoNod, {},
       {"/account info: wrong command inf_nod", "/account info: x_accs is missing (key 'x_accs')"}},

      // Bounds and types of integers.
      {"protocol too low", &cmd::hello::request, kHello, {{"proto", "2"}},
       {"/hello: protocol minValue violation: 2 < 3"}},
      {"protocol too high", &cmd::hello::request, kHello, {{"proto", "4"}},
       {"/hello: protocol maxValue violation: 4 > 3"}},
      {"protocol as real without fraction", &cmd::hello::request, kHello, {{"proto", "3.0"}}, {}},
      {"protocol as real with fraction", &cmd::hello::request, kHello, {{"proto", "3.5"}},
       {"/hello: protocol has wrong type: 3"}},
      {"protocol as text", &cmd::hello::request, kHello, {{"proto", "\"3\""}}, {"/hello: protocol has wrong type: 4"}},
      {"protocol as object", &cmd::hello::request, kHello, {{"proto", "{\"v\": 3}"}},
       {"/hello: protocol has wrong type: 7"}},
      {"protocol past 32 bits", &cmd::hello::request, kHello, {{"proto", "2147483651"}},
       {"/hello: protocol is out of range: 2147483651"}},
      {"ping at the 32-bit limits", &cmd::hello::request, kHello, {{"ping", "2147483647"}}, {}},
      {"ping at the lower 32-bit limit", &cmd::hello::request, kHello, {{"ping", "-2147483648"}}, {}},
      {"ping of 2^40", &cmd::hello::request, kHello, {{"ping", "1099511627776"}},
       {"/hello: ping is out of range: 1099511627776"}},
      {"ping of -2^40 as real", &cmd::hello::request, kHello, {{"ping", "-1099511627776.0"}},
       {"/hello: ping is out of range: -1099511627776"}},
      {"ping past 63 bits", &cmd::hello::request, kHello, {{"ping", "18446744073709551615"}},
       {"/hello: ping is out of range: 18446744073709551615"}},
      {"ping too large for any integer", &cmd::hello::request, kHello, {{"ping", "1e300"}},
       {"/hello: ping has wrong type: 3"}},
      {"ping null counts as present", &cmd::hello::request, kHello, {{"ping", "null"}},
       {"/hello: ping has wrong type: 0"}},
      {"bits past 32 bits", &cmd::login::request, kLogin, {{"os/bits", "4294967360"}},
       {"/login/os: bits is out of range: 4294967360"}},

      // Presence, and the rule that after one message only presence is checked.
      {"proto and ping missing", &cmd::hello::request, kHello, {{"proto", nullptr}, {"ping", nullptr}},
       {"/hello: protocol is missing (key 'proto')", "/hello: ping is missing (key 'ping')"}},
      {"after a bound fault ping is not type-checked", &cmd::hello::request, kHello,
       {{"proto", "2"}, {"ping", "\"x\""}}, {"/hello: protocol minValue violation: 2 < 3"}},
      {"after a bound fault ping is still presence-checked", &cmd::hello::request, kHello,
       {{"proto", "2"}, {"ping", nullptr}},
       {"/hello: protocol minValue violation: 2 < 3", "/hello: ping is missing (key 'ping')"}},
      {"after a wrong command the tag is still read", &cmd::hello::request, kHello,
       {{"cmd", "\"helo\""}, {"tag", nullptr}, {"proto", "2"}, {"ping", nullptr}},
       {"/hello: wrong command helo", "/hello: missing meta <tag>", "/hello: ping is missing (key 'ping')"}},
      {"nested fault, then presence at the outer path", &cmd::login::request, kLogin,
       {{"os/bits", "16"}, {"proto", nullptr}, {"x_node/node/addr", nullptr}},
       {"/login/os: bits has invalid value: 16", "/login: protocol is missing (key 'proto')"}},
      {"later members of a nested object get presence checks only", &cmd::login::request, kLogin,
       {{"os/name", "\"Plan9\""}, {"os/ver", nullptr}, {"os/bits", "\"64\""}},
       {"/login/os: name has invalid value: Plan9", "/login/os: version is missing (key 'ver')"}},
      {"goodbye reason empty", &cmd::goodbye::request, kGoodbye, {{"reason", "\"\""}},
       {"/goodbye: reason is empty"}},
      {"goodbye reason missing", &cmd::goodbye::request, kGoodbye, {{"reason", nullptr}},
       {"/goodbye: reason is missing (key 'reason')"}},
      {"goodbye reason an object", &cmd::goodbye::request, kGoodbye, {{"reason", "{\"a\": 1}"}},
       {"/goodbye: reason has wrong type: 7"}},
      {"extra members are ignored", &cmd::login::request, kLogin,
       {{"extra", "[1]"}, {"os/extra", "null"}, {"x_node/node/devs/D1/info/usb/extra", "{}"}}, {}},

      // Error words.
      {"response_ok refuses another word", &cmd::hello::response_ok, kHelloOk, {{"err", "\"ERR\""}},
       {"/hello: error is not in valid set: ERR"}},
      {"response_ok is case-sensitive", &cmd::hello::response_ok, kHelloOk, {{"err", "\"ok\""}},
       {"/hello: error is not in valid set: ok"}},
      {"response_err refuses OK", &cmd::hello::response_err, kHelloErr, {{"err", "\"OK\""}},
       {"/hello: error is in invalid set: OK"}},
      {"response without err", &cmd::hello::response_err, kHelloErr, {{"err", nullptr}},
       {"/hello: missing meta <err>"}},
      {"login error reply with OK and no time", &cmd::login::response_err, kLoginErr,
       {{"err", "\"OK\""}, {"time", nullptr}},
       {"/login: error is in invalid set: OK", "/login: time is missing (key 'time')"}},

      // Login request objects and arrays.
      {"os bits 16", &cmd::login::request, kLogin, {{"os/bits", "16"}}, {"/login/os: bits has invalid value: 16"}},
      {"os name is case-sensitive", &cmd::login::request, kLogin, {{"os/name", "\"linux\""}},
       {"/login/os: name has invalid value: linux"}},
      {"os empty", &cmd::login::request, kLogin, {{"os", "{}"}}, {"/login: os is empty object (os)"}},
      {"os a text", &cmd::login::request, kLogin, {{"os", "\"Linux\""}}, {"/login: os has wrong type: 4"}},
      {"supported absent", &cmd::login::request, kLogin, {{"supported", nullptr}}, {}},
      {"supported empty", &cmd::login::request, kLogin, {{"supported", "[]"}}, {}},
      {"supported a text", &cmd::login::request, kLogin, {{"supported", "\"chat\""}},
       {"/login: supported has wrong type: 4"}},
      {"supported holding an empty text", &cmd::login::request, kLogin, {{"supported", "[\"\"]"}},
       {"/login/supported: #0 is empty"}},
      {"supported with a number third", &cmd::login::request, kLogin, {{"supported", "[\"a\", \"b\", 7]"}},
       {"/login/supported: #2 has wrong type: 1"}},
      {"every bad element is reported", &cmd::login::request, kLogin,
       {{"supported", "[\"\", 7, \"x\", true]"}},
       {"/login/supported: #0 is empty", "/login/supported: #1 has wrong type: 1",
        "/login/supported: #3 has wrong type: 5"}},
      {"x_node node is optional", &cmd::login::request, kLogin, {{"x_node/node", nullptr}}, {}},
      {"x_node without members", &cmd::login::request, kLogin, {{"x_node", "{}"}},
       {"/login: x_node is empty object (x_node)"}},
      {"device status lok", &cmd::login::request, kLogin, {{"x_node/node/devs/D1/st", "\"lok\""}},
       {"/login/x_node/node/devices/device: status has invalid value: lok"}},
      {"device entry a text", &cmd::login::request, kLogin, {{"x_node/node/devs/D1", "\"onl\""}},
       {"/login/x_node/node/devices: key: D1 has wrong type: 4"}},
      {"device entries in ascending byte order", &cmd::login::request, kLogin,
       {{"x_node/node/devs", R"({"b": 1, "\u00e9": 2, "a": [], "B": true, "D": {}})"}},
       {"/login/x_node/node/devices: key: B has wrong type: 5",
        "/login/x_node/node/devices: key: D is empty object (device)",
        "/login/x_node/node/devices: key: a has wrong type: 6", "/login/x_node/node/devices: key: b has wrong type: 1",
        "/login/x_node/node/devices: key: \xc3\xa9 has wrong type: 1"}},
      {"devices map may be empty", &cmd::login::request, kLogin, {{"x_node/node/devs", "{}"}}, {}},
      {"address map holding a non-boolean", &cmd::login::request, kLogin,
       {{"x_node/node/addr", R"({"b": true, "a": "yes"})"}},
       {"/login/x_node/node/net_addr: key: a has wrong type: 4"}},
      {"device kind of a serial port", &cmd::login::request, kLogin,
       {{"x_node/node/devs/D1/info/kind", "\"ser\""}, {"x_node/node/devs/D1/info/usb", nullptr}}, {}},
      {"device kind unknown", &cmd::login::request, kLogin, {{"x_node/node/devs/D1/info/kind", "\"USB\""}},
       {"/login/x_node/node/devices/device/dev_info: kind has invalid value: USB"}},
      {"device nick empty but name empty", &cmd::login::request, kLogin, {{"x_node/node/devs/D1/info/name", "\"\""}},
       {"/login/x_node/node/devices/device/dev_info: name is empty"}},
      {"device name null", &cmd::login::request, kLogin, {{"x_node/node/devs/D2/info", R"({"name": null})"}},
       {"/login/x_node/node/devices/device/dev_info: name has wrong type: 0",
        "/login/x_node/node/devices/device/dev_info: kind is missing (key 'kind')"}},

      // Node info.
      {"node status lok", &cmd::info_nod::request, kInfoNod, {{"x_node/node/st", "\"lok\""}},
       {"/node info/x_node/node: status has invalid value: lok"}},
      {"node without addr", &cmd::info_nod::request, kInfoNod, {{"x_node/node/addr", nullptr}},
       {"/node info/x_node/node: net_addr is missing (key 'addr')"}},
      {"usb class of two bytes", &cmd::info_nod::request, kInfoNod, {{"x_node/node/devs/D1/info/usb/cls", "[9, 0]"}},
       {"/node info/x_node/node/devices/device/dev_info/usb_info: cls should be size of 3"}},
      {"usb class byte past 255", &cmd::info_nod::request, kInfoNod,
       {{"x_node/node/devs/D1/info/usb/cls", "[9, 0, 256]"}},
       {"/node info/x_node/node/devices/device/dev_info/usb_info/cls: #2 maxValue violation: 256 > 255"}},
      {"usb class byte below 0", &cmd::info_nod::request, kInfoNod,
       {{"x_node/node/devs/D1/info/usb/cls", "[-1, 0, 0]"}},
       {"/node info/x_node/node/devices/device/dev_info/usb_info/cls: #0 minValue violation: -1 < 0"}},
      {"usb class empty", &cmd::info_nod::request, kInfoNod, {{"x_node/node/devs/D1/info/usb/cls", "[]"}},
       {"/node info/x_node/node/devices/device/dev_info/usb_info: cls is empty"}},
      {"usb vendor past 32 bits", &cmd::info_nod::request, kInfoNod,
       {{"x_node/node/devs/D1/info/usb/vid", "1099511627776"}},
       {"/node info/x_node/node/devices/device/dev_info/usb_info: vid is out of range: 1099511627776"}},

      // Accounts.
      {"account nodes empty", &cmd::login::response_ok, kLoginOk,
       {{"x_accs/accs/ann@example.org/nodes", "{}"}}, {"/login/x_accs/accounts/account: nodes is empty"}},
      {"invite without members", &cmd::login::response_ok, kLoginOk,
       {{"x_accs/accs/ann@example.org/invites", "[{}]"}},
       {"/login/x_accs/accounts/account/invites: #0 is empty object (invite)"}},
      {"invites may be empty", &cmd::login::response_ok, kLoginOk, {{"x_accs/accs/ann@example.org/invites", "[]"}},
       {}},
      {"node of an account without addr", &cmd::login::response_ok, kLoginOk,
       {{"x_accs/accs/ann@example.org/nodes/N1", R"({"name": "n"})"}},
       {"/login/x_accs/accounts/account/nodes/node: net_addr is missing (key 'addr')"}},
      {"banners without members", &cmd::login::response_ok, kLoginOk, {{"x_banners", "{}"}},
       {"/login: x_banners is empty object (x_banners)"}},
      {"banners absent", &cmd::login::response_ok, kLoginOk, {{"x_banners", nullptr}}, {}},
      {"account info without user id", &cmd::info_acc::request, kInfoAcc, {{"x_accs/uid", nullptr}, {"x_accs/diff", "true"}},
       {"/account info/x_accs: user_id is missing (key 'uid')"}},
      {"account info with an empty accounts map", &cmd::info_acc::request, kInfoAcc, {{"x_accs/accs", "{}"}},
       {"/account info/x_accs: accounts is empty"}},
  };
  // Once a message exists, later members are checked for presence only. In the row "nested fault,
  // then presence at the outer path", bits of 16 gives the first message and the missing proto the
  // second, but the missing addr is not reported, because x_node is present and is no longer
  // entered. Elements of one array or map are the exception: each bad one is reported, in index
  // order for arrays and in byte order of the keys for maps, so "B" comes before "a" and "é" comes
  // last.
  for (const auto& c : cases) {
    bool passed = true;
    const auto messages = Check(*c.schema, Apply(Parse(c.base), c.edits), &passed);
    EXPECT_THAT(messages, testing::ElementsAreArray(c.expected)) << c.what;
    // The returned flag has to agree with the list: true exactly when no message is expected.
    EXPECT_EQ(passed, c.expected.empty()) << c.what;
  }
}

// Every path of every valid fixture, so that each value can be swapped.
void CollectPaths(const Json::Value& value, const std::string& prefix, std::vector<std::string>& out) {
  // Writes paths in the form Apply reads, with a container listed before its contents. kInfoAcc
  // gives cmd, tag, x_accs and x_accs/uid. An empty object or array adds only its own path, and a
  // plain value adds nothing, since its parent has already listed it.
  if (value.isObject()) {
    for (const auto& key : value.getMemberNames()) {
      out.push_back(prefix + key);
      CollectPaths(value[key], prefix + key + "/", out);
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      // Array positions become decimal steps, which Apply turns back into an index when it finds
      // an array at that point.
      out.push_back(prefix + std::to_string(i));
      CollectPaths(value[i], prefix + std::to_string(i) + "/", out);
    }
  }
}

// Replaces the value at each path of the nine fixtures with each of twelve odd values. The exact
// messages are not fixed here, only rules that hold for any input: no exception, a flag that
// agrees with the messages, and messages that start with the schema's name. A new fixture has to
// be added to this list as well as to the one in ValidMessagesPass.
TEST(NodeSchemas, OddValuesAnywhereGiveMessagesNotExceptions) {
  const struct {
    const Cmd* schema;
    const char* message;
  } fixtures[] = {
      {&cmd::hello::request, kHello},       {&cmd::hello::response_ok, kHelloOk},
      {&cmd::hello::response_err, kHelloErr}, {&cmd::login::request, kLogin},
      {&cmd::login::response_ok, kLoginOk}, {&cmd::login::response_err, kLoginErr},
      {&cmd::goodbye::request, kGoodbye},   {&cmd::info_acc::request, kInfoAcc},
      {&cmd::info_nod::request, kInfoNod},
  };
  // Chosen for conversions that can go wrong: numbers beyond 32 and 63 bits, a huge real, a
  // fraction, a text starting with a NUL byte, which looks empty when read as a C string, and an
  // object whose only key is empty.
  const char* const odd[] = {"null", "1099511627776", "-1e300", "18446744073709551615", "2.5",
                             "true", "\"\"", "\"\\u0000x\"", "{}", "[]", "[[{}]]", "{\"\": null}"};
  for (const auto& f : fixtures) {
    const Json::Value base = Parse(f.message);
    std::vector<std::string> paths;
    CollectPaths(base, "", paths);
    // Containers are replaced as well as leaves, so putting null at "x_node" removes the whole
    // subtree at once.
    for (const auto& path : paths) {
      // Members of objects that name no members of their own are not looked at.
      const bool unchecked = path.find("x_banners/") == 0 || path.find("/invites/0/") != std::string::npos;
      // Some values are valid at some paths, for example {} for the devs map, so no message is
      // demanded here in general; only null is required to give one, further down.
      for (const char* value : odd) {
        bool passed = true;
        std::vector<std::string> messages;
        // jsoncpp conversions such as asInt throw when a value does not fit, so a schema has to
        // test type and range before converting. An exception ends the test here, because messages
        // would not have been assigned.
        ASSERT_NO_THROW(messages = Check(*f.schema, Apply(base, {{path, value}}), &passed)) << path << " = " << value;
        EXPECT_EQ(passed, messages.empty()) << path << " = " << value;
        // rfind with position 0 can match only at the start, so this is a prefix test. For the
        // account schema the prefix is "/account info", the schema's name and not its command word
        // inf_acc.
        for (const auto& text : messages) EXPECT_EQ(text.rfind("/" + f.schema->name, 0), 0u) << text;
        // A null member counts as present but has the wrong type, so it must be reported wherever
        // the schema looks. The containers x_banners and invites/0 are themselves still checked;
        // only paths below them are exempt.
        if (std::string(value) == "null" && !unchecked) {
          EXPECT_FALSE(messages.empty()) << f.schema->name << ": " << path << " = null";
        }
      }
    }
  }
}

TEST(NodeSchemas, ObjectBuildersMakeIndependentSchemas) {
  // The builder's kind checks a value on its own, under the caller's path.
  const auto conn_info = obj::conn_info_validator();
  // The rows also show the order of checks. With link "none" the status "reconnecting" goes
  // unreported, because the link message comes first and ends the value checks. With the valid
  // link "direct" the same status is reported. The last row lacks four members and gets one
  // message for each, since presence is still checked after the first.
  const struct {
    const char* value;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"nid_server": "A", "nid_client": "B", "link": "udp", "zip": "lz4", "st": "shared"})", {}},
      {R"({"nid_server": "A", "nid_client": "B", "link": "none", "zip": "no", "st": "reconnecting"})",
       {"/c/conn_info: link has invalid value: none"}},
      {R"({"nid_server": "A", "nid_client": "B", "link": "direct", "zip": "zlib", "st": "reconnecting"})",
       {"/c/conn_info: status has invalid value: reconnecting"}},
      {R"({"nid_server": "A", "redid": 7})",
       {"/c/conn_info: node_id_client is missing (key 'nid_client')", "/c/conn_info: link is missing (key 'link')",
        "/c/conn_info: compression is missing (key 'zip')", "/c/conn_info: status is missing (key 'st')"}},
  };
  for (const auto& c : cases) {
    Validator validator("/c", false, {});
    // The name "conn" does not show up in the messages: they carry the validator's path "/c"
    // followed by the object's own name conn_info.
    EXPECT_EQ(conn_info.validate("conn", Parse(c.value), validator), c.expected.empty()) << c.value;
    EXPECT_THAT(validator.messages(), testing::ElementsAreArray(c.expected)) << c.value;
  }
  // Every call builds a fresh object: nothing is shared between two results.
  EXPECT_NE(obj::node_validator().members.front(), obj::node_validator().members.front());
}

// Relaxed mode lets nested objects lack members or be empty, so os of {} passes, but a parameter
// of the command itself, such as ping, must still be there.
TEST(NodeSchemas, RelaxedScopeWaivesMemberPresenceButNotParameters) {
  const struct {
    const Cmd* schema;
    std::vector<Edit> edits;
    const char* base;
    // The last row gives different messages in each mode. Relaxed mode passes over the absent name
    // and ver and reaches bits, reporting 16. Strict mode reports the two missing members first,
    // after which the value of bits is no longer checked.
    std::vector<std::string> relaxed;
    std::vector<std::string> strict;
  } cases[] = {
      {&cmd::info_acc::request, {{"x_accs", R"({"diff": true})"}}, kInfoAcc, {},
       {"/account info/x_accs: user_id is missing (key 'uid')"}},
      {&cmd::login::request, {{"os", "{}"}}, kLogin, {}, {"/login: os is empty object (os)"}},
      {&cmd::hello::request, {{"ping", nullptr}}, kHello, {"/hello: ping is missing (key 'ping')"},
       {"/hello: ping is missing (key 'ping')"}},
      // Values that are there are still checked.
      {&cmd::login::request, {{"os", R"({"bits": 16})"}}, kLogin, {"/login/os: bits has invalid value: 16"},
       {"/login/os: name is missing (key 'name')", "/login/os: version is missing (key 'ver')"}},
  };
  for (const auto& c : cases) {
    const Json::Value message = Apply(Parse(c.base), c.edits);
    // The second argument switches on relaxed mode; Check passes false, so the same message is
    // validated both ways.
    Validator relaxed("", true, {});
    c.schema->validate(message, relaxed);
    EXPECT_THAT(relaxed.messages(), testing::ElementsAreArray(c.relaxed)) << c.schema->name;
    EXPECT_THAT(Check(*c.schema, message), testing::ElementsAreArray(c.strict)) << c.schema->name;
  }
}

}  // namespace
