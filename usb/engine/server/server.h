#pragma once

#include <linux/usb/ch9.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "usb/engine/core/translator.h"
#include "usb/engine/core/urb.h"
#include "usb/engine/core/wunp.h"
#include "usb/engine/descriptors/descriptor_model.h"
#include "usb/engine/net/net.h"
#include "usb/engine/server/answers.h"
#include "usb/engine/usbfs/pnp_info.h"

namespace tilo {

// The action a pipe request hands to the back end.
enum EPipeAction : int {
  kAbortPipe = 0,
  kSyncResetPipe = 1,
  kSyncClearStall = 2,
  kSyncResetPipeAndClearStall = 3,
};

// A USB hub descriptor as the Windows USB_HUB_DESCRIPTOR carries it (71
// bytes on the wire, written field by field by its user).
struct UsbHubDescriptor {
  static constexpr std::size_t kWireSize = 71;

  std::uint8_t bDescriptorLength = 0;
  std::uint8_t bDescriptorType = 0;
  std::uint8_t bNumberOfPorts = 0;
  std::uint16_t wHubCharacteristics = 0;
  std::uint8_t bPowerOnToPowerGood = 0;
  std::uint8_t bHubControlCurrent = 0;
  std::array<std::uint8_t, 64> bRemoveAndPowerMask{};
};

// The sharing side of the engine: one instance serves one local USB device
// to one attaching node over one transport. Every received record is routed
// by its Cancel field, MajorFunction, IOCTL function and URB function through
// five constant tables of member rows; a row returns the answer (as a rule
// the received record changed in place), which goes back at once, or nothing
// when the back end answers later from its completion path.
//
// Everything that touches the real device is a pure virtual operation that
// the usbfs back end implements.
//
// Threads: records arrive on the transport's receive thread, one after the
// other; the back end completes requests on its own thread and calls
// sendPacket from there. The device facts and the current configuration are
// replaced by the back end while the receive thread reads them, so they are
// reached only through the copying accessors below.
class Server : public NetTranslator {
 public:
  using Record = std::shared_ptr<WUNP_in>;
  using Handler = Record (Server::*)(Record);

  static constexpr std::size_t kUrbFunctionRows = 57;
  static constexpr std::size_t kPnpMinorRows = 26;
  static constexpr std::size_t kQiCallbackRows = 19;
  static constexpr std::size_t kIoctlRowsA = 11;
  static constexpr std::size_t kIoctlFirstB = 264;
  static constexpr std::size_t kIoctlRowsB = 12;

  explicit Server(Net* net);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Crypt createCrypt(const std::function<void(usb_device_speed)>& onSpeed) override;
  // Starts the session statistics; a back end's override calls it first.
  int startup() override;
  // Logs the session statistics; a back end's override calls it last.
  void shutdown() override;

