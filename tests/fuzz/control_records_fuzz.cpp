// Computer records, connection statuses, proxy answers and banners come from
// the service. Any JSON text, converted and stored as this computer's and as
// another computer's record, must leave a model whose lists agree with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/dll_model.h"
#include "control/node_record.h"
#include "control/proxy_settings.h"
#include "core/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value input;
  if (!Core::ParseJson(text, input)) return 0;
  const Json::Value record = control::ConvertNodeRecord(input);
  if (!record["devices"].isArray()) std::abort();
  control::ConvertConnectionStatus(input);
  control::ProxySettings::FromJson(control::ProxyAnswerToJson(input));

  control::CDllModel model;
  model.SetPipeConnected(true);
  model.SetAccountEmail("me@example.com");
  model.SetLocalNode("L", "local");
  Json::Value local = record;
  local["id_comp"] = "L";
  model.ApplyLocalComputer(local);
  std::string out;
  if (model.GetLocalDeviceList(&out) != static_cast<int>(record["devices"].size())) std::abort();
  Json::Value remote = record;
  remote["id_comp"] = "R";
  model.ApplyRemoteComputer(remote);
  if (model.GetDeviceList("R", &out) != static_cast<int>(record["devices"].size())) std::abort();
  model.GetComputerList("all", &out);
  model.GetInviteList("my", &out);
  model.GetComputerInfo("R");
  model.SetBanners(input);
  return 0;
}
