#pragma once

#include <linux/usb/ch11.h>
#include <linux/usb/ch9.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tilo {

// The usbfs device file of one local device. Copies share one open file, one
// reaper thread and one split bookkeeping; the last copy closes the file.
// Members answer 0 or a positive errno unless noted.
//
// Asynchronous URBs: after open() and activate(), submit(usbdevfs_urb*) hands
// a URB to the kernel (cut into pieces when the kernel cannot take it whole)
// and the completion callback later sees it, always on the reaper thread.
// The URB's usercontext is the caller's; the proxy tells its own pieces by
// their addresses.
class USBDeviceProxy {
 public:
  using Completion = std::function<void(usbdevfs_urb*)>;

  USBDeviceProxy() = default;  // empty: what tilo::open gives on failure
  explicit USBDeviceProxy(const Completion& completion);

  explicit operator bool() const { return static_cast<bool>(impl_); }

  int open(const std::string& path);
  int activate();
  int close();
  const std::string& path() const;
  const char* cpath() const;

  int submit(usbdevfs_urb* urb);
  int cancel(usbdevfs_urb* urb);
  // Synchronous; the ioctl's own result (bytes, or -1 with errno set).
  int submit(usbdevfs_ctrltransfer& transfer);

  int read_device_descriptor(usb_device_descriptor& descriptor);
  int read_config_descriptors(std::vector<char>& bytes);
  int get_configuration(int& value);
  int get_string(int index, std::string& text);
  int claim_interface(unsigned interface);
  int release_interface(unsigned interface);
  int set_configuration(int value);
  int set_interface(unsigned interface, unsigned alternate);
  int disconnect(int interface);
  int disconnect_claim(unsigned interface);
  int detach_drivers();
  int attach_drivers();
  int get_driver(unsigned interface, std::string& name);
  int get_connect_info(unsigned& device_number, bool& slow);
  int reset_device();
  int reset_endpoint(unsigned endpoint);
  int clear_halt(unsigned endpoint);
  int clear_halt_and_reset(unsigned endpoint);
  int hub_port_ownership(unsigned port, bool claim);
  int hub_portinfo(usbdevfs_hub_portinfo& info);
  int hub_port_status(usb_port_status& status, int port);
  int hub_descriptor(usb_hub_descriptor& descriptor, bool superspeed);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A proxy without completion callback (synchronous use) opened on `path`;
// empty when that fails (logged).
USBDeviceProxy open(const std::string& path);

}  // namespace tilo
