#pragma once

// Helpers for the USB transport tests: a delegate on its own loop that logs
// every report and its thread, an engine translator double behind the
// factory seam, byte transports back to back or with a raw far end, a byte
// transport scripted by hand, and a local device double.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base_device.h"
#include "core/work_loop.h"
#include "net/io_transport.h"
#include "tests/support/capture_writer.h"
#include "tests/support/transport_pairs.h"
#include "usb/devices/tilo_usb_transport.h"
#include "usb/devices/transport_timings.h"
#include "usb/devices/translator_factory.h"
#include "usb/engine/core/translator.h"

namespace corvane::testing::link {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;

// Lines of channels 0 and 5 at debug level, for the whole program.
CaptureWriter& Log();
// Waits until a captured line contains `needle`.
bool WaitLog(const std::string& needle, std::chrono::milliseconds timeout = kWait);

struct Report {
  std::string kind;  // "launched", "updated", "closed", "terminated", "reconnecting", "disconnect"
  unsigned id = 0;
  int result = 0;
  Json::Value parameters;
  std::thread::id thread;
};

class TestDelegate final : public USB::Transport::Delegate {
 public:
  // With `captureLog` the log capture is installed (debug level) and emptied.
  explicit TestDelegate(bool captureLog = true);
  ~TestDelegate() override;

  void UTLaunched(unsigned id, int result) override { Add({"launched", id, result, {}, {}}); }
  void UTUpdated(unsigned id, const Json::Value& p) override { Add({"updated", id, 0, p, {}}); }
  void UTClosed(unsigned id, int result) override { Add({"closed", id, result, {}, {}}); }
  void UTTerminated(unsigned id, int result) override {
    Add({"terminated", id, result, {}, {}});
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = onTerminated_;
    }
    if (hook) hook();
  }
  // False unless a hook says otherwise.
  bool UTReconnecting(unsigned id) override {
    Add({"reconnecting", id, 0, {}, {}});
    std::function<bool(unsigned)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = onReconnecting_;
    }
    return hook ? hook(id) : false;
  }
  void OnReconnecting(std::function<bool(unsigned)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onReconnecting_ = std::move(hook);
  }
  // Runs on the reporting thread, after the report is logged.
  void OnTerminated(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onTerminated_ = std::move(hook);
  }
  void UTDisconnect(unsigned id) override { Add({"disconnect", id, 0, {}, {}}); }

  Core::WorkLoop::Ptr loop() const { return loop_; }
  std::thread::id loopThread() const { return loopThread_; }
  // What a transport is given; it owns nothing: the test keeps the delegate
  // until its transports are gone (EndAndRelease).
  std::shared_ptr<USB::Transport::Delegate> Shared() {
    return std::shared_ptr<USB::Transport::Delegate>(std::shared_ptr<void>(), this);
  }
  // The `count`-th report of the kind, once it came.
  std::optional<Report> WaitFor(const std::string& kind, std::chrono::milliseconds timeout = kWait,
                                int count = 1);
  int Count(const std::string& kind) const;
  std::vector<Report> Reports() const;

 private:
  void Add(Report report);

  Core::WorkLoop::Ptr loop_;
  std::thread::id loopThread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  std::function<bool(unsigned)> onReconnecting_;
  std::function<void()> onTerminated_;
};

// The thread of a transport's own loop.
std::thread::id OwnLoopThread(USB::TiloUSBTransport& transport);

// Stands in for the engine's server or client: logs every record that
// arrives (with its thread) and sends records when the test asks.
class TranslatorDouble final : public NetTranslator {
 public:
  struct Arrival {
    std::shared_ptr<WUNP_in> record;
    std::thread::id thread;
  };

  TranslatorDouble(Net* net, bool sharing, int startupResult, int initSpeed);

  tilo::Crypt createCrypt(const std::function<void(usb_device_speed)>& onSpeed) override;
  int startup() override { return startupResult_; }
  void shutdown() override;
  int enqueue(const vhci::urb::type& urb, const Giveback& giveback) override;
  int dequeue(unsigned long long urbHandle) override;
  double getReadTimeout() const override { return 0; }
  int onReadTimeout() override { return 0; }

