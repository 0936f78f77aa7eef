// The device list of page 11: rebuild, row refresh, row editing, view filters.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QListWidget>
#include <QListWidgetItem>

#include "gui/banners_panel.h"
#include "gui/controller.h"
#include "gui/header_item_widget.h"
#include "gui/invites_item_widget.h"
#include "gui/main_window.h"
#include "gui/main_window_form.h"
#include "gui/notification_widget.h"
#include "gui/usb_item_widget.h"

namespace {

// Gives null for a row out of range, for an item without a widget and for a widget of another
// class, so callers test the result once before they ask for its kind.
CBaseItemWidget* RowWidget(QListWidget* list, int row) {
  QListWidgetItem* item = list->item(row);
  return item != nullptr ? qobject_cast<CBaseItemWidget*>(list->itemWidget(item)) : nullptr;
}

// Constructing the item with the list as parent appends it, so the new row is count() - 1 straight
// after this call. The size hint has to be set by hand because an item does not measure the widget
// laid over it. The list owns both the item and the widget from here on.
void AddRow(QListWidget* list, CBaseItemWidget* widget) {
  auto* item = new QListWidgetItem(list);
  item->setData(Qt::SizeHintRole, widget->rowSizeHint());
  list->setItemWidget(item, widget);
}

// What a rebuild copies of a computer under the node mutex.
struct NodeRows {
  // Shared ownership keeps the record alive once the mutex is released, even if the model drops
  // the computer during the rebuild.
  std::shared_ptr<NodeInfo> node;
  bool online = false;
  bool expanded = false;
  std::shared_ptr<NotificationInfo> error;
  // In device id order, each with its row error.
  std::vector<std::pair<std::shared_ptr<BaseDeviceInfo>, std::shared_ptr<NotificationInfo>>>
      devices;
};

}  // namespace

