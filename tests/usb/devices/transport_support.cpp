/*
 * Supplies what a transport under test needs around it: log capture, a delegate that stores
 * reports, translator doubles that inject and collect records, linked pairs and a byte transport
 * answered by hand. TranslatorDoubles must be in place before a transport asks for its translator,
 * since its factory makes the double that For later finds. Reports and arrivals can come in on
 * other threads, so waiters sleep on a condition variable under the same mutex that guards the
 * lists. Teardown ends a transport, then waits until its last reference is gone.
 */
#include "tests/usb/devices/transport_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/logging.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/wunp.h"

namespace corvane::testing::link {

// Registers the writer on first use, so lines logged earlier are not captured. The writer is never
// deleted, because the logging channels go on using it.
CaptureWriter& Log() {
  static CaptureWriter* writer = [] {
    auto* w = new CaptureWriter;
    for (int channel : {0, 5}) {
      Core::Logging::SetLevel(Core::Logging::kVerbose, channel);
      Core::Logging::AddWriter(w, channel);
    }
    return w;
  }();
  return *writer;
}

bool WaitLog(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Log().Contains(needle)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return Log().Contains(needle);
}

// Delegate ----------------------------------------------------------------

TestDelegate::TestDelegate(bool captureLog) : loop_(Core::WorkLoop::Create("test:delegate")) {
  // Drops lines of earlier tests so that WaitLog can't match them. A delegate made in the middle
  // of a test would wipe that test's log too, so create delegates before the transports.
  if (captureLog) Log().Clear();
  loop_->Launch(1);
  loop_->PerformSync([this] { loopThread_ = std::this_thread::get_id(); });
}

TestDelegate::~TestDelegate() { loop_->Terminate(false); }

void TestDelegate::Add(Report report) {
  report.thread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
  }
  changed_.notify_all();
}

// Returns a copy of the count-th report of a kind, counted from the delegate's creation, as
// nothing is taken out of the list. With updated, closed, updated stored, a count of 2 gives the
// third entry. A timeout, or a count below 1, gives an empty result.
std::optional<Report> TestDelegate::WaitFor(const std::string& kind,
                                            std::chrono::milliseconds timeout, int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Report> found;
  changed_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const auto& r : reports_) {
      if (r.kind == kind && ++seen == count) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

int TestDelegate::Count(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& r : reports_) n += r.kind == kind ? 1 : 0;
  return n;
}

std::vector<Report> TestDelegate::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::thread::id OwnLoopThread(USB::TiloUSBTransport& transport) {
  std::thread::id id;
  transport.OwnLoop()->PerformSync([&] { id = std::this_thread::get_id(); });
  return id;
}

::testing::AssertionResult EndAndRelease(std::shared_ptr<USB::TiloUSBTransport>& transport,
                                         TestDelegate&) {
  // A null pointer counts as success, which lets BackToBack::End run again from the destructor.
  if (!transport) return ::testing::AssertionSuccess();
  transport->Terminate();
  std::weak_ptr<USB::TiloUSBTransport> weak = transport;
  transport.reset();
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() > end) {
      return ::testing::AssertionFailure() << "the transport is still held";
    }
    std::this_thread::sleep_for(2ms);
  }
  return ::testing::AssertionSuccess();
}

// Translator double -------------------------------------------------------

TranslatorDouble::TranslatorDouble(Net* net, bool sharing, int startupResult, int initSpeed)
    : net_(net), sharing_(sharing), startupResult_(startupResult), initSpeed_(initSpeed) {}

tilo::Crypt TranslatorDouble::createCrypt(const std::function<void(usb_device_speed)>& onSpeed) {
  onSpeed_ = onSpeed;
  return tilo::Crypt(
      net_,
      [this] {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++initCalls_;
        }
        changed_.notify_all();
        // The attaching side reports its speed from inside the init call; a negative initSpeed_
        // leaves that to a later ReportSpeed.
        if (!sharing_ && initSpeed_ >= 0) ReportSpeed(initSpeed_);
        return 0;
      },
      [this](std::shared_ptr<WUNP_in> record) {
        std::function<void(const WUNP_in&)> hook;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Copied out so that the hook runs without mutex_ held and may itself call OnArrival or
          // the counters without deadlock.
          hook = onArrival_;
        }
        if (hook) hook(*record);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Counted after the hook returns, so a test woken by WaitArrivals knows that the hooks
          // of those records have finished. With keep_ off the record is dropped but still
          // counted.
          ++arrivalCount_;
          if (keep_) arrivals_.push_back({std::move(record), std::this_thread::get_id()});
        }
        changed_.notify_all();
      },
      {}, {});
}

