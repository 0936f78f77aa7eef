#pragma once

// What the in-process service tests share: a private root with /proc linked
// inside (the owner of a control connection is read through it), the
// service channel captured, and account records with unique OS user names.

#include <filesystem>
#include <string>

#include "core/logging.h"
#include "core/settings_user.h"
#include "tests/support/capture_writer.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {

inline CaptureWriter& ServiceLog() {
  static CaptureWriter* writer = [] {
    auto* made = new CaptureWriter();  // writers live as long as the process
    Core::Logging::AddWriter(made, 0);
    return made;
  }();
  return *writer;
}

class ServiceRootFixture {
 public:
  ServiceRootFixture() {
    std::filesystem::create_symlink("/proc", root_.Path() / "proc");
    ServiceLog().Clear();
    Core::Logging::SetLevel(Core::Logging::kDebug, 0);
  }
  const TempRoot& Root() const { return root_; }

  // A stored account record of a fresh OS user name.
  static Settings::User::Ptr AddRecord(const std::string& email, const std::string& ident,
                                       const std::string& title = {}) {
    static int counter = 0;
    const std::string name = title.empty() ? "user" + std::to_string(++counter) : title;
    Settings::User::Ptr record = Settings::User::Get(name, email);
    {
      std::lock_guard<std::mutex> lock(record->fields_mutex);
      record->email = email;
      record->ident = ident;
      record->team_nick = "nick";
    }
    record->Save();
    return record;
  }

 private:
  TempRoot root_;
};

}  // namespace corvane::testing
