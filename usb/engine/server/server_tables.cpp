// The five dispatch tables, one row per code; an empty row is a null member
// pointer. Constant data, initialised before any code runs.
#include "usb/engine/server/server.h"

namespace tilo {

using S = Server;

// Maps a URB function code to its handler purely by position: code 0x08 reaches
// urb_control_transfer because that is the ninth initialiser. The trailing numbers are not checked
// by the compiler, so a line added or dropped in the middle shifts each later code. A caller must
// check the array's bound and test for null before calling through a row. Row 0x02 is not null,
// although its handler just answers not implemented. Mind the order: vendor precedes class at 0x17
// to 0x1C, but class_other at 0x1F precedes vendor_other at 0x20.
constinit const std::array<Server::Handler, Server::kUrbFunctionRows> Server::s_urb_functions = {
    &S::urb_select_configuration,                          // 0x00
    &S::urb_select_interface,                              // 0x01
    &S::urb_abort_pipe,                                    // 0x02
    &S::urb_take_frame_length_control,                     // 0x03
    &S::urb_release_frame_length_control,                  // 0x04
    &S::urb_get_frame_length,                              // 0x05
    &S::urb_set_frame_length,                              // 0x06
    &S::urb_get_current_frame_number,                      // 0x07
    &S::urb_control_transfer,                              // 0x08
    &S::urb_bulk_or_interrupt_transfer,                    // 0x09
    &S::urb_isoch_transfer,                                // 0x0A
    &S::urb_get_descriptor_from_device,                    // 0x0B
    &S::urb_set_descriptor_to_device,                      // 0x0C
    &S::urb_set_feature_to_device,                         // 0x0D
    &S::urb_set_feature_to_interface,                      // 0x0E
    &S::urb_set_feature_to_endpoint,                       // 0x0F
    &S::urb_clear_feature_to_device,                       // 0x10
    &S::urb_clear_feature_to_interface,                    // 0x11
    &S::urb_clear_feature_to_endpoint,                     // 0x12
    &S::urb_get_status_from_device,                        // 0x13
    &S::urb_get_status_from_interface,                     // 0x14
    &S::urb_get_status_from_endpoint,                      // 0x15
    nullptr,                                               // 0x16 reserved
    &S::urb_vendor_device,                                 // 0x17
    &S::urb_vendor_interface,                              // 0x18
    &S::urb_vendor_endpoint,                               // 0x19
    &S::urb_class_device,                                  // 0x1A
    &S::urb_class_interface,                               // 0x1B
    &S::urb_class_endpoint,                                // 0x1C
    nullptr,                                               // 0x1D reserved
    &S::urb_sync_reset_pipe_and_clear_stall,               // 0x1E
    &S::urb_class_other,                                   // 0x1F
    &S::urb_vendor_other,                                  // 0x20
    &S::urb_get_status_from_other,                         // 0x21
    &S::urb_clear_feature_to_other,                        // 0x22
    &S::urb_set_feature_to_other,                          // 0x23
    &S::urb_get_descriptor_from_endpoint,                  // 0x24
    &S::urb_set_descriptor_to_endpoint,                    // 0x25
    &S::urb_get_configuration,                             // 0x26
    &S::urb_get_interface,                                 // 0x27
    &S::urb_get_descriptor_from_interface,                 // 0x28
    &S::urb_set_descriptor_to_interface,                   // 0x29
    &S::urb_get_ms_feature_descriptor,                     // 0x2A
    nullptr,                                               // 0x2B reserved
    nullptr,                                               // 0x2C reserved
    nullptr,                                               // 0x2D reserved
    nullptr,                                               // 0x2E reserved
    nullptr,                                               // 0x2F reserved
    &S::urb_sync_reset_pipe,                               // 0x30
    &S::urb_sync_clear_stall,                              // 0x31
    &S::urb_control_transfer_ex,                           // 0x32
    nullptr,                                               // 0x33 reserved
    nullptr,                                               // 0x34 reserved
    &S::urb_open_static_streams,                           // 0x35
    &S::urb_close_static_streams,                          // 0x36
    &S::urb_bulk_or_interrupt_transfer_using_chained_mdl,  // 0x37
    &S::urb_isoch_transfer_using_chained_mdl,              // 0x38
};

// Indexed by the PnP minor code, 0x00 to 0x19, which makes 26 rows. The nullptr at 0x0E holds a
// place: without it pnp_mn_read_config would slide from 0x0F to 0x0E and the rows after it would
// move too. Code 0x18 differs from that gap, since pnp_mn_unknown is a handler that can be called.
// The remove group is ordered query, remove, cancel (0x01 to 0x03), but the stop group is ordered
// stop, query, cancel (0x04 to 0x06), so one cannot serve as a pattern for the other.
constinit const std::array<Server::Handler, Server::kPnpMinorRows> Server::s_pnp_mn_functions = {
    &S::pnp_mn_start_device,                  // 0x00
    &S::pnp_mn_query_remove_device,           // 0x01
    &S::pnp_mn_remove_device,                 // 0x02
    &S::pnp_mn_cancel_remove_device,          // 0x03
    &S::pnp_mn_stop_device,                   // 0x04
    &S::pnp_mn_query_stop_device,             // 0x05
    &S::pnp_mn_cancel_stop_device,            // 0x06
    &S::pnp_mn_query_device_relations,        // 0x07
    &S::pnp_mn_query_interface,               // 0x08
    &S::pnp_mn_query_capabilities,            // 0x09
    &S::pnp_mn_query_resources,               // 0x0A
    &S::pnp_mn_query_resource_requirements,   // 0x0B
    &S::pnp_mn_query_device_text,             // 0x0C
    &S::pnp_mn_filter_resource_requirements,  // 0x0D
    nullptr,                                  // 0x0E
    &S::pnp_mn_read_config,                   // 0x0F
    &S::pnp_mn_write_config,                  // 0x10
    &S::pnp_mn_eject,                         // 0x11
    &S::pnp_mn_set_lock,                      // 0x12
    &S::pnp_mn_query_id,                      // 0x13
    &S::pnp_mn_query_pnp_device_state,        // 0x14
    &S::pnp_mn_query_bus_information,         // 0x15
    &S::pnp_mn_device_usage_notification,     // 0x16
    &S::pnp_mn_surprise_removal,              // 0x17
    &S::pnp_mn_unknown,                       // 0x18
    &S::pnp_mn_device_enumerated,             // 0x19
};

// Indexed by callback number, 0 to 18, with no gaps. Row 0 holds FI_NULL, so a zero index calls a
// handler instead of going through a null member pointer. The bound still has to be checked,
// because index 19 lies past the listed rows. New callbacks belong at the end: FI_IsochOutTimer
// sits at 18, after the USBCAMD group at 11 to 17, and slotting a row in beside its relatives
// would renumber those behind it.
constinit const std::array<Server::Handler, Server::kQiCallbackRows>
    Server::s_qi_callback_functions = {
        &S::FI_NULL,                          // 0
        &S::FI_InterfaceReference,            // 1
        &S::FI_InterfaceDereference,          // 2
        &S::FI_GetUSBDIVersion,               // 3
        &S::FI_QueryBusTime,                  // 4
        &S::FI_SubmitIsoOutUrb,               // 5
        &S::FI_QueryBusInformation,           // 6
        &S::FI_IsDeviceHighSpeed,             // 7
        &S::FI_EnumLogEntry,                  // 8
        &S::FI_QueryBusTimeEx,                // 9
        &S::FI_QueryControllerType,           // 10
        &S::FI_USBCAMD_InterfaceReference,    // 11
        &S::FI_USBCAMD_InterfaceDereference,  // 12
        &S::FI_USBCAMD_WaitOnDeviceEvent,     // 13
        &S::FI_USBCAMD_BulkReadWrite,         // 14
        &S::FI_USBCAMD_SetIsoPipeState,       // 15
        &S::FI_USBCAMD_CancelBulkReadWrite,   // 16
        &S::FI_USBCAMD_SetVideoFormat,        // 17
        &S::FI_IsochOutTimer,                 // 18
};

// Covers the low block of ioctl function numbers, 0 to 10, where the number is used as the index
// unchanged. Number 2 has no handler and keeps its nullptr so that ioctl_usb_get_roothub_pdo stays
// at 3. The high block starts at 264 and has its own table, which spares this one 253 empty rows
// for the numbers 11 to 263. Those numbers belong to neither table, so a lookup has to reject them
// by range before it indexes.
constinit const std::array<Server::Handler, Server::kIoctlRowsA> Server::s_ioctrl_functions_a = {
    &S::ioctl_usb_submit_urb,                // 0
    &S::ioctl_usb_reset_port,                // 1
    nullptr,                                 // 2
    &S::ioctl_usb_get_roothub_pdo,           // 3
    &S::ioctl_usb_get_port_status,           // 4
    &S::ioctl_usb_enable_port,               // 5
    &S::ioctl_usb_get_hub_count,             // 6
    &S::ioctl_usb_cycle_port,                // 7
    &S::ioctl_usb_get_hub_name,              // 8
    &S::ioctl_usb_submit_idle_notification,  // 9
    &S::ioctl_usb_record_failure,            // 10
};

// Covers the high block, 264 to 275, so the index is the function number minus 264: 264 gives row
// 0, 270 gives row 6 and 275 gives row 11. The lower limit must be checked before the subtraction,
// because in unsigned arithmetic 263 minus 264 wraps to a huge index. The twelve rows have no
// gaps, and a number added at the end needs kIoctlRowsB raised with it, since std::array rejects
// more initialisers than its size.
constinit const std::array<Server::Handler, Server::kIoctlRowsB> Server::s_ioctrl_functions_b = {
    &S::ioctl_usb_get_bus_info,            // 264
    &S::ioctl_usb_get_controller_name,     // 265
    &S::ioctl_usb_get_busguid_info,        // 266
    &S::ioctl_usb_get_parent_hub_info,     // 267
    &S::ioctl_usb_get_device_handle,       // 268
    &S::ioctl_usb_get_device_handle_ex,    // 269
    &S::ioctl_usb_get_tt_device_handle,    // 270
    &S::ioctl_usb_get_topology_address,    // 271
    &S::ioctl_usb_notify_idle_ready,       // 272
    &S::ioctl_usb_req_global_suspend,      // 273
    &S::ioctl_usb_req_global_resume,       // 274
    &S::ioctl_usb_get_device_config_info,  // 275
};

}  // namespace tilo
