// URBs that become one control transfer on the default pipe, and the two hub
// requests answered from the device facts or through such a transfer.
#include "usb/engine/server/control_urbs.h"

#include <cstring>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/descriptors/raw_descriptors.h"
#include "usb/engine/server/server.h"

namespace tilo {
namespace {

using Record = Server::Record;

// Recipient values as they stand in the low bits of bmRequestType, so the handlers below can OR
// them in unshifted.
constexpr std::uint8_t kRecipientDevice = 0;
constexpr std::uint8_t kRecipientInterface = 1;
constexpr std::uint8_t kRecipientEndpoint = 2;
constexpr std::uint8_t kRecipientOther = 3;
// NTSTATUS for a request the device does not support; used below for the feature descriptor that
// is refused without a transfer.
constexpr std::uint32_t kStatusInvalidDeviceRequest = 0xC0000010;

std::size_t dataSize(const Record& record) { return record->Data.size(); }

// The request direction of a setup packet: an IN request without a data
// stage counts as outgoing.
bool setupIsOutgoing(std::uint8_t bRequestType, std::uint16_t wLength) {
  // 0x80 with wLength 18 is incoming; 0x80 with wLength 0 is outgoing, as is 0x00 with any length.
  return (bRequestType & USB_DIR_IN) == 0 || wLength == 0;
}

const char* recipientText(std::uint8_t recipient) {
  switch (recipient) {
    case kRecipientDevice: return "DEVICE";
    case kRecipientInterface: return "INTERFACE";
    case kRecipientEndpoint: return "ENDPOINT";
    default: return "OTHER";
  }
}

// Shared body of the two raw control transfers, where the caller supplies the whole setup packet.
// The sizes are checked first, then the direction is taken from the setup packet and the back end
// carries the transfer. `extended` only decides whether a timeout is read.
Record controlTransfer(Server& server, Record record, const char* name, bool extended) {
  Urb urb = getURB(*record, name);
  // The record goes back as getURB left it, with no second error answer from here.
  if (!urb.valid()) return record;
  const ControlUrb control(urb);
  // Length must name exactly the control layout, 136 bytes for a 64-bit request or 80 for a 32-bit
  // one. The data may be longer, because an outgoing data stage follows the URB. Passing this
  // check also puts the whole setup packet inside the buffer.
  if (urb.Length() != control.size() || dataSize(record) < control.size()) {
    return makeUrbResponseWrongBufferSize(record, name);
  }
  const std::size_t setup = control.setupOffset();
  // wLength sits 6 bytes into the setup packet: offset 134 in the 64-bit layout, 78 in the 32-bit
  // one, the last two bytes of the URB in both.
  const bool outgoing = setupIsOutgoing(urb.get8(setup), urb.get16(setup + 6));
  // An outgoing transfer must carry exactly its data stage: a 64-bit URB with TransferBufferLength
  // 18 needs 154 bytes. The sum is made in 64 bits, so a length near the 32-bit limit cannot wrap
  // round to a small match. Incoming transfers skip this test.
  if (outgoing &&
      std::uint64_t{dataSize(record)} != control.size() + std::uint64_t{control.TransferBufferLength()}) {
    return makeUrbResponseWrongBufferSize(record, nullptr);
  }
  // The plain function passes 0 as its timeout; only the _EX one takes the field from the URB.
  return server.do_urb_control_transfer_ex(record, urb, outgoing, extended ? control.Timeout() : 0);
}

// Shared body of SET_FEATURE and CLEAR_FEATURE. These have no data stage, so unlike the transfers
// above the data must be exactly one URB long, with nothing after it.
Record featureRequest(Server& server, Record record, const char* name, bool set,
                      std::uint8_t recipient) {
  Urb urb = getURB(*record, name);
  if (!urb.valid()) return record;
  const ControlUrb control(urb);
  if (urb.Length() != control.size() || dataSize(record) != control.size()) {
    return makeUrbResponseWrongBufferSize(record, name);
  }
  if (impl::trace_urb()) {
    Log::printf(7, "[S] %s(%s, FeatureSelector %#x, Index %#x): buf %zu, irp %u", name,
                set ? "SET_FEATURE" : "CLEAR_FEATURE", unsigned{control.FeatureSelector()},
                unsigned{control.Index()}, dataSize(record), record->Irp);
  }
  // The selector and index are not passed separately; they travel inside the URB, and only the
  // recipient and request code are added here.
  return server.do_urb_control_feature_request(record, urb, recipient,
                                               set ? USB_REQ_SET_FEATURE : USB_REQ_CLEAR_FEATURE);
}

// Shared body of the vendor and class requests. Such a URB has no bmRequestType taken from the
// sender: it is composed here from the transfer flags, the request type and the recipient of the
// table row.
Record vendorOrClassRequest(Server& server, Record record, const char* name, std::uint8_t type,
                            std::uint8_t recipient) {
  Urb urb = getURB(*record, name);
  if (!urb.valid()) return record;
  ControlUrb control(urb);
  // This lower bound comes before the exact test below, because the expected size depends on
  // fields that must first be known to lie inside the data.
  if (urb.Length() != control.size() || dataSize(record) < control.size()) {
    return makeUrbResponseWrongBufferSize(record, name);
  }
  const std::uint32_t flags = control.TransferFlags();
  const std::uint32_t length = control.TransferBufferLength();
  const bool incoming = (flags & kTransferDirectionIn) != 0;
  // Only outgoing data travels with the request. In the 64-bit layout, sending 4 bytes expects 136
  // + 4 = 140, while reading 4096 bytes expects just 136. The 64-bit type keeps the sum from
  // wrapping.
  const std::uint64_t expected = control.size() + (incoming ? 0 : std::uint64_t{length});
  if (dataSize(record) != expected) return makeUrbResponseWrongBufferSize(record, name);
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] %s(%s, %s, %s, Request %#x, Value %#x, Index %#x, TransferBufferLength %u), "
                "buf %zu, irp %u",
                name, formatTransferFlags(flags, true).c_str(),
                type == USB_TYPE_VENDOR ? "VENDOR" : "CLASS", recipientText(recipient),
                unsigned{control.Request()}, unsigned{control.Value()}, unsigned{control.Index()},
                length, dataSize(record), record->Irp);
  }
  // Short transfers and the default pipe are set whatever the sender chose; the direction bit
  // stays as it was read, so the flags still agree with the request type built next.
  control.setTransferFlags(flags | kTransferShortOk | kTransferDefaultPipe);
  // An incoming class request to an interface gives 0x80 | 0x20 | 0x01 = 0xA1; an outgoing vendor
  // request to the device gives 0x40.
  const auto bmRequestType =
      static_cast<std::uint8_t>((incoming ? USB_DIR_IN : 0) | type | recipient);
  return server.do_urb_control_vendor_or_class_request(record, urb, bmRequestType, !incoming);
}