  // Sends the record as the engine would (request from the attaching
  // side, reply from the sharing side); the transport's result.
  int Send(const WUNP_common& record);
  // Calls the speed callback as a finished start sequence would.
  void ReportSpeed(int speed);
  // Waits until `count` records arrived in all.
  bool WaitArrivals(std::size_t count, std::chrono::milliseconds timeout = kWait) const;
  std::size_t ArrivalCount() const;
  // Runs on the receive thread for every record; with `keep` false the
  // records are counted, not kept.
  void OnArrival(std::function<void(const WUNP_in&)> fn, bool keep);
  std::vector<Arrival> Arrivals() const;
  int InitCalls() const;
  int Enqueued() const;
  int Dequeued() const;
  // Enqueues of these handles are refused with EINVAL.
  void Refuse(std::vector<unsigned long long> handles);
  // The handles of the enqueues (positive) and dequeues (negative) in order.
  std::vector<long long> Calls() const;
  bool IsShutDown() const;

 private:
  Net* const net_;
  const bool sharing_;
  const int startupResult_;
  const int initSpeed_;
  std::function<void(usb_device_speed)> onSpeed_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
  std::size_t arrivalCount_ = 0;
  bool keep_ = true;
  std::function<void(const WUNP_in&)> onArrival_;
  int initCalls_ = 0;
  int enqueued_ = 0;
  int dequeued_ = 0;
  std::vector<unsigned long long> refused_;
  std::vector<long long> calls_;
  bool shutDown_ = false;
};

// Installs the double as the translator factory for its life.
class TranslatorDoubles {
 public:
  // `initSpeed` >= 0: the attaching side's init data reports that speed.
  explicit TranslatorDoubles(int startupResult = 0, int initSpeed = -1);
  ~TranslatorDoubles();
  TranslatorDoubles(const TranslatorDoubles&) = delete;
  TranslatorDoubles& operator=(const TranslatorDoubles&) = delete;

  // The double made for the transport, or null.
  std::shared_ptr<TranslatorDouble> For(const Net* net) const;

 private:
  USB::TranslatorFactory previous_;
  mutable std::mutex mutex_;
  std::vector<std::pair<const Net*, std::shared_ptr<TranslatorDouble>>> made_;
  int startupResult_;
  int initSpeed_;
};

enum class LinkKind { kSocketPair, kTls };
const char* Name(LinkKind kind);
// Terminates the transport, drops the reference and waits until nothing
// holds the transport any more, so that no late work meets a destroyed
// delegate.
::testing::AssertionResult EndAndRelease(std::shared_ptr<USB::TiloUSBTransport>& transport,
                                         TestDelegate& delegate);

// A byte transport and the raw socket at its far end.
TransportPair MakeRawLink(LinkKind kind);
// Two byte transports joined back to back.
std::pair<IO::Transport::Ptr, IO::Transport::Ptr> MakeBackToBack(LinkKind kind);

// A record whose body (96-byte header and data) is `bodySize` bytes;
// compressible data repeats a short pattern, the rest is random.
WUNP_in MakeRecord(std::uint32_t irp, std::size_t bodySize, bool compressible,
                   std::mt19937& random);
// Whether `got` carries the fields and data `sent` was built with.
::testing::AssertionResult SameRecord(const WUNP_common& sent, const WUNP_in& got);

// Bytes helpers for the raw far end.
std::string Packet(std::uint32_t typeWord, std::int32_t length, const std::string& body = {});
std::string Le64(std::uint64_t value);
std::string IrpBody(std::uint32_t irp, std::size_t bodySize);

// Shortened termination waits for the test's life.
class ShortTimings {
 public:
  explicit ShortTimings(std::int64_t ms = 300) {
    USB::TransportTimings t;
    t.forcedStage2Ms = ms;
    t.resetRemovalWaitMs = ms;
    t.reconnectGiveUpMs = ms;
    previous_ = USB::SetTransportTimings(t);
  }
  ~ShortTimings() { USB::SetTransportTimings(previous_); }

 private:
  USB::TransportTimings previous_;
};

// The sharing side on one end of a fresh link and the attaching side on the
// other, both launched with translator doubles.
struct Ends {
  std::shared_ptr<USB::TiloUSBTransport> sharing;
  std::shared_ptr<USB::TiloUSBTransport> attaching;
  std::shared_ptr<TranslatorDouble> server;
  std::shared_ptr<TranslatorDouble> client;
};

class BackToBack {
 public:
  BackToBack(LinkKind kind, int compression, const std::vector<unsigned char>& key,
             unsigned id = 40, bool captureLog = true);
  ~BackToBack();
  BackToBack(const BackToBack&) = delete;
  BackToBack& operator=(const BackToBack&) = delete;

  bool ok() const { return ends_.server && ends_.client; }
  Ends& ends() { return ends_; }
  TestDelegate& delegate() { return delegate_; }
  TestDelegate& peerDelegate() { return peerDelegate_; }
  // Ends both transports and waits until they are gone.
  ::testing::AssertionResult End();

