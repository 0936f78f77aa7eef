#pragma once

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace corvane::testing {

// A local OS user for the life of the test (needs root), removed again on
// destruction. With a home, the directory is created and owned by the user.
class ScopedUser {
 public:
  // `suffix` tells apart several users of one test process.
  explicit ScopedUser(const std::string& home = {}, const std::string& suffix = {})
      : name_("cvtest" + std::to_string(::getpid()) + suffix) {
    for (int attempt = 0; attempt < 20 && !made_; ++attempt) {
      std::vector<std::string> command = {"/usr/sbin/useradd", "--system", "--shell",
                                          "/usr/sbin/nologin"};
      if (home.empty()) {
        command.push_back("--no-create-home");
      } else {
        command.insert(command.end(), {"--create-home", "--home-dir", home});
      }
      command.push_back(name_);
      const int status = RunProgram(command);
      if (status == 9) {  // the name exists: left over by a run that was killed
        RunProgram({"/usr/sbin/userdel", name_});
        continue;
      }
      made_ = status == 0;
      if (!made_) ::usleep(100000);  // the user database is locked by another run
    }
    if (made_) {
      if (const passwd* entry = ::getpwnam(name_.c_str())) {
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
      }
    }
  }
  ~ScopedUser() {
    if (made_) RunProgram({"/usr/sbin/userdel", name_});
  }
  ScopedUser(const ScopedUser&) = delete;
  ScopedUser& operator=(const ScopedUser&) = delete;

  bool Made() const { return made_; }
  const std::string& Name() const { return name_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace corvane::testing
