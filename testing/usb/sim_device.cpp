/*
 * Plays a USB device in memory: it builds descriptors from the options, answers control requests,
 * and moves bulk, interrupt and isochronous data. Endpoint and interface lookups walk the
 * configuration descriptor's bytes, so a scripted descriptor changes what they find. endpoint()
 * and hasInterface() find nothing until a configuration is set, which control() does through
 * setConfiguration. Bulk OUT data waits in a FIFO for bulk IN, unless a source chunk is set: then
 * IN makes counting bytes and OUT data is dropped after logging. No lock is taken here.
 */
#include "testing/usb/sim_device.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace corvane::testing::usb {
namespace {

void put16(std::vector<std::uint8_t>& bytes, unsigned value) {
  bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::vector<std::uint8_t> buildDevice(const SimOptions& o) {
  const bool super = o.speed >= USB_SPEED_SUPER;
  std::vector<std::uint8_t> d{18, USB_DT_DEVICE};
  put16(d, super ? 0x0300 : o.speed == USB_SPEED_HIGH ? 0x0200 : 0x0110);
  d.push_back(o.hub ? USB_CLASS_HUB : o.deviceClass);
  d.push_back(0);
  d.push_back(o.hub && o.speed == USB_SPEED_HIGH ? 1 : 0);
  // From USB 3.0 on this byte is an exponent: 9 means 2^9 = 512 bytes on endpoint 0.
  d.push_back(super ? 9 : 64);
  put16(d, kSimVendor);
  put16(d, o.productId ? o.productId : o.hub ? 0x0c0e : kSimProduct);
  put16(d, kSimRelease);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

void endpoint(std::vector<std::uint8_t>& c, const SimOptions& o, std::uint8_t address,
              std::uint8_t attributes, unsigned fullSize, unsigned highSize, unsigned superSize,
              std::uint8_t interval, std::uint8_t mult) {
  const bool super = o.speed >= USB_SPEED_SUPER;
  const unsigned size = super ? superSize : o.speed == USB_SPEED_HIGH ? highSize : fullSize;
  c.insert(c.end(), {7, USB_DT_ENDPOINT, address, attributes});
  put16(c, size);
  c.push_back(interval);
  // SuperSpeed wants a companion descriptor right after each endpoint. With mult 2 and no burst,
  // an isochronous endpoint moves 3 x 1024 = 3072 bytes per interval, the figure written here.
  if (super) {
    c.insert(c.end(), {6, USB_DT_SS_ENDPOINT_COMP, 0, mult});
    put16(c, (attributes & 3) == USB_ENDPOINT_XFER_ISOC ? 3072 : (attributes & 3) == 3 ? 64 : 0);
  }
}

std::vector<std::uint8_t> buildConfig(const SimOptions& o) {
  std::vector<std::uint8_t> c{9, USB_DT_CONFIG, 0, 0, 0, 1, 0, 0x80, 50};
  if (o.hub) {
    c[4] = 1;
    c.insert(c.end(), {9, USB_DT_INTERFACE, 0, 0, 1, USB_CLASS_HUB, 0, 0, 0});
    endpoint(c, o, 0x81, USB_ENDPOINT_XFER_INT, 1, 1, 2, 12, 0);
  } else {
    c[4] = 2;
    c.insert(c.end(), {9, USB_DT_INTERFACE, 0, 0, 3, 0xff, 0, 0, 4});
    endpoint(c, o, 0x01, USB_ENDPOINT_XFER_BULK, 64, 512, 1024, 0, 0);
    endpoint(c, o, 0x81, USB_ENDPOINT_XFER_BULK, 64, 512, 1024, 0, 0);
    endpoint(c, o, 0x83, USB_ENDPOINT_XFER_INT, 8, 64, 64, 4, 0);
    c.insert(c.end(), {9, USB_DT_INTERFACE, 1, 0, 0, 0xff, 0, 0, 0});
    c.insert(c.end(), {9, USB_DT_INTERFACE, 1, 1, 2, 0xff, 0, 0, 0});
    // High bandwidth: 1024 bytes, two additional transactions per microframe.
    endpoint(c, o, 0x02, USB_ENDPOINT_XFER_ISOC | 0x04, 1023, 1024 | (2 << 11), 1024, 1, 2);
    endpoint(c, o, 0x82, USB_ENDPOINT_XFER_ISOC | 0x04, 1023, 1024 | (2 << 11), 1024, 1, 2);
  }
  // The total length is known only now, so bytes 2 and 3 are patched last. At high speed the
  // loopback device comes to 9 + 9 + 21 + 9 + 9 + 14 = 71 bytes.
  c[2] = static_cast<std::uint8_t>(c.size() & 0xff);
  c[3] = static_cast<std::uint8_t>(c.size() >> 8);
  return c;
}

}  // namespace

SimDevice::SimDevice(const SimOptions& options) : options_(options) {
  device_ = options.deviceDescriptor.empty() ? buildDevice(options) : options.deviceDescriptor;
  config_ = options.configDescriptor.empty() ? buildConfig(options) : options.configDescriptor;
  // Device descriptor first, then configuration, the order in which a usbfs node reads.
  raw_ = device_;
  raw_.insert(raw_.end(), config_.begin(), config_.end());
}

// Remembers the last interface descriptor seen, since an endpoint belongs to the one before it. An
// address counts only if its alternate is the selected one, 0 when none was recorded: 0x82 of the
// built-in descriptor is found only once interface 1 is at alternate 1.
std::optional<EndpointInfo> SimDevice::endpoint(std::uint8_t address) const {
  if (configuration_ == 0) return std::nullopt;
  int interface = -1, alternate = -1;
  // A descriptor shorter than its own two-byte header ends the walk, as a length of 0 would never
  // advance; one that runs past the end stops it too.
  for (std::size_t at = 0; at + 2 <= config_.size() && config_[at] >= 2;) {
    const std::uint8_t length = config_[at], type = config_[at + 1];
    if (at + length > config_.size()) break;
    if (type == USB_DT_INTERFACE && length >= 9) {
      interface = config_[at + 2];
      alternate = config_[at + 3];
    } else if (type == USB_DT_ENDPOINT && length >= 7 && config_[at + 2] == address) {
      const auto current = alternates_.find(interface);
      if ((current == alternates_.end() ? 0 : current->second) == alternate)
        return EndpointInfo{address, config_[at + 3] & 3, interface, alternate};
    }
    at += length;
  }
  return std::nullopt;
}

// Looks at the descriptor alone, so it answers even while the device is unconfigured.
bool SimDevice::hasAlternate(int interface, int alternate) const {
  for (std::size_t at = 0; at + 2 <= config_.size() && config_[at] >= 2; at += config_[at]) {
    if (at + config_[at] > config_.size()) break;
    if (config_[at + 1] == USB_DT_INTERFACE && config_[at] >= 9 && config_[at + 2] == interface &&
        config_[at + 3] == alternate)
      return true;
  }
  return false;
}

bool SimDevice::hasInterface(int interface) const {
  return configuration_ != 0 && hasAlternate(interface, 0);
}

int SimDevice::interfaceCount() const { return configuration_ == 0 ? 0 : config_.size() > 4 ? config_[4] : 0; }

bool SimDevice::setConfiguration(int value) {
  if (value != 0 && value != (config_.size() > 5 ? config_[5] : 1)) return false;
  configuration_ = value;
  // Every accepted set, even of the current value, returns all interfaces to alternate 0.
  alternates_.clear();
  return true;
}

// A scripted string wins over the built-in ones, index 0 included. An empty result means no such
// string, which control() turns into a stall.
std::vector<std::uint8_t> SimDevice::stringDescriptor(int index) const {
  if (const auto raw = options_.rawStrings.find(index); raw != options_.rawStrings.end())
    return raw->second;
  if (index == 0) return {4, USB_DT_STRING, 0x09, 0x04};
  std::string text;
  switch (index) {
    case 1: text = "Corvane Test"; break;
    case 2: text = options_.hub ? "Simulated Hub" : "Simulated Loopback"; break;
    case 3: text = "SIM0001"; break;
    case 4: text = options_.interfaceName; break;
    default: return {};
  }
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), USB_DT_STRING};
  // Through unsigned char, so that a byte above 0x7f is not sign-extended into the high half of
  // the unit.
  for (char ch : text) put16(d, static_cast<unsigned char>(ch));
  return d;
}

