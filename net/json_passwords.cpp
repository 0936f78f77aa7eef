#include "net/json_passwords.h"

#include <cstring>

#include "protocol/vocabulary.h"

namespace corvane::JSON {

namespace passwords {

const char* const fields_should_be_masked[] = {
    protocolv3::daemon::obj::auth::passwd,
    protocolv3::node::param::symmetric_key,
    "password",
    "proxy_passwd",
    IO::Protocol::HTTPS::param::token,
    IO::Protocol::HTTPS::param::key,
    nullptr,
};

namespace {

bool IsSecret(const char* name) {
  for (const char* const* field = fields_should_be_masked; *field; ++field)
    if (std::strcmp(name, *field) == 0) return true;
  return false;
}

}  // namespace

void masker(Json::Value& value) {
  if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) masker(value[i]);
    return;
  }
  if (!value.isObject()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A secret is masked whole, even when it holds an object or an array:
    // its parts are no less secret than a plain value.
    if (IsSecret(it.name().c_str()))
      *it = "*****";
    else
      masker(*it);
  }
}

}  // namespace passwords

void MaskPasswords(Json::Value& value) { passwords::masker(value); }

}  // namespace corvane::JSON
