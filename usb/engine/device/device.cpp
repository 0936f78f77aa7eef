/*
 * Holds the record of one shared USB device and converts it to and from two texts: a
 * comma-separated list of twelve fields and the name/value items sent over the network. A Device
 * refers to an Impl, which the factories build only from acceptable input; without one, getters
 * answer empty, false or 0 and setters do nothing. An empty host makes a record local. Ordering,
 * equality and hash all read one comparison text, fixed when the record is built and untouched by
 * the setters.
 */
#include "usb/engine/device/device.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include "usb/engine/core/stream_base64.h"
#include "usb/engine/core/text_helpers.h"
#include "usb/engine/device/lexical_number.h"

namespace quenmark {

namespace {

constexpr const char* kSeparator = ",";
constexpr unsigned char kPasswordXor = 42;
// Must match the number of fields asString writes; create refuses a list of any other length.
constexpr std::size_t kServiceFields = 12;

std::string esc(const std::string& text) { return escape(text, kSeparator); }

// XOR with the same value undoes itself, so this one function serves both directions.
std::string xor_bytes(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) ^ kPasswordXor);
  return bytes;
}

// Base64 comes second because the XORed bytes need not be printable, while the result has to stand
// in a text record. An empty password stays empty, so an empty stored form means that there is
// none.
std::string stored_password(const std::string& clear) {
  if (clear.empty()) return {};
  std::istringstream in(xor_bytes(clear));
  std::ostringstream out;
  base64::encode(in, out, 0);
  return out.str();
}

std::string clear_password(const std::string& stored) {
  if (stored.empty()) return {};
  std::istringstream in(stored);
  std::ostringstream out;
  base64::decode(in, out);
  return xor_bytes(out.str());
}

// "usb" and the bus number of a kernel device name "1-2.3"; no "-": none.
bool hub_of(const std::string& kernelDevname, std::string& hub) {
  const std::size_t dash = kernelDevname.find('-');
  // The hub argument is left untouched here; makeLocal relies on that to keep its fallback.
  if (dash == std::string::npos) return false;
  hub = "usb" + kernelDevname.substr(0, dash);
  return true;
}

}  // namespace

// The record itself. For a local device m_usbport holds the kernel device name, such as "1-2.3".
// m_password holds the stored form, not the clear text.
class Device::Impl {
 public:
  std::string m_host;
  std::string m_reverseHost;
  unsigned short m_port = 0;
  std::string m_usbhub;
  std::string m_usbport;
  // The text from getCmpString, kept so that comparing and hashing need not rebuild it. A change
  // to a field that enters it would need a new call.
  std::string m_cmp;
  std::string m_nick;
  std::string m_name;
  bool m_authorization = false;
  bool m_encryption = false;
  bool m_compression = false;
  std::string m_sharedWith;
  std::string m_password;

  bool isLocal() const { return m_host.empty(); }

  // A remote device is identified by host, reverse host and port alone, for example
  // "alpha,,33000"; its hub and USB port may change without making it another device. A local one
  // adds both: ",,33000,usb1,1-2".
  std::string getCmpString() const {
    std::string cmp = esc(m_host) + "," + esc(m_reverseHost) + "," + std::to_string(m_port);
    if (isLocal()) cmp += "," + esc(m_usbhub) + "," + esc(m_usbport);
    return cmp;
  }

  std::string asString(bool withPassword) const {
    std::string text = m_cmp;
    // The comparison text of a remote record lacks hub and USB port, so they are added here. Both
    // kinds thus put them in fields 3 and 4, where create reads them. A withheld password still
    // leaves its empty field, which keeps the count at twelve.
    if (!isLocal()) text += "," + esc(m_usbhub) + "," + esc(m_usbport);
    text += "," + esc(m_nick) + "," + esc(m_name) + "," + (m_authorization ? "A" : "") + "," +
            (m_encryption ? "E" : "") + "," + (m_compression ? "C" : "") + "," +
            esc(m_sharedWith) + "," + (withPassword ? esc(m_password) : std::string());
    return text;
  }

