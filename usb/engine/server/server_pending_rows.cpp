// URB rows and hub requests whose handlers are built with the control,
// selection and data-transfer URBs. Until a handler lands it answers here as
// not implemented; remove its line when its real definition arrives.
#include "usb/engine/server/server.h"

namespace tilo {

#define CORVANE_PENDING_ROW(row, text) \
  Server::Record Server::row(Record record) { return answerNotImplemented(record, text); }

// Selection.
CORVANE_PENDING_ROW(urb_select_configuration, "URB_FUNCTION_SELECT_CONFIGURATION")
CORVANE_PENDING_ROW(urb_select_interface, "URB_FUNCTION_SELECT_INTERFACE")

// Control transfers.
CORVANE_PENDING_ROW(urb_control_transfer, "URB_FUNCTION_CONTROL_TRANSFER")
CORVANE_PENDING_ROW(urb_control_transfer_ex, "URB_FUNCTION_CONTROL_TRANSFER_EX")
CORVANE_PENDING_ROW(urb_get_descriptor_from_device, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE")
CORVANE_PENDING_ROW(urb_set_descriptor_to_device, "URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE")
CORVANE_PENDING_ROW(urb_set_feature_to_device, "URB_FUNCTION_SET_FEATURE_TO_DEVICE")
CORVANE_PENDING_ROW(urb_set_feature_to_interface, "URB_FUNCTION_SET_FEATURE_TO_INTERFACE")
CORVANE_PENDING_ROW(urb_set_feature_to_endpoint, "URB_FUNCTION_SET_FEATURE_TO_ENDPOINT")
CORVANE_PENDING_ROW(urb_clear_feature_to_device, "URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE")
CORVANE_PENDING_ROW(urb_clear_feature_to_interface, "URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE")
CORVANE_PENDING_ROW(urb_clear_feature_to_endpoint, "URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT")
CORVANE_PENDING_ROW(urb_get_status_from_device, "URB_FUNCTION_GET_STATUS_FROM_DEVICE")
CORVANE_PENDING_ROW(urb_get_status_from_interface, "URB_FUNCTION_GET_STATUS_FROM_INTERFACE")
CORVANE_PENDING_ROW(urb_get_status_from_endpoint, "URB_FUNCTION_GET_STATUS_FROM_ENDPOINT")
CORVANE_PENDING_ROW(urb_vendor_device, "URB_FUNCTION_VENDOR_DEVICE")
CORVANE_PENDING_ROW(urb_vendor_interface, "URB_FUNCTION_VENDOR_INTERFACE")
CORVANE_PENDING_ROW(urb_vendor_endpoint, "URB_FUNCTION_VENDOR_ENDPOINT")
CORVANE_PENDING_ROW(urb_class_device, "URB_FUNCTION_CLASS_DEVICE")
CORVANE_PENDING_ROW(urb_class_interface, "URB_FUNCTION_CLASS_INTERFACE")
CORVANE_PENDING_ROW(urb_class_endpoint, "URB_FUNCTION_CLASS_ENDPOINT")
CORVANE_PENDING_ROW(urb_class_other, "URB_FUNCTION_CLASS_OTHER")
CORVANE_PENDING_ROW(urb_vendor_other, "URB_FUNCTION_VENDOR_OTHER")
CORVANE_PENDING_ROW(urb_get_status_from_other, "URB_FUNCTION_GET_STATUS_FROM_OTHER")
CORVANE_PENDING_ROW(urb_clear_feature_to_other, "URB_FUNCTION_CLEAR_FEATURE_TO_OTHER")
CORVANE_PENDING_ROW(urb_set_feature_to_other, "URB_FUNCTION_SET_FEATURE_TO_OTHER")
CORVANE_PENDING_ROW(urb_get_descriptor_from_endpoint, "URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT")
CORVANE_PENDING_ROW(urb_set_descriptor_to_endpoint, "URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT")
CORVANE_PENDING_ROW(urb_get_configuration, "URB_FUNCTION_GET_CONFIGURATION")
CORVANE_PENDING_ROW(urb_get_interface, "URB_FUNCTION_GET_INTERFACE")
CORVANE_PENDING_ROW(urb_get_descriptor_from_interface, "URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE")
CORVANE_PENDING_ROW(urb_set_descriptor_to_interface, "URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE")
CORVANE_PENDING_ROW(urb_get_ms_feature_descriptor, "URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR")

// Data transfers and pipe requests.
CORVANE_PENDING_ROW(urb_abort_pipe, "URB_FUNCTION_ABORT_PIPE")
CORVANE_PENDING_ROW(urb_take_frame_length_control, "URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL")
CORVANE_PENDING_ROW(urb_release_frame_length_control, "URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL")
CORVANE_PENDING_ROW(urb_get_frame_length, "URB_FUNCTION_GET_FRAME_LENGTH")
CORVANE_PENDING_ROW(urb_set_frame_length, "URB_FUNCTION_SET_FRAME_LENGTH")
CORVANE_PENDING_ROW(urb_bulk_or_interrupt_transfer, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER")
CORVANE_PENDING_ROW(urb_isoch_transfer, "URB_FUNCTION_ISOCH_TRANSFER")
CORVANE_PENDING_ROW(urb_sync_reset_pipe_and_clear_stall,
                    "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL")
CORVANE_PENDING_ROW(urb_sync_reset_pipe, "URB_FUNCTION_SYNC_RESET_PIPE")
CORVANE_PENDING_ROW(urb_sync_clear_stall, "URB_FUNCTION_SYNC_CLEAR_STALL")

// Hub device-control requests.
CORVANE_PENDING_ROW(get_descriptor_from_node_connection,
                    "IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION")

#undef CORVANE_PENDING_ROW

Server::Record Server::get_node_connection_information(Record record, bool /*ex*/) {
  return answerNotImplemented(record, "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION");
}

}  // namespace tilo
