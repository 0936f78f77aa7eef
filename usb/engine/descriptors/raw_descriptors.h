#pragma once

// Bounded walks and checks over USB chapter-9 descriptor bytes.
//
// A descriptor is seen as a byte span that starts at its first byte and ends
// where the block holding it ends, so no walk can leave the block: every
// function that finds a descriptor answers with the span from that descriptor
// to the same end. An empty span stands for "no descriptor" (null). A
// descriptor whose bLength is below 2 or runs past the end of its span is
// never walked over.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// enum usb_device_speed, numbered as Linux numbers it, everywhere in the engine.
#include <linux/usb/ch9.h>

using DescriptorBytes = std::span<const std::uint8_t>;

// Descriptor types and sizes of chapter 9.
inline constexpr std::uint8_t kDtConfig = 2;
inline constexpr std::uint8_t kDtInterface = 4;
inline constexpr std::uint8_t kDtEndpoint = 5;
inline constexpr std::size_t kConfigDescrSize = 9;
inline constexpr std::size_t kInterfaceDescrSize = 9;
inline constexpr std::size_t kEndpointDescrSize = 7;
inline constexpr std::size_t kAudioEndpointDescrSize = 9;
inline constexpr std::size_t kSetupPacketSize = 8;

// Results of get_total_interfaces below 0.
enum ConfigCheckError : int {
  kConfigNull = -1,               // no bytes at all
  kConfigBadHeader = -2,          // bLength, bDescriptorType or wTotalLength wrong
  kConfigMissingInterfaces = -3,  // fewer interface descriptors than bNumInterfaces
  kConfigSizeMismatch = -4,       // descriptors do not add up to wTotalLength
  kConfigOffsetMismatch = -5,     // interface walk and descriptor walk disagree
  kConfigBadDescriptor = -6,      // a descriptor with bLength 0 or 1
  kConfigTruncated = -7,          // wTotalLength beyond the bytes present
};

// Little-endian 16-bit field of a descriptor; 0 when the span is too short.
std::uint16_t descr_le16(DescriptorBytes d, std::size_t offset);

// Names for the log.
const char* get_speed_str(int speed);
const char* get_usb_type(int requestType);
const char* get_usb_recipient(int recipient);
const char* get_descr_type(int descriptorType);
const char* get_transfer_type_str(int transferType);
int map_transfer_type(int kernelPipeType);

int is_interface(DescriptorBytes d);
int is_endpoint(DescriptorBytes d);
DescriptorBytes first_endpoint(DescriptorBytes iface);
DescriptorBytes next_endpoint(DescriptorBytes d);
DescriptorBytes find_endpoint(DescriptorBytes iface, std::uint8_t address);
std::size_t get_interface_size(DescriptorBytes iface);
DescriptorBytes next_interface(DescriptorBytes iface);

// The span may hold more than the configuration: only its first wTotalLength
// bytes are looked at, and a wTotalLength beyond the span is refused.
int get_total_interfaces(DescriptorBytes config);
int tilo_check_config(DescriptorBytes config);
int is_config(DescriptorBytes config);
// The spans found through a configuration end at its wTotalLength.
DescriptorBytes first_interface(DescriptorBytes config, bool check);
DescriptorBytes find_interface(DescriptorBytes config, int interfaceNumber,
                               int alternateSetting);

int get_endpoint_num(int address);
int get_endpoint_dir(int address);
int is_endpoint_dir_in(int address);
int is_endpoint_dir_out(int address);
int get_transfer_type(int bmAttributes);
int make_endpoint_address(int number, int dirIn);
// A setup packet shorter than 8 bytes answers 0 to both.
int is_request_dir_out(DescriptorBytes setup);
int is_request_dir_in(DescriptorBytes setup);
unsigned getMaximumPacketSize(int speed, unsigned wMaxPacketSize);

namespace tilo {

// Typed views for the text dumps and the descriptor model: the same bounded
// span, with the chapter-9 fields read at their offsets.
struct usb_endpoint_descriptor {
  DescriptorBytes bytes;
  std::uint8_t bLength() const { return at(0); }
  std::uint8_t bDescriptorType() const { return at(1); }
  std::uint8_t bEndpointAddress() const { return at(2); }
  std::uint8_t bmAttributes() const { return at(3); }
  std::uint16_t wMaxPacketSize() const { return descr_le16(bytes, 4); }
  std::uint8_t bInterval() const { return at(6); }
  std::uint8_t bRefresh() const { return at(7); }
  std::uint8_t bSynchAddress() const { return at(8); }
  std::uint8_t at(std::size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
};

struct usb_interface_descriptor {
  DescriptorBytes bytes;
  std::uint8_t bLength() const { return at(0); }
  std::uint8_t bDescriptorType() const { return at(1); }
  std::uint8_t bInterfaceNumber() const { return at(2); }
  std::uint8_t bAlternateSetting() const { return at(3); }
  std::uint8_t bNumEndpoints() const { return at(4); }
  std::uint8_t bInterfaceClass() const { return at(5); }
  std::uint8_t bInterfaceSubClass() const { return at(6); }
  std::uint8_t bInterfaceProtocol() const { return at(7); }
  std::uint8_t iInterface() const { return at(8); }
  std::uint8_t at(std::size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
};

struct usb_config_descriptor {
  DescriptorBytes bytes;
  std::uint8_t bLength() const { return at(0); }
  std::uint8_t bDescriptorType() const { return at(1); }
  std::uint16_t wTotalLength() const { return descr_le16(bytes, 2); }
  std::uint8_t bNumInterfaces() const { return at(4); }
  std::uint8_t bConfigurationValue() const { return at(5); }
  std::uint8_t iConfiguration() const { return at(6); }
  std::uint8_t bmAttributes() const { return at(7); }
  std::uint8_t bMaxPower() const { return at(8); }
  std::uint8_t at(std::size_t i) const { return i < bytes.size() ? bytes[i] : 0; }
};

// One line of text each, for the trace log.
std::string asString(usb_endpoint_descriptor d);
std::string asString(usb_interface_descriptor d);
std::string asString(usb_config_descriptor d);

}  // namespace tilo
