// The two hub device-control requests of the attaching side's hub driver that
// concern the shared device itself.
#include <algorithm>
#include <cstring>
#include <functional>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/server/control_urbs.h"
#include "usb/engine/server/server.h"

namespace tilo {
namespace {

using Record = Server::Record;
// Reports a finished internal control transfer: the request record, the
// transfer's URB status and the bytes moved.
using SubmitCallback = std::function<void(WUNP_in&, int, unsigned)>;

// 4 bytes connection index, 18 device descriptor, 1 each for configuration value, speed and hub
// flag, 2 address, 4 open pipe count and 4 connection status: 35 with no padding.
constexpr std::size_t kNodeConnectionInformationSize = 35;
// The 4-byte connection index and an 8-byte setup packet; the descriptor follows at offset 12.
constexpr std::size_t kDescriptorRequestSize = 12;
// URB_FUNCTION_VENDOR_DEVICE: the internal transfer is built in that URB's
// layout, and its completion then reports the length actually moved.
constexpr std::uint16_t kInternalTransferFunction = 23;

// Negative values read as unknown and anything above 5 as super, so a speed of 6 still indexes
// inside the table.
const char* speedText(int speed) {
  static constexpr const char* kTexts[] = {"unknown", "low", "full", "high", "wireless", "super"};
  if (speed < 0) return kTexts[0];
  return kTexts[std::min(speed, 5)];
}

// Completes the original request from its internal transfer: status first, then the bytes, then
// the callback. It returns the request, not the transfer, so the internal record never becomes the
// answer.
Record onSubmitCompleted(WUNP_in& done, const Record& request, std::uint8_t* destination,
                         std::size_t room, const SubmitCallback& callback) {
  request->Status = done.Status;
  Urb urb = getURB(done, "on_submit_completed");
  const unsigned length = urb.valid() ? getTransferBufferLength(urb) : 0;
  if (destination != nullptr && length != 0) {
    const auto bytes = getTransferBytes(urb);
    // The copy is bounded three ways: by the length the URB reports, the bytes really present and
    // the room behind the destination. With 255 reported, 18 present and room for 64, it copies
    // 18.
    std::memcpy(destination, bytes.data(), std::min({std::size_t{length}, bytes.size(), room}));
  }
  if (callback) callback(*request, urb.valid() ? static_cast<int>(urb.Status()) : 0, length);
  return request;
}

// One control transfer on the default pipe on behalf of `request`, made as an
// internal record so the back end's ordinary path carries it.
Record submit(Server& server, const Record& request, const usb_ctrlrequest& setup,
              std::uint8_t* data, const SubmitCallback& callback) {
  // The same rule as for raw control transfers: without a data stage the transfer counts as
  // outgoing.
  const bool outgoing = (setup.bRequestType & USB_DIR_IN) == 0 || setup.wLength == 0;
  auto transfer = std::make_shared<WUNP_in>();
  // Copies only the common base part of the request. It has to come before the assignments below,
  // which would otherwise be at risk of being overwritten.
  static_cast<WUNP_common&>(*transfer) = static_cast<const WUNP_common&>(*request);
  transfer->Data = alloc_buffer_data();
  // The URB below is laid out in the 64-bit form, whichever form the request itself came in.
  transfer->X64 = true;
  std::uint8_t* destination = outgoing ? nullptr : data;
  const std::size_t room = setup.wLength;
  // The captured request keeps the record alive until the transfer completes. `destination` points
  // into that record's data, so the data must not be resized before the copy has been made.
  transfer->Completion = [request, destination, room, callback](WUNP_in& done) {
    return onSubmitCompleted(done, request, destination, room, callback);
  };

  // Room for the data stage in either direction: reading 18 bytes makes a block of 136 + 18 = 154.
  transfer->Data.resize(ControlUrb::kSizeX64 + setup.wLength);
  auto* bytes = reinterpret_cast<std::uint8_t*>(transfer->Data.data());
  // Only some fields are written below, so the rest of the URB has to start as zero.
  std::memset(bytes, 0, transfer->Data.size());
  le::put16(bytes, 0, ControlUrb::kSizeX64);
  le::put16(bytes, 2, kInternalTransferFunction);
  le::put32(bytes, kUrbLayoutX64.transferFlags,
            outgoing ? kTransferShortOk | kTransferDefaultPipe
                     : kTransferDirectionIn | kTransferShortOk | kTransferDefaultPipe);
  le::put32(bytes, kUrbLayoutX64.transferBufferLength, setup.wLength);
  // The setup packet starts at 128. Its first byte stays zero here, since the request type is
  // handed to the back end as an argument.
  bytes[129] = setup.bRequest;
  le::put16(bytes, 130, setup.wValue);
  le::put16(bytes, 132, setup.wIndex);
  if (outgoing && setup.wLength != 0 && data != nullptr) {
    std::memcpy(bytes + ControlUrb::kSizeX64, data, setup.wLength);
  }
  Urb urb = getURB(*transfer, "submit");
  Record answer =
      server.do_urb_control_vendor_or_class_request(transfer, urb, setup.bRequestType, outgoing);
  // No record yet means there is no answer to give now; the Completion set above finishes the
  // request when it is run.
  if (!answer) return nullptr;
  // The answer came at once, so the completion is dropped: the callback below then runs in its
  // place, and the transfer lets go of its hold on the request.
  transfer->Completion = nullptr;
  request->Status = answer->Status;
  Urb done = getURB(*answer, "submit");
  // On this path no data is copied, so the callback is told that 0 bytes moved.
  if (callback) callback(*request, done.valid() ? static_cast<int>(done.Status()) : 0, 0);
  return request;
}

// Trims the request to its header and the descriptor bytes received: 18 bytes give 12 + 18 = 30,
// which is also reported as the information value. With length 0 just the 12-byte header goes
// back.
void onGetDescriptorFromNodeConnection(WUNP_in& request, int, unsigned length) {
  request.Data.resize(kDescriptorRequestSize + length);
  request.setInformation(request.Data.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.Data.data());
  const std::uint32_t connection = le::get32(bytes, 0);
  // Below two bytes the descriptor's own length and type, at offsets 12 and 13, are not both
  // there, so only the other branch reads them.
  if (length < 2) {
    Log::printf(3, "[S] %s: ConnectionIndex %u, actual length %zu, Status %#x, irp %u",
                "GET_DESCRIPTOR_FROM_NODE_CONNECTION", connection, std::size_t{length},
                static_cast<unsigned>(request.Status), request.Irp);
  } else if (impl::trace_urb()) {
    Log::printf(7,
                "[S] %s: ConnectionIndex %u, actual length %zu, bLength %d, wLength %d, "
                "bDescriptorType %d, irp %u",
                "GET_DESCRIPTOR_FROM_NODE_CONNECTION", connection, std::size_t{length},
                int{bytes[kDescriptorRequestSize]}, int{le::get16(bytes, 10)},
                int{bytes[kDescriptorRequestSize + 1]}, request.Irp);
  }
}

}  // namespace

// Answers from the stored device facts, with no transfer to the device. `ex` changes the meaning
// of one byte, the speed at offset 23; the layout is the same in both forms.
Record Server::get_node_connection_information(Record record, bool ex) {
  if (record->Data.size() < kNodeConnectionInformationSize) {
    Log::printf(3,
                "[S] %s: buffer size %zu < sizeof(USB_NODE_CONNECTION_INFORMATION_EX) %zu, irp %u",
                "get_node_connection_information", record->Data.size(),
                kNodeConnectionInformationSize, record->Irp);
    record->Status = static_cast<std::int32_t>(kStatusInvalidBufferSize);
    return record;
  }
  const auto info = pnpInfo();
  if (!info) {
    Log::printf(3, "[S] %s: no device facts, irp %u", "get_node_connection_information",
                record->Irp);
    record->Status = static_cast<std::int32_t>(kStatusNoSuchDevice);
    return record;
  }
  const auto config = currentConfig();
  // Cuts a longer buffer to the fixed size. The first four bytes, the sender's connection index,
  // are kept and go back unchanged.
  record->Data.resize(kNodeConnectionInformationSize);
  auto* bytes = reinterpret_cast<std::uint8_t*>(record->Data.data());
  static_assert(sizeof(usb_device_descriptor) == 18);
  std::memcpy(bytes + 4, &info->descriptor, 18);
  // 0 is the USB value for a device that is not configured.
  bytes[22] = config ? config->configurationValue : 0;
  // The extended form holds a Windows speed code; the plain form holds a flag that is 1 for low
  // speed and 0 for anything faster.
  bytes[23] = static_cast<std::uint8_t>(ex ? speed_linux2win(info->speed)
                                           : (info->speed == USB_SPEED_LOW ? 1 : 0));
  bytes[24] = 0;
  // The layout is packed, so the address falls on the odd offset 25 and is written bytewise in
  // little-endian order.
  le::put16(bytes, 25, static_cast<std::uint16_t>(info->devnum));
  le::put32(bytes, 27, 0);
  // Connection status 1 means a device is connected; the open pipe count before it is reported as
  // 0.
  le::put32(bytes, 31, 1);
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] USB_NODE_CONNECTION_INFORMATION%s: ConnectionIndex %u, "
                "CurrentConfigurationValue %d, Speed %s, DeviceIsHub %d, DeviceAddress %d, "
                "NumberOfOpenPipes %u, ConnectionStatus %d, irp %u",
                ex ? "_EX" : "", le::get32(bytes, 0), int{bytes[22]}, speedText(info->speed), 0,
                info->devnum, 0u, 1, record->Irp);
  }
  record->setInformation(kNodeConnectionInformationSize);
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  return record;
}

