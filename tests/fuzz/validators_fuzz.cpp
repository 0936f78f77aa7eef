// Messages from the central server reach the schema checks as any JSON at all.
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

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The result must agree with the messages, and every message must sit under
// the command's path.
void Check(const Cmd& schema, const Json::Value& message) {
  Validator validator("", false, {});
  const bool passed = schema.validate(message, validator);
  if (passed != validator.messages().empty()) __builtin_trap();
  for (const auto& text : validator.messages())
    if (!StartsWith(text, "/" + schema.name + ": ") && !StartsWith(text, "/" + schema.name + "/")) __builtin_trap();
  if (validator.path() != "") __builtin_trap();
}

void CheckObject(const Object& kind, const Json::Value& value, bool relaxed) {
  Validator validator("", relaxed, {});
  if (kind.validate("v", value, validator) != validator.messages().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value message;
  if (!corvane::Core::ParseJson(std::string(reinterpret_cast<const char*>(data), size), message)) return 0;
  for (const Cmd* schema : {&cmd::hello::request, &cmd::hello::response_ok, &cmd::hello::response_err,
                            &cmd::login::request, &cmd::login::response_ok, &cmd::login::response_err,
                            &cmd::goodbye::request, &cmd::info_acc::request, &cmd::info_nod::request})
    Check(*schema, message);
  static const Object conn_info = obj::conn_info_validator();
  static const Object x_node = obj::x_node_validator();
  CheckObject(conn_info, message, false);
  CheckObject(x_node, message, true);
  return 0;
}
