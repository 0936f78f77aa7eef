#pragma once

#include <map>
#include <string>

#include <json/value.h>

namespace corvane::control {

// The service's short words and the library's full ones. A word outside its
// map has no translation: the member that would carry it is left out.
using WordMap = std::map<std::string, std::string>;

namespace words {
extern const WordMap computer_status;
extern const WordMap device_status;
extern const WordMap connection_status;
extern const WordMap invite_status;
extern const WordMap device_kind;
extern const WordMap compression;
extern const WordMap proxy_type;
}  // namespace words

// True for the boolean true, a non-zero number or the text "true".
bool IsTrue(const Json::Value& value);

// A member of an object; null when `value` is not an object or lacks it.
const Json::Value& MemberOf(const Json::Value& value, const char* key);
bool HasMemberOf(const Json::Value& value, const char* key);

// The copy rules: each writes `to` only when `from` has the member.
void CopyMember(const Json::Value& from, const char* key, Json::Value& to, const char* target);
void TranslateMember(const Json::Value& from, const char* key, const WordMap& map,
                     Json::Value& to, const char* target);
void FlagMember(const Json::Value& from, const char* key, Json::Value& to, const char* target);
void CompareMember(const Json::Value& from, const char* key, const char* word, Json::Value& to,
                   const char* target);

}  // namespace corvane::control
