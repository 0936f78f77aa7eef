#pragma once

// One multi-connection rule: a USB device selector by vendor, product and
// revision, with the function it grants, and the rule's object as received.

#include <memory>
#include <string>

#include <json/value.h>

namespace corvane::multiconn {

// "VID:<vid>/PID:<pid>/REV:<rev>", each in decimal with a sign when negative.
// Ids sort as byte texts, so "any" (-1) comes before every specific value.
std::string make_id(int vid, int pid, int rev);

class Rule {
 public:
  using Ptr = std::shared_ptr<Rule>;
  static constexpr int kAny = -1;

  // Null for a non-object; missing members read as vid 0, pid and rev any,
  // func 1. The object is kept whole.
  static Ptr FromJson(const Json::Value& object);
  // A rule from four numbers with a null object.
  static Ptr Create(int vid, int pid, int rev, int func);
  // The selector of a rule object with the defaults above.
  static void VprFromJson(const Json::Value& object, int& vid, int& pid, int& rev);

  // A change of a known rule: the stored object becomes the change without
  // "st", func its "func"; the selector stays.
  void ApplyChanges(const Json::Value& change);
  // True when this rule selects the device; a rule of vendor 0 selects none.
  bool Compare(int vid, int pid, int rev) const;
  std::string MakeId() const { return make_id(vid_, pid_, rev_); }

  int vid() const { return vid_; }
  int pid() const { return pid_; }
  int rev() const { return rev_; }
  int func() const { return func_; }
  const Json::Value& json() const { return json_; }

 private:
  Rule(int vid, int pid, int rev, int func, Json::Value json)
      : vid_(vid), pid_(pid), rev_(rev), func_(func), json_(std::move(json)) {}

  int vid_;
  int pid_;
  int rev_;
  int func_;
  Json::Value json_;
};

// The id of a rule object, with the defaults of Rule::FromJson.
std::string MakeIdFromJsonRule(const Json::Value& object);

}  // namespace corvane::multiconn