  static std::shared_ptr<Impl> makeLocal(const std::string& reverseHost, unsigned short port,
                                         const std::string& kernelDevname,
                                         const std::string& hub) {
    if (port == 0 || kernelDevname.empty()) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->m_reverseHost = reverseHost;
    impl->m_port = port;
    impl->m_usbhub = hub;
    // A name with a dash overrides the hub passed in: "1-2.3" gives "usb1". Any other name keeps
    // the caller's value.
    hub_of(kernelDevname, impl->m_usbhub);
    impl->m_usbport = kernelDevname;
    impl->m_cmp = impl->getCmpString();
    return impl;
  }

  // Everything but the reverse host is required; a missing part or port 0 gives no record.
  static std::shared_ptr<Impl> makeRemote(const std::string& host, const std::string& reverseHost,
                                          unsigned short port, const std::string& usbhub,
                                          const std::string& usbport) {
    if (host.empty() || usbhub.empty() || usbport.empty() || port == 0) return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->m_host = host;
    impl->m_reverseHost = reverseHost;
    impl->m_port = port;
    impl->m_usbhub = usbhub;
    impl->m_usbport = usbport;
    impl->m_cmp = impl->getCmpString();
    return impl;
  }

  static std::shared_ptr<Impl> create(const std::vector<std::string>& f, bool local) {
    // The caller's flag has to agree with the text: a record with a host is not accepted as local,
    // nor one without a host as remote.
    if (f.size() != kServiceFields || local != f[0].empty()) return nullptr;
    unsigned short port = 0;
    if (!lexicalUShort(f[2], port) || port == 0) return nullptr;
    if (f[3].empty() || f[4].empty()) return nullptr;
    // The two factories take hub and USB port in opposite order: makeLocal wants the kernel name
    // (field 4) first and the hub only as a fallback.
    auto impl = local ? makeLocal(f[1], port, f[4], f[3]) : makeRemote(f[0], f[1], port, f[3], f[4]);
    if (!impl) return nullptr;
    impl->m_nick = f[5];
    impl->m_name = f[6];
    // Any non-empty text switches a flag on, not just the letter that asString writes.
    impl->m_encryption = !f[8].empty();
    impl->m_compression = !f[9].empty();
    impl->m_sharedWith = f[10];
    impl->m_authorization = !f[7].empty();
    // The field is already in stored form and must not be encoded again. Without authorization it
    // is dropped, as setAuthorization(false) does.
    impl->m_password = impl->m_authorization ? f[11] : std::string();
    impl->m_cmp = impl->getCmpString();
    return impl;
  }
};

Device::Device() = default;

Device::Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The "?" remains as the hub only when the kernel name has no dash.
Device::Device(const std::string& reverseHost, unsigned short port,
               const std::string& kernelDevname)
    : impl_(Impl::makeLocal(reverseHost, port, kernelDevname, "?")) {}

Device::Device(const std::string& host, const std::string& reverseHost, unsigned short port,
               const std::string& usbhub, const std::string& usbport)
    : impl_(Impl::makeRemote(host, reverseHost, port, usbhub, usbport)) {}

Device::Device(const std::vector<std::string>& fields, bool local)
    : impl_(Impl::create(fields, local)) {}

Device::Device(const std::string& text, bool local) {
  std::vector<std::string> fields;
  // Text that cannot be split leaves the Device empty, just like a list that create refuses.
  if (split_and_unescape(fields, text, ',')) impl_ = Impl::create(fields, local);
}