 private:
  ShortTimings timings_;
  TranslatorDoubles doubles_;
  TestDelegate delegate_;
  TestDelegate peerDelegate_;
  Ends ends_;
};

// Sends `requests` from the attaching end and `replies` from the sharing end
// at once, and checks that each end received the other's records whole and in
// order.
void ExpectCrossBothWays(Ends& e, const std::vector<WUNP_in>& requests,
                         const std::vector<WUNP_in>& replies);

// A local device.
class FakeDevice final : public BaseDevice {
 public:
  FakeDevice(std::string id, std::string location)
      : id_(std::move(id)), location_(std::move(location)) {}
  std::string GetDeviceID() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
  }
  void SetDeviceID(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    id_ = id;
  }
  bool IsHID() const override { return false; }
  std::string GetLocation() override { return location_; }

 private:
  std::mutex mutex_;
  std::string id_;
  const std::string location_;
};

// A byte transport the test drives by hand: it keeps each receive's
// callback for the test to answer, also after Shutdown (a late call).
class ScriptedIo final : public IO::Transport {
 public:
  void Shutdown() override;
  std::string GetDescription() const override { return "scripted"; }
  int GetType() const override { return 1; }
  bool IsOpen() const override;
  void GetStatistics(uint64_t& received, uint64_t& sent) override;
  void SetDirection(Direction) override {}
  Direction GetDirection() const override { return 0; }
  int Send(const void* data, size_t length) override;
  int Send(const void* data, size_t length, int& error) override;
  bool Send(const void*, size_t, OnSent) override { return false; }
  bool Recv(size_t, OnRecv) override { return false; }
  bool RecvExact(size_t size, OnRecv done) override;
  bool RecvUntil(char, OnRecv) override { return false; }
  bool RecvUntilChars(std::string, OnRecv) override { return false; }

  void SetCounts(uint64_t received, uint64_t sent);
  // Waits for a pending receive and answers it.
  bool Answer(const std::string& bytes, int error, std::chrono::milliseconds timeout = kWait);
  bool WaitPending(std::chrono::milliseconds timeout = kWait);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<OnRecv> pending_;
  bool open_ = true;
  uint64_t received_ = 0;
  uint64_t sent_ = 0;
};

// Forwards to a byte transport and shuts it down right after the `cutAfter`-th
// send (synchronous or queued) went through it; 0 never cuts.
class CutterIo final : public IO::Transport {
 public:
  CutterIo(IO::Transport::Ptr inner, int cutAfter) : inner_(std::move(inner)), cutAfter_(cutAfter) {}
  void Shutdown() override { inner_->Shutdown(); }
  std::string GetDescription() const override { return inner_->GetDescription(); }
  int GetType() const override { return inner_->GetType(); }
  bool IsOpen() const override { return inner_->IsOpen(); }
  void GetStatistics(uint64_t& received, uint64_t& sent) override {
    inner_->GetStatistics(received, sent);
  }
  void SetDirection(Direction direction) override { inner_->SetDirection(direction); }
  Direction GetDirection() const override { return inner_->GetDirection(); }
  int Send(const void* data, size_t length) override {
    const int result = inner_->Send(data, length);
    Count();
    return result;
  }
  int Send(const void* data, size_t length, int& error) override {
    const int result = inner_->Send(data, length, error);
    Count();
    return result;
  }
  bool Send(const void* data, size_t length, OnSent done) override {
    const bool queued = inner_->Send(data, length, std::move(done));
    Count();
    return queued;
  }
  bool Recv(size_t size, OnRecv done) override { return inner_->Recv(size, std::move(done)); }
  bool RecvExact(size_t size, OnRecv done) override {
    return inner_->RecvExact(size, std::move(done));
  }
  bool RecvUntil(char delimiter, OnRecv done) override {
    return inner_->RecvUntil(delimiter, std::move(done));
  }
  bool RecvUntilChars(std::string delimiter, OnRecv done) override {
    return inner_->RecvUntilChars(std::move(delimiter), std::move(done));
  }
  bool Cut() const { return sends_.load() >= cutAfter_ && cutAfter_ > 0; }

 private:
  void Count() {
    if (sends_.fetch_add(1) + 1 == cutAfter_) inner_->Shutdown();
  }
  const IO::Transport::Ptr inner_;
  const int cutAfter_;
  std::atomic<int> sends_{0};
};

}  // namespace corvane::testing::link