void TranslatorDouble::shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  shutDown_ = true;
}

// Enqueues go into calls_ as the handle and dequeues as its negative, so submitting 7 and then
// unlinking it reads 7, -7. Refused handles are logged too before EINVAL is returned. The giveback
// is not called.
int TranslatorDouble::enqueue(const vhci::urb::type& urb, const Giveback&) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++enqueued_;
  calls_.push_back(static_cast<long long>(urb.handle));
  return std::find(refused_.begin(), refused_.end(), urb.handle) != refused_.end() ? EINVAL : 0;
}

int TranslatorDouble::dequeue(unsigned long long handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++dequeued_;
  calls_.push_back(-static_cast<long long>(handle));
  return 1;
}

void TranslatorDouble::Refuse(std::vector<unsigned long long> handles) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_ = std::move(handles);
}

std::vector<long long> TranslatorDouble::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int TranslatorDouble::Send(const WUNP_common& record) {
  unsigned plain = 0;
  tilo::buffer packet = tilo::make_network_packet(plain, record, tilo::kComprNone, !sharing_);
  return net_->send(packet, nullptr);
}

void TranslatorDouble::ReportSpeed(int speed) {
  if (onSpeed_) onSpeed_(static_cast<usb_device_speed>(speed));
}

// The count is a total since the double was made, not since the last wait: after 10000 arrivals,
// waiting for 60 more means asking for 10060.
bool TranslatorDouble::WaitArrivals(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return arrivalCount_ >= count; });
}

std::size_t TranslatorDouble::ArrivalCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivalCount_;
}

void TranslatorDouble::OnArrival(std::function<void(const WUNP_in&)> fn, bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  onArrival_ = std::move(fn);
  keep_ = keep;
}

std::vector<TranslatorDouble::Arrival> TranslatorDouble::Arrivals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

int TranslatorDouble::InitCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initCalls_;
}

int TranslatorDouble::Enqueued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enqueued_;
}

int TranslatorDouble::Dequeued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dequeued_;
}

bool TranslatorDouble::IsShutDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutDown_;
}

TranslatorDoubles::TranslatorDoubles(int startupResult, int initSpeed)
    : startupResult_(startupResult), initSpeed_(initSpeed) {
  // The factory captures this, so the destructor has to put the previous one back. Nested objects
  // must be destroyed in reverse order, or a stale factory would be restored.
  previous_ = USB::SetTranslatorFactory([this](Net* net, bool sharing) {
    auto made = std::make_shared<TranslatorDouble>(net, sharing, startupResult_, initSpeed_);
    std::lock_guard<std::mutex> lock(mutex_);
    made_.emplace_back(net, made);
    return made;
  });
}

TranslatorDoubles::~TranslatorDoubles() { USB::SetTranslatorFactory(previous_); }

std::shared_ptr<TranslatorDouble> TranslatorDoubles::For(const Net* net) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Newest first, because a later transport can get the address of one already freed while the
  // older entry is still in the list.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    if (it->first == net) return it->second;
  return nullptr;
}

// Links -------------------------------------------------------------------

const char* Name(LinkKind kind) { return kind == LinkKind::kTls ? "tls" : "socketpair"; }

TransportPair MakeRawLink(LinkKind kind) {
  return kind == LinkKind::kTls ? MakeNodeTlsPair() : MakePlainPair();
}

std::pair<IO::Transport::Ptr, IO::Transport::Ptr> MakeBackToBack(LinkKind kind) {
  TransportPair pair = MakeRawLink(kind);
  if (!pair.transport || !pair.peer) return {};
  return {pair.transport, IO::Transport::Create(pair.peer)};
}

