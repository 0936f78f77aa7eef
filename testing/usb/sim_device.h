#pragma once

// A simulated USB device: its descriptors and what each endpoint does. The
// fake usbfs kernel (fake_usbfs.h) drives it under its own lock.
//
// Layout (configuration 1):
//   endpoint 0      standard requests; vendor requests (kVendor*) that echo,
//                   stall, answer short, or never complete until discarded
//   interface 0     0x01 bulk OUT / 0x81 bulk IN: loopback FIFO of messages
//                   (or a source of counting bytes); 0x83 interrupt IN:
//                   8-byte reports carrying a 32-bit sequence number
//   interface 1     alternate 1: 0x02 isochronous OUT / 0x82 isochronous IN,
//                   high-bandwidth 3 x 1024 at high and super speed
// A hub instead answers the hub class requests and has claimable ports.

#include <linux/usb/ch9.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/usb/request_log.h"

namespace corvane::testing::usb {

inline constexpr std::uint8_t kVendorEcho = 1;
inline constexpr std::uint8_t kVendorStall = 2;
inline constexpr std::uint8_t kVendorShort = 3;
inline constexpr std::uint8_t kVendorNeverComplete = 4;

inline constexpr std::uint16_t kSimVendor = 0x1209;
inline constexpr std::uint16_t kSimProduct = 0x0c0d;
inline constexpr std::uint16_t kSimRelease = 0x0100;

struct SimOptions {
  int speed = USB_SPEED_HIGH;
  bool hub = false;
  int hubPorts = 4;
  std::string interfaceName = "Loopback";
  // Replace the built-in descriptors (device descriptor, then configuration).
  std::vector<std::uint8_t> deviceDescriptor;
  std::vector<std::uint8_t> configDescriptor;
  std::uint8_t deviceClass = 0;
  std::uint16_t productId = 0;  // 0: the built-in one
  // String descriptors answered as given, by index (0xEE: the Microsoft OS
  // string), in place of the built-in UTF-16 ones.
  std::map<int, std::vector<std::uint8_t>> rawStrings;
  // Answers of vendor IN requests by (bRequest, wIndex), such as the
  // Microsoft OS feature descriptors; the others behave as built in.
  std::map<std::pair<std::uint8_t, std::uint16_t>, std::vector<std::uint8_t>> vendorAnswers;
};

struct EndpointInfo {
  std::uint8_t address = 0;
  int type = 0;  // USB_ENDPOINT_XFER_*
  int interface = 0;
  int alternate = 0;
};

// The answer to one control request.
struct ControlResult {
  int status = 0;              // 0 or a negative errno
  std::vector<std::uint8_t> in;  // IN data (trimmed to wLength by the caller)
  bool never = false;          // stays pending until discarded (times out when synchronous)
};

class SimDevice {
 public:
  explicit SimDevice(const SimOptions& options);

  const SimOptions& options() const { return options_; }
  // What a read of the usbfs node gives: device descriptor, configurations.
  const std::vector<std::uint8_t>& rawDescriptors() const { return raw_; }
  const std::vector<std::uint8_t>& configDescriptor() const { return config_; }

  // Endpoints of the current alternate settings (endpoint 0 not included).
  std::optional<EndpointInfo> endpoint(std::uint8_t address) const;
  bool hasInterface(int interface) const;
  bool hasAlternate(int interface, int alternate) const;
  int configuration() const { return configuration_; }
  bool setConfiguration(int value);
  void setAlternate(int interface, int alternate) { alternates_[interface] = alternate; }
  int interfaceCount() const;

  ControlResult control(const usb_ctrlrequest& setup, const std::uint8_t* out);

  // Bulk loopback: OUT appends one message, IN takes from the front message.
  // In source mode OUT data is taken and not kept.
  void bulkOut(const std::uint8_t* data, std::size_t size);
  bool bulkInReady() const { return sourceChunk_ > 0 || !fifo_.empty(); }
  std::size_t bulkIn(std::uint8_t* data, std::size_t size);
  // Source mode: every bulk IN transfer gets at most `chunk` counting bytes
  // at once (0 switches back to loopback).
  void setSource(std::size_t chunk) { sourceChunk_ = chunk; }

  // The request log records every bulk OUT transfer from now on (it starts
  // empty) or stops recording and forgets it. Off unless a test asks.
  void setRequestLog(bool on);
  const RequestLog& requestLog() const { return log_; }

  std::size_t interruptIn(std::uint8_t* data, std::size_t size);
  void isoOut(const std::uint8_t* data, std::size_t size);
  void isoIn(std::uint8_t* data, std::size_t size);
  // The isochronous OUT bytes taken: all of them up to kIsoKept, and never
  // fewer than the latest kIsoKept.
  static constexpr std::size_t kIsoKept = 1u << 20;
  const std::vector<std::uint8_t>& isoReceived() const { return isoReceived_; }

  bool halted(std::uint8_t address) const { return halted_.count(address) != 0; }
  void halt(std::uint8_t address) { halted_[address] = true; }
  void clearHalt(std::uint8_t address) { halted_.erase(address); }

  // Largest isochronous packet the kernel accepts at this speed.
  std::size_t maxIsoPacket() const;

 private:
  std::vector<std::uint8_t> stringDescriptor(int index) const;
  ControlResult hubRequest(const usb_ctrlrequest& setup);

  SimOptions options_;
  std::vector<std::uint8_t> device_, config_, raw_;
  int configuration_ = 1;
  std::map<int, int> alternates_;
  // A loopback message and how much of it IN transfers took already.
  struct Message {
    std::vector<std::uint8_t> bytes;
    std::size_t taken = 0;
  };
  std::deque<Message> fifo_;
  // Storage of messages read out, for later ones: a device keeps its own
  // memory, so the loopback maps no fresh pages per transfer.
  std::vector<std::vector<std::uint8_t>> spares_;
  static constexpr std::size_t kSpareMessages = 32;
  std::size_t sourceChunk_ = 0;
  std::uint8_t sourceNext_ = 0;
  std::uint32_t reportSequence_ = 0;
  std::uint8_t isoNext_ = 0;
  std::vector<std::uint8_t> isoReceived_;
  std::vector<std::uint8_t> echo_;
  std::map<std::uint8_t, bool> halted_;
  bool logging_ = false;
  RequestLog log_;
};

}  // namespace corvane::testing::usb
