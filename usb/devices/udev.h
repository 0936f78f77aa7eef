#pragma once

// udev as the hot-plug watcher sees it: the context, the enumeration of USB
// devices and a monitor of USB device events. The real one is libudev; tests
// put a scripted source behind the same operations.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::USB {

// One device as an event or an enumeration gives it.
struct UdevEvent {
  std::string action;        // "add", "remove", ...; empty when the event has none
  std::string syspath;       // the device's sysfs directory; attributes are read there
  std::string sysname;       // the kernel's device name (1-1.2)
  std::string parentSerial;  // the parent's "serial" attribute, empty when none
};

class UdevMonitor {
 public:
  enum class Received { kEvent, kNothing, kOverflow };

  virtual ~UdevMonitor() = default;
  // Only events of USB devices (not their interfaces); 0 or an error code.
  virtual int FilterUsbDevices() = 0;
  virtual int EnableReceiving() = 0;
  // Readable while events wait.
  virtual int Descriptor() = 0;
  // Never blocks. kOverflow: the kernel dropped events, so the listener must
  // enumerate again to learn the present state.
  virtual Received Receive(UdevEvent& event) = 0;
};

class Udev {
 public:
  virtual ~Udev() = default;
  // Makes the context; false when there is none.
  virtual bool Open() = 0;
  // Whether the udev daemon runs; nothing when that cannot be asked.
  virtual std::optional<bool> DaemonActive() = 0;
  // A monitor of the "kernel" or the "udev" event source; null on failure.
  virtual std::unique_ptr<UdevMonitor> NewMonitor(const std::string& source) = 0;
  // Every present USB device that is not a hub (attribute "maxchild" "0"),
  // as "add" events. False on failure (logged).
  virtual bool Enumerate(std::vector<UdevEvent>& devices) = 0;
};

// The instance in use: libudev unless a test installed another.
Udev& udev();
// Replaces the instance (not owned); null restores libudev.
void setUdev(Udev* replacement);

}  // namespace corvane::USB