ControlResult SimDevice::hubRequest(const usb_ctrlrequest& setup) {
  ControlResult result;
  const unsigned value = setup.wValue, index = setup.wIndex;
  if (setup.bRequestType == (USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_OTHER) &&
      setup.bRequest == USB_REQ_GET_STATUS) {
    if (index < 1 || index > static_cast<unsigned>(options_.hubPorts)) {
      result.status = -EPIPE;
      return result;
    }
    result.in = {0x00, 0x01, 0x00, 0x00};  // powered, nothing connected
    return result;
  }
  if (setup.bRequestType == (USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_DEVICE) &&
      setup.bRequest == USB_REQ_GET_DESCRIPTOR) {
    const bool super = (value >> 8) == 0x2a;
    result.in = {static_cast<std::uint8_t>(super ? 12 : 9), static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(options_.hubPorts), 0x09, 0x00, 50, 0, 0, 0xff};
    if (super) result.in.insert(result.in.end(), {0, 0, 0});
    return result;
  }
  result.status = -EPIPE;
  return result;
}

// Fills `in` with the whole answer, not cut to wLength; a refusal is status -EPIPE, as for a
// stalled endpoint 0. For a vendor echo OUT, `out` must hold wLength bytes.
ControlResult SimDevice::control(const usb_ctrlrequest& setup, const std::uint8_t* out) {
  ControlResult result;
  const unsigned value = setup.wValue, length = setup.wLength;
  const int kind = setup.bRequestType & USB_TYPE_MASK;
  if (kind == USB_TYPE_CLASS && options_.hub) return hubRequest(setup);
  if (kind == USB_TYPE_VENDOR) {
    // Scripted answers go first, so they can replace a built-in vendor request, but only for IN.
    const auto scripted = options_.vendorAnswers.find({setup.bRequest, setup.wIndex});
    if (scripted != options_.vendorAnswers.end() && (setup.bRequestType & USB_DIR_IN)) {
      result.in = scripted->second;
      return result;
    }
    switch (setup.bRequest) {
      case kVendorEcho:
        if (setup.bRequestType & USB_DIR_IN)
          result.in = echo_;
        else
          echo_.assign(out, out + length);
        return result;
      case kVendorStall: result.status = -EPIPE; return result;
      case kVendorShort: result.in.assign(length / 2, 0x5a); return result;
      case kVendorNeverComplete: result.never = true; return result;
      default: result.status = -EPIPE; return result;
    }
  }
  if (kind != USB_TYPE_STANDARD) {
    result.status = -EPIPE;
    return result;
  }
  switch (setup.bRequest) {
    case USB_REQ_GET_DESCRIPTOR:
      switch (value >> 8) {
        case USB_DT_DEVICE: result.in = device_; break;
        case USB_DT_CONFIG:
          if ((value & 0xff) != 0) result.status = -EPIPE;
          else result.in = config_;
          break;
        case USB_DT_STRING:
          result.in = stringDescriptor(value & 0xff);
          if (result.in.empty()) result.status = -EPIPE;
          break;
        default: result.status = -EPIPE;
      }
      return result;
    case USB_REQ_GET_CONFIGURATION: result.in = {static_cast<std::uint8_t>(configuration_)}; return result;
    case USB_REQ_SET_CONFIGURATION:
      if (!setConfiguration(static_cast<int>(value))) result.status = -EPIPE;
      return result;
    case USB_REQ_GET_STATUS: result.in = {0, 0}; return result;
    case USB_REQ_CLEAR_FEATURE:
      if ((setup.bRequestType & USB_RECIP_MASK) == USB_RECIP_ENDPOINT && value == USB_ENDPOINT_HALT)
        clearHalt(static_cast<std::uint8_t>(setup.wIndex));
      return result;
    default: result.status = -EPIPE; return result;
  }
}