  // --- Back-end operations -------------------------------------------------
  virtual Record pnp_mn_query_pnp_device_state(Record record) = 0;
  virtual Record ioctl_usb_reset_port(Record record) = 0;
  virtual Record ioctl_usb_get_port_status(Record record) = 0;
  virtual Record FI_QueryBusTime(Record record) = 0;
  virtual Record FI_QueryBusTimeEx(Record record) = 0;
  virtual Record pnp_mn_start_device(Record record) = 0;
  virtual Record pnp_mn_remove_device(Record record) = 0;
  virtual Record pnp_mn_cancel_remove_device(Record record) = 0;
  virtual Record urb_get_current_frame_number(Record record) = 0;
  // Cancels the pending request with this IRP number; the back end answers
  // the cancelled request itself.
  virtual void do_cancel_irp(std::uint32_t irp) = 0;
  // These three return a USBD status (0 on success).
  virtual int do_urb_unconfigure_device(Record record) = 0;
  virtual int do_urb_select_configuration(Record record, const ConfigurationDescr& config) = 0;
  virtual int do_urb_select_interface(Record record, const InterfaceDescr& iface) = 0;
  virtual Record do_urb_get_configuration(Record record, Urb urb,
                                          std::uint32_t transferBufferLength) = 0;
  virtual Record do_urb_get_interface(Record record, Urb urb, std::uint32_t transferBufferLength,
                                      std::uint16_t interface) = 0;
  virtual Record do_urb_control_transfer_ex(Record record, Urb urb, bool outgoing,
                                            std::uint32_t timeout) = 0;
  virtual Record do_urb_bulk_or_interrupt_transfer(Record record, Urb urb,
                                                   const EndpointDescr& endpoint,
                                                   std::uint32_t transferBufferLength,
                                                   bool outgoing) = 0;
  virtual Record do_urb_isoch_transfer(Record record, UrbIsochTransfer urb,
                                       const EndpointDescr& endpoint, bool outgoing) = 0;
  virtual Record do_urb_control_feature_request(Record record, Urb urb,
                                                std::uint8_t bmRequestType,
                                                std::uint8_t bRequest) = 0;
  virtual Record do_urb_control_vendor_or_class_request(Record record, Urb urb,
                                                        std::uint8_t bmRequestType,
                                                        bool outgoing) = 0;
  virtual Record do_urb_control_descriptor_request(Record record, Urb urb,
                                                   std::uint8_t bmRequestType,
                                                   std::uint8_t bRequest, std::uint16_t wValue,
                                                   bool incoming) = 0;
  virtual Record do_urb_control_get_status_request(Record record, Urb urb,
                                                   std::uint8_t bmRequestType,
                                                   std::uint8_t bRequest) = 0;
  virtual Record do_urb_pipe_request(Record record, const EndpointDescr& endpoint,
                                     EPipeAction action) = 0;
  // One control transfer with a 5000 ms limit: 0 or an errno.
  virtual int do_sync_control_transfer(const usb_ctrlrequest& setup, void* data,
                                       int& transferred) = 0;
  // The hub the device hangs on: 0 or an errno.
  virtual int get_hub_descriptor(UsbHubDescriptor& out) = 0;

  // --- Dispatch -------------------------------------------------------------
  // Entry point for every received record: dispatches and sends the answer.
  void wunp_received(Record record);
  Record irp_dev_ctl(Record record);
  Record irp_int_dev_ctl(Record record);
  Record irp_pnp(Record record);
  Record irp_pnp_callback(Record record);
  Record ioctl_usb_submit_urb(Record record);

  // Rows of the two internal IOCTL tables and of the bus-interface table;
  // null for numbers outside them and for empty rows.
  static Handler getIoCtlHandler(unsigned function);
  static Handler get_qi_callback(unsigned index);
  static Handler get_urb_handler(unsigned function);
  static Handler get_pnp_handler(unsigned minor);

  // Sends one answer as an IRP reply packet; the result of Net::send.
  int sendPacket(const WUNP_common& answer);
  // The same for an answer whose data nothing reads afterwards: the data
  // may become the packet (see take_network_packet).
  int sendFinalAnswer(WUNP_common& answer);
  // Sends the device description (engine packet type 4); 19 without a
  // device record.
  int sendDeviceName();
  void peername_received(const buffer& name);

  // --- Plug-and-play rows ---------------------------------------------------
  Record pnp_mn_query_remove_device(Record record);
  Record pnp_mn_stop_device(Record record);
  Record pnp_mn_query_stop_device(Record record);
  Record pnp_mn_cancel_stop_device(Record record);
  Record pnp_mn_query_device_relations(Record record);
  Record pnp_mn_query_interface(Record record);
  Record pnp_mn_query_capabilities(Record record);
  Record pnp_mn_query_resources(Record record);
  Record pnp_mn_query_resource_requirements(Record record);
  Record pnp_mn_query_device_text(Record record);
  Record pnp_mn_filter_resource_requirements(Record record);
  Record pnp_mn_read_config(Record record);
  Record pnp_mn_write_config(Record record);
  Record pnp_mn_eject(Record record);
  Record pnp_mn_set_lock(Record record);
  Record pnp_mn_query_id(Record record);
  Record pnp_mn_query_bus_information(Record record);
  Record pnp_mn_device_usage_notification(Record record);
  Record pnp_mn_surprise_removal(Record record);
  Record pnp_mn_unknown(Record record);
  Record pnp_mn_device_enumerated(Record record);

