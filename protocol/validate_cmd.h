// Command schemas: the meta keys of a message ("cmd", "tag", "err") and its
// parameters, checked in order under a scope named after the command.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "protocol/validate_object.h"
#include "protocol/validator.h"

namespace corvane::protocolv3::validate {

class CmdMember {
 public:
  virtual ~CmdMember() = default;
  virtual bool validate(const Json::Value& message, Validator& validator) const = 0;
};

// "cmd" must be the expected command word.
class Command : public CmdMember {
 public:
  explicit Command(std::string command) : command(std::move(command)) {}
  bool validate(const Json::Value& message, Validator& validator) const override;

  std::string command;
};

// "tag" must be a non-empty text.
class Tag : public CmdMember {
 public:
  bool validate(const Json::Value& message, Validator& validator) const override;
};

// "err" must be in `valid` (when that is not empty) and not in `invalid`.
class Error : public CmdMember {
 public:
  using Set = std::set<std::string>;

  // Throws std::invalid_argument when the two sets share a text.
  Error(Set valid, Set invalid);
  bool validate(const Json::Value& message, Validator& validator) const override;

  Set valid;
  Set invalid;
};

// One parameter, a member of the message object; always checked for presence
// unless the member is optional.
template <class T>
class Param : public CmdMember {
 public:
  explicit Param(Member<T> member) : member(std::move(member)) {}
  bool validate(const Json::Value& message, Validator& validator) const override {
    return member.validate(message, validator, false);
  }

  Member<T> member;
};

class Cmd {
 public:
  // `name` begins the path of every message ("/hello"); `command` is the
  // word "cmd" must hold. Starts with the checks of "cmd" and "tag".
  Cmd(std::string name, const std::string& command);

  template <class T>
  Cmd& add_param(const std::string& description, const std::string& key, T kind, std::uint32_t flags) {
    members.push_back(std::make_shared<Param<T>>(Member<T>(description, key, std::move(kind), flags)));
    return *this;
  }

  Cmd& add_error(Error::Set valid, Error::Set invalid);

  // True when the whole check collected no message.
  bool validate(const Json::Value& message, Validator& validator) const;

  std::string name;
  std::vector<std::shared_ptr<CmdMember>> members;
};

}  // namespace corvane::protocolv3::validate