// Works in three passes: harvest the widgets and the selection from the old rows, append a
// complete new set of rows below them, then remove the old rows from the top. Appending first lets
// a reused widget move straight from its old row to its new one. Callers need not check the page,
// since the call does nothing on any other.
void MainWindow::rebuild_device_list() {
  if (current_page_.load() != kPageDevices) return;
  QListWidget* list = ui->listDevices;

  // Harvest the rows there are: their widgets are reused by key, each kind
  // in a table of its own.
  std::map<std::string, CHeaderItemWidget*> computers;
  std::map<std::string, CUsbItemWidget*> devices;
  CInvitesItemWidget* share_settings = nullptr;
  std::string selected_node;
  std::string selected_node_of_device;
  std::string selected_device;
  bool device_selected = false;
  // Fixed before anything is appended: the old rows are 0 to old_rows - 1 until the end, and new
  // ones start at old_rows.
  const int old_rows = list->count();
  for (int row = 0; row < old_rows; ++row) {
    CBaseItemWidget* widget = RowWidget(list, row);
    if (widget == nullptr) continue;
    const bool selected = list->item(row)->isSelected();
    switch (widget->kind()) {
      case CBaseItemWidget::kComputer:
        // A header without a node has no key, so it is not harvested and goes away with its old
        // row.
        if (const auto& node = static_cast<CHeaderItemWidget*>(widget)->Node()) {
          computers.emplace(node->node_id, static_cast<CHeaderItemWidget*>(widget));
          if (selected) selected_node = node->node_id;
        }
        break;
      case CBaseItemWidget::kUsbDevice:
      case CBaseItemWidget::kSerialPort:
        if (const auto& device = static_cast<CUsbItemWidget*>(widget)->Device()) {
          // emplace keeps the first widget for a key; a later duplicate is not reused and is
          // dropped with the old rows.
          devices.emplace(device->id(), static_cast<CUsbItemWidget*>(widget));
          if (selected) {
            device_selected = true;
            selected_node_of_device = device->node_id;
            selected_device = device->device_id;
          }
        }
        break;
      case CBaseItemWidget::kShareSettings:
        if (share_settings == nullptr && static_cast<CInvitesItemWidget*>(widget)->Device())
          share_settings = static_cast<CInvitesItemWidget*>(widget);
        break;
      default:
        break;
    }
  }
  const auto take = [](const auto& table, const std::string& key) {
    const auto found = table.find(key);
    return found != table.end() ? found->second : nullptr;
  };

  const std::shared_ptr<CModel> model = CModel::Instance();
  const bool show_offline = model->ShowOfflineNodes();
  const bool show_usb = model->ShowUsbDevices();
  const bool show_ports = model->ShowSerialPorts();
  const std::string share_key = model->ShareSettingsKey();

  // The rows take the node mutex themselves: copy first, build after.
  std::vector<NodeRows> nodes;
  {
    // The block limits the lock to the copying, so it is released before any row widget is built
    // or updated.
    const auto ordered = model->GetOrderedNodes();
    auto lock = model->LockNodes();
    for (const auto& node : ordered) {
      NodeRows rows{node, node->online, node->expanded, node->error, {}};
      for (const auto& [id, device] : node->devices) rows.devices.emplace_back(device, device->error);
      nodes.push_back(std::move(rows));
    }
  }

  // Old and new rows stand in the list together for a while; painting stays off until the old ones
  // are gone.
  list->setUpdatesEnabled(false);
  // Error bars are made anew on every rebuild, never harvested, so each needs its own connection.
  const auto add_error = [this, list](const std::shared_ptr<NotificationInfo>& error) {
    auto* bar = new CNotificationWidget(error, this);
    connect(bar, &CNotificationWidget::closed, this, &MainWindow::do_close_device_error);
    AddRow(list, bar);
  };
  for (const NodeRows& rows : nodes) {
    // Skipping an offline computer also skips its error bar and its devices; its old header is
    // then not reused.
    if (!rows.online && !show_offline) continue;
    if (rows.error) add_error(rows.error);
    CHeaderItemWidget* header = take(computers, rows.node->node_id);
    if (header != nullptr) {
      header->SetNode(rows.node);
    } else {
      header = new CHeaderItemWidget(rows.node, this);
      // Connected only on creation: a reused header still has its connection, and a second one
      // would run the slot twice per signal.
      connect(header, &CBaseItemWidget::device_list_updated, this,
              &MainWindow::do_refresh_devices);
    }
    AddRow(list, header);
    // A selected device takes precedence over a selected computer, so the header is made current
    // only when no device was selected.
    if (!device_selected && rows.node->node_id == selected_node)
      list->setCurrentRow(list->count() - 1);
    if (!rows.expanded) continue;
    for (const auto& [device, error] : rows.devices) {
      if ((device->type() == kUsbDeviceRecord && !show_usb) ||
          (device->type() == kSerialPortRecord && !show_ports))
        continue;
      if (error) add_error(error);
      CUsbItemWidget* row = take(devices, device->id());
      if (row != nullptr)
        row->SetDevice(device);
      else
        row = new CUsbItemWidget(device, this);
      AddRow(list, row);
      // Noted before the share settings row can follow. With 5 old rows, a header at 5, an error
      // bar at 6 and the device at 7, the share row lands at 8, where count() - 1 would no longer
      // mean the device. Once the old rows are removed, the device is at row 2 and still current.
      const int device_row = list->count() - 1;
      if (device->id() == share_key) {
        // The exchange leaves null behind, so the one harvested widget cannot be placed on two
        // rows.
        CInvitesItemWidget* invites = std::exchange(share_settings, nullptr);
        if (invites != nullptr)
          invites->SetDevice(device);
        else
          invites = new CInvitesItemWidget(device, this);
        AddRow(list, invites);
      }
      if (device_selected && device->node_id == selected_node_of_device &&
          device->device_id == selected_device)
        list->setCurrentRow(device_row);
    }
  }

  // The reused widgets sit on their new rows already, so the old rows take
  // only the widgets nobody reused with them.
  for (int row = 0; row < old_rows; ++row) delete list->takeItem(0);
  list->setUpdatesEnabled(true);
  list->update();
}

// Does nothing without a current row, or when that row is a computer, an error bar or the share
// settings.
void MainWindow::activate_current_device_row() {
  QListWidgetItem* item = ui->listDevices->currentItem();
  if (item == nullptr) return;
  auto* widget = qobject_cast<CBaseItemWidget*>(ui->listDevices->itemWidget(item));
  if (widget != nullptr && (widget->kind() == CBaseItemWidget::kUsbDevice ||
                            widget->kind() == CBaseItemWidget::kSerialPort))
    static_cast<CUsbItemWidget*>(widget)->DoAction();
}

