#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "usb/engine/core/buffer.h"
#include "usb/engine/descriptors/select_urbs.h"

namespace tilo {

// What the attaching side knows of one configuration value of the remote
// device: the descriptor bytes it last saw, the handle the sharing side gave
// it, and the number of endpoints of each interface setting.
struct ClientConfig {
  buffer descriptor;
  std::uint64_t descriptorLength = 0;
  std::uint64_t handle = 0;
  std::map<std::pair<int, int>, std::uint32_t> pipeCounts;  // (interface, alternate)
};

// The configuration and pipe handles of the remote device, learnt from the
// descriptors and selections that pass through the client. Requests are
// built on the transport's loop and replies handled on its receive thread,
// so every operation takes the state's own lock.
class ClientDeviceState {
 public:
  static constexpr std::size_t kDeviceDescriptorSize = 18;

  // The handle of an endpoint address; 0 when none is known.
  std::uint64_t getPipeHandle(int endpointAddress) const;
  // The endpoint address a pipe handle stands for.
  std::optional<int> endpointAddress(std::uint64_t pipeHandle) const;

  buffer deviceDescriptor() const;
  void setDeviceDescriptor(const std::uint8_t* bytes);
  // bcdUSB of the known device descriptor; 0 when none is known.
  unsigned bcdUSB() const;

  // SELECT_CONFIGURATION for SET_CONFIGURATION(value): the URB followed by
  // the stored configuration descriptor.
  buffer makeSelectConfiguration(int value);
  // SELECT_INTERFACE for SET_INTERFACE(interface, alternate).
  buffer makeSelectInterface(int interface, int alternate);

  // A successful control transfer reply: GET_DESCRIPTOR answers are read.
  void controlTransferCompleted(const Urb& reply);
  void selectConfigurationCompleted(const Urb& reply);
  void selectInterfaceCompleted(const UsbdInterfaceInformation& entry);
  // Walks configuration descriptor bytes (bounded by `length`).
  void parseConfig(const std::uint8_t* data, std::size_t length, std::uint64_t descriptorLength);

  void setPipeCount(int configuration, int interface, int alternate, std::uint32_t n, bool add);
  std::string dump() const;

  int currentConfiguration() const;
  std::pair<int, int> currentInterface() const;

 private:
  void clearPipesLocked();
  // The bytes are the stored descriptor of the current configuration, or
  // its beginning.
  bool repeatsConfigurationInUseLocked(const std::uint8_t* data, std::size_t length) const;
  void parseConfigLocked(const std::uint8_t* data, std::size_t length,
                         std::uint64_t descriptorLength);
  void selectInterfaceLocked(const UsbdInterfaceInformation& entry);
  void setPipeCountLocked(int configuration, int interface, int alternate, std::uint32_t n,
                          bool add);
  std::string dumpLocked() const;

  mutable std::mutex mutex_;
  int configuration_ = 0;
  int interface_ = 0;
  int alternate_ = 0;
  buffer deviceDescriptor_;
  std::map<int, ClientConfig> configs_;
  std::uint64_t pipes_[2][16] = {};
  std::map<std::uint64_t, int> endpointByHandle_;
};

}  // namespace tilo
