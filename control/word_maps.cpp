/*
 * Translates the service's words and flags into the library's and reads JSON members whatever
 * shape the value has. MemberOf and HasMemberOf carry the copy rules below them. When the source
 * lacks a member, those rules leave the target as it was, so a partial record stays partial
 * instead of gaining empty values.
 */
#include "control/word_maps.h"

#include "core/json_text.h"

namespace corvane::control {

namespace words {
const WordMap computer_status = {{"onl", "online"}, {"off", "offline"}, {"del", "deleted"}};
// Several service words may share one translation: here "lok" counts as online and "del" as
// offline, while computer_status keeps "deleted" apart.
const WordMap device_status = {
    {"onl", "online"}, {"lok", "online"}, {"off", "offline"}, {"del", "offline"}};
const WordMap connection_status = {{"connecting", "connecting"},     {"sharing", "sharing"},
                                   {"shared", "done"},               {"reconnecting", "reconnecting"},
                                   {"disconnecting", "disconnecting"}, {"deleted", "aborted"}};
const WordMap invite_status = {{"created", "created"}, {"accepted", "accepted"}};
const WordMap device_kind = {{"usb", "usbdevice"}, {"ser", "comport"}};
const WordMap compression = {{"no", "no"}, {"lz4", "lz4"}, {"zlib", "zlib"}};
const WordMap proxy_type = {
    {"none", "none"}, {"http", "http"}, {"socks4", "socks4"}, {"socks5", "socks5"}};
}  // namespace words

bool IsTrue(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  // Unsigned values from 2^63 up do not fit a signed 64-bit integer, and asInt64 would fail on
  // them.
  if (value.isIntegral()) return value.isInt64() ? value.asInt64() != 0 : value.asUInt64() != 0;
  if (value.isDouble()) return value.asDouble() != 0.0;
  // Only the exact text counts: "1" and "TRUE" are false, and so are null, arrays and objects.
  return value.isString() && value.asString() == "true";
}

const Json::Value& MemberOf(const Json::Value& value, const char* key) {
  // Static because a reference to it is returned. A reference to a found member lasts only as long
  // as `value` keeps that member.
  static const Json::Value null;
  if (!value.isObject()) return null;
  const Json::Value* member = value.find(key, key + std::char_traits<char>::length(key));
  return member ? *member : null;
}

// True also for a member whose value is null, which MemberOf alone cannot tell from a missing one.
bool HasMemberOf(const Json::Value& value, const char* key) {
  return value.isObject() && value.isMember(key);
}

void CopyMember(const Json::Value& from, const char* key, Json::Value& to, const char* target) {
  if (HasMemberOf(from, key)) to[target] = MemberOf(from, key);
}

void TranslateMember(const Json::Value& from, const char* key, const WordMap& map,
                     Json::Value& to, const char* target) {
  if (!HasMemberOf(from, key)) return;
  const auto it = map.find(Core::JsonText(MemberOf(from, key)));
  // For an unknown word, a value already at `target` stays.
  if (it != map.end()) to[target] = it->second;
}

void FlagMember(const Json::Value& from, const char* key, Json::Value& to, const char* target) {
  if (HasMemberOf(from, key)) to[target] = IsTrue(MemberOf(from, key)) ? "true" : "false";
}

// With the word "lok", a member "lok" gives "true" and "onl" gives "false".
void CompareMember(const Json::Value& from, const char* key, const char* word, Json::Value& to,
                   const char* target) {
  if (HasMemberOf(from, key))
    to[target] = Core::JsonText(MemberOf(from, key)) == word ? "true" : "false";
}

}  // namespace corvane::control
