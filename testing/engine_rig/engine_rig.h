#pragma once

// The whole engine on one machine: the stand-in host controller and the
// controller thread, the attaching side on one end of a loopback link, the
// sharing side on the other, and the simulated device behind the usbfs seam.
//
//   StandInController -> DeviceThread -> tilo::Client -> LoopbackNet pair
//     -> tilo::Server (LinuxServer) -> FakeUsbfs -> SimDevice
//
// The device sits at /dev/bus/usb/001/004 (sysfs "1-2") below a simulated
// root hub, inside a private root that the rig makes and removes.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "testing/engine_net/loopback_net.h"
#include "testing/engine_rig/rig_link.h"
#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "testing/usb/sim_device.h"
#include "testing/vhci/stand_in_controller.h"
#include "usb/engine/core/translator.h"

namespace tilo::testing {

class EngineRig {
 public:
  struct Options {
    ECompr compression = kComprNone;  // of the link, both directions
    // The LoopbackNet pair, or two device-layer transports over a socket
    // pair or TLS on 127.0.0.1 (clientEnd and serverEnd then carry nothing).
    RigLinkMode link = RigLinkMode::kLoopback;
    corvane::testing::usb::SimOptions device;
    // Packets each end keeps for LoopbackNet::wire().
    std::size_t wireLog = 0;
    // Transport modes only: keep-device on both sides, and the object the
    // sharing side serves (a fixed stand-in when null).
    bool keepdev = false;
    std::shared_ptr<corvane::BaseDevice> sharedDevice;
    // kTls mode: the two ends' contexts (corvane::testing::NodeTlsContexts()).
    RigTls tls;
  };
  static constexpr const char* kNode = "/dev/bus/usb/001/004";

  explicit EngineRig(Options options);
  EngineRig() : EngineRig(Options{}) {}
  ~EngineRig();
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;

  // Starts the controller and both sides; true once the stand-in has
  // enumerated the device through the link. `why` says what failed.
  bool start(std::string* why = nullptr);
  // Unplugs the virtual device and shuts both sides down (also done by the
  // destructor).
  void stop();

  // The speed the attaching side's start sequence ended with.
  int speed() const { return speed_; }
  // The root-hub port of the virtual device.
  static constexpr int kPort = 1;

  // A URB addressed to the device (type 0 isochronous .. 3 bulk).
  corvane::testing::UrbRequest urb(std::uint8_t endpoint, std::uint8_t type) const;
  // Submits and waits for the give-back.
  std::optional<corvane::testing::UrbResult> run(const corvane::testing::UrbRequest& urb,
                                                 std::chrono::milliseconds timeout);

  corvane::testing::StandInController& controller() { return controller_; }
  corvane::testing::usb::FakeUsbfs& kernel() { return kernel_; }
  LoopbackNet& clientEnd() { return clientEnd_; }
  LoopbackNet& serverEnd() { return serverEnd_; }
  NetTranslator& client() { return link_ ? *link_->client() : *client_; }
  // The transports of the link modes (null in loopback mode).
  RigLink* link() { return link_.get(); }
  // The private root (CORVANE_ROOT while the rig lives).
  const std::filesystem::path& root() const { return root_; }

  // Before start: the object the sharing side serves (Options::sharedDevice).
  void share(std::shared_ptr<corvane::BaseDevice> device) {
    options_.sharedDevice = std::move(device);
  }
  // The simulated device leaves: its node fails every request and its sysfs
  // entry goes. Back again, it is "1-2" once more under a new device number.
  void unplugDevice();
  void replugDevice(int devnum);
  // The device's usbfs node as it is numbered now (kNode at first).
  std::string node() const;

 private:
  Options options_;
  std::filesystem::path root_;
  std::optional<std::string> previousRoot_;
  corvane::testing::StandInController controller_;
  vhci::ControllerDevice* previousController_ = nullptr;
  corvane::testing::usb::FakeHost host_;
  corvane::testing::usb::FakeUsbfs kernel_;
  LoopbackNet serverEnd_;
  LoopbackNet clientEnd_;
  std::shared_ptr<NetTranslator> server_;
  std::shared_ptr<NetTranslator> client_;
  std::unique_ptr<RigLink> link_;
  int speed_ = -1;
  int devnum_ = 4;
  bool plugged_ = false;
  bool running_ = false;
};

}  // namespace tilo::testing
