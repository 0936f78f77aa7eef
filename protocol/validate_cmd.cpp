/*
 * Checks a message against a command schema, held as a list of checks that run in the order they
 * were added, "cmd" and "tag" first. The checks write their faults to one shared Validator and a
 * failed one does not stop the run, so one pass can report several faults. Cmd::validate answers
 * from the Validator as a whole, so messages collected before the call make it false too.
 */
#include "protocol/validate_cmd.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "protocol/vocabulary_node.h"

namespace corvane::protocolv3::validate {

namespace meta = corvane::protocolv3::node::meta;

bool Command::validate(const Json::Value& message, Validator& validator) const {
  std::string text;
  if (!get_meta(message, validator, meta::command, text)) return false;
  if (text != command) validator << boost::format("wrong command %s") % text;
  return validator.ok();
}

bool Tag::validate(const Json::Value& message, Validator& validator) const {
  std::string text;
  return get_meta(message, validator, meta::tag, text);
}

Error::Error(Set valid_set, Set invalid_set) : valid(std::move(valid_set)), invalid(std::move(invalid_set)) {
  Set both;
  // Needs sorted ranges, which std::set gives. The arguments were moved from above, so the test
  // reads the members.
  std::set_intersection(valid.begin(), valid.end(), invalid.begin(), invalid.end(), std::inserter(both, both.end()));
  if (!both.empty()) throw std::invalid_argument("valid and invalid sets overlap");
}

bool Error::validate(const Json::Value& message, Validator& validator) const {
  std::string text;
  if (!get_meta(message, validator, meta::error, text)) return false;
  // An empty valid set accepts any text not in invalid. A text outside a non-empty valid set gets
  // this message alone, even if invalid holds it too.
  if (!valid.empty() && !valid.count(text))
    validator << boost::format("error is not in valid set: %s") % text;
  else if (!invalid.empty() && invalid.count(text))
    validator << boost::format("error is in invalid set: %s") % text;
  return validator.ok();
}

Cmd::Cmd(std::string name_, const std::string& command) : name(std::move(name_)) {
  members.push_back(std::make_shared<Command>(command));
  members.push_back(std::make_shared<Tag>());
}

Cmd& Cmd::add_error(Error::Set valid, Error::Set invalid) {
  members.push_back(std::make_shared<Error>(std::move(valid), std::move(invalid)));
  return *this;
}

bool Cmd::validate(const Json::Value& message, Validator& validator) const {
  return validator.with_scope(name, [&](Validator& scoped) {
    // An empty array is reported as "empty object", not as a wrong type.
    const bool empty = message.isNull() || ((message.isArray() || message.isObject()) && message.empty());
    if (empty) {
      scoped << boost::format("empty object");
    } else if (!message.isObject()) {
      // Messages are always objects; anything else has no members to check.
      scoped << boost::format("message has wrong type: %d") % static_cast<int>(message.type());
    } else {
      // Results are dropped because the faults stay in scoped. After a first fault, a Param still
      // reports a missing key but skips its value check.
      for (const auto& member : members) member->validate(message, scoped);
    }
  });
}

}  // namespace corvane::protocolv3::validate
