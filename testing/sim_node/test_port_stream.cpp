/*
 * Runs a loopback check on a background thread while commands look at its progress.
 * RunStreamCommand creates, stops and queries the one PortStream its caller holds. Run submits an
 * OUT and an IN URB per message, awaits the pairs in number order and compares what came back.
 * Both sides share stopping_, completed_, failure_ and ended_ under mutex_; Wait sleeps on
 * changed_, which Run signals after each completed message and once at its end.
 */
#include "testing/sim_node/test_port_stream.h"

#include "testing/sim_node/port_number.h"

#include <cerrno>
#include <cstdlib>
#include <deque>

namespace corvane::testing {

namespace {

bool Parse(const std::string& text, unsigned long long low, unsigned long long high,
           unsigned long long& out) {
  return PortNumber(text, low, high, out);
}

using ms = std::chrono::milliseconds;

constexpr std::uint8_t kOut = 0x01;
constexpr std::uint8_t kIn = 0x81;
constexpr std::uint8_t kBulk = 3;

}  // namespace

// thread_ is the last member declared, so the mutex, the condition variable and the flags exist
// before Run uses them.
PortStream::PortStream(StandInController& controller, const Settings& settings)
    : controller_(controller), settings_(settings), thread_(&PortStream::Run, this) {}

// Blocks until Run has returned, which can take as long as the pairs in flight need to complete or
// time out.
PortStream::~PortStream() {
  Stop();
  thread_.join();
}

// For k = 1 and size 10 the bytes are 1, seven zeros, then 131 + 56 = 187 and 131 + 63 = 194.
std::vector<std::uint8_t> PortStream::Message(std::uint64_t k, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = i < 8 ? static_cast<std::uint8_t>(k >> (8 * i))
                     : static_cast<std::uint8_t>(k * 131 + i * 7);
  return bytes;
}

// Only sets the flag: Run reads it at the top of its loop, submits nothing more and still checks
// the pairs in flight.
void PortStream::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
}

std::string PortStream::Wait(std::uint64_t count, ms timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return ended_ || completed_ >= count; });
  // A failed stream ends too, so the failure is tested first; otherwise it would read as
  // "stopped".
  const char* state = !failure_.empty() ? "failed" : ended_ ? "stopped" : "running";
  return std::string("stream ") + state + " " + std::to_string(completed_) + " " +
         (failure_.empty() ? "-" : failure_);
}

void PortStream::Fail(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_.empty()) failure_ = reason;
}

void PortStream::Run() {
  struct Pair {
    std::uint64_t k;
    std::uint64_t out, in;
  };
  std::deque<Pair> flying;
  std::uint64_t next = 1;
  bool failed = false;
  UrbRequest out;
  out.type = kBulk;
  out.epadr = kOut;
  UrbRequest in = out;
  in.epadr = kIn;
  in.in_length = static_cast<std::int32_t>(settings_.size);
  for (;;) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
    }
    // The device's address can change with a re-enumeration: taken anew.
    out.busnum = in.busnum = controller_.bus(settings_.port);
    out.devadr = in.devadr = controller_.address(settings_.port);
    while (!stopping && !failed && flying.size() < settings_.window) {
      out.out = Message(next, settings_.size);
      const std::uint64_t o = controller_.submit(out);
      flying.push_back({next++, o, controller_.submit(in)});
    }
    // The window is at least 1, so the queue is empty here only after a stop or a failure.
    if (flying.empty()) break;
    const Pair pair = flying.front();
    flying.pop_front();
    if (failed) {
      // Nothing waits for them: unlinked and left.
      controller_.cancel(pair.out);
      controller_.cancel(pair.in);
      continue;
    }
    const std::string name = "message " + std::to_string(pair.k);
    const auto sent = controller_.await(pair.out, settings_.timeout);
    // The IN is awaited only once its OUT has completed, so one pair can take up to twice the
    // timeout.
    const auto got = sent ? controller_.await(pair.in, settings_.timeout) : std::nullopt;
    std::string fault;
    if (!sent)
      fault = name + " OUT timed out";
    else if (sent->status != 0 || sent->actual != static_cast<std::int32_t>(settings_.size))
      fault = name + " OUT status " + std::to_string(sent->status) + " actual " +
              std::to_string(sent->actual);
    else if (!got)
      fault = name + " IN timed out";
    else if (got->status != 0 || got->in.size() != settings_.size)
      fault = name + " IN status " + std::to_string(got->status) + " size " +
              std::to_string(got->in.size());
    else if (got->in != Message(pair.k, settings_.size))
      fault = name + " IN came back as message " +
              std::to_string(got->in[0] | got->in[1] << 8 | got->in[2] << 16 | got->in[3] << 24);
    if (!fault.empty()) {
      Fail(fault);
      failed = true;
      // A URB that completed needs no cancel; an IN not awaited because its OUT timed out does.
      if (!sent) controller_.cancel(pair.out);
      if (!got) controller_.cancel(pair.in);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++completed_;
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> RunStreamCommand(std::unique_ptr<PortStream>& stream,
                                            StandInController& controller,
                                            const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "stream") return std::nullopt;
  unsigned long long n[4] = {};
  const std::string what = words.size() > 1 ? words[1] : "";
  if (what == "start" && words.size() == 6) {
    if (!Parse(words[2], 1, 64, n[0]) || !Parse(words[3], 8, 1u << 20, n[1]) ||
        !Parse(words[4], 1, 64, n[2]) || !Parse(words[5], 1, 600000, n[3]))
      return "error bad stream settings";
    // Wait(0, 0) returns at once, since completed_ >= 0 holds, and so just reads the state.
    if (stream && stream->Wait(0, ms(0)).rfind("stream running", 0) == 0)
      return "error a stream runs";
    // Joins the old thread first; the assignment alone would start the new stream while the old
    // one could still be finishing.
    stream.reset();
    stream = std::make_unique<PortStream>(
        controller, PortStream::Settings{static_cast<int>(n[0]), n[1], n[2], ms(n[3])});
    return "stream started";
  }
  const bool known = (what == "wait" && words.size() == 4 && Parse(words[2], 0, ~0ull, n[0]) &&
                      Parse(words[3], 0, 600000, n[1])) ||
                     (what == "stop" && words.size() == 3 && Parse(words[2], 0, 600000, n[1])) ||
                     (what == "status" && words.size() == 2);
  if (!known) return "error bad stream command";
  if (!stream) return "error no stream";
  if (what == "stop") {
    stream->Stop();
    // A count out of reach, so the wait lasts until Run ends or the time is up. For "status" both
    // numbers stay 0 and the wait returns at once.
    n[0] = ~0ull;
  }
  return stream->Wait(n[0], ms(n[1]));
}

}  // namespace corvane::testing