// Takes two transport numbers, id and id + 1. If no link can be made it leaves ends_ empty, which
// End accepts.
BackToBack::BackToBack(LinkKind kind, int compression, const std::vector<unsigned char>& key,
                       unsigned id, bool captureLog)
    : delegate_(captureLog), peerDelegate_(captureLog) {
  auto [a, b] = MakeBackToBack(kind);
  if (!a || !b) return;
  ends_.sharing = std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(id, compression, false, a, delegate_.Shared(), delegate_.loop()));
  ends_.attaching = std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(id + 1, compression, false, b, peerDelegate_.Shared(),
                             peerDelegate_.loop()));
  // Set on both ends before either launches, so no traffic starts with the key on one side alone.
  if (!key.empty()) {
    ends_.sharing->SetRC4Key(key);
    ends_.attaching->SetRC4Key(key);
  }
  ends_.sharing->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1234&PID_5678", "1-9"), 0);
  ends_.attaching->LaunchUSBClient(0);
  ends_.server = doubles_.For(ends_.sharing.get());
  ends_.client = doubles_.For(ends_.attaching.get());
}

BackToBack::~BackToBack() { End(); }

::testing::AssertionResult BackToBack::End() {
  // Both ends are released before either result is looked at, so a failure of the first doesn't
  // leave the second running; the first failure is the one returned.
  auto first = EndAndRelease(ends_.sharing, delegate_);
  auto second = EndAndRelease(ends_.attaching, peerDelegate_);
  ends_.server.reset();
  ends_.client.reset();
  return first ? second : first;
}

// Records and bytes -------------------------------------------------------

WUNP_in MakeRecord(std::uint32_t irp, std::size_t bodySize, bool compressible,
                   std::mt19937& random) {
  // Most fields derive from irp so that mixed-up records differ: irp 3 gives Status 0xC0000003,
  // Cancel 1 and information 0x300000007, which needs more than 32 bits. MinorFunction keeps the
  // low byte, so 1001 becomes 233.
  WUNP_in record;
  record.Irp = irp;
  record.Status = static_cast<std::int32_t>(0xC0000000u | irp);
  record.setInformation(0x100000000ull * irp + 7);
  record.Cancel = irp & 1;
  record.MajorFunction = 15;
  record.MinorFunction = static_cast<std::uint8_t>(irp);
  record.X64 = true;
  for (std::size_t i = 0; i < record.Parameters.size(); ++i)
    record.Parameters[i] = irp * 16 + static_cast<std::uint32_t>(i);
  // The body size includes the header and must not be smaller, or the unsigned subtraction wraps
  // to a huge size.
  const std::size_t dataSize = bodySize - WUNP_common::kHeaderSize;
  std::vector<char> data(dataSize);
  for (std::size_t i = 0; i < dataSize; ++i)
    data[i] = compressible ? "abcdefgh"[i % 8] : static_cast<char>(random());
  record.Data.assign(data.data(), data.size());
  return record;
}

::testing::AssertionResult SameRecord(const WUNP_common& sent, const WUNP_in& got) {
  if (got.Irp != sent.Irp) return ::testing::AssertionFailure() << "irp " << got.Irp;
  if (got.Status != sent.Status || got.information() != sent.information() ||
      got.Cancel != sent.Cancel || got.MajorFunction != sent.MajorFunction ||
      got.MinorFunction != sent.MinorFunction || got.Parameters != sent.Parameters ||
      got.X64 != sent.X64) {
    return ::testing::AssertionFailure() << "fields of irp " << sent.Irp;
  }
  // Sizes are compared first so that memcmp stays within both buffers, and empty data skips it
  // since its pointer may be null.
  if (got.Data.size() != sent.Data.size() ||
      (!sent.Data.empty() &&
       std::memcmp(got.Data.data(), sent.Data.data(), sent.Data.size()) != 0)) {
    return ::testing::AssertionFailure()
           << "data of irp " << sent.Irp << ": " << got.Data.size() << " bytes";
  }
  return ::testing::AssertionSuccess();
}

