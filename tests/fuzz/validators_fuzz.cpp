// Messages from the central server reach the schema checks as any JSON at all.
// What a schema passes has the members the session then reads, of the types
// it reads them as.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_text.h"
#include "protocol/node_schemas.h"

namespace {

namespace cmd = corvane::protocolv3::node_val::cmd;
namespace obj = corvane::protocolv3::node_val::obj;
using corvane::protocolv3::validate::Cmd;
using corvane::protocolv3::validate::Object;
using corvane::protocolv3::validate::Validator;

// A text shorter than the prefix compares unequal and does not throw: "/hel" does not start with
// "/hello: ".
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The result must agree with the messages, and every message must sit under
// the command's path.
void Check(const Cmd& schema, const Json::Value& message) {
  // A new validator for each schema, so that messages left by one cannot count against the next.
  Validator validator("", false, {});
  const bool passed = schema.validate(message, validator);
  if (passed != validator.messages().empty()) __builtin_trap();
  // For a command named hello, "/hello: " is a message about the command itself and "/hello/" one
  // about a member below it. Testing for "/hello" alone would also let "/hello2" through.
  for (const auto& text : validator.messages())
    if (!StartsWith(text, "/" + schema.name + ": ") && !StartsWith(text, "/" + schema.name + "/"))
      __builtin_trap();
  // Each path level entered during validation must be left again, also when the check failed.
  if (validator.path() != "") __builtin_trap();
}

bool Passes(const Cmd& schema, const Json::Value& message) {
  Validator validator("", false, {});
  return schema.validate(message, validator);
}

// The object test comes first because JsonCpp does not allow looking up a key in a number, text or
// array. A missing key reads as null and so gives false, as does an empty text.
bool IsText(const Json::Value& message, const char* key) {
  return message.isObject() && message[key].isString() && !message[key].asString().empty();
}

// JsonCpp's isInt goes by value and range: 3.0 counts as an int, while 3.5 or a number beyond 32
// bits does not.
bool IsInt(const Json::Value& message, const char* key) {
  return message.isObject() && message[key].isInt();
}

// The members the passed commands are read for.
void CheckShapes(const Json::Value& message) {
  // The type is tested before asInt, which throws on a text that holds no number.
  const auto proto3 = [&] { return IsInt(message, "proto") && message["proto"].asInt() == 3; };
  if (Passes(cmd::hello::request, message) && !(proto3() && IsInt(message, "ping")))
    __builtin_trap();
  if (Passes(cmd::goodbye::request, message) && !IsText(message, "reason")) __builtin_trap();
  if (Passes(cmd::login::request, message) &&
      !(IsText(message, "email") && IsText(message, "hid") && IsText(message, "app_ver") &&
        message["os"].isObject() && proto3() && message["x_node"].isObject()))
    __builtin_trap();
  if (Passes(cmd::login::response_ok, message) &&
      !(message["err"] == "OK" && IsText(message, "nid") && IsText(message, "server") &&
        IsInt(message, "time") && message["x_accs"].isObject()))
    __builtin_trap();
  // isMember is needed here: a missing err reads as null, which differs from "OK" and would
  // satisfy the comparison alone.
  if (Passes(cmd::login::response_err, message) &&
      !(message.isMember("err") && message["err"] != "OK" && IsText(message, "server")))
    __builtin_trap();
  if (Passes(cmd::info_acc::request, message) && !message["x_accs"].isObject()) __builtin_trap();
  if (Passes(cmd::info_nod::request, message) && !message["x_node"].isObject()) __builtin_trap();
}

// The same agreement of result and messages as in Check, for a single object under the name "v",
// with strictness chosen by the caller.
void CheckObject(const Object& kind, const Json::Value& value, bool relaxed) {
  Validator validator("", relaxed, {});
  if (kind.validate("v", value, validator) != validator.messages().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value message;
  if (!corvane::Core::ParseJson(std::string(reinterpret_cast<const char*>(data), size), message))
    return 0;
  for (const Cmd* schema :
       {&cmd::hello::request, &cmd::hello::response_ok, &cmd::hello::response_err,
        &cmd::login::request, &cmd::login::response_ok, &cmd::login::response_err,
        &cmd::goodbye::request, &cmd::info_acc::request, &cmd::info_nod::request})
    Check(*schema, message);
  // Built once and kept for later inputs, since the object schemas do not depend on the message.
  static const Object conn_info = obj::conn_info_validator();
  static const Object x_node = obj::x_node_validator();
  CheckObject(conn_info, message, false);
  CheckObject(x_node, message, true);
  CheckShapes(message);
  return 0;
}