// Shared body of GET_DESCRIPTOR and SET_DESCRIPTOR. Here the direction follows from the URB
// function through `get`, not from the transfer flags.
Record descriptorRequest(Server& server, Record record, const char* name, bool get,
                         std::uint8_t recipient) {
  Urb urb = getURB(*record, name);
  if (!urb.valid()) return record;
  const ControlUrb control(urb);
  const std::uint32_t length = control.TransferBufferLength();
  // Setting a descriptor needs its bytes after the URB: 80 + 18 = 98 for an 18-byte descriptor in
  // the 32-bit layout. Getting one needs the URB alone. This is a minimum, so longer data is
  // accepted, unlike in the vendor and class requests.
  const std::uint64_t needed = control.size() + (get ? 0 : std::uint64_t{length});
  if (urb.Length() != control.size() || dataSize(record) < needed) {
    return makeUrbResponseWrongBufferSize(record, name);
  }
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] %s(%s, DescriptorType %#x, Index %#x, LangId %#x, TransferBufferLength %u), "
                "buf %zu, irp %u",
                name, get ? "GET" : "SET", unsigned{control.DescriptorType()},
                unsigned{control.DescriptorIndex()}, unsigned{control.LanguageId()}, length,
                dataSize(record), record->Irp);
  }
  // The standard request type is 0, so direction and recipient are the whole byte: 0x81 reads from
  // an interface, 0x00 writes to the device.
  const auto bmRequestType = static_cast<std::uint8_t>((get ? USB_DIR_IN : 0) | recipient);
  // The descriptor type goes in the high byte and the index in the low one: type 3 with index 2
  // gives 0x0302. Both come from single bytes, so the result always fits 16 bits.
  const auto wValue =
      static_cast<std::uint16_t>(control.DescriptorType() * 256 + control.DescriptorIndex());
  return server.do_urb_control_descriptor_request(
      record, urb, bmRequestType, get ? USB_REQ_GET_DESCRIPTOR : USB_REQ_SET_DESCRIPTOR, wValue,
      get);
}

