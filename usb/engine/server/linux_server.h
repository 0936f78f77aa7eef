#pragma once

#include <linux/usb/ch11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "usb/engine/server/pending_urbs.h"
#include "usb/engine/server/read_ahead.h"
#include "usb/engine/server/server.h"
#include "usb/engine/usbfs/usb_device_proxy.h"

namespace tilo {

// The sharing side on Linux: one shared device behind one usbfs device file.
// The file is opened by the first start request (not by startup), checked to
// hold the shared device, and served by the proxy's reaper thread, on which
// completed requests are answered.
class LinuxServer final : public Server {
 public:
  explicit LinuxServer(Net* net);
  ~LinuxServer() override;

  int startup() override;
  void shutdown() override;
  int enqueue(const vhci::urb::type& urb, const Giveback& giveback) override;
  int dequeue(unsigned long long urbHandle) override;
  double getReadTimeout() const override;
  int onReadTimeout() override;

  Record pnp_mn_query_pnp_device_state(Record record) override;
  Record ioctl_usb_reset_port(Record record) override;
  Record ioctl_usb_get_port_status(Record record) override;
  Record FI_QueryBusTime(Record record) override;
  Record FI_QueryBusTimeEx(Record record) override;
  Record pnp_mn_start_device(Record record) override;
  Record pnp_mn_remove_device(Record record) override;
  Record pnp_mn_cancel_remove_device(Record record) override;
  Record urb_get_current_frame_number(Record record) override;
  void do_cancel_irp(std::uint32_t irp) override;
  int do_urb_unconfigure_device(Record record) override;
  int do_urb_select_configuration(Record record, const ConfigurationDescr& config) override;
  int do_urb_select_interface(Record record, const InterfaceDescr& iface) override;
  Record do_urb_get_configuration(Record record, Urb urb,
                                  std::uint32_t transferBufferLength) override;
  Record do_urb_get_interface(Record record, Urb urb, std::uint32_t transferBufferLength,
                              std::uint16_t interface) override;
  Record do_urb_control_transfer_ex(Record record, Urb urb, bool outgoing,
                                    std::uint32_t timeout) override;
  Record do_urb_bulk_or_interrupt_transfer(Record record, Urb urb, const EndpointDescr& endpoint,
                                           std::uint32_t transferBufferLength,
                                           bool outgoing) override;
  Record do_urb_isoch_transfer(Record record, UrbIsochTransfer urb, const EndpointDescr& endpoint,
                               bool outgoing) override;
  Record do_urb_control_feature_request(Record record, Urb urb, std::uint8_t bmRequestType,
                                        std::uint8_t bRequest) override;
  Record do_urb_control_vendor_or_class_request(Record record, Urb urb,
                                                std::uint8_t bmRequestType,
                                                bool outgoing) override;
  Record do_urb_control_descriptor_request(Record record, Urb urb, std::uint8_t bmRequestType,
                                           std::uint8_t bRequest, std::uint16_t wValue,
                                           bool incoming) override;
  Record do_urb_control_get_status_request(Record record, Urb urb, std::uint8_t bmRequestType,
                                           std::uint8_t bRequest) override;
  Record do_urb_pipe_request(Record record, const EndpointDescr& endpoint,
                             EPipeAction action) override;
  int do_sync_control_transfer(const usb_ctrlrequest& setup, void* data,
                               int& transferred) override;
  int get_hub_descriptor(UsbHubDescriptor& out) override;

  // Attempts of a busy SET_CONFIGURATION, and tries of a timed-out
  // SET_INTERFACE (one second apart, through the usbfs host's pause).
  static constexpr int kSetConfigurationAttempts = 16;
  static constexpr int kSetInterfaceTries = 5;

 private:
  std::shared_ptr<const PnPInfo> refresh_pnp_info();
  int open_device();
  int verify_device();
  void close_device();
  int reopen_device();
  // 1 set, 0 failed, -1 drivers not detached.
  int do_set_configuration(int value, std::uint32_t interfaces, std::uint32_t irp);
  int do_unconfigure_device(std::uint32_t irp, bool throughSetConfiguration);
  bool get_port_status(int& port, usb_port_status& status);
  // The record status when the port status cannot be had.
  std::uint32_t portStatusFailure() const;
  Record bus_time(Record record, const char* name);
  // Opens a closed device before a control transfer; an answer when it fails.
  Record ensure_open(Record& record);
  // A control request on the default pipe, submitted.
  Record submit_default_control(Record& record, Urb& urb, const usb_ctrlrequest& setup,
                                bool outgoing, unsigned flags);

  // Declared before the proxy: the proxy's reaper calls into it until the
  // proxy is gone.
  PendingUrbs m_pending;
  // Read-ahead streams of bulk and interrupt IN pipes (owner of the streams);
  // before the proxy for the same reason.
  ServerReadAhead m_readAhead;
  USBDeviceProxy m_proxy;
};

}  // namespace tilo
