/*
 * Collects the messages of a check, prefixed with the path of the current scope, and offers the
 * lookups the schema checks share. A collected message is not removed again, so one fault keeps
 * ok() false for the Validator's lifetime.
 */
#include "protocol/validator.h"

namespace corvane::protocolv3::validate {

Validator::Validator(std::string path, bool relaxed, Env env)
    : scope_(std::make_unique<Scope>(Scope{std::move(path), relaxed})), env_(std::move(env)) {}

Validator::~Validator() = default;

Validator& Validator::operator<<(const boost::format& text) {
  // In scope "/hello", the text "tag is empty" is stored as "/hello: tag is empty".
  messages_.push_back(scope_->path + ": " + text.str());
  return *this;
}

std::string Validator::getEnv(const std::string& key) const {
  const auto found = env_.find(key);
  return found == env_.end() ? std::string() : found->second;
}

const Json::Value* find_member(const Json::Value& value, const std::string& key) {
  if (!value.isObject()) return nullptr;
  // The length is passed explicitly, so a zero byte inside a key does not cut it short.
  return value.find(key.data(), key.data() + key.size());
}

bool get_meta(const Json::Value& message, Validator& validator, const char* key, std::string& out) {
  const Json::Value* member = find_member(message, key);
  if (!member) {
    validator << boost::format("missing meta <%s>") % key;
    return false;
  }
  if (!member->isString()) {
    validator << boost::format("%s has wrong type: %d") % key % static_cast<int>(member->type());
    return false;
  }
  // out is changed from here on; a missing or mistyped member leaves it as it was.
  out = member->asString();
  if (out.empty()) {
    validator << boost::format("%s is empty") % key;
    return false;
  }
  return true;
}

}  // namespace corvane::protocolv3::validate
