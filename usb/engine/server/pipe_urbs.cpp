// Pipe requests (abort, reset, clear stall) on an endpoint of the current
// configuration, and the obsolete frame-length requests, which are refused.
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/server/server.h"

namespace tilo {

// Common path of the four pipe requests below. It checks the URB, its size and its pipe handle in
// that order, and each failed check returns the record as the answer without reaching
// do_urb_pipe_request. The name serves lookups, logs and error answers; only action selects what
// is done.
Server::Record Server::urb_pipe_request(Record record, const char* name, EPipeAction action) {
  Urb urb = getURB(*record, name);
  if (!urb.valid()) return record;
  const std::size_t size = urb.isX64() ? 40 : 24;
  const std::size_t dataSize = record->Data.size();
  // These requests carry no transfer buffer, so the URB's own length and the received data must
  // both equal the fixed size. A 64-bit request stating 40 but arriving with 44 bytes is refused.
  if (urb.Length() != size || dataSize != size) return makeUrbResponseWrongBufferSize(record, name);
  const std::uint64_t handle = urb.PipeHandle();
  // Turns the sender's handle into an endpoint; a null result is answered as a bad handle, so the
  // dereferences below are reached only with an endpoint.
  const EndpointDescr::Ptr endpoint = getEndpoint(handle);
  if (!endpoint) return makeUrbResponseBadHandle(record, kPipeHandle, handle, name);
  if (impl::trace_urb())
    Log::printf(7, "[S] %s(handle %#llx: epaddr %#x), buf %zu, irp %u", name,
                static_cast<unsigned long long>(handle), unsigned{endpoint->endpointAddress},
                dataSize, record->Irp);
  return do_urb_pipe_request(record, *endpoint, action);
}

Server::Record Server::urb_abort_pipe(Record record) {
  return urb_pipe_request(record, "URB_FUNCTION_ABORT_PIPE", kAbortPipe);
}
Server::Record Server::urb_sync_reset_pipe(Record record) {
  return urb_pipe_request(record, "URB_FUNCTION_SYNC_RESET_PIPE", kSyncResetPipe);
}
Server::Record Server::urb_sync_clear_stall(Record record) {
  return urb_pipe_request(record, "URB_FUNCTION_SYNC_CLEAR_STALL", kSyncClearStall);
}
Server::Record Server::urb_sync_reset_pipe_and_clear_stall(Record record) {
  return urb_pipe_request(record, "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL",
                          kSyncResetPipeAndClearStall);
}

// Answers from the status alone: the URB's other fields are not read here and the device is not
// contacted.
Server::Record Server::urb_obsolete(Record record, const char* name) {
  if (impl::trace_urb()) Log::printf(7, "[S] %s is obsolete, irp %u", name, record->Irp);
  return setUrbStatus(record, static_cast<int>(kUsbdNotSupported));
}

Server::Record Server::urb_take_frame_length_control(Record record) {
  return urb_obsolete(record, "URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL");
}
Server::Record Server::urb_release_frame_length_control(Record record) {
  return urb_obsolete(record, "URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL");
}
Server::Record Server::urb_get_frame_length(Record record) {
  return urb_obsolete(record, "URB_FUNCTION_GET_FRAME_LENGTH");
}
Server::Record Server::urb_set_frame_length(Record record) {
  return urb_obsolete(record, "URB_FUNCTION_SET_FRAME_LENGTH");
}

}  // namespace tilo
