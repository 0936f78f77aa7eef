/*
 * Walks, checks and prints USB descriptor blocks held as bounded byte spans. Stepping rests on a
 * usable bLength, so a walk either moves on by two bytes or more, or stops. The full check of a
 * configuration yields the number of its interface descriptors; the interface search and the
 * configuration dump run that check first and use the number to bound their own walk. A found
 * descriptor comes back as the span from it to the end of the block, so one function's result can
 * be passed straight to the next.
 */
#include "usb/engine/descriptors/raw_descriptors.h"

#include <ios>
#include <iterator>
#include <sstream>

namespace {

// The descriptor's own bLength when it is usable for stepping: at least the
// two bytes every descriptor has, and not past the end of the span.
std::size_t step_length(DescriptorBytes d) {
  if (d.size() < 2) return 0;
  const std::size_t len = d[0];
  // 0 is the stop signal. Callers answer it with an empty result and never add it to an offset,
  // which would make a walk stand still forever.
  if (len < 2 || len > d.size()) return 0;
  return len;
}

// One walk yields both the size and the match, so the two agree on where an interface ends. The
// default values stand for failure.
struct InterfaceWalk {
  std::size_t size = 0;   // bytes from the interface to the end of its last endpoint
  DescriptorBytes match;  // endpoint with the wanted address, when asked for
};

// Steps over an interface and its bNumEndpoints endpoint descriptors
// (class-specific descriptors in between included). Size 0 when the
// argument is no interface or the endpoints do not fit the span.
InterfaceWalk walk_interface(DescriptorBytes iface, int wantedAddress) {
  InterfaceWalk walk;
  if (!is_interface(iface)) return walk;
  const unsigned endpoints = iface[4];
  // The step uses the interface's own bLength because is_interface also accepts descriptors longer
  // than 9 bytes. With two 7-byte endpoints the size is 9 + 7 + 7 = 23; a 9-byte class-specific
  // descriptor between them makes it 32.
  std::size_t offset = iface[0];
  unsigned passed = 0;
  while (passed < endpoints) {
    const DescriptorBytes cur = iface.subspan(offset);
    const std::size_t len = step_length(cur);
    // An exhausted span lands here too, since its step length is 0. The fresh result drops a match
    // already made, so an address is found only in an interface whose endpoints all fit.
    if (len == 0) return InterfaceWalk{};
    if (is_endpoint(cur)) {
      ++passed;
      // A negative wantedAddress asks for the size alone. If an address occurs twice, the first
      // endpoint is kept.
      if (wantedAddress >= 0 && walk.match.empty() && cur[2] == wantedAddress) {
        walk.match = cur;
      }
    }
    offset += len;
  }
  // The walk ends right behind the last endpoint. Class-specific descriptors after it are not part
  // of this size, and callers have to step over them.
  walk.size = offset;
  return walk;
}

// The configuration block itself: the first wTotalLength bytes, when the
// header is sound and they are all present.
DescriptorBytes config_block(DescriptorBytes config, int* error) {
  if (config.empty() || config.data() == nullptr) {
    *error = kConfigNull;
    return {};
  }
  // The size is tested first, so the header bytes read after it are present.
  if (config.size() < kConfigDescrSize || config[0] != kConfigDescrSize ||
      config[1] != kDtConfig) {
    *error = kConfigBadHeader;
    return {};
  }
  const std::size_t total = descr_le16(config, 2);
  // A total of exactly 9 is refused as well: that is a header with no descriptors behind it.
  if (total <= kConfigDescrSize) {
    *error = kConfigBadHeader;
    return {};
  }
  if (total > config.size()) {
    *error = kConfigTruncated;
    return {};
  }
  *error = 0;
  // Bytes behind wTotalLength are cut off here, so the later sums compare with the exact length.
  return config.first(total);
}

template <typename T>
const char* name_of(const T& table, int index, const char* bad) {
  const int count = static_cast<int>(std::size(table));
  return index >= 0 && index < count ? table[index] : bad;
}

}  // namespace

std::uint16_t descr_le16(DescriptorBytes d, std::size_t offset) {
  if (offset + 2 > d.size()) return 0;
  return static_cast<std::uint16_t>(d[offset] | (d[offset + 1] << 8));
}

