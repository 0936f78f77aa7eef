#pragma once

#include <memory>
#include <string>

namespace tilo {

// Claims on the parent-hub ports of shared devices, so the local system
// binds no driver to what shows up there. Each parent hub is opened once,
// however many of its ports are claimed, and closed with its last claim.
// Constructed disabled, every operation does nothing.
class ClaimedPorts {
 public:
  explicit ClaimedPorts(bool enable);
  ~ClaimedPorts();
  ClaimedPorts(const ClaimedPorts&) = delete;
  ClaimedPorts& operator=(const ClaimedPorts&) = delete;

  // By the device's kernel name ("1-4.2").
  void claim(const std::string& deviceName);
  void release(const std::string& deviceName);
  // Drops every claim: closing a hub's file returns its ports.
  void release_all();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tilo
