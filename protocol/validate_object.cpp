/*
 * Checks the presence of members and walks an object's member list, passing the scope's relaxed
 * flag down to each member.
 */
#include "protocol/validate_object.h"

namespace corvane::protocolv3::validate {

bool AnyMember::validate(const Json::Value& object, Validator& validator, bool relaxed) const {
  if (!relaxed && !optional() && !find_member(object, key))
    validator << boost::format("%s is missing (key '%s')") % description % key;
  return validator.ok();
}

bool Object::validate(const std::string& label, const Json::Value& value, Validator& validator) const {
  if (!value.isObject()) return wrong_type(label, value, validator);
  if (value.empty()) {
    // Relaxed mode accepts {} here; otherwise one message replaces a list of missing members.
    if (!validator.relaxed()) validator << boost::format("%s is empty object (%s)") % label % name;
    return validator.ok();
  }
  // The path takes the object's name, not label, which appears just in the two messages above.
  return validator.with_scope(name, [&](Validator& scoped) {
    for (const auto& member : members) member->validate(value, scoped, scoped.relaxed());
  });
}

}  // namespace corvane::protocolv3::validate
