// The GUI's model takes computers, banners and connection statuses from the
// control library's events. Any JSON text, read as each of them, must leave a
// model whose records agree with their keys, without an exception.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "control/word_maps.h"
#include "core/json_text.h"
#include "gui/model.h"
#include "gui/record_builders.h"
#include "tests/support/temp_root.h"

namespace {

using corvane::Core::JsonText;
using corvane::control::MemberOf;

std::shared_ptr<CModel> model;

double Number(const Json::Value& value) { return value.isNumeric() ? value.asDouble() : 0.0; }

void CheckNode(const NodeInfo& node) {
  for (const auto& [id, device] : node.devices)
    if (!device || device->device_id != id || device->key != RowKey(node.node_id, id) ||
        device->state < 1 || device->state > 4)
      std::abort();
}

}  // namespace

// The model reads and writes its settings: keep them, and the system paths,
// in a private root (below TMPDIR, which scripts/fuzz points at its scratch).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static auto* root = new corvane::testing::TempRoot();
  ::setenv("HOME", root->Path().c_str(), 1);
  model = std::make_shared<CModel>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value input;
  if (!corvane::Core::ParseJson(text, input)) return 0;

  const auto node = MakeNodeInfo(input, true, "L");
  if (!node) std::abort();
  CheckNode(*node);

  model->UpdateNode(input);
  model->SetBanners(input);
  model->SetBanners(MemberOf(input, "x_banners"));
  const Json::Value& stats = MemberOf(input, "stats");
  const std::string node_id = JsonText(MemberOf(input, "id_comp"));
  const std::string device_id = JsonText(MemberOf(input, "id_device"));
  model->UpdateConnectionStatus(node_id, device_id, JsonText(MemberOf(input, "id_connection")),
                                JsonText(MemberOf(input, "status")),
                                JsonText(MemberOf(input, "service_auto_connect")),
                                Number(MemberOf(stats, "kbytes_in")),
                                Number(MemberOf(stats, "kbytes_out")));
  for (const auto& stored : model->GetOrderedNodes()) {
    if (!stored) std::abort();
    auto lock = model->LockNodes();
    CheckNode(*stored);
  }
  if (auto status = model->GetConnectionStatus(node_id, device_id))
    if (status->node_id != node_id || status->device_id != device_id) std::abort();
  model->GetBanners();
  model->Reset();
  model->SetBanners(Json::Value());
  return 0;
}
