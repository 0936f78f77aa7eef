// Objects and their named members: an Object kind checks a JSON object
// member by member under a scope named after the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "protocol/validate_kinds.h"
#include "protocol/validator.h"

namespace corvane::protocolv3::validate {

// Member flags. Bits other than `kOptional` are carried but not interpreted.
inline constexpr std::uint32_t kRequired = 0;
inline constexpr std::uint32_t kOptional = 1;

class AnyMember {
 public:
  AnyMember(std::string description, std::string key, std::uint32_t flags)
      : description(std::move(description)), key(std::move(key)), flags(flags) {}
  virtual ~AnyMember() = default;

  // The presence check in `object`, waived for optional members and when
  // `relaxed` is set. A member holding null counts as present.
  virtual bool validate(const Json::Value& object, Validator& validator, bool relaxed) const;

  bool optional() const { return (flags & kOptional) != 0; }

  std::string description;  // the label in messages
  std::string key;          // the JSON member name
  std::uint32_t flags;
};

template <class T>
class Member : public AnyMember {
 public:
  Member(std::string description, std::string key, T kind, std::uint32_t flags)
      : AnyMember(std::move(description), std::move(key), flags), kind(std::move(kind)) {}

  // The presence check, then, while nothing has been reported yet, the value
  // check of a member that is there.
  bool validate(const Json::Value& object, Validator& validator, bool relaxed) const override {
    if (!AnyMember::validate(object, validator, relaxed)) return false;
    const Json::Value* value = find_member(object, key);
    if (!value) return true;
    return kind.validate(description, *value, validator);
  }

  T kind;
};

// A JSON object with the listed members; members it has beyond them are
// ignored. Copies share their members.
class Object : public Type {
 public:
  explicit Object(std::string name) : name(std::move(name)) {}

  template <class T>
  Object& add_member(const std::string& description, const std::string& key, T kind, std::uint32_t flags) {
    members.push_back(std::make_shared<Member<T>>(description, key, std::move(kind), flags));
    return *this;
  }

  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override;

  std::string name;  // the path element of its members' messages
  std::vector<std::shared_ptr<AnyMember>> members;
};

}  // namespace corvane::protocolv3::validate
