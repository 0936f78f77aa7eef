// The context of one schema check: the messages collected so far and the
// current scope, whose path names the place of every message.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/format.hpp>
#include <json/value.h>

namespace corvane::protocolv3::validate {

class Validator {
 public:
  using Env = std::map<std::string, std::string>;

  // The root scope takes `path` and `relaxed`; the service checks with the
  // empty path, so every message path begins with "/".
  Validator(std::string path, bool relaxed, Env env);
  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }

  // Appends "<current path>: <text>".
  Validator& operator<<(const boost::format& text);

  // Runs `body(*this)` in a scope named `name` under the current one (same
  // relaxed flag), restores the previous scope and tells whether no message
  // has been collected so far in the whole check.
  template <class Body>
  bool with_scope(const std::string& name, Body&& body) {
    auto opened = std::make_unique<Scope>(Scope{scope_->path + "/" + name, scope_->relaxed});
    std::swap(scope_, opened);
    struct Restore {
      std::unique_ptr<Scope>& current;
      std::unique_ptr<Scope>& previous;
      ~Restore() { std::swap(current, previous); }
    } restore{scope_, opened};
    body(*this);
    return ok();
  }

  const std::string& path() const { return scope_->path; }
  bool relaxed() const { return scope_->relaxed; }
  // True while no message has been collected: the result of every check.
  bool ok() const { return messages_.empty(); }

  // The text stored for `key` in the environment, or "" when there is none.
  std::string getEnv(const std::string& key) const;

 private:
  struct Scope {
    std::string path;
    bool relaxed;
  };

  std::vector<std::string> messages_;
  std::unique_ptr<Scope> scope_;
  Env env_;
};

// Reads the meta key `key` ("cmd", "tag", "err") of a message into `out`.
// True exactly when it is a non-empty text; otherwise a message names the
// fault (missing, wrong type, empty).
bool get_meta(const Json::Value& message, Validator& validator, const char* key, std::string& out);

// The member `key` of `value`, or null when `value` is not an object or has
// no such member. Keys may hold any bytes.
const Json::Value* find_member(const Json::Value& value, const std::string& key);

}  // namespace corvane::protocolv3::validate