namespace {

// Counting bytes from `first` on, a block at a time: every 256-byte run of
// the sequence is a slice of this table.
std::uint8_t fillCounting(std::uint8_t* data, std::size_t size, std::uint8_t first) {
  static const auto table = [] {
    std::array<std::uint8_t, 512> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i);
    return t;
  }();
  // `first` is at most 255 and n at most 256, so the copy ends within the 512 entries. With first
  // 250 and size 300, 256 bytes are copied, first wraps back to 250, then 44 more leave 38.
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min<std::size_t>(256, size - at);
    std::memcpy(data + at, table.data() + first, n);
    at += n;
    first = static_cast<std::uint8_t>(first + n);
  }
  return first;
}

}  // namespace

// Turning the log off empties it as well, so read it before.
void SimDevice::setRequestLog(bool on) {
  logging_ = on;
  log_.clear();
}

void SimDevice::bulkOut(const std::uint8_t* data, std::size_t size) {
  if (logging_) log_.add(0x01, data, size);
  // In source mode nothing reads the loopback FIFO: keeping the bytes would
  // only grow it.
  if (sourceChunk_ > 0) return;
  // One entry per transfer, a zero-length one included, so that bulkIn can keep their boundaries.
  Message& message = fifo_.emplace_back();
  if (!spares_.empty()) {
    // One that holds the message when there is one, else the newest.
    auto fits = std::find_if(spares_.begin(), spares_.end(),
                             [size](const auto& v) { return v.capacity() >= size; });
    if (fits == spares_.end()) fits = spares_.end() - 1;
    message.bytes = std::move(*fits);
    spares_.erase(fits);
  }
  message.bytes.assign(data, data + size);
}

