#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "peers/udp_hole_puncher.h"

namespace corvane::Net::NATT {

class UDPHolePuncherImpl : public UDPHolePuncher,
                           public std::enable_shared_from_this<UDPHolePuncherImpl> {
 public:
  // How long a try waits before it reads, and how long the read waits.
  // Tests shorten them.
  struct Timing {
    int settle_ms = 1000;
    int receive_ms = 500;
  };
  static void SetTiming(const Timing& timing);
  static Timing GetTiming();
  // Setting key of the decoy target's IPv4 address (no default: no decoy).
  static constexpr const char* kDecoyKey = "natt_decoy_address";
  static constexpr unsigned short kDecoyPort = 30000;
  static constexpr int kTries = 3;

  // Without the probe: for tests, which know the external address.
  static std::shared_ptr<UDPHolePuncherImpl> CreateProbed(
      const boost::asio::ip::address_v4& local, const boost::asio::ip::address_v4& external,
      unsigned short port);

  UDPHolePuncherImpl(const boost::asio::ip::address_v4& local, unsigned short port);
  ~UDPHolePuncherImpl() override;

  bool Initialize();
  bool Bind(boost::asio::ip::address_v4& external, unsigned short& port) override;
  void Launch(const std::string& host, const std::string& port, Completion completion) override;
  void Shutdown() override;
  void Wait() override;
  void Stop() override;

  // One try; false when cancelled, unresolved or nothing came from the peer.
  bool PunchUDPHole(SOCKET socket, const std::string& host, const std::string& port, int attempt);

 private:
  void Worker(const std::string& host, const std::string& port, const Completion& completion);

  const boost::asio::ip::address_v4 local_;
  boost::asio::ip::address_v4 external_;

  // The socket is shared with the worker: Shutdown marks it cancelled and
  // wakes the worker; it is closed once, after the worker let go of it.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  SOCKET socket_ = kNoSocket;
  unsigned short port_;

  std::mutex worker_mutex_;
  std::thread worker_;
};

}  // namespace corvane::Net::NATT