// The table follows the numbering of usb_device_speed. USB_SPEED_SUPER_PLUS (6) lies past its end
// and gets the fallback text.
const char* get_speed_str(int speed) {
  static const char* const names[] = {"unknown", "low", "full", "high", "wireless", "super"};
  return name_of(names, speed, "bad get_speed_str() argument");
}

// Takes the type bits of bmRequestType still in place (mask 0x60), not shifted down to 0..3.
const char* get_usb_type(int requestType) {
  switch (requestType) {
    case 0x00: return "STANDARD";
    case 0x20: return "CLASS";
    case 0x40: return "VENDOR";
    case 0x60: return "RESERVED";
    default: return "bad get_usb_type() argument";
  }
}

const char* get_usb_recipient(int recipient) {
  static const char* const names[] = {"DEVICE", "INTERFACE", "ENDPOINT", "OTHER", "PORT", "RPIPE"};
  return name_of(names, recipient, "bad get_usb_recipient() argument");
}

const char* get_descr_type(int descriptorType) {
  static const char* const names[] = {
      "DT_DEVICE",          "DT_CONFIG",   "DT_STRING",
      "DT_INTERFACE",       "DT_ENDPOINT", "DT_DEVICE_QUALIFIER",
      "DT_OTHER_SPEED_CONFIG", "DT_INTERFACE_POWER"};
  // Descriptor types start at 1, the table at 0: type 5 reads entry 4, DT_ENDPOINT. Type 0 becomes
  // -1 and gets the fallback text.
  return name_of(names, descriptorType - 1, "bad get_descr_type() argument");
}

const char* get_transfer_type_str(int transferType) {
  static const char* const names[] = {"CTRL", "ISOC", "BULK", "INT"};
  return name_of(names, transferType, "bad get_transfer_type_str() argument");
}

// Converts the Linux pipe numbering (0 isochronous, 1 interrupt, 2 control, 3 bulk) to that of
// bmAttributes (0 control, 1 isochronous, 2 bulk, 3 interrupt). Pipe type 3 thus gives 2; a value
// out of range gives -1.
int map_transfer_type(int kernelPipeType) {
  static const int types[] = {1, 3, 0, 2};
  return kernelPipeType >= 0 && kernelPipeType <= 3 ? types[kernelPipeType] : -1;
}

// A yes also promises that the whole descriptor lies in the span, so callers may read its nine
// standard bytes and step by its bLength without another test.
int is_interface(DescriptorBytes d) {
  if (d.size() < kInterfaceDescrSize) return 0;
  return d[0] >= kInterfaceDescrSize && d[0] <= d.size() && d[1] == kDtInterface;
}

// Only lengths 7 and 9 count. A descriptor of type 5 with another length is stepped over like a
// class-specific one and not counted as an endpoint.
int is_endpoint(DescriptorBytes d) {
  if (d.size() < 2) return 0;
  const std::size_t len = d[0];
  return (len == kEndpointDescrSize || len == kAudioEndpointDescrSize) && len <= d.size() &&
         d[1] == kDtEndpoint;
}

// Gives whatever stands right behind the interface, which may be a class-specific descriptor, so
// callers test it with is_endpoint.
DescriptorBytes first_endpoint(DescriptorBytes iface) {
  if (!is_interface(iface)) return {};
  return iface.subspan(iface[0]);
}

// Steps over one descriptor of any type. Behind the last one the span is empty, which ends the
// callers' loops.
DescriptorBytes next_endpoint(DescriptorBytes d) {
  const std::size_t len = step_length(d);
  if (len == 0) return {};
  return d.subspan(len);
}

// The whole address is compared, direction bit included: 0x81 and 0x01 are different endpoints.
DescriptorBytes find_endpoint(DescriptorBytes iface, std::uint8_t address) {
  return walk_interface(iface, address).match;
}

std::size_t get_interface_size(DescriptorBytes iface) {
  return walk_interface(iface, -1).size;
}

DescriptorBytes next_interface(DescriptorBytes iface) {
  const std::size_t size = get_interface_size(iface);
  if (size == 0) return {};
  return iface.subspan(size);
}

