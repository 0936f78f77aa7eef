// Bulk, interrupt and isochronous transfer URBs: checked against the URB's
// layout and the current configuration before the back end sees them; the
// transfer data stays in the received record.
#include <cstring>

#include "core/transport_errors.h"
#include "usb/engine/core/log.h"
#include "usb/engine/server/endpoint_lookup.h"
#include "usb/engine/server/iso_layout.h"
#include "usb/engine/server/iso_rate.h"
#include "usb/engine/server/server.h"

namespace tilo {

// Uses the configuration that is current at the moment of the call. The result is empty when
// nothing matches, so callers test it before they dereference it.
EndpointDescr::Ptr Server::getEndpoint(std::uint64_t handle) const {
  return tilo::getEndpoint(currentConfig(), handle);
}

Server::Record Server::urb_bulk_or_interrupt_transfer(Record record) {
  Urb urb = getURB(*record, "urb_bulk_or_interrupt_transfer");
  if (!urb.valid()) return record;
  const std::size_t size = urb.layout().bulkOrInterruptSize;
  const std::size_t dataSize = record->Data.size();
  // Length must equal the fixed layout size exactly, while the record may be longer because OUT
  // data follows the URB in the same buffer.
  if (urb.Length() != size || dataSize < size)
    return makeUrbResponseWrongBufferSize(record, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER");

  const std::uint64_t handle = urb.PipeHandle();
  const std::uint32_t flags = urb.TransferFlags();
  const std::uint32_t length = getTransferBufferLength(urb);
  if (impl::trace_urb())
    Log::printf(7, "[S] BULK_INT(PipeHandle %#llx, %s, TransferBufferLength %u), buf %zu, irp %u",
                static_cast<unsigned long long>(handle), formatTransferFlags(flags, false).c_str(),
                length, dataSize, record->Irp);

  const EndpointDescr::Ptr endpoint = getEndpoint(handle);
  if (!endpoint) return makeUrbResponseBadHandle(record, kPipeHandle, handle, "");
  const bool in = isInEndpoint(*endpoint);
  // An OUT record is exactly the URB plus its payload: with TransferBufferLength 512 the record
  // holds size + 512 bytes. A shorter one would let the back end read past the received data.
  if (!in && dataSize != size + std::size_t{length}) return makeUrbResponseWrongBufferSize(record, "");
  // The length sizes the answer of an IN transfer: held to what the
  // endpoint can move in one transfer.
  if (length > maxTransferLength(*endpoint))
    return makeUrbResponseWrongBufferSize(record, "BULK_INT: TransferBufferLength above the maximum - ");
  // The direction comes from the endpoint address, not from the received flags, and is set before
  // the URB is handed on.
  if (in) urb.setTransferFlags(flags | kTransferDirectionIn);
  return do_urb_bulk_or_interrupt_transfer(record, urb, *endpoint, length, !in);
}

Server::Record Server::urb_isoch_transfer(Record record) {
  Urb urb = getURB(*record, "urb_isoch_transfer");
  if (!urb.valid()) return record;
  const IsochUrbLayout& layout = isochLayout(urb);
  const std::size_t dataSize = record->Data.size();
  // onePacketSize is a minimum here, since more packets make the URB longer. It must hold before
  // the trace below reads the start frame and the packet count.
  if (urb.Length() < layout.onePacketSize || dataSize < layout.onePacketSize)
    return makeUrbResponseWrongBufferSize(record, "urb_isoch_transfer");

  const std::uint64_t handle = urb.PipeHandle();
  // One snapshot serves both the endpoint lookup and the speed used for the packet limit, so the
  // two can't come from different configurations. An empty config finds no endpoint, which returns
  // before config->speed is read.
  const auto config = currentConfig();
  const EndpointDescr::Ptr endpoint = tilo::getEndpoint(config, handle);
  if (!endpoint) return makeUrbResponseBadHandle(record, kPipeHandle, handle, "urb_isoch_transfer");
  const bool in = isInEndpoint(*endpoint);
  const std::uint32_t flags = urb.TransferFlags();
  if (impl::trace_urb())
    Log::printf(7,
                "[S] ISOCH(PipeHandle %#llx, StartFrame %u, NumberOfPackets %u, %s, "
                "TransferBufferLength %u, %s), buf %zu, irp %u",
                static_cast<unsigned long long>(handle), urb.get32(layout.startFrame),
                urb.get32(layout.numberOfPackets), formatTransferFlags(flags, false).c_str(),
                getTransferBufferLength(urb), in ? "IN" : "OUT", dataSize, record->Irp);

  // Packet descriptors size the kernel's URB: all of them are checked first.
  const IsochCheck check = checkIsochUrb(urb, dataSize, !in, maxIsoPacketSize(config->speed));
  if (!check.ok) return makeUrbResponseWrongBufferSize(record, check.name);
  if (in) urb.setTransferFlags(flags | kTransferDirectionIn);

  UrbIsochTransfer isoch;
  // Assigning through the base reference fills just the Urb part of the derived object.
  static_cast<Urb&>(isoch) = urb;
  Record answer = do_urb_isoch_transfer(record, isoch, *endpoint, !in);
  // An OUT transfer counts towards the rate when the back end returned no answer record; one
  // answered at once is not counted.
  if (!in && !answer) handleIsochRate();
  return answer;
}

// A zero value means there is no timer to send. Accepted and completed transfers both work on
// isoOutPending().
void Server::handleIsochRate() {
  if (const long value = isochOutAccepted(isoOutPending())) sendNewIsochTimer(value);
}

void Server::isoch_out_completed() {
  if (const long value = isochOutCompleted(isoOutPending())) sendNewIsochTimer(value);
}

// A failed send is logged and dropped: there is no retry, and the callers are not told.
void Server::sendNewIsochTimer(long value) {
  const auto record = makeIsochTimerRecord(value);
  const int error = sendPacket(*record);
  if (error != 0)
    Log::printf(3, "[S] %s(%ld): %s", "sendNewIsochTimer", value,
                corvane::IO::ErrorText(error).c_str());
}

}  // namespace tilo