bool Device::isLocal() const { return impl_ && impl_->isLocal(); }
// An empty Device is neither local nor remote, so the negation of one test does not imply the
// other.
bool Device::isRemote() const { return impl_ && !impl_->isLocal(); }
std::string Device::host() const { return impl_ ? impl_->m_host : std::string(); }
std::string Device::reverse_host() const { return impl_ ? impl_->m_reverseHost : std::string(); }
unsigned short Device::port() const { return impl_ ? impl_->m_port : 0; }
bool Device::isReverse() const { return impl_ && !impl_->m_reverseHost.empty(); }
std::string Device::usbhub() const { return impl_ ? impl_->m_usbhub : std::string(); }
// Reads the same field as usbport(); the value is a kernel device name only for a local record.
std::string Device::kernel_devname() const { return impl_ ? impl_->m_usbport : std::string(); }
std::string Device::usbport() const { return impl_ ? impl_->m_usbport : std::string(); }
std::string Device::devicenick() const { return impl_ ? impl_->m_nick : std::string(); }
std::string Device::devicename() const { return impl_ ? impl_->m_name : std::string(); }
bool Device::authorization() const { return impl_ && impl_->m_authorization; }
bool Device::encryption() const { return impl_ && impl_->m_encryption; }
bool Device::compression() const { return impl_ && impl_->m_compression; }
bool Device::hasPassword() const { return impl_ && !impl_->m_password.empty(); }
std::string Device::password() const {
  return impl_ ? clear_password(impl_->m_password) : std::string();
}
std::string Device::sharedWith() const { return impl_ ? impl_->m_sharedWith : std::string(); }

// Unsigned 32-bit arithmetic wraps by definition, and the explicit signed char gives byte 0xE9 as
// 0xFFFFFFE9 whether plain char is signed or not. Devices that compare equal hash alike, since
// both use m_cmp.
std::uint32_t Device::hash() const {
  if (!impl_) return 0;
  std::uint32_t h = 0;
  for (const char c : impl_->m_cmp) {
    // Each byte as a signed char widened to 32 bits.
    const auto b = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    h ^= b + 0x9E3779B9u + (h << 6) + (h >> 2);
  }
  return h;
}

std::string Device::asString(bool withPassword) const {
  return impl_ ? impl_->asString(withPassword) : std::string();
}

bool Device::setUsbHub(const std::string& hub) {
  // For a local record the hub is part of the comparison text, so changing it here would leave
  // m_cmp out of step. The empty value is refused as in makeRemote.
  if (!isRemote() || hub.empty()) return false;
  impl_->m_usbhub = hub;
  return true;
}

bool Device::setUsbPort(const std::string& port) {
  if (!isRemote() || port.empty()) return false;
  impl_->m_usbport = port;
  return true;
}

void Device::setDeviceNick(const std::string& nick) {
  if (impl_) impl_->m_nick = nick;
}

void Device::setDeviceName(const std::string& name) {
  if (impl_) impl_->m_name = name;
}

void Device::setSharedWith(const std::string& sharedWith) {
  if (impl_) impl_->m_sharedWith = sharedWith;
}

// Switching the requirement off also forgets the password; switching it on leaves the password as
// it is, possibly empty.
void Device::setAuthorization(bool required) {
  if (!impl_) return;
  impl_->m_authorization = required;
  if (!required) impl_->m_password.clear();
}

void Device::setEncryption(bool enciphered) {
  if (impl_) impl_->m_encryption = enciphered;
}

void Device::setCompression(bool compressed) {
  if (impl_) impl_->m_compression = compressed;
}

void Device::setPassword(const std::string& password) {
  if (!impl_) return;
  impl_->m_password = stored_password(password);
  // The password decides the flag: setting an empty one turns authorization off, even if
  // setAuthorization(true) came before.
  impl_->m_authorization = !impl_->m_password.empty();
}

// Copies all but host, reverse host and port, so the receiver keeps its identity and m_cmp stays
// valid. The result tells whether anything changed, found by comparing the full text before and
// after, password included.
bool Device::update(const Device& other) {
  if (!impl_ || !other.impl_ || impl_ == other.impl_) return false;
  const std::string before = impl_->asString(true);
  const Impl& from = *other.impl_;
  // A local device keeps its hub and USB port, which belong to its comparison text.
  if (isRemote()) {
    impl_->m_usbhub = from.m_usbhub;
    impl_->m_usbport = from.m_usbport;
  }
  impl_->m_nick = from.m_nick;
  impl_->m_name = from.m_name;
  impl_->m_authorization = from.m_authorization;
  impl_->m_encryption = from.m_encryption;
  impl_->m_compression = from.m_compression;
  impl_->m_sharedWith = from.m_sharedWith;
  impl_->m_password = from.m_password;
  return impl_->asString(true) != before;
}