// An empty id_device means the computer itself, otherwise both ids must match. If no row matches,
// for instance because the computer is collapsed, nothing happens.
void MainWindow::do_edit_item(std::string id_node, std::string id_device) {
  QListWidget* list = ui->listDevices;
  for (int row = 0; row < list->count(); ++row) {
    CBaseItemWidget* widget = RowWidget(list, row);
    if (widget == nullptr) continue;
    if (widget->kind() == CBaseItemWidget::kComputer) {
      auto* header = static_cast<CHeaderItemWidget*>(widget);
      if (id_device.empty() && header->Node() && header->Node()->node_id == id_node) {
        list->setCurrentRow(row);
        header->ChangeNodeName();
        return;
      }
    } else if (widget->kind() == CBaseItemWidget::kUsbDevice) {
      auto* device_row = static_cast<CUsbItemWidget*>(widget);
      const auto& device = device_row->Device();
      if (device && device->node_id == id_node && device->device_id == id_device) {
        list->setCurrentRow(row);
        device_row->ChangeDeviceDescription();
        return;
      }
    }
  }
}

void MainWindow::do_refresh_devices() { rebuild_device_list(); }

// Updates one row in place instead of rebuilding, so the other rows and the selection stay as they
// are. An id that is not listed changes nothing.
void MainWindow::do_refresh_connection(std::string id_node, std::string id_device) {
  if (current_page_.load() != kPageDevices) return;
  QListWidget* list = ui->listDevices;
  // Must have the same form as the device's id(), which it is compared with below.
  const std::string key = RowKey(id_node, id_device);
  list->setUpdatesEnabled(false);
  for (int row = 0; row < list->count(); ++row) {
    CBaseItemWidget* widget = RowWidget(list, row);
    if (widget == nullptr || (widget->kind() != CBaseItemWidget::kUsbDevice &&
                              widget->kind() != CBaseItemWidget::kSerialPort))
      continue;
    auto* device_row = static_cast<CUsbItemWidget*>(widget);
    if (device_row->Device() && device_row->Device()->id() == key) {
      device_row->updateDevice();
      break;
    }
  }
  list->setUpdatesEnabled(true);
  list->update();
}

// The layout runs again only while the banner panel is visible; the list is rebuilt either way.
void MainWindow::do_update_banners_geometry() {
  if (banners_panel_ != nullptr && banners_panel_->isVisible()) resizeEvent(nullptr);
  rebuild_device_list();
}

void MainWindow::do_close_device_error() {
  // sender() tells which of the bars was closed, so this works only as a slot reached through a
  // signal; a direct call finds null and returns.
  auto* bar = qobject_cast<CNotificationWidget*>(sender());
  if (bar == nullptr || !bar->Info()) return;
  CModel::Instance()->CloseRowError(bar->Info()->node_id, bar->Info()->device_id);
}

// The model is set first because the rebuild reads the filter back from it.
void MainWindow::actionViewShowOfflineNodesTriggered(bool checked) {
  CModel::Instance()->SetShowOfflineNodes(checked);
  rebuild_device_list();
}

// The three device filters each set both flags, so no earlier choice lingers: all devices is
// true/true, USB only true/false, serial ports only false/true. Unchecking an entry is ignored.
void MainWindow::actionViewShowAllDevicesTriggered(bool checked) {
  if (!checked) return;
  CModel::Instance()->SetShowUsbDevices(true);
  CModel::Instance()->SetShowSerialPorts(true);
  rebuild_device_list();
}

void MainWindow::actionViewShowUSBDevicesTriggered(bool checked) {
  if (!checked) return;
  CModel::Instance()->SetShowUsbDevices(true);
  CModel::Instance()->SetShowSerialPorts(false);
  rebuild_device_list();
}

// Computers keep their headers even when this filter hides all their devices, and a selected USB
// row is not selected again.
void MainWindow::actionViewShowSerialPortsTriggered(bool checked) {
  if (!checked) return;
  CModel::Instance()->SetShowUsbDevices(false);
  CModel::Instance()->SetShowSerialPorts(true);
  rebuild_device_list();
}
