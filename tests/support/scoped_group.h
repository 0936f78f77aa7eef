#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace corvane::testing {

// A local group for the life of the test (needs root) with the given
// members, removed again on destruction.
class ScopedGroup {
 public:
  explicit ScopedGroup(const std::vector<std::string>& members)
      : name_("cvgrp" + std::to_string(::getpid())) {
    for (int attempt = 0; attempt < 20 && !made_; ++attempt) {
      const int status = RunProgram({"/usr/sbin/groupadd", "--system", name_});
      if (status == 9) {  // the name exists: left over by a run that was killed
        RunProgram({"/usr/sbin/groupdel", name_});
        continue;
      }
      made_ = status == 0;
      if (!made_) ::usleep(100000);  // the group database is locked by another run
    }
    for (const auto& member : members) {
      if (!made_) break;
      int status = -1;
      for (int attempt = 0; attempt < 20 && status != 0; ++attempt) {
        status = RunProgram({"/usr/sbin/usermod", "--append", "--groups", name_, member});
        if (status != 0) ::usleep(100000);
      }
      made_ = status == 0;
    }
  }
  ~ScopedGroup() { RunProgram({"/usr/sbin/groupdel", name_}); }
  ScopedGroup(const ScopedGroup&) = delete;
  ScopedGroup& operator=(const ScopedGroup&) = delete;

  bool Made() const { return made_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace corvane::testing
