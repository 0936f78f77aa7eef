// The stored account records may be edited by hand. Loading a record of any
// shape, using its maps and saving it again must never throw or crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "core/settings_user.h"

using corvane::Settings::User;

namespace {
char scratch[] = "/tmp/corvane-fuzz-records.XXXXXX";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every path the store resolves lands in a private scratch tree.
  if (!::mkdtemp(scratch)) std::abort();
  ::setenv("CORVANE_ROOT", scratch, 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value record;
  if (!corvane::Core::ParseJson(std::string(reinterpret_cast<const char*>(data), size), record))
    return 0;
  Json::Value users(Json::objectValue);
  users["u"]["email"] = "k";
  users["u"]["k"] = record;
  if (!corvane::Settings::Global::Set("users", corvane::Core::JsonCompact(users))) std::abort();

  auto user = User::Get("u", "k");
  user->IncrementReconnections("USB/VID_0001&PID_0002&REV_0003", "n");
  user->GetComportVirtualName("COM/a", "n");
  user->GetPendingConnections("n");
  user->Save();
  // The next Get must load afresh.
  std::lock_guard<std::mutex> lock(user->fields_mutex);
  user->email = "\x01";
  return 0;
}