  // --- Internal IOCTL rows --------------------------------------------------
  Record ioctl_usb_get_roothub_pdo(Record record);
  Record ioctl_usb_enable_port(Record record);
  Record ioctl_usb_get_hub_count(Record record);
  Record ioctl_usb_cycle_port(Record record);
  Record ioctl_usb_get_hub_name(Record record);
  Record ioctl_usb_submit_idle_notification(Record record);
  Record ioctl_usb_record_failure(Record record);
  Record ioctl_usb_get_bus_info(Record record);
  Record ioctl_usb_get_controller_name(Record record);
  Record ioctl_usb_get_busguid_info(Record record);
  Record ioctl_usb_get_parent_hub_info(Record record);
  Record ioctl_usb_get_device_handle(Record record);
  Record ioctl_usb_get_device_handle_ex(Record record);
  Record ioctl_usb_get_tt_device_handle(Record record);
  Record ioctl_usb_get_topology_address(Record record);
  Record ioctl_usb_notify_idle_ready(Record record);
  Record ioctl_usb_req_global_suspend(Record record);
  Record ioctl_usb_req_global_resume(Record record);
  Record ioctl_usb_get_device_config_info(Record record);
  // Reached by no route: device-control function 258 is not implemented.
  Record get_node_information(Record record);

  // --- Bus-interface call rows ----------------------------------------------
  Record FI_NULL(Record record);
  Record FI_InterfaceReference(Record record);
  Record FI_InterfaceDereference(Record record);
  Record FI_GetUSBDIVersion(Record record);
  Record FI_SubmitIsoOutUrb(Record record);
  Record FI_QueryBusInformation(Record record);
  Record FI_IsDeviceHighSpeed(Record record);
  Record FI_EnumLogEntry(Record record);
  Record FI_QueryControllerType(Record record);
  Record FI_USBCAMD_InterfaceReference(Record record);
  Record FI_USBCAMD_InterfaceDereference(Record record);
  Record FI_USBCAMD_WaitOnDeviceEvent(Record record);
  Record FI_USBCAMD_BulkReadWrite(Record record);
  Record FI_USBCAMD_SetIsoPipeState(Record record);
  Record FI_USBCAMD_CancelBulkReadWrite(Record record);
  Record FI_USBCAMD_SetVideoFormat(Record record);
  Record FI_IsochOutTimer(Record record);

  // --- URB rows -------------------------------------------------------------
  Record urb_select_configuration(Record record);
  Record urb_select_interface(Record record);
  Record urb_abort_pipe(Record record);
  Record urb_take_frame_length_control(Record record);
  Record urb_release_frame_length_control(Record record);
  Record urb_get_frame_length(Record record);
  Record urb_set_frame_length(Record record);
  Record urb_control_transfer(Record record);
  Record urb_bulk_or_interrupt_transfer(Record record);
  Record urb_isoch_transfer(Record record);
  Record urb_get_descriptor_from_device(Record record);
  Record urb_set_descriptor_to_device(Record record);
  Record urb_set_feature_to_device(Record record);
  Record urb_set_feature_to_interface(Record record);
  Record urb_set_feature_to_endpoint(Record record);
  Record urb_clear_feature_to_device(Record record);
  Record urb_clear_feature_to_interface(Record record);
  Record urb_clear_feature_to_endpoint(Record record);
  Record urb_get_status_from_device(Record record);
  Record urb_get_status_from_interface(Record record);
  Record urb_get_status_from_endpoint(Record record);
  Record urb_vendor_device(Record record);
  Record urb_vendor_interface(Record record);
  Record urb_vendor_endpoint(Record record);
  Record urb_class_device(Record record);
  Record urb_class_interface(Record record);
  Record urb_class_endpoint(Record record);
  Record urb_sync_reset_pipe_and_clear_stall(Record record);
  Record urb_class_other(Record record);
  Record urb_vendor_other(Record record);
  Record urb_get_status_from_other(Record record);
  Record urb_clear_feature_to_other(Record record);
  Record urb_set_feature_to_other(Record record);
  Record urb_get_descriptor_from_endpoint(Record record);
  Record urb_set_descriptor_to_endpoint(Record record);
  Record urb_get_configuration(Record record);
  Record urb_get_interface(Record record);
  Record urb_get_descriptor_from_interface(Record record);
  Record urb_set_descriptor_to_interface(Record record);
  Record urb_get_ms_feature_descriptor(Record record);
  Record urb_sync_reset_pipe(Record record);
  Record urb_sync_clear_stall(Record record);
  Record urb_control_transfer_ex(Record record);
  Record urb_open_static_streams(Record record);
  Record urb_close_static_streams(Record record);
  Record urb_bulk_or_interrupt_transfer_using_chained_mdl(Record record);
  Record urb_isoch_transfer_using_chained_mdl(Record record);