// Each alternate setting counts as an interface. A 9-byte header, one interface and two 7-byte
// endpoints need wTotalLength 9 + 9 + 14 = 32 and give 1. Results below 0 are ConfigCheckError
// values.
int get_total_interfaces(DescriptorBytes config) {
  int error = 0;
  const DescriptorBytes block = config_block(config, &error);
  if (error != 0) return error;
  const std::size_t total = block.size();
  std::size_t offset = kConfigDescrSize;
  std::size_t accumulated = kConfigDescrSize;
  int count = 0;
  while (offset < total) {
    const DescriptorBytes cur = block.subspan(offset);
    // An interface is taken together with its endpoints; other descriptors, such as an association
    // before it or class-specific ones after it, are taken singly.
    if (is_interface(cur)) {
      const std::size_t size = get_interface_size(cur);
      // Its endpoints run past wTotalLength (or hold a broken descriptor).
      if (size == 0) return kConfigSizeMismatch;
      accumulated += size;
      ++count;
      offset += size;
      continue;
    }
    // This test comes before the length comparison: a bLength of 0 would pass that one and leave
    // the offset unchanged.
    if (cur.size() < 2 || cur[0] < 2) return kConfigBadDescriptor;
    // A descriptor running past wTotalLength.
    if (cur[0] > cur.size()) return kConfigSizeMismatch;
    accumulated += cur[0];
    offset += cur[0];
  }
  // Only too few is an error. Alternate settings can raise the count above bNumInterfaces.
  if (count < block[4]) return kConfigMissingInterfaces;
  if (accumulated != total) return kConfigSizeMismatch;
  if (offset != accumulated) return kConfigOffsetMismatch;
  return count;
}

// Turns the count into a status. A block that announces and holds no interface also gives 0, so 0
// does not promise that there is one.
int tilo_check_config(DescriptorBytes config) {
  const int count = get_total_interfaces(config);
  return count > 0 ? 0 : count;
}

int is_config(DescriptorBytes config) { return get_total_interfaces(config) >= 0; }

// The result starts right behind the configuration header, where another descriptor may precede
// the interface. Pass check as false only after get_total_interfaces has accepted the block.
DescriptorBytes first_interface(DescriptorBytes config, bool check) {
  if (check && get_total_interfaces(config) < 0) return {};
  DescriptorBytes block = config;
  const std::size_t total = descr_le16(config, 2);
  if (total < block.size()) block = block.first(total);
  const std::size_t len = step_length(block);
  if (len == 0) return {};
  return block.subspan(len);
}

DescriptorBytes find_interface(DescriptorBytes config, int interfaceNumber,
                               int alternateSetting) {
  const int count = get_total_interfaces(config);
  if (count < 1) return {};
  DescriptorBytes cur = first_interface(config, false);
  int seen = 0;
  // Only interfaces raise the count of those seen; descriptors between them are stepped over
  // without using it up.
  while (!cur.empty() && seen < count) {
    if (!is_interface(cur)) {
      cur = next_endpoint(cur);  // steps over any descriptor
      continue;
    }
    if (cur[2] == interfaceNumber && cur[3] == alternateSetting) return cur;
    ++seen;
    cur = next_interface(cur);
  }
  return {};
}

int get_endpoint_num(int address) { return address & 0x0F; }
// The direction comes back as 0x80 or 0, not as 1 or 0.
int get_endpoint_dir(int address) { return address & 0x80; }
int is_endpoint_dir_in(int address) { return (address & 0x80) != 0; }
int is_endpoint_dir_out(int address) { return (address & 0x80) == 0; }
int get_transfer_type(int bmAttributes) { return bmAttributes & 3; }

// Only the low four bits of the number are kept: 3 with dirIn set gives 0x83, and 17 becomes
// endpoint 1.
int make_endpoint_address(int number, int dirIn) {
  return (number & 0x0F) | (dirIn != 0 ? 0x80 : 0);
}

int is_request_dir_out(DescriptorBytes setup) {
  if (setup.size() < kSetupPacketSize) return 0;
  if ((setup[0] & 0x80) == 0) return 1;
  // A request marked IN with wLength 0 has no data to bring back and counts as OUT. For a complete
  // packet exactly one of the two direction tests therefore answers 1.
  return descr_le16(setup, 6) == 0;
}

int is_request_dir_in(DescriptorBytes setup) {
  if (setup.size() < kSetupPacketSize) return 0;
  return (setup[0] & 0x80) != 0 && descr_le16(setup, 6) != 0;
}

