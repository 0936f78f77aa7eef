/*
 * Lets chat code run under test without real timers, a real session or a network. ManualClock
 * queues the functions given to it and runs them when a test says so; ChatDelegate answers the
 * manager from preset values and records its reports with the clock's time. ChatNode ties both to
 * a manager. The socket-pair helpers supply transports, with RawPeer reading and writing packets
 * by hand at the far end.
 */
#include "tests/peers/chat_rig.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <thread>

#include "core/json_text.h"
#include "peers/chat_packet.h"
#include "tests/support/fd_socket.h"

namespace corvane::testing {

bool ManualClock::Post(Function function) {
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.push_back(std::move(function));
  return true;
}

// Keyed by due time, then id, so the first entry is the next to run and equal times run in the
// order they were set.
uint64_t ManualClock::PostAfter(int64_t delay_ms, Function function) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = next_id_++;
  delayed_.emplace(std::make_pair(now_ms_ + delay_ms, id), std::move(function));
  return id;
}

// The id is not the leading key, so the search is linear. The caller's id becomes 0 even if the
// timer has already run.
void ManualClock::Cancel(uint64_t& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = delayed_.begin(); it != delayed_.end(); ++it)
    if (it->first.second == id) {
      delayed_.erase(it);
      break;
    }
  id = 0;
}

int64_t ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kEpoch + now_ms_ / 1000;
}

int64_t ManualClock::NowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_ms_;
}

// Takes the whole queue under the lock and runs it without, so functions can post again. It loops
// until nothing new was posted; a function that keeps reposting itself would hold it here.
void ManualClock::RunPending() {
  for (;;) {
    std::vector<Function> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(posted_);
    }
    if (batch.empty()) return;
    for (auto& function : batch) function();
  }
}

// Moves time from timer to timer instead of jumping to the target, so each function sees its own
// due time and counts new delays from it. Advancing 17 s from 2 s with a check due at 4 s runs the
// check, and also the request it sets for 19 s.
void ManualClock::Advance(int64_t ms) {
  int64_t target = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = now_ms_ + ms;
  }
  // Work already posted belongs to the old time; timers it sets count from there.
  RunPending();
  for (;;) {
    Function function;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (delayed_.empty() || delayed_.begin()->first.first > target) {
        now_ms_ = target;
        break;
      }
      now_ms_ = delayed_.begin()->first.first;
      function = std::move(delayed_.begin()->second);
      // Removed before it runs, so the function can set or cancel timers without meeting its own
      // entry.
      delayed_.erase(delayed_.begin());
    }
    function();
    RunPending();
  }
  RunPending();
}

std::vector<int64_t> ManualClock::DueTimes() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> out;
  for (const auto& [key, function] : delayed_) out.push_back(key.first);
  return out;
}

void ChatDelegate::Record(ChatEvent event) {
  event.at_ms = clock_.NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

void ChatDelegate::ChatInformsControlAboutStatus(const std::string& nid,
                                                 const std::string& status) {
  Record({"status", nid, status, {}, 0});
}

void ChatDelegate::ChatInformsControlAboutMessage(const std::string& nid,
                                                  const Json::Value& message) {
  Record({"message", nid, "", message, 0});
}

void ChatDelegate::ChatInformsControlAboutHistory(const std::string& nid,
                                                  const std::string& status,
                                                  const Json::Value& history) {
  Record({"history", nid, status, history, 0});
}

bool ChatDelegate::ChatRequestsMaster(const Json::Value& request,
                                      Session::ChatManager::OnAcknowledged on_ack,
                                      Session::ChatManager::OnResponse on_response,
                                      Session::ChatManager::OnError on_error) {
  // Recorded even when the request is then refused, so Events("request") can be longer than
  // Requests().
  Record({"request", request["nid"].asString(), "", request, 0});
  std::lock_guard<std::mutex> lock(mutex_);
  if (!accept_requests_) return false;
  // NowMs takes the clock's lock inside this one. Timers calling in don't deadlock with that,
  // because the clock runs functions with its lock released.
  requests_.push_back({request, std::move(on_ack), std::move(on_response), std::move(on_error),
                       clock_.NowMs()});
  return true;
}

std::string ChatDelegate::ChatWantsNodeStatus(const std::string& nid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = node_status_.find(nid);
  return found == node_status_.end() ? std::string() : found->second;
}

bool ChatDelegate::IsDataValid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_valid_;
}

void ChatDelegate::SetNodeStatus(const std::string& nid, const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  node_status_[nid] = status;
}

void ChatDelegate::SetDataValid(bool valid) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_valid_ = valid;
}

void ChatDelegate::SetAcceptRequests(bool accept) {
  std::lock_guard<std::mutex> lock(mutex_);
  accept_requests_ = accept;
}

