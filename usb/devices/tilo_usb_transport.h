#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base_device.h"
#include "core/work_loop.h"
#include "net/io_transport.h"
#include "usb/devices/link_receiver.h"
#include "usb/devices/sent_packets.h"
#include "usb/devices/usb_transport.h"
#include "usb/engine/core/translator.h"
#include "usb/engine/device/device.h"
#include "usb/engine/net/net.h"

namespace corvane::USB {

// The USB transport of one device connection: it owns the engine translator
// and a work loop of its own, frames, compresses and enciphers the engine's
// packets onto the link's byte transport, and reads the peer's packets on
// the byte transport's receive loop (see link_packet.h for the bytes).
class TiloUSBTransport final : public Transport,
                               public Net,
                               public BaseDevice::Owner,
                               public std::enable_shared_from_this<TiloUSBTransport>,
                               private LinkReceiver::Sink {
 public:
  // Longest inactivity time-out: thirty days.
  static constexpr int kMaxIdleSeconds = 2592000;

  TiloUSBTransport(unsigned id, int compression, bool keepdev,
                   std::shared_ptr<IO::Transport> transport, std::shared_ptr<Delegate> delegate,
                   Core::WorkLoop::Ptr delegateLoop);
  ~TiloUSBTransport() override;

  // Transport
  bool LaunchUSBServer(std::shared_ptr<BaseDevice> device, int idleSeconds) override;
  bool LaunchUSBClient(int idleSeconds) override;
  bool LaunchCOMServer(std::shared_ptr<BaseDevice>, int) override { return false; }
  bool LaunchCOMClient(const std::string&, int) override { return false; }
  void Terminate() override;
  void SetCompression(int kind) override;
  void SetComportName(const std::string&) override {}
  void SetRC4Key(const std::vector<unsigned char>& key) override;
  void DisableKeepdev() override { keepdev_ = false; }
  void GetStatistics(unsigned long long& received, unsigned long long& sent) override;
  void GetIdleTimeout(bool& restarted, int& seconds) override;
  bool SetIoTransport(std::shared_ptr<IO::Transport> transport,
                      const std::vector<unsigned char>& key) override;
  bool IsKeepdevEnabled() const override { return keepdev_; }
  bool IsWaitingReconnect() const override;
  bool GetReconnectTimeout(boost::posix_time::ptime& start, long& seconds) const override;

  // Net
  const quenmark::Device& getDevice() const override { return deviceRecord_; }
  unsigned getDeviceId() const override { return id_; }
  std::string getpeername() const override { return {}; }
  tilo::ECompr compress() override { return tilo::kComprNone; }
  void update(const quenmark::Device&) override {}
  void updatePeerName(const std::string&) override {}
  int send(const tilo::buffer& packet, unsigned* size) override;
  int enqueue(const vhci::urb::type& urb, const Giveback& giveback) override;
  bool dequeue(unsigned long long urbHandle) override;

  // BaseDevice::Owner
  void DeviceWasAttached(bool& notClaimed) override;
  void DeviceWasDetached(std::function<void()> timedOut) override;

  // Writes a reset packet; 0 when written, dropped or stored.
  int sendReset();
  // Whether the current byte transport is open.
  bool online() const;
  // Sets the packet counter, so the next number is `value` + 1 (0 skipped).
  void SetPacketCounterForTest(unsigned long long value) { counter_ = value; }

  // Attaching side: plugs the virtual device in with the driver. False,
  // without calling `done`, when it is plugged in already; false after
  // calling `done` (22) for speed 0 or (2) when the driver refuses.
  bool CreateVirtualDevice(int speed, std::function<void(int)> done);
  // Attaching side: unplugs it. False without calling `done` when it was
  // removed already; false after calling `done` (0) when it never existed.
  // A creation under way is unplugged by its creator once plugged in.
  bool RemoveVirtualDevice(std::function<void(int)> done);

  // Tests hold a thread at a racing line: "create" (a creation's start),
  // "plugged" (the driver has plugged it in), "launched" (a launch report on
  // its way to the own loop). Null: none.
  static void SetRaceHookForTest(std::function<void(const char* line)> hook);

  // The transport's own work loop.
  Core::WorkLoop::Ptr OwnLoop() const { return loop_; }
  // The kind used for sending.
  int Compression() const { return compression_; }
  const RcvdPackets& Received() const { return receiver_.Received(); }
  const SentPackets& Sent() const { return sent_; }

 private:
  using IoPtr = std::shared_ptr<IO::Transport>;

  // LinkReceiver::Sink, on the receive loop.
  void DeliverIrp(std::shared_ptr<WUNP_in> record) override;
  void HandleReset() override;
  void HandleSetCompression(tilo::ECompr kind) override;
  void WriteAck(unsigned long long number) override;
  void Acknowledged(unsigned long long number) override;

  IoPtr CurrentIo() const;
  std::shared_ptr<NetTranslator> CurrentTranslator() const;
  tilo::Crypt CurrentCrypt() const;
  bool CurrentIs(const IO::Transport* t) const;

  void LaunchReadAndThread();
  bool LaunchReadFromTransport();
  void ReadHeader(const IoPtr& t);
  void ReadRefused(const IoPtr& t);
  void OnHeader(const IoPtr& t, const std::uint8_t* data, std::size_t length, int error);
  void OnBody(const IoPtr& t, std::uint32_t typeWord, tilo::buffer body, std::size_t length,
              int error);

  int sendTcpPacket(const tilo::buffer& packet);
  // Sends a wire packet that starts `room` bytes into `packet` (0, or
  // Link::kNumberedOverhead for room to number it in place).
  int SendWire(tilo::buffer packet, std::size_t room);
  static int Write(const IoPtr& t, const tilo::buffer& packet);
  void WriteAsync(const IoPtr& t, const tilo::buffer& packet);
  void Replay(const IoPtr& t);
  unsigned long long NextNumber();
  void ChangeCompression(int kind, bool notifyPeer);
  void OnLaunched(int result);
  void RestartTimeout();
  void CancelIdleTimer();
  // `failed`: the byte transport the failure was seen on (null: none was set).
  void MaybeReconnect(const std::weak_ptr<IO::Transport>& failed);
  void PostMaybeReconnect(std::weak_ptr<IO::Transport> failed);
  void Retire(const IoPtr& t);
  void OnDisconnected();
  void OnClosed(int result);
  void Stage1();
  void Stage2();
  bool ReleasePhysicalDevice();
  // RemoveVirtualDevice; `final` (termination) also refuses every later creation.
  bool Unplug(std::function<void(int)> done, bool final);
  static void AtRacingLine(const char* line);
  const char* SideWord() const { return sharing_ ? "Server" : "Client"; }

  // Reports; the loop is the delegate's unless noted.
  void Report(std::function<void(Delegate&)> report);

  const std::string tag_;
  const unsigned id_;
  Core::WorkLoop::Ptr loop_;
  const std::shared_ptr<Delegate> delegate_;
  const Core::WorkLoop::Ptr delegateLoop_;

  // The reconnect lock: the byte transport, its retired counts and the
  // reconnect state.
  mutable std::mutex ioMutex_;
  IoPtr io_;
  unsigned long long earlierReceived_ = 0;
  unsigned long long earlierSent_ = 0;
  bool waiting_ = false;
  std::uint64_t giveUpTimer_ = 0;
  boost::posix_time::ptime reconnectStart_;
  long reconnectSeconds_ = 0;

  mutable std::mutex translatorMutex_;
  std::shared_ptr<NetTranslator> translator_;
  tilo::Crypt crypt_;

  std::shared_ptr<BaseDevice> device_;
  std::string deviceId_;
  std::string location_;
  quenmark::Device deviceRecord_;

  std::atomic<int> compression_;
  mutable std::mutex keyMutex_;
  std::shared_ptr<const std::vector<unsigned char>> key_;
  std::atomic<bool> cipherOn_{false};
  std::atomic<bool> keepdev_;
  std::atomic<bool> terminating_{false};
  bool sharing_ = false;
  // An end asked for from another thread, and the synchronous writes under
  // way: a write the peer never takes is cut rather than waited for.
  std::atomic<bool> endAsked_{false};
  std::atomic<int> writing_{0};

  // The virtual device: its creation (receive loop) and removal (own loop)
  // move the state under the lock, the driver is called outside it.
  enum class Virtual { kNever, kPlugging, kPlugged, kRemoved, kEnded };
  std::mutex virtualMutex_;
  Virtual virtual_ = Virtual::kNever;
  std::function<void(int)> unplugAfterCreation_;  // a removal's `done` while plugging

  // Own loop only.
  bool stage1Done_ = false;
  bool stage2Done_ = false;
  std::uint64_t forcedStage2Timer_ = 0;
  std::uint64_t attachTimer_ = 0;

  std::mutex idleMutex_;
  int idleSeconds_ = 0;
  std::uint64_t idleTimer_ = 0;
  std::atomic<bool> idleRestarted_{false};

  std::mutex resetMutex_;
  bool resetDue_ = false;

  // Keeps numbered packets on the wire in number order: taken while a
  // number is drawn, stored and queued (never across a blocking write).
  std::mutex orderMutex_;
  bool replaying_ = false;  // new numbered packets wait for the replay
  std::atomic<bool> storeFull_{false};
  std::atomic<unsigned long long> counter_{0};
  SentPackets sent_;
  LinkReceiver receiver_;
};

}  // namespace corvane::USB