unsigned getMaximumPacketSize(int speed, unsigned wMaxPacketSize) {
  if (speed != USB_SPEED_HIGH) return wMaxPacketSize;
  // At high speed bits 11 and 12 hold the additional transactions per microframe: 0x1400 is 1024
  // bytes times 2 + 1, so 3072.
  return (wMaxPacketSize & 0x7FF) * (((wMaxPacketSize >> 11) & 3) + 1);
}

namespace tilo {

std::string asString(usb_endpoint_descriptor d) {
  if (!is_endpoint(d.bytes)) return "bad usb_endpoint_descriptor";
  std::ostringstream out;
  out << std::showbase;
  const unsigned address = d.bEndpointAddress();
  // The unsigned{} wrappers make byte fields print as numbers instead of characters. std::hex
  // stays in force for the rest of the stream, so later fields are hexadecimal too.
  out << "endpoint(bLength " << unsigned{d.bLength()} << ", " << get_descr_type(d.bDescriptorType())
      << ", bEndpointAddress " << std::hex << address << "(#" << get_endpoint_num(address)
      << "), " << get_transfer_type_str(get_transfer_type(d.bmAttributes())) << ' '
      << (is_endpoint_dir_in(address) ? "IN" : "OUT") << ", bmAttributes "
      << unsigned{d.bmAttributes()} << ", wMaxPacketSize " << d.wMaxPacketSize()
      << ", bInterval " << unsigned{d.bInterval()};
  if (d.bLength() > 8) {
    out << ", bRefresh " << unsigned{d.bRefresh()} << ", bSynchAddress "
        << unsigned{d.bSynchAddress()};
  }
  out << ") ";
  return out.str();
}

std::string asString(usb_interface_descriptor d) {
  if (!is_interface(d.bytes)) return "bad usb_interface_descriptor";
  std::ostringstream out;
  out << std::showbase;
  out << "interface(bLength " << unsigned{d.bLength()} << ", "
      << get_descr_type(d.bDescriptorType()) << ", bInterfaceNumber "
      << unsigned{d.bInterfaceNumber()} << ", bAlternateSetting "
      << unsigned{d.bAlternateSetting()} << ", bNumEndpoints " << unsigned{d.bNumEndpoints()}
      << ", bInterfaceClass " << std::hex << unsigned{d.bInterfaceClass()}
      << ", bInterfaceSubClass " << unsigned{d.bInterfaceSubClass()} << ", bInterfaceProtocol "
      << unsigned{d.bInterfaceProtocol()} << ", iInterface " << unsigned{d.iInterface()} << ") ";
  // Endpoints in order; other descriptors between them are skipped. A
  // descriptor that cannot be stepped over ends the dump.
  unsigned shown = 0;
  for (DescriptorBytes cur = first_endpoint(d.bytes); shown < d.bNumEndpoints() && !cur.empty();
       cur = next_endpoint(cur)) {
    // The loop's step still runs after continue, and shown counts endpoints alone.
    if (!is_endpoint(cur)) continue;
    out << asString(usb_endpoint_descriptor{cur});
    ++shown;
  }
  return out.str();
}

std::string asString(usb_config_descriptor d) {
  const int count = get_total_interfaces(d.bytes);
  if (count < 1) return "bad usb_config_descriptor";
  std::ostringstream out;
  out << std::showbase;
  out << "config(bLength " << unsigned{d.bLength()} << ", " << get_descr_type(d.bDescriptorType())
      << ", wTotalLength " << d.wTotalLength() << ", bNumInterfaces "
      << unsigned{d.bNumInterfaces()} << ", TotalInterfaces(with Alt) " << count
      << ", bConfigurationValue " << unsigned{d.bConfigurationValue()} << ", iConfiguration "
      << unsigned{d.iConfiguration()} << ", bmAttributes " << std::hex
      << unsigned{d.bmAttributes()} << ", bMaxPower " << unsigned{d.bMaxPower()} << ") ";
  DescriptorBytes cur = first_interface(d.bytes, false);
  for (int i = 0; i < count && !cur.empty(); ++i) {
    // Class-specific descriptors may stand before an interface.
    while (!cur.empty() && !is_interface(cur)) cur = next_endpoint(cur);
    if (cur.empty()) break;
    out << asString(usb_interface_descriptor{cur});
    cur = next_interface(cur);
  }
  return out.str();
}

}  // namespace tilo