// Empty devices sort behind all others, and two empty ones are equivalent, as an ordered container
// requires.
bool Device::operator<(const Device& other) const {
  if (!impl_) return false;
  if (!other.impl_) return true;
  // std::string compares its bytes as unsigned characters.
  return impl_->m_cmp < other.impl_->m_cmp;
}

bool Device::operator==(const Device& other) const {
  if (!impl_ || !other.impl_) return !impl_ && !other.impl_;
  return impl_->m_cmp == other.impl_->m_cmp;
}

// Asks whether both refer to the very same record, not whether their contents match; an empty
// Device gives false even against another empty one.
bool Device::isa(const Device& other) const { return impl_ && impl_ == other.impl_; }

Device Device::clone() const {
  if (!impl_) return Device();
  // Copies the record itself, so setters on the clone leave this one alone.
  return Device(std::make_shared<Impl>(*impl_));
}

std::string deviceToNetwork(const Device& device, const std::string& defaultName,
                            const std::string& sharedWith) {
  if (!device.isLocal()) return {};
  const std::string kernel = device.kernel_devname();
  const std::size_t dash = kernel.find('-');
  std::string text;
  // The kernel name is split at its first dash: "1-2.3" is sent as USBHUB "usb1" and USBPORT
  // "port2.3".
  append(text, "USBHUB", dash == std::string::npos ? kernel : "usb" + kernel.substr(0, dash));
  append(text, "USBPORT", dash == std::string::npos ? std::string() : "port" + kernel.substr(dash + 1));
  char port[16];
  std::snprintf(port, sizeof port, "%d", static_cast<int>(device.port()));
  append(text, "TCPPORT", port);
  const std::string name = device.devicename().empty() ? defaultName : device.devicename();
  if (!name.empty()) append(text, "NAME", name);
  if (device.isReverse()) append(text, "RHOST", device.reverse_host());
  if (!device.devicenick().empty()) append(text, "NICK", device.devicenick());
  // These three flags are sent as names with an empty value; the receiver looks only for their
  // presence. The password is not sent.
  if (device.authorization()) append(text, "AUTH", "");
  if (device.encryption()) append(text, "ENCR", "");
  if (device.compression()) append(text, "COMPR", "");
  // The value comes from the argument, not from the device's own sharedWith().
  if (!sharedWith.empty()) append(text, "SHARED_WITH", sharedWith);
  return text;
}

Device deviceFromNetwork(const std::string& host, const std::string& text) {
  std::string body = text;
  // Only a text that ends in a null byte is cut, and then at its first one, so padding of any
  // length goes.
  if (!body.empty() && body.back() == '\0') body.resize(body.find('\0'));
  NameValues items;
  if (!parseNameValues(items, body)) return Device();
  std::string hub, usbport, tcpport;
  if (!getFieldByName(items, "USBHUB", &hub) || !getFieldByName(items, "USBPORT", &usbport) ||
      !getFieldByName(items, "TCPPORT", &tcpport)) {
    return Device();
  }
  long value = 0;
  // Stays 0 when the number is unusable, and makeRemote then refuses the record.
  unsigned short port = 0;
  // A port outside 1..65535 makes no record rather than a wrapped port.
  if (!tcpport.empty() && strtol(value, tcpport, 10) && value > 0 && value <= 0xFFFF) {
    port = static_cast<unsigned short>(value);
  }
  // The host comes from the caller because the text carries none. An empty host gives no record
  // either.
  Device device(host, getFieldByName(items, "RHOST", std::string()), port, hub, usbport);
  if (!device.isRemote()) return Device();
  device.setDeviceName(getFieldByName(items, "NAME", std::string()));
  device.setDeviceNick(getFieldByName(items, "NICK", std::string()));
  // No password arrives with the text, so a device can require authorization while hasPassword()
  // is still false.
  device.setAuthorization(getFieldByName(items, "AUTH", nullptr));
  device.setEncryption(getFieldByName(items, "ENCR", nullptr));
  device.setCompression(getFieldByName(items, "COMPR", nullptr));
  device.setSharedWith(getFieldByName(items, "SHARED_WITH", std::string()));
  return device;
}

}  // namespace quenmark
