/*
 * Builds the connection parts of a status line by filling placeholders in catalogue texts. The
 * peer's wording depends on what is known of it: nothing, a node of the user's own account, or a
 * node of another account. Traffic counters become a number and a unit separately, because the
 * text has a placeholder for each.
 */
#include "gui/device_status_text.h"

#include "gui/model.h"
#include "gui/model_records.h"
#include "gui/ui_text.h"

namespace {

// The unit is chosen from the value before it is rounded: 1023.999 kB is
// "1024.00 KB".
std::pair<std::string, std::string> Amount(double kbytes) {
  // Two decimals in the chosen unit: 1536 kB is past the first limit, so it gives 1536 / 1024 =
  // "1.50" and "MB".
  if (kbytes < 1024.0) return {QString::number(kbytes, 'f', 2).toStdString(), "KB"};
  if (kbytes < 1048576.0)
    return {QString::number(kbytes / 1024.0, 'f', 2).toStdString(), "MB"};
  return {QString::number(kbytes / 1048576.0, 'f', 2).toStdString(), "GB"};
}

}  // namespace

QString ConnectedToText(const BaseDeviceInfo& record, const CModel& model) {
  std::string prefix;
  // A relayed link is marked "[R] " even when it also runs over UDP.
  if (!record.redirector_id.empty())
    prefix = "[R] ";
  else if (record.is_udp)
    prefix = "[U] ";
  std::string text;
  if (record.client_node_id.empty()) {
    text = UiTextUtf8(IDS_DEVICE_STATUS_CONNECTED);
  } else if (model.IsOwnAccountNode(record.client_node_id)) {
    // Within the own account no email is shown, and this very computer gets a fixed word instead
    // of its name.
    const std::string node = record.client_node_id == model.LocalNodeId()
                                 ? UiTextUtf8(IDS_CONNECTED_NODE_ME)
                                 : model.GetNodeName(record.client_node_id);
    text = FillPlaceholder(UiTextUtf8(IDS_DEVICE_STATUS_CONNECTED_TO), "{node}", node, true);
  } else {
    const std::string node = model.GetNodeName(record.client_node_id);
    const std::string email = record.client_email.empty()
                                  ? UiTextUtf8(IDS_CONNECTED_ACCOUNT_OTHER)
                                  : model.GetDisplayName(record.client_email);
    // A peer without a known name gets the wording meant for an email alone.
    text = UiTextUtf8(node.empty() ? IDS_DEVICE_STATUS_CONNECTED_TO_EMAIL
                                   : IDS_DEVICE_STATUS_CONNECTED_TO_EMAIL_NODE);
    text = FillPlaceholder(text, "{node}", node, true);
    text = FillPlaceholder(text, "{email}", email, true);
  }
  return QString::fromUtf8(prefix + text);
}

QString TrafficText(const ConnectionStatus* status) {
  // One non-zero counter is enough for a text: 0 in and 512 out shows "0.00" "KB" beside "512.00"
  // "KB".
  if (status == nullptr || (status->kbytes_in == 0.0 && status->kbytes_out == 0.0)) return {};
  const auto [data_in, units_in] = Amount(status->kbytes_in);
  const auto [data_out, units_out] = Amount(status->kbytes_out);
  std::string text = UiTextUtf8(IDS_DEVICE_STATUS_TRAFFIC);
  text = FillPlaceholder(text, "{data_in}", data_in, true);
  text = FillPlaceholder(text, "{units_in}", units_in, true);
  text = FillPlaceholder(text, "{data_out}", data_out, true);
  text = FillPlaceholder(text, "{units_out}", units_out, true);
  return QString::fromUtf8(text);
}