// Turns the hub request into a GET_DESCRIPTOR transfer to the device. The reply lands in the
// request's own buffer after the 12-byte header, and the callback trims it to the length received.
Record Server::get_descriptor_from_node_connection(Record record) {
  if (record->Data.size() < kDescriptorRequestSize) {
    record->Status = static_cast<std::int32_t>(kStatusInvalidBufferSize);
    Log::printf(3, "[S] %s: buffer size %zu < sizeof(USB_DESCRIPTOR_REQUEST) %zu, irp %u",
                "prepare_usb_descriptor_request", record->Data.size(), kDescriptorRequestSize,
                record->Irp);
    return record;
  }
  const auto* head = reinterpret_cast<const std::uint8_t*>(record->Data.data());
  usb_ctrlrequest setup{};
  // Type and request are fixed here, so bytes 4 and 5 of the sender's setup packet have no effect;
  // only value, index and length are taken over.
  setup.bRequestType = USB_DIR_IN;
  setup.bRequest = USB_REQ_GET_DESCRIPTOR;
  setup.wValue = le::get16(head, 6);
  setup.wIndex = le::get16(head, 8);
  setup.wLength = le::get16(head, 10);
  // The setup fields are read before this resize, which may move the storage `head` points to; the
  // destination is taken after it for the same reason.
  record->Data.resize(kDescriptorRequestSize + setup.wLength);
  auto* data = reinterpret_cast<std::uint8_t*>(record->Data.data()) + kDescriptorRequestSize;
  return submit(*this, record, setup, data, onGetDescriptorFromNodeConnection);
}

}  // namespace tilo
