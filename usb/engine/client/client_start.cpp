// The start sequence of a link (start device, device descriptor, bus
// interface, speed) and the resets the attaching side asks for.

#include <cinttypes>
#include <cstring>

#include "usb/engine/client/client_impl.h"
#include "usb/engine/client/client_urbs.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"

namespace tilo {

namespace {

// Brings a link up through a chain of requests, each sent from the reply handler of the one
// before: start device, device descriptor, bus interface, speed query. The chain ends in
// finishStart, which hands the speed to onSpeed_; a step that cannot go on ends it there with
// speed 0. The descriptor stored in state_ midway decides at the end whether the device counts as
// super speed. The two resets stand apart from the chain and expect no answer.
constexpr std::uint8_t kMinorStartDevice = 0;
constexpr std::uint8_t kMinorQueryInterface = 8;
constexpr std::uint32_t kIoctlResetPort = 0x220007;
constexpr std::uint32_t kIsDeviceHighSpeed = 7;
constexpr std::size_t kBusInterfaceSize = 72;  // USB_BUS_INTERFACE_USBDI_V1, 64-bit
constexpr std::uint16_t kFunctionSyncResetPipe = 0x30;
constexpr std::size_t kPipeRequestSize = 40;

// USB_BUS_INTERFACE_USBDI_GUID {b1a96a13-3de0-4574-9b01-c08feab318d6}.
constexpr std::uint8_t kUsbdiGuid[16] = {0x13, 0x6a, 0xa9, 0xb1, 0xe0, 0x3d, 0x74, 0x45,
                                         0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6};

// The order follows Linux's usb_device_speed, so the value is the index: 3 is "high", 5 is
// "super". Values outside the table read as "unknown".
const char* speedName(int speed) {
  static const char* const kNames[] = {"unknown", "low", "full", "high", "wireless", "super"};
  return speed >= 0 && speed <= 5 ? kNames[speed] : "unknown";
}

}  // namespace

WUNP_out::Response Client::Impl::step(void (Impl::*next)(const Reply&)) {
  // Captures a plain pointer and holds no reference to the Impl, so the callback must not run once
  // the Impl is gone.
  return [this, next](const Request&, const Reply& in) { (this->*next)(in); };
}

void Client::Impl::finishStart(int speed) {
  SpeedCallback onSpeed;
  {
    std::lock_guard<std::mutex> lock(speedMutex_);
    // Copies the callback under the lock and calls it after release, so the callback may take
    // speedMutex_ itself without deadlock.
    onSpeed = onSpeed_;
  }
  if (onSpeed) onSpeed(static_cast<usb_device_speed>(speed));
}

// Sends the first request of the chain. A send failure goes back to the caller and finishStart is
// not called, unlike in the later steps, which have no caller to tell.
int Client::Impl::startDevice() {
  Request request = makeRequest();
  request->MajorFunction = WUNP_common::kMajorPnp;
  request->MinorFunction = kMinorStartDevice;
  request->response = step(&Impl::onStartDevice);
  request->Irp = getNewIRP();
  Log::printf(7, "[C] IRP_MN_START_DEVICE, irp %u", request->Irp);
  return sendPacket(request, true);
}

void Client::Impl::onStartDevice(const Reply& in) {
  if (in->Status != 0) {
    Log::printf(3, "[C] start device error %#x, irp %u", static_cast<unsigned>(in->Status), in->Irp);
    // Speed 0 is USB_SPEED_UNKNOWN and stands for a start that failed.
    finishStart(0);
    return;
  }
  Log::printf(7, "[C] device started, irp %u", in->Irp);
  queryDeviceDescriptor();
}

void Client::Impl::queryDeviceDescriptor() {
  vhci::urb::type urb;
  urb.handle = reinterpret_cast<std::uintptr_t>(&descriptorQuery_);
  urb.transfer = vhci::urb::ctrl;
  urb.devadr = 0;
  urb.epadr = 0;
  urb.bRequestType = USB_DIR_IN;
  urb.bRequest = USB_REQ_GET_DESCRIPTOR;
  // The descriptor type goes in the high byte and index 0 in the low one: 1 << 8 is 0x0100.
  urb.wValue = USB_DT_DEVICE << 8;
  urb.wLength = ClientDeviceState::kDeviceDescriptorSize;
  urb.buffer = alloc_buffer_data();
  urb.buffer.resize(ClientDeviceState::kDeviceDescriptorSize);
  Request request = make_urb_request(urb, client::makeControlUrb(urb, state_.getPipeHandle(urb.epadr)), {});
  // Set after make_urb_request, which got an empty completion, so the answer continues the chain
  // and no kernel URB is completed.
  request->response = step(&Impl::onQueryDeviceDescriptor);
  request->Irp = getNewIRP();
  Log::printf(7, "[C] query device descriptor, irp %u", request->Irp);
  if (sendPacket(request, true) != 0) finishStart(0);
}

// Stores the descriptor if the reply holds one. A failure here does not end the chain: bcdUSB()
// then stays 0 unless a descriptor was already known, and the speed comes from the sharing side's
// answer.
void Client::Impl::onQueryDeviceDescriptor(const Reply& in) {
  if (in->Status != 0) {
    Log::printf(3, "[C] query device descriptor error %#x, irp %u",
                static_cast<unsigned>(in->Status), in->Irp);
  } else {
    const Urb urb = hasURB(*in) ? getURB(*in, "onQueryDeviceDescriptor") : Urb{};
    const std::span<std::uint8_t> bytes = getTransferBytes(urb);
    // Accepts at least the 18 descriptor bytes, and only if the high byte of wValue, at offset 2
    // of the setup packet in the reply, still names a device descriptor.
    if (urb.valid() && bytes.size() >= ClientDeviceState::kDeviceDescriptorSize &&
        (urb.get16(client::kSetupPacket + 2) >> 8) == USB_DT_DEVICE) {
      state_.setDeviceDescriptor(bytes.data());
    } else {
      Log::printf(3, "[C] not a device descriptor, irp %u", in->Irp);
    }
  }
  sendPNPQueryIface();
}

void Client::Impl::sendPNPQueryIface() {
  Request request = makeRequest();
  // Asks for the 64-bit form, since onPNPQueryIface checks the answer against the 64-bit structure
  // size.
  request->X64 = true;
  request->MajorFunction = WUNP_common::kMajorPnp;
  request->MinorFunction = kMinorQueryInterface;
  // InterfaceType and Interface carry a non-zero marker; the sharing side
  // writes the interface into the data.
  const auto marker = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
  // Splits the 64-bit marker into two 32-bit parameters, low half first: 0x00007f1200345678
  // becomes 0x00345678 and 0x00007f12.
  request->Parameters[0] = static_cast<std::uint32_t>(marker);
  request->Parameters[1] = static_cast<std::uint32_t>(marker >> 32);
  // The low 16 bits are the size and the high 16 the version: 72 with version 1 gives 0x00010048.
  request->Parameters[2] = kBusInterfaceSize | (1u << 16);  // Size, Version
  request->Parameters[4] = static_cast<std::uint32_t>(marker);
  request->Parameters[5] = static_cast<std::uint32_t>(marker >> 32);
  request->Data = alloc_buffer_data();
  request->Data.assign(kUsbdiGuid, sizeof kUsbdiGuid);
  request->response = step(&Impl::onPNPQueryIface);
  request->Irp = getNewIRP();
  Log::printf(7, "[C] IRP_MN_QUERY_INTERFACE, irp %u", request->Irp);
  if (sendPacket(request, true) != 0) finishStart(0);
}

void Client::Impl::onPNPQueryIface(const Reply& in) {
  if (in->Status != 0) {
    Log::printf(3, "[C] %s error %#x, irp %u", "onPNPQueryIface",
                static_cast<unsigned>(in->Status), in->Irp);
    finishStart(0);
    return;
  }
  const std::size_t size = in->Data.size();
  // The structure starts with its own size, so both the byte count and that field must say 72.
  if (size == kBusInterfaceSize && le::get16(in->Data.data(), 0) == kBusInterfaceSize) {
    Log::printf(7, "[C] %s, irp %u", "onPNPQueryIface", in->Irp);
    sendIsDeviceHighSpeed();
    return;
  }
  Log::printf(3, "[C] %s: buffer size %zu != sizeof(USB_BUS_INTERFACE_USBDI_V1_64) %zu, irp %u",
              "onPNPQueryIface", size, kBusInterfaceSize, in->Irp);
  // An answer without data is tolerated, as the next step uses nothing from the interface. Data of
  // the wrong shape ends the start.
  if (size == 0) {
    sendIsDeviceHighSpeed();
  } else {
    finishStart(0);
  }
}

void Client::Impl::sendIsDeviceHighSpeed() {
  Request request = makeRequest();
  request->MajorFunction = WUNP_common::kMajorBusInterface;
  request->Data = alloc_buffer_data();
  // Sized to the full structure because the answer comes back in the same form and is checked
  // against this size.
  request->Data.resize(kFuncInterfaceSize);
  le::put32(request->Data.data(), 0, kIsDeviceHighSpeed);
  request->response = step(&Impl::onIsDeviceHighSpeed);
  request->Irp = getNewIRP();
  Log::printf(7, "[C] IRP_MJ_PNP_CALLBACK: IsDeviceHighSpeed, irp %u", request->Irp);
  if (sendPacket(request, true) != 0) finishStart(0);
}

void Client::Impl::onIsDeviceHighSpeed(const Reply& in) {
  if (in->Status != 0) {
    Log::printf(3, "[C] %s error %#x, irp %u", "onIsDeviceHighSpeed",
                static_cast<unsigned>(in->Status), in->Irp);
    finishStart(0);
    return;
  }
  const std::size_t size = in->Data.size();
  const std::uint32_t function =
      size == kFuncInterfaceSize ? le::get32(in->Data.data(), 0) : 0xFFFFFFFFu;
  if (function != kIsDeviceHighSpeed) {
    Log::printf(3, "[C] %s: buffer size %zu != sizeof FUNC_INTERFACE(%zu) or function #%d != IsDeviceHighSpeed(%d)",
                "onIsDeviceHighSpeed", size, kFuncInterfaceSize, static_cast<int>(function),
                static_cast<int>(kIsDeviceHighSpeed));
    finishStart(0);
    return;
  }
  // The answer follows the function number: the result at offset 4, the Windows speed value at
  // offset 8. The result goes into the log alone and does not affect the speed.
  const bool highSpeed = le::get32(in->Data.data(), 4) != 0;
  const int windowsSpeed = static_cast<int>(le::get32(in->Data.data(), 8));
  // The descriptor outranks the reported speed: bcdUSB 0x0310 gives super speed whatever the
  // sharing side says. With no descriptor known bcdUSB is 0, and the Windows value is translated.
  const int speed = state_.bcdUSB() >= 0x0300 ? USB_SPEED_SUPER : speed_win2linux(windowsSpeed);
  Log::printf(7, "[C] %s: IsDeviceHighSpeed(%d), USB_DEVICE_SPEED(%d) => %s speed, irp %u",
              "onIsDeviceHighSpeed", highSpeed ? 1 : 0, windowsSpeed, speedName(speed), in->Irp);
  finishStart(speed);
}

void Client::Impl::resetEndpoint(int endpointAddress) {
  const std::uint32_t irp = getNewIRP();
  const std::uint64_t handle = state_.getPipeHandle(endpointAddress);
  // Without a handle the pipe cannot be named to the sharing side, so nothing is sent.
  if (handle == 0) {
    Log::printf(3, "%s(%#x): handle of pipe was not found", "resetEndpoint",
                static_cast<unsigned>(endpointAddress));
    return;
  }
  buffer data = alloc_buffer_data();
  data.resize(kPipeRequestSize);
  // Builds the pipe request by hand in its 64-bit layout: length at offset 0, function at 2, pipe
  // handle at 24.
  le::put16(data.data(), 0, kPipeRequestSize);
  le::put16(data.data(), 2, kFunctionSyncResetPipe);
  le::put64(data.data(), 24, handle);
  if (impl::trace_urb()) {
    Log::printf(7, "[C] %s(%s): PipeHandle %#" PRIx64 ", irp %u", "UrbPipeRequest64",
                "SYNC_RESET_PIPE", handle, irp);
  }
  Request request = make_urb_request(vhci::urb::type{}, data, {});
  // Clears the callback after make_urb_request, since no kernel URB waits for this reset; the URB
  // passed in is a blank one.
  request->response = nullptr;
  request->Irp = irp;
  sendPacket(request, true);
}

// Asks the sharing side to reset the device's port. No response is set and the send result is
// dropped, so a failure goes unnoticed here and the failed URB is given back regardless.
void Client::Impl::resetPort() {
  Request request = makeRequest();
  request->X64 = true;
  request->MajorFunction = WUNP_common::kMajorInternalDeviceControl;
  request->setIoControlCode(kIoctlResetPort);
  request->Irp = getNewIRP();
  sendPacket(request, true);
}

}  // namespace tilo
