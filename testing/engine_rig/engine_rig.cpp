#include "testing/engine_rig/engine_rig.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <condition_variable>
#include <stdexcept>
#include <system_error>

#include "testing/usb/sysfs_fixture.h"
#include "usb/engine/client/client.h"
#include "usb/engine/usbfs/device_probes.h"
#include "usb/engine/vhci/controller_device.h"
#include "usb/engine/vhci/driver.h"

namespace tilo::testing {

namespace {

using corvane::testing::Enumeration;
using corvane::testing::usb::SimDevice;
using corvane::testing::usb::SimOptions;

// Net::Store files the two ends under these numbers, so they must differ.
constexpr unsigned kServerId = 0x7101;
constexpr unsigned kClientId = 0x7102;
constexpr auto kWait = std::chrono::seconds(10);

std::filesystem::path makeRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvane-rig-XXXXXX";
  // mkdtemp writes the name it chose over the X's, so pattern then holds the real directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

LoopbackNet::Options end(unsigned id, ECompr compression, quenmark::Device device,
                         std::size_t wireLog) {
  LoopbackNet::Options o;
  o.wireLog = wireLog;
  o.deviceId = id;
  o.compression = compression;
  o.device = std::move(device);
  return o;
}

// The sysfs entry of a simulated device, as the kernel shows it.
void addDevice(corvane::testing::usb::SysfsTree& sysfs, corvane::testing::usb::FakeUsbfs& kernel,
               const std::string& name, int devnum, const SimOptions& options) {
  // Built from the same options the node gets below, so that sysfs and usbfs describe one device.
  // Byte 4 of its configuration descriptor is the number of interfaces.
  const SimDevice sim(options);
  const char* speed = options.speed == USB_SPEED_SUPER ? "5000"
                      : options.speed == USB_SPEED_FULL ? "12"
                      : options.speed == USB_SPEED_LOW  ? "1.5"
                                                        : "480";
  sysfs.addDevice(name,
                  {{"manufacturer", "Corvane Test"}, {"product", "Simulated"},
                   {"serial", "SIM0001"}, {"speed", speed}, {"busnum", "1"},
                   {"devnum", std::to_string(devnum)}, {"bConfigurationValue", "1"},
                   {"bNumInterfaces", " " + std::to_string(sim.configDescriptor()[4])}},
                  sim.rawDescriptors());
  char node[64];
  // Padded to three digits: 4 gives /dev/bus/usb/001/004. node() must build the same text, or
  // unplugDevice() would name a node that was not added.
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
  kernel.addDevice(node, options);
}

}  // namespace

EngineRig::EngineRig(Options options)
    : options_(std::move(options)),
      root_(makeRoot()),
      serverEnd_(end(kServerId, options_.compression, quenmark::Device("", 5000, "1-2"),
                     options_.wireLog)),
      clientEnd_(end(kClientId, options_.compression, {}, options_.wireLog)) {
  // Copied before setenv, which may invalidate getenv's pointer. A variable that was not set
  // leaves previousRoot_ empty, and the destructor then unsets it.
  if (const char* old = std::getenv("CORVANE_ROOT")) previousRoot_ = old;
  ::setenv("CORVANE_ROOT", root_.c_str(), 1);
  tilo::resetDeviceFlags();
  previousController_ = vhci::setControllerDevice(&controller_);
  kernel_.install();
  corvane::testing::usb::SysfsTree sysfs(root_);
  SimOptions hub;
  hub.hub = true;
  addDevice(sysfs, kernel_, "usb1", 1, hub);
  addDevice(sysfs, kernel_, "1-2", 4, options_.device);
  LoopbackNet::join(serverEnd_, clientEnd_);
}

EngineRig::~EngineRig() {
  stop();
  corvane::USB::Driver::Shutdown();
  vhci::setControllerDevice(previousController_);
  if (previousRoot_) {
    ::setenv("CORVANE_ROOT", previousRoot_->c_str(), 1);
  } else {
    ::unsetenv("CORVANE_ROOT");
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

bool EngineRig::start(std::string* why) {
  auto fail = [why](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  if (const int e = corvane::USB::Driver::Startup(); e != 0) {
    return fail("controller start: errno " + std::to_string(e));
  }
  if (options_.link != RigLinkMode::kLoopback) {
    link_ = std::make_unique<RigLink>(options_.link, options_.compression, options_.keepdev,
                                      options_.sharedDevice, options_.tls);
    std::string reason;
    if (!link_->start(&reason, speed_)) return fail(reason);
    plugged_ = true;
    if (!controller_.waitEnumeration(kPort, Enumeration::kDone, kWait)) {
      return fail("enumeration: " + controller_.enumerationError(kPort));
    }
    return true;
  }
  // The sharing side first: a record reaching serverEnd_ before its launch would find neither a
  // translator nor a sink and be lost.
  server_ = createServer(&serverEnd_);
  if (const int r = serverEnd_.launch(server_); r != 0) {
    return fail("server startup: " + std::to_string(r));
  }
  running_ = true;

  std::mutex mutex;
  std::condition_variable changed;
  int plugged = -1;
  // Separates no answer yet from the answer USB_SPEED_UNKNOWN, which ends the wait as well.
  bool spoke = false;
  client_ = createClient(&clientEnd_);
  const int launched = clientEnd_.launch(client_, [&](usb_device_speed speed) {
    std::lock_guard<std::mutex> lock(mutex);
    speed_ = speed;
    spoke = true;
    if (speed != USB_SPEED_UNKNOWN) {
      // The waiter reads plugged as soon as it sees spoke, so the result has to arrive before this
      // call returns; until then it is -1. The callback takes no lock, as mutex is already held
      // here.
      corvane::USB::Driver::CreateVirtualDevice(kClientId, speed, [&plugged](int r) { plugged = r; });
    }
    changed.notify_all();
  });
  if (launched != 0) return fail("client startup: " + std::to_string(launched));
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kWait, [&] { return spoke; })) return fail("no speed");
    // Tested before plugged, which stays -1 when no device was created and would give a misleading
    // reason.
    if (speed_ == USB_SPEED_UNKNOWN) return fail("start sequence failed");
    if (plugged != 0) return fail("virtual device not plugged: " + std::to_string(plugged));
  }
  plugged_ = true;
  if (!controller_.waitEnumeration(kPort, Enumeration::kDone, kWait)) {
    return fail("enumeration: " + controller_.enumerationError(kPort));
  }
  return true;
}

void EngineRig::stop() {
  if (link_) {
    // The attaching side unplugs its own virtual device.
    link_->stop();
    link_.reset();
    plugged_ = false;
  }
  // The reverse of start(): virtual device, attaching end, sharing end. Each step clears its own
  // mark, so a second call finds nothing to do.
  if (plugged_) {
    corvane::USB::Driver::RemoveVirtualDevice(kClientId, {});
    plugged_ = false;
  }
  if (client_) {
    clientEnd_.terminate();
    client_.reset();
  }
  if (running_) {
    serverEnd_.terminate();
    server_.reset();
    running_ = false;
  }
}

std::string EngineRig::node() const {
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum_);
  return node;
}

void EngineRig::unplugDevice() {
  kernel_.unplug(node());
  std::error_code ignored;
  std::filesystem::remove_all(corvane::testing::usb::SysfsTree(root_).directory("1-2"), ignored);
}

void EngineRig::replugDevice(int devnum) {
  // node() and a later unplugDevice() go by this: after replugDevice(7) they mean
  // /dev/bus/usb/001/007, while the sysfs name stays 1-2.
  devnum_ = devnum;
  corvane::testing::usb::SysfsTree sysfs(root_);
  addDevice(sysfs, kernel_, "1-2", devnum, options_.device);
}

corvane::testing::UrbRequest EngineRig::urb(std::uint8_t endpoint, std::uint8_t type) const {
  corvane::testing::UrbRequest r;
  // Read from the controller at this moment, so build the request after start() has enumerated the
  // device.
  r.busnum = controller_.bus(kPort);
  r.devadr = controller_.address(kPort);
  r.epadr = endpoint;
  r.type = type;
  return r;
}

std::optional<corvane::testing::UrbResult> EngineRig::run(const corvane::testing::UrbRequest& urb,
                                                          std::chrono::milliseconds timeout) {
  return controller_.await(controller_.submit(urb), timeout);
}

}  // namespace tilo::testing
