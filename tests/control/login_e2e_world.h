#pragma once

// A node as a user first meets it: corvaned-sim under a private root and
// without an identity, testing/central as its server, and the account-server
// stand-in that signs the node's request with the test authority. Everything
// listens on the loopback of the namespace the test runs in.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/net/tls_support.h"
#include "tests/service/central_stand_in.h"
#include "tests/service/service_process.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {

class LoginE2eWorld {
 public:
  static constexpr const char* kEmail = "me@x.org";
  static constexpr const char* kPassword = "secret";

  // Starts the servers and the node; the node's devices present at start are
  // scripted udev commands ("plug 1-1 1 2 product=Demo").
  explicit LoginE2eWorld(const std::vector<std::string>& devices = {});
  ~LoginE2eWorld();

  // Empty when everything started, else what did not.
  std::string Fault() const { return fault_; }

  CentralStandIn& Central() { return *central_; }
  // Sets a fault mode of the account server ("mode ..." lines of the stand-in).
  void AccountMode(const std::string& mode);
  // The paths of the next `count` account requests.
  std::vector<std::string> AccountRequests(size_t count);

  const std::filesystem::path& NodeRoot() const { return node_root_->Path(); }
  std::filesystem::path NodeOutput() const { return NodeRoot() / "output.txt"; }
  int ControlPort() const { return control_port_; }
  int AccountPort() const { return account_port_; }
  std::string MachineId() const;
  // Points the control library of this process at the node and the account
  // server: the settings it reads, and the live socket tables under the
  // private root (it reads there who owns the service's end of its pipe).
  void PointLibraryAtNode() const;
  // True once the node's output holds `text`.
  bool NodeSays(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  TempDir dir_;
  std::unique_ptr<CentralStandIn> central_;
  std::unique_ptr<PeerProcess> accounts_;
  std::unique_ptr<ServiceRoot> node_root_;
  std::unique_ptr<ServiceProcess> node_;
  int control_port_ = 0;
  int account_port_ = 0;
  std::string fault_;
};

}  // namespace corvane::testing
