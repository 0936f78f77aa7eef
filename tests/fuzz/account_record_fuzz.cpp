// The stored account records may be edited by hand. Loading a record of any
// shape, using its maps and saving it again must never throw or crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "core/settings_user.h"
#include "tests/support/temp_root.h"

using corvane::Settings::User;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every path the store resolves lands in a private root (below TMPDIR,
  // which scripts/fuzz points at its scratch).
  static auto* root = new corvane::testing::TempRoot();
  (void)root;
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
