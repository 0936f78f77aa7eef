#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quenmark {

// The engine's record of one USB device: where it is (a remote device's
// sharing host and TCP port, or a local device's bus-port location), its
// names, access flags, password and whom it is shared with.
//
// Copies share one record, so a change through one copy shows through all;
// `clone` makes an independent one. A Device without a record is the null
// record; every constructor gives it for input it cannot accept, and every
// query and setter is safe on it.
class Device {
 public:
  class Impl;

  // The null record.
  Device();
  // A local device: needs a port other than 0 and a kernel device name
  // ("1-2.3"), from which the hub ("usb1") is derived.
  Device(const std::string& reverseHost, unsigned short port, const std::string& kernelDevname);
  // A remote device: needs a host, hub and usb port, and a port other than 0.
  Device(const std::string& host, const std::string& reverseHost, unsigned short port,
         const std::string& usbhub, const std::string& usbport);
  // From the twelve fields of the service form; `local` must match an
  // empty first field.
  Device(const std::vector<std::string>& fields, bool local);
  // From the service form as one comma-separated, escaped text.
  Device(const std::string& text, bool local);

  bool isLocal() const;
  bool isRemote() const;
  std::string host() const;
  std::string reverse_host() const;
  unsigned short port() const;
  bool isReverse() const;
  std::string usbhub() const;
  std::string kernel_devname() const;
  std::string usbport() const;
  std::string devicenick() const;
  std::string devicename() const;
  bool authorization() const;
  bool encryption() const;
  bool compression() const;
  bool hasPassword() const;
  // The clear text, decoded from the stored form.
  std::string password() const;
  std::string sharedWith() const;
  // 32-bit hash of the identity fields, the same on every host.
  std::uint32_t hash() const;
  // The twelve-field service form; the password field holds the stored
  // form, and only when asked for.
  std::string asString(bool withPassword) const;

  // Only a remote record's hub and port can move, and never to empty.
  bool setUsbHub(const std::string& hub);
  bool setUsbPort(const std::string& port);
  void setDeviceNick(const std::string& nick);
  void setDeviceName(const std::string& name);
  void setSharedWith(const std::string& sharedWith);
  // Clearing the flag also drops the stored password.
  void setAuthorization(bool required);
  void setEncryption(bool enciphered);
  void setCompression(bool compressed);
  // An empty password clears the authorization flag, any other sets it.
  void setPassword(const std::string& password);
  // Takes the changeable fields of `other`; true when anything changed.
  bool update(const Device& other);

  bool operator<(const Device& other) const;
  bool operator==(const Device& other) const;
  // Identity: true only for copies of the same record.
  bool isa(const Device& other) const;
  Device clone() const;

 private:
  explicit Device(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The description text the sharing side hands its transport:
// "USBHUB=usb1,USBPORT=port2.3,TCPPORT=5000,..."; empty for a record that is
// not local. The password is never part of it.
std::string deviceToNetwork(const Device& device, const std::string& defaultName,
                            const std::string& sharedWith);
// A remote record from a description text received from `host`; the null
// record when the text lacks its location items or does not parse.
Device deviceFromNetwork(const std::string& host, const std::string& text);

}  // namespace quenmark
