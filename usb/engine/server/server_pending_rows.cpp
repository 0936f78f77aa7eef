// URB rows and hub requests whose handlers are built with the control,
// selection and data-transfer URBs. Until a handler lands it answers here as
// not implemented; remove its line when its real definition arrives.
#include "usb/engine/server/server.h"

namespace tilo {

#define CORVANE_PENDING_ROW(row, text) \
  Server::Record Server::row(Record record) { return answerNotImplemented(record, text); }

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

#undef CORVANE_PENDING_ROW

}  // namespace tilo