// Shared body of the GET_STATUS requests, whose answer is always two bytes.
Record getStatusRequest(Server& server, Record record, const char* name, std::uint8_t recipient) {
  Urb urb = getURB(*record, name);
  if (!urb.valid()) return record;
  const ControlUrb control(urb);
  const auto& layout = urb.layout();
  // The length is tested only when the URB is long enough to hold that field; a shorter one falls
  // through to the size check below. A length other than 2 gets the invalid-parameter status
  // without an error line.
  if (urb.has(layout.transferBufferLength, 4) && control.TransferBufferLength() != 2) {
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidParameter));
  }
  // The sender includes room for the two status bytes, so the data must be 138 bytes in the 64-bit
  // layout or 82 in the 32-bit one.
  if (urb.Length() != control.size() || dataSize(record) != control.size() + 2) {
    return makeUrbResponseWrongBufferSize(record, name);
  }
  if (impl::trace_urb()) {
    Log::printf(7, "[S] %s(Index %#x, TransferBufferLength %u), buf %zu, irp %u", name,
                unsigned{control.Index()}, control.TransferBufferLength(), dataSize(record),
                record->Irp);
  }
  // Always an IN request: 0x80 for the device, 0x82 for an endpoint.
  return server.do_urb_control_get_status_request(
      record, urb, static_cast<std::uint8_t>(USB_DIR_IN | recipient), USB_REQ_GET_STATUS);
}

}  // namespace

// The handlers from here on are Server members that bind a shared body above to one URB function;
// the text is the name that appears in the log.
Record Server::urb_control_transfer(Record record) {
  return controlTransfer(*this, std::move(record), "URB_FUNCTION_CONTROL_TRANSFER", false);
}
Record Server::urb_control_transfer_ex(Record record) {
  return controlTransfer(*this, std::move(record), "URB_FUNCTION_CONTROL_TRANSFER_EX", true);
}

// Each row defines one Server member. A new row also needs its declaration in the Server class,
// and its set flag and recipient must agree with the function name, as nothing checks them against
// the URB.
#define CORVANE_FEATURE_ROW(row, text, set, recipient) \
  Record Server::row(Record record) { return featureRequest(*this, std::move(record), text, set, recipient); }
// The true rows send SET_FEATURE and the false rows CLEAR_FEATURE, with one row per recipient in
// each group.
CORVANE_FEATURE_ROW(urb_set_feature_to_device, "URB_FUNCTION_SET_FEATURE_TO_DEVICE", true, kRecipientDevice)
CORVANE_FEATURE_ROW(urb_set_feature_to_interface, "URB_FUNCTION_SET_FEATURE_TO_INTERFACE", true, kRecipientInterface)
CORVANE_FEATURE_ROW(urb_set_feature_to_endpoint, "URB_FUNCTION_SET_FEATURE_TO_ENDPOINT", true, kRecipientEndpoint)
CORVANE_FEATURE_ROW(urb_set_feature_to_other, "URB_FUNCTION_SET_FEATURE_TO_OTHER", true, kRecipientOther)
CORVANE_FEATURE_ROW(urb_clear_feature_to_device, "URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE", false, kRecipientDevice)
CORVANE_FEATURE_ROW(urb_clear_feature_to_interface, "URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE", false, kRecipientInterface)
CORVANE_FEATURE_ROW(urb_clear_feature_to_endpoint, "URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT", false, kRecipientEndpoint)
CORVANE_FEATURE_ROW(urb_clear_feature_to_other, "URB_FUNCTION_CLEAR_FEATURE_TO_OTHER", false, kRecipientOther)
#undef CORVANE_FEATURE_ROW

#define CORVANE_VENDOR_ROW(row, text, type, recipient) \
  Record Server::row(Record record) { return vendorOrClassRequest(*this, std::move(record), text, type, recipient); }
CORVANE_VENDOR_ROW(urb_vendor_device, "URB_FUNCTION_VENDOR_DEVICE", USB_TYPE_VENDOR, kRecipientDevice)
CORVANE_VENDOR_ROW(urb_vendor_interface, "URB_FUNCTION_VENDOR_INTERFACE", USB_TYPE_VENDOR, kRecipientInterface)
CORVANE_VENDOR_ROW(urb_vendor_endpoint, "URB_FUNCTION_VENDOR_ENDPOINT", USB_TYPE_VENDOR, kRecipientEndpoint)
CORVANE_VENDOR_ROW(urb_vendor_other, "URB_FUNCTION_VENDOR_OTHER", USB_TYPE_VENDOR, kRecipientOther)
CORVANE_VENDOR_ROW(urb_class_device, "URB_FUNCTION_CLASS_DEVICE", USB_TYPE_CLASS, kRecipientDevice)
CORVANE_VENDOR_ROW(urb_class_interface, "URB_FUNCTION_CLASS_INTERFACE", USB_TYPE_CLASS, kRecipientInterface)
CORVANE_VENDOR_ROW(urb_class_endpoint, "URB_FUNCTION_CLASS_ENDPOINT", USB_TYPE_CLASS, kRecipientEndpoint)
CORVANE_VENDOR_ROW(urb_class_other, "URB_FUNCTION_CLASS_OTHER", USB_TYPE_CLASS, kRecipientOther)
#undef CORVANE_VENDOR_ROW