  // --- Data transfers and pipe requests (data_urbs.cpp, pipe_urbs.cpp) ------
  // The endpoint of the current configuration with this pipe handle; empty
  // while unconfigured or when no endpoint has it.
  EndpointDescr::Ptr getEndpoint(std::uint64_t handle) const;
  // An isochronous OUT URB was accepted by the back end / came back from it;
  // each may announce a new timer period to the attaching side.
  void handleIsochRate();
  void isoch_out_completed();
  void sendNewIsochTimer(long value);
  Record urb_pipe_request(Record record, const char* name, EPipeAction action);
  Record urb_obsolete(Record record, const char* name);

  // --- Hub device-control requests ----------------------------------------
  Record get_node_connection_information(Record record, bool ex);
  Record get_descriptor_from_node_connection(Record record);

  // --- State ----------------------------------------------------------------
  Net* net() const { return m_net; }
  std::uint32_t deviceId() const { return m_deviceId; }
  // Empty until the back end reads them, and again after a failed read.
  std::shared_ptr<const PnPInfo> pnpInfo() const;
  void setPnpInfo(std::shared_ptr<const PnPInfo> info);
  // Empty while the device is unconfigured.
  std::shared_ptr<ConfigurationDescr> currentConfig() const;
  void setCurrentConfig(std::shared_ptr<ConfigurationDescr> config);
  std::atomic<int>& isoOutPending() { return m_isoOutPending; }
  // Records received since startup, cancel requests included.
  long irpCount() const { return m_irpCount; }
  // The opaque context written into an accepted bus interface: unique per
  // server in this process, never an address.
  std::uint64_t interfaceContext() const { return m_interfaceContext; }

  static const std::array<Handler, kUrbFunctionRows> s_urb_functions;
  static const std::array<Handler, kPnpMinorRows> s_pnp_mn_functions;
  static const std::array<Handler, kQiCallbackRows> s_qi_callback_functions;
  static const std::array<Handler, kIoctlRowsA> s_ioctrl_functions_a;
  static const std::array<Handler, kIoctlRowsB> s_ioctrl_functions_b;

 private:
  // Shared answers of the row families.
  Record answerNotImplemented(Record record, const char* name);
  Record answerNotSupported(Record record, const char* name);
  Record answerSuccess(Record record, const char* name);

  Net* const m_net;
  const std::uint32_t m_deviceId;
  std::time_t m_sessionStart = 0;
  long m_irpCount = 0;
  std::atomic<int> m_isoOutPending{0};
  const std::uint64_t m_interfaceContext;

  mutable std::mutex m_stateMutex;  // guards the two pointers below
  std::shared_ptr<const PnPInfo> m_pnpInfo;
  std::shared_ptr<ConfigurationDescr> m_config;
};

}  // namespace tilo