std::vector<ChatEvent> ChatDelegate::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<ChatEvent> ChatDelegate::Events(const std::string& kind) {
  std::vector<ChatEvent> out;
  // Events() locks by itself and returns a copy. Holding mutex_ here too would deadlock, since it
  // isn't recursive.
  for (auto& event : Events())
    if (event.kind == kind) out.push_back(event);
  return out;
}

std::vector<ChatDelegate::Request> ChatDelegate::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> ChatDelegate::Statuses(const std::string& nid) {
  std::vector<std::string> out;
  for (auto& event : Events("status"))
    if (event.nid == nid) out.push_back(event.status);
  return out;
}

std::string ChatDelegate::LastStatus(const std::string& nid) {
  const auto statuses = Statuses(nid);
  return statuses.empty() ? std::string() : statuses.back();
}

void ChatDelegate::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
  requests_.clear();
}

// The clock is a member, so the manager gets a shared_ptr whose deleter does nothing.
ChatNode::ChatNode(const std::string& nid)
    : delegate(nid, clock),
      manager(std::make_shared<Session::ChatManager>(
          std::shared_ptr<chat::Clock>(&clock, [](chat::Clock*) {}))) {
  manager->Launch(&delegate);
}

ChatNode::~ChatNode() {
  // Stops the manager first, then runs what is still posted while clock and delegate exist.
  manager->Terminate();
  clock.RunPending();
}

std::pair<IO::Transport::Ptr, IO::Transport::Ptr> MakeTransportPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  return {IO::Transport::Create(std::make_shared<FdSocket>("chat-a", fds[0])),
          IO::Transport::Create(std::make_shared<FdSocket>("chat-b", fds[1]))};
}

RawPeer::RawPeer(int fd) : fd_(fd) {
  // Turns a missing packet into a failed read after 5 s instead of a hang.
  timeval timeout{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawPeer::~RawPeer() { Close(); }

void RawPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawPeer::WriteBytes(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes. MSG_NOSIGNAL makes a closed far end return an error
    // instead of raising SIGPIPE, which would end the test process.
    const ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool RawPeer::WritePacket(const Json::Value& command) {
  return WriteBytes(chat::EncodePacket(command));
}

bool RawPeer::ReadExactly(std::string& out, size_t count) {
  out.assign(count, '\0');
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::recv(fd_, out.data() + done, count - done, 0);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool RawPeer::ReadPacket(Json::Value& command) {
  std::string header;
  if (!ReadExactly(header, chat::kHeaderSize)) return false;
  const chat::PacketHeader decoded =
      chat::DecodeHeader(reinterpret_cast<const uint8_t*>(header.data()));
  // Checked before a buffer is allocated from the length the other side wrote.
  if (decoded.type != chat::kPacketType || decoded.body_length > chat::kMaxBodyLength)
    return false;
  std::string body;
  if (!ReadExactly(body, decoded.body_length)) return false;
  // The exact form: payload type 0, compact JSON, a line feed and a NUL.
  if (body.size() < 3 || body[0] != '\0' || body[body.size() - 2] != '\n' || body.back() != '\0')
    return false;
  const chat::DecodedBody parsed =
      chat::DecodeBody(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  if (parsed.kind != chat::BodyKind::kCommand) return false;
  // Encoding the parsed command again must give the same text, so extra spaces or another member
  // order fail. In a 44-byte body the JSON is the 41 bytes from index 1.
  if (Core::JsonCompact(parsed.command) != body.substr(1, body.size() - 3)) return false;
  command = parsed.command;
  return true;
}

// Drops packets that don't match, so a test can skip traffic it doesn't care about. A time-out,
// end of stream or malformed packet ends the search with false.
bool RawPeer::ReadUntil(const std::string& cmd, Json::Value& command, const std::string& mid) {
  while (ReadPacket(command))
    if (command["cmd"] == cmd && (mid.empty() || command["mid"] == mid)) return true;
  return false;
}

// Discards unread bytes on the way, and a time-out gives false. ECONNRESET counts as closed: a
// Unix socket reports it when the far end closes with data unread.
bool RawPeer::SeesEndOfStream() {
  char byte;
  for (;;) {
    const ssize_t got = ::recv(fd_, &byte, 1, 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

std::pair<IO::Transport::Ptr, std::unique_ptr<RawPeer>> MakeRawPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  return {IO::Transport::Create(std::make_shared<FdSocket>("chat", fds[0])),
          std::make_unique<RawPeer>(fds[1])};
}

// Waits up to 10 s of real time but never moves manual time, so delayed functions don't fire
// however long it takes. The condition is tried before the deadline is looked at, so it runs at
// least once.
bool WaitUntil(const std::function<bool()>& condition, std::vector<ManualClock*> clocks) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (auto* clock : clocks) clock->RunPending();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace corvane::testing