void ExpectCrossBothWays(Ends& e, const std::vector<WUNP_in>& requests,
                         const std::vector<WUNP_in>& replies) {
  std::thread up([&] {
    for (const auto& r : requests) EXPECT_EQ(e.client->Send(r), 0);
  });
  for (const auto& r : replies) EXPECT_EQ(e.server->Send(r), 0);
  // Joined before the first ASSERT, which returns from the function on failure: destroying a
  // joinable thread would end the process.
  up.join();

  // Arrivals are totals, so both doubles must be fresh; the comparison by index below checks the
  // order as well.
  ASSERT_TRUE(e.server->WaitArrivals(requests.size()));
  ASSERT_TRUE(e.client->WaitArrivals(replies.size()));
  const auto atServer = e.server->Arrivals();
  const auto atClient = e.client->Arrivals();
  ASSERT_EQ(atServer.size(), requests.size());
  ASSERT_EQ(atClient.size(), replies.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_TRUE(SameRecord(requests[i], *atServer[i].record)) << i;
  for (std::size_t i = 0; i < replies.size(); ++i)
    EXPECT_TRUE(SameRecord(replies[i], *atClient[i].record)) << i;
}

// The length is written as given and not checked against the body, so a test can build a packet
// whose header disagrees with its content. Packet(14, 8, Le64(1)) is 16 bytes: type 14, length 8,
// then the number.
std::string Packet(std::uint32_t typeWord, std::int32_t length, const std::string& body) {
  std::string out(8, '\0');
  tilo::le::put32(out.data(), 0, typeWord);
  tilo::le::put32(out.data(), 4, static_cast<std::uint32_t>(length));
  return out + body;
}

std::string Le64(std::uint64_t value) {
  std::string out(8, '\0');
  tilo::le::put64(out.data(), 0, value);
  return out;
}

// A field is written only when it fits whole, the irp at bytes 20 to 23 and the data length at 88
// to 91. A bodySize of 100 gives a length of 4 and data in bytes 96 to 99; from 92 to 96 the
// length is 0.
std::string IrpBody(std::uint32_t irp, std::size_t bodySize) {
  std::string body(bodySize, '\0');
  if (bodySize >= 24) tilo::le::put32(body.data(), 20, irp);
  if (bodySize >= 92) {
    tilo::le::put32(body.data(), 88, static_cast<std::uint32_t>(bodySize > 96 ? bodySize - 96 : 0));
  }
  for (std::size_t i = 96; i < bodySize; ++i) body[i] = static_cast<char>(i);
  return body;
}

// Scripted byte transport --------------------------------------------------

void ScriptedIo::Shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}

bool ScriptedIo::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void ScriptedIo::GetStatistics(uint64_t& received, uint64_t& sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  received = received_;
  sent = sent_;
}

void ScriptedIo::SetCounts(uint64_t received, uint64_t sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_ = received;
  sent_ = sent;
}

// Drops the bytes and reports them as sent while open, or -1 after Shutdown. The statistics don't
// move; SetCounts alone changes them.
int ScriptedIo::Send(const void*, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return -1;
  return static_cast<int>(length);
}

int ScriptedIo::Send(const void* data, size_t length, int&) { return Send(data, length); }

// Holds the callback for Answer and ignores the requested size, so the test decides how many bytes
// come back. Reads are accepted even after Shutdown.
bool ScriptedIo::RecvExact(size_t, OnRecv done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(done));
  }
  changed_.notify_all();
  return true;
}

bool ScriptedIo::WaitPending(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !pending_.empty(); });
}

bool ScriptedIo::Answer(const std::string& bytes, int error, std::chrono::milliseconds timeout) {
  OnRecv done;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !pending_.empty(); })) return false;
    done = std::move(pending_.front());
    pending_.pop_front();
  }
  // Called without the lock, since the callback may post the next read through RecvExact, which
  // takes mutex_. It runs on the caller's thread and has returned by the time Answer does, so a
  // test knows that the failure was delivered.
  done(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), error);
  return true;
}

}  // namespace corvane::testing::link