#define CORVANE_DESCRIPTOR_ROW(row, text, get, recipient) \
  Record Server::row(Record record) { return descriptorRequest(*this, std::move(record), text, get, recipient); }
CORVANE_DESCRIPTOR_ROW(urb_get_descriptor_from_device, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE", true, kRecipientDevice)
CORVANE_DESCRIPTOR_ROW(urb_get_descriptor_from_interface, "URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE", true, kRecipientInterface)
CORVANE_DESCRIPTOR_ROW(urb_get_descriptor_from_endpoint, "URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT", true, kRecipientEndpoint)
CORVANE_DESCRIPTOR_ROW(urb_set_descriptor_to_device, "URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE", false, kRecipientDevice)
CORVANE_DESCRIPTOR_ROW(urb_set_descriptor_to_interface, "URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE", false, kRecipientInterface)
CORVANE_DESCRIPTOR_ROW(urb_set_descriptor_to_endpoint, "URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT", false, kRecipientEndpoint)
#undef CORVANE_DESCRIPTOR_ROW

#define CORVANE_STATUS_ROW(row, text, recipient) \
  Record Server::row(Record record) { return getStatusRequest(*this, std::move(record), text, recipient); }
CORVANE_STATUS_ROW(urb_get_status_from_device, "URB_FUNCTION_GET_STATUS_FROM_DEVICE", kRecipientDevice)
CORVANE_STATUS_ROW(urb_get_status_from_interface, "URB_FUNCTION_GET_STATUS_FROM_INTERFACE", kRecipientInterface)
CORVANE_STATUS_ROW(urb_get_status_from_endpoint, "URB_FUNCTION_GET_STATUS_FROM_ENDPOINT", kRecipientEndpoint)
CORVANE_STATUS_ROW(urb_get_status_from_other, "URB_FUNCTION_GET_STATUS_FROM_OTHER", kRecipientOther)
#undef CORVANE_STATUS_ROW

Record Server::urb_get_configuration(Record record) {
  static constexpr const char* kName = "URB_FUNCTION_GET_CONFIGURATION";
  Urb urb = getURB(*record, kName);
  if (!urb.valid()) return record;
  const ControlUrb control(urb);
  if (urb.Length() != control.size()) return makeUrbResponseWrongBufferSize(record, kName);
  // The reply length the sender asked for goes along as its own argument; the request has no other
  // parameter.
  return do_urb_get_configuration(record, urb, control.TransferBufferLength());
}

Record Server::urb_get_interface(Record record) {
  static constexpr const char* kName = "URB_FUNCTION_GET_INTERFACE";
  Urb urb = getURB(*record, kName);
  if (!urb.valid()) return record;
  const ControlUrb control(urb);
  if (urb.Length() != control.size()) return makeUrbResponseWrongBufferSize(record, kName);
  // The interface number is the setup packet's index field, at offset 132 in the 64-bit layout and
  // 76 in the 32-bit one.
  return do_urb_get_interface(record, urb, control.TransferBufferLength(), control.Interface());
}

// Refuses the request without passing it to the back end. A well-formed URB gets both a USBD
// status inside it and an NTSTATUS on the record; a URB of the wrong length gets the usual size
// answer instead.
Record Server::urb_get_ms_feature_descriptor(Record record) {
  static constexpr const char* kName = "urb_get_ms_feature_descriptor";
  // Traced before the checks, so the line also appears for a request that then fails on its size.
  if (impl::trace_urb()) Log::printf(7, "[S] %s -> invalid device request, irp %u", kName, record->Irp);
  Urb urb = getURB(*record, kName);
  if (!urb.valid()) return record;
  if (urb.Length() != ControlUrb(urb).size()) return makeUrbResponseWrongBufferSize(record, kName);
  urb.setStatus(kUsbdInvalidParameter);
  record->Status = static_cast<std::int32_t>(kStatusInvalidDeviceRequest);
  return record;
}

}  // namespace tilo