// Never joins two messages: 100 bytes read with a 64-byte buffer come as 64, then 36. A return of
// 0 can mean an empty FIFO, an empty message or a size of 0.
std::size_t SimDevice::bulkIn(std::uint8_t* data, std::size_t size) {
  if (sourceChunk_ > 0) {
    const std::size_t n = std::min(size, sourceChunk_);
    sourceNext_ = fillCounting(data, n, sourceNext_);
    return n;
  }
  if (fifo_.empty()) return 0;
  Message& front = fifo_.front();
  const std::size_t n = std::min(size, front.bytes.size() - front.taken);
  // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
  if (n != 0) std::memcpy(data, front.bytes.data() + front.taken, n);
  front.taken += n;
  if (front.taken == front.bytes.size()) {
    // The buffer is kept for its capacity, which bulkOut reuses instead of allocating; the cap
    // bounds how many idle here.
    if (spares_.size() < kSpareMessages) spares_.push_back(std::move(front.bytes));
    fifo_.pop_front();
  }
  return n;
}

std::size_t SimDevice::interruptIn(std::uint8_t* data, std::size_t size) {
  std::uint8_t report[8] = {0, 0, 0, 0, 0xa5, 0xa5, 0xa5, 0xa5};
  // The number advances on each call, even when `size` cuts the report short, so a gap shows a
  // lost report.
  const std::uint32_t sequence = reportSequence_++;
  for (int i = 0; i < 4; ++i) report[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  const std::size_t n = std::min<std::size_t>(size, sizeof report);
  std::copy(report, report + n, data);
  return n;
}

// Holds up to twice kIsoKept bytes, and at least the latest kIsoKept once that many came.
void SimDevice::isoOut(const std::uint8_t* data, std::size_t size) {
  isoReceived_.insert(isoReceived_.end(), data, data + size);
  // Trimmed seldom, so that a long stream moves each byte about once.
  if (isoReceived_.size() > 2 * kIsoKept)
    isoReceived_.erase(isoReceived_.begin(),
                       isoReceived_.end() - static_cast<std::ptrdiff_t>(kIsoKept));
}

// Counts apart from the bulk source, so neither stream disturbs the other's sequence; it fills all
// `size` bytes.
void SimDevice::isoIn(std::uint8_t* data, std::size_t size) {
  isoNext_ = fillCounting(data, size, isoNext_);
}

// Speeds compare by enum order, so SUPER_PLUS takes the first branch.
std::size_t SimDevice::maxIsoPacket() const {
  if (options_.speed >= USB_SPEED_SUPER) return 98304;
  if (options_.speed == USB_SPEED_HIGH) return 8192;
  return 1023;
}

}  // namespace corvane::testing::usb
