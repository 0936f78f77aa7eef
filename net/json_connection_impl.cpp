/*
 * Runs a JSON message protocol over one transport: it frames outgoing messages, matches replies to
 * waiting requests by tag and passes commands to the owner. Reading is a chain from RecvHeader to
 * OnRecv to OnBody and back, with one receive outstanding at a time. started_ tells whether the
 * link may be used; Fail clears it and notifies the owner at most once per Launch, while Shutdown
 * also gives up the transport and ends the waiting requests. Keep-alive timers run on the callback
 * loop. Separate mutexes guard transport, request table, callbacks and timers, and owner callbacks
 * run with none of them held.
 */
#include "net/json_connection_impl.h"

#include <cerrno>
#include <strings.h>

#include <vector>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/tools.h"
#include "core/transport_errors.h"
#include "net/json_frame.h"
#include "net/json_frame_converters.h"
#include "net/json_passwords.h"
#include "protocol/vocabulary.h"

namespace corvane::JSON {

namespace meta = protocolv3::node::meta;

namespace {

// A member of a message, null when the message is not an object or lacks it.
const Json::Value& Member(const Json::Value& message, const char* key) {
  // One static null serves all misses, so the returned reference stays valid. A reference to a
  // found member lives only as long as the message.
  static const Json::Value null;
  if (!message.isObject()) return null;
  const Json::Value* member = message.find(key, key + std::char_traits<char>::length(key));
  return member ? *member : null;
}

// Unlike Member, this tells a member that is present but null from one that is absent, so a
// message with "err": null still counts as a reply.
bool HasMember(const Json::Value& message, const char* key) {
  return message.isObject() && message.isMember(key);
}

}  // namespace

Connection::~Connection() = default;

Connection::Ptr Connection::Create(std::shared_ptr<IO::Transport> transport,
                                   const std::string& name, const std::string& tagPrefix) {
  return std::make_shared<ConnectionImpl>(std::move(transport), name, tagPrefix);
}

ConnectionImpl::ConnectionImpl(std::shared_ptr<IO::Transport> transport, const std::string& name,
                               const std::string& tagPrefix)
    : name_(name), tagPrefix_(tagPrefix), transport_(std::move(transport)) {}

// Shutdown finds nothing left to do if Terminate already ran.
ConnectionImpl::~ConnectionImpl() {
  Shutdown();
  CV_LOGGER(0).Debug(": destroy.");
}

// Returns a counted copy, so a caller can go on using the transport while Shutdown takes the
// member away.
std::shared_ptr<IO::Transport> ConnectionImpl::GetTransport() {
  std::lock_guard<std::mutex> lock(transportMutex_);
  return transport_;
}

bool ConnectionImpl::Launch(OnCommand onCommand, OnFailure onFailure,
                            Core::WorkLoop::Ptr callbackLoop) {
  return Launch(std::move(onCommand), std::move(onFailure), std::move(callbackLoop),
                LaunchOptions());
}

bool ConnectionImpl::Launch(OnCommand onCommand, OnFailure onFailure,
                            Core::WorkLoop::Ptr callbackLoop, LaunchOptions options) {
  // These options are set before Startup posts the first read, whose handlers use them.
  deliverUnclaimedReplies_ = options.deliverUnclaimedReplies;
  // Reads begin with the first launch; a later one keeps the budget they use.
  if (!launched_.exchange(true)) budget_ = options.budget;
  maxUnsent_ = options.maxUnsentBytes;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onCommand_ = std::move(onCommand);
    onFailure_ = std::move(onFailure);
    callbackLoop_ = std::move(callbackLoop);
  }
  return Startup();
}

// Launching a running link only replaces its callbacks and options. A link that has failed but
// still has its transport is started again; after Shutdown there is no transport and the launch
// fails.
bool ConnectionImpl::Startup() {
  if (!GetTransport()) {
    CV_LOGGER(0).Error("No Transport");
    return false;
  }
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return true;
  CV_LOGGER(0).Debug("Starting JSON connection...");
  // A link that failed on a pong time-out is still being read: one chain of
  // reads at a time, or frames would interleave.
  if (!reading_.exchange(true)) RecvHeader();
  CV_LOGGER(0).Debug("JSON connection started");
  return true;
}

// Begins one round of the read chain. The handler holds a strong reference, so a connection with a
// read outstanding is not destroyed just because its owner let go of it; Terminate ends the read
// by shutting the transport down.
void ConnectionImpl::RecvHeader() {
  const auto transport = GetTransport();
  if (!transport) {
    reading_ = false;
    return;
  }
  auto self = shared_from_this();
  if (!transport->RecvExact(Frame::kHeaderSize, [self](const uint8_t* data, size_t count,
                                                      int error) { self->OnRecv(data, count, error); })) {
    reading_ = false;
    Fail(IO::kNotConnected);
  }
}

void ConnectionImpl::OnRecv(const uint8_t* data, size_t count, int error) {
  if (error != 0 || count != Frame::kHeaderSize || !data) {
    // Cleared before Fail: without a callback loop the owner is told right inside Fail and may
    // launch again from there, and Startup reads only when this flag is clear.
    reading_ = false;
    // A short read without a code must not reach the owner as success.
    Fail(error != 0 ? error : IO::kIncomplete);
    return;
  }
  uint32_t length = 0;
  switch (Frame::ReadHeader(data, length)) {
    case Frame::Header::kTooLong:
      CV_LOGGER(0).Error("Frame of %u bytes refused: the limit is %u", length, Frame::kMaxLength);
      reading_ = false;
      Fail(EBADMSG);
      return;
    // The header gave the length, so exactly that many bytes are fetched next and OnBody carries
    // the chain on.
    case Frame::Header::kBody: {
      const auto transport = GetTransport();
      auto self = shared_from_this();
      if (!transport ||
          !transport->RecvExact(length, [self](const uint8_t* body, size_t got, int code) {
            self->OnBody(body, got, code);
          })) {
        reading_ = false;
        // Without a transport Shutdown is already under way, and there is no failure to report.
        if (transport) Fail(IO::kNotConnected);
      }
      return;
    }
    case Frame::Header::kKeepAlive:
      break;
  }
  // The same frame serves as ping and pong. Once this side has pinged, an incoming one counts as
  // the answer; before that it is the peer's ping and gets a reply.
  if (pinged_) {
    CV_LOGGER(0).Debug("Got pong.");
    // timerMutex_ is taken before callbackMutex_ here and wherever both are needed. Keep that
    // order, or two threads could wait for each other.
    std::lock_guard<std::mutex> timers(timerMutex_);
    Core::WorkLoop::Ptr loop;
    {
      std::lock_guard<std::mutex> lock(callbackMutex_);
      loop = callbackLoop_;
    }
    if (loop && pongTimer_) loop->Cancel(pongTimer_);
    // Zero means that no pong is awaited, which lets the next ping start a new time-out.
    pongTimer_ = 0;
  } else {
    CV_LOGGER(0).Debug("Got ping, sending pong.");
    SendKeepAlive();
  }
  RecvHeader();
}

void ConnectionImpl::OnBody(const uint8_t* data, size_t count, int error) {
  // The zero check also protects the count - 1 below from wrapping around.
  if (error != 0 || !data || count == 0) {
    reading_ = false;
    Fail(error != 0 ? error : IO::kIncomplete);
    return;
  }
  bool failed = false;
  std::string refusal;
  // The first body byte is the payload type and selects the converter; a body of 10 bytes leaves 9
  // to parse.
  Json::Value message =
      BaseConverter::For(data[0]).parse(data + 1, count - 1, budget_, failed, refusal);
  if (failed && !refusal.empty()) {
    // Within the byte ceiling but past what one message may build: the same
    // end as a frame that cannot be read, told in one line.
    CV_LOGGER(0).Warning("Message of %zu bytes (payload type %u) from %s refused: %s", count,
                         static_cast<unsigned>(data[0]), name_.c_str(), refusal.c_str());
    reading_ = false;
    Fail(EBADMSG);
    return;
  }
  if (failed) {
    // A peer that sends what cannot be read is broken; nothing after it can
    // be trusted to be framed right.
    CV_LOGGER(0).Error("Unreadable frame of %zu bytes (payload type %u) from %s", count,
                       static_cast<unsigned>(data[0]), name_.c_str());
    reading_ = false;
    Fail(EBADMSG);
    return;
  }
  if (message.isObject() || message.isNull())
    Proc(std::move(message));
  else
    CV_LOGGER(0).Error("Dropped a message that is not an object from %s", name_.c_str());
  // The next header is requested only after Proc has returned, so messages are handled in the
  // order they arrived. Without a callback loop a slow owner therefore holds up reading.
  RecvHeader();
}

// Sorts a message by whether it has "err". Replies go to Acknowledge or Complete; commands, and
// unclaimed replies if the owner wants them, go to onCommand. A null message passes as one with
// empty command and tag.
void ConnectionImpl::Proc(Json::Value message) {
  const std::string tag = Core::JsonText(Member(message, meta::tag));
  if (HasMember(message, meta::error)) {
    // A message with "err" is a reply: it ends or acknowledges a request, or
    // is dropped (or handed over where the owner asked for unclaimed replies).
    const Json::Value& err = Member(message, meta::error);
    // The match is exact, unlike that of "OK" in Complete.
    if (err.isString() && err.asString() == protocolv3::node::error::ack &&
        Acknowledge(tag, message))
      return;
    if (Complete(tag, message)) return;
    if (!deliverUnclaimedReplies_) {
      CV_LOGGER(0).Warning("Dropped reply '%s' with '%s' from %s: no request waits for it",
                           tag.c_str(), Core::JsonText(err).c_str(), name_.c_str());
      return;
    }
    Dump(message, "Got reply from");
  } else {
    Dump(message, "Got request from");
  }
  // Read here because the message itself is moved into the closure below.
  const std::string cmd = Core::JsonText(Member(message, meta::command));
  OnCommand onCommand;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onCommand = onCommand_;
  }
  if (onCommand)
    Invoke([onCommand = std::move(onCommand), cmd, tag, message = std::move(message)] {
      onCommand(cmd, tag, message);
    });
}

// Looks the request up without removing it, so that the final reply can still find it. The handler
// is copied under the lock and invoked after it is released, since it may send another request.
bool ConnectionImpl::Acknowledge(const std::string& tag, const Json::Value& message) {
  if (tag.empty() || !message.isObject()) {
    CV_LOGGER(0).Error("Bad arguments");
    return false;
  }
  if (!started_) {
    CV_LOGGER(0).Error("Transport is dead.");
    return false;
  }
  OnAcknowledged onAcknowledged;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    const auto it = pending_.find(tag);
    if (it != pending_.end()) onAcknowledged = it->second->onAcknowledged;
  }
  if (onAcknowledged) {
    Invoke([onAcknowledged, message] { onAcknowledged(message); });
    return true;
  }
  CV_LOGGER(0).Warning("Failed to ACK packet: '%s'", tag.c_str());
  return false;
}

// Takes the request out of the table in one locked step. A second reply with the same tag finds
// nothing, so a request cannot be completed twice.
JSON::Request::Ptr ConnectionImpl::Restore(const std::string& tag) {
  if (tag.empty()) {
    CV_LOGGER(0).Error("Tag is empty");
    return nullptr;
  }
  if (!started_) {
    CV_LOGGER(0).Error("Transport is dead.");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(tableMutex_);
  const auto it = pending_.find(tag);
  if (it == pending_.end()) return nullptr;
  JSON::Request::Ptr request = std::move(it->second);
  pending_.erase(it);
  return request;
}

// Returns true when a request was waiting for this reply, even if it has no handler for the
// outcome; false leaves the message to Proc.
bool ConnectionImpl::Complete(const std::string& tag, const Json::Value& message) {
  // Only a reply ends a request; a message without "err" leaves it pending.
  if (!HasMember(message, meta::error)) return false;
  const JSON::Request::Ptr request = Restore(tag);
  if (!request) return false;
  const std::string err = Core::JsonText(Member(message, meta::error));
  Dump(message, "Got response from");
  // Case does not matter: "ok" and "Ok" end the request successfully too.
  if (strcasecmp(err.c_str(), protocolv3::node::error::ok) == 0) {
    if (request->onResponse)
      Invoke([onResponse = request->onResponse, message] { onResponse(message); });
  } else if (request->onError) {
    Invoke([onError = request->onError, err, message] { onError(err, message); });
  }
  return true;
}

// Works on a copy of the message, so a generated tag does not show up in the caller's value.
JSON::Request::Ptr ConnectionImpl::Prepare(const Json::Value& message) {
  auto request = std::make_shared<JSON::Request>();
  request->message = message;
  const Json::Value& tag = Member(message, meta::tag);
  // An empty object or array counts as no tag. With the prefix "c-" and the counter at 7 the
  // request becomes "c-7" and the next one "c-8"; the atomic counter keeps tags apart when several
  // threads send.
  if (tag.isNull() || ((tag.isObject() || tag.isArray()) && tag.empty())) {
    request->tag = tagPrefix_ + std::to_string(tagCounter_.fetch_add(1));
    request->message[meta::tag] = request->tag;
  } else {
    // A tag given by the caller is kept as it is, and the table uses its text form, the same
    // conversion Proc applies to the tag of a reply.
    request->tag = Core::JsonText(tag);
  }
  return request;
}

bool ConnectionImpl::Store(const JSON::Request::Ptr& request) {
  if (!request || request->message.isNull() || request->message.empty()) {
    CV_LOGGER(0).Error("We've got bad request");
    return false;
  }
  if (!started_) {
    CV_LOGGER(0).Error("Transport is dead.");
    return false;
  }
  std::lock_guard<std::mutex> lock(tableMutex_);
  // emplace does not replace an entry, so the request already waiting under this tag keeps it and
  // the new one is refused.
  if (!pending_.emplace(request->tag, request).second) {
    CV_LOGGER(0).Error("Request with tag '%s' is already stored", request->tag.c_str());
    return false;
  }
  return true;
}

void ConnectionImpl::Request(const Json::Value& message, OnResponse onResponse, OnError onError) {
  Request(message, OnAcknowledged(), std::move(onResponse), std::move(onError));
}

void ConnectionImpl::Request(const Json::Value& message, OnAcknowledged onAcknowledged,
                             OnResponse onResponse, OnError onError) {
  if (!message.isObject()) {
    // Only an object can carry a tag.
    CV_LOGGER(0).Error("We've got bad request");
    return;
  }
  auto request = Prepare(message);
  request->onAcknowledged = std::move(onAcknowledged);
  request->onResponse = std::move(onResponse);
  request->onError = std::move(onError);
  Perform(request);
}

// Stores the request before sending it, because the reply may arrive on the receive loop before
// Send returns.
void ConnectionImpl::Perform(const JSON::Request::Ptr& request) {
  if (!started_) {
    CV_LOGGER(0).Error("No more requests: transport is offline.");
    return;
  }
  const bool stored = static_cast<bool>(request->onResponse);
  if (stored && !Store(request)) {
    CV_LOGGER(0).Error("request storing failed.");
    return;
  }
  Dump(request->message, "Sending to");
  if (Send(request->message) || !stored) return;
  std::lock_guard<std::mutex> lock(tableMutex_);
  const auto it = pending_.find(request->tag);
  // The entry is removed only if it is still this request: a reply or Shutdown may have taken it
  // meanwhile, and the tag may have been used again.
  if (it != pending_.end() && it->second == request) pending_.erase(it);
}

// Returns true once the frame is written, or merely queued when maxUnsent_ is above 0. The limit
// applies to the frame without its header.
bool ConnectionImpl::Send(const Json::Value& message) {
  std::vector<uint8_t> frame = Frame::Build(message);
  if (frame.size() - Frame::kHeaderSize > Frame::kMaxLength) {
    // The peer would refuse it and fail the link.
    CV_LOGGER(0).Error("Message of %zu bytes is longer than the frame limit of %u",
                       frame.size() - Frame::kHeaderSize, Frame::kMaxLength);
    return false;
  }
  const auto transport = started_ ? GetTransport() : nullptr;
  if (!transport) {
    CV_LOGGER(0).Warning("Aloha! Transport is dead.");
    return false;
  }
  if (maxUnsent_ > 0) return SendQueued(std::move(frame), transport);
  int code = 0;
  const int sent = transport->Send(frame.data(), frame.size(), code);
  if (sent < 0) {
    CV_LOGGER(0).Error("Send failed");
    return false;
  }
  // A short count without a code would otherwise pass for success, although the peer would then
  // read the next frame from the wrong place.
  if (code == 0 && static_cast<size_t>(sent) != frame.size()) code = IO::kIncomplete;
  if (code != 0) {
    CV_LOGGER(0).Error("Failure: %s", IO::ErrorText(code).c_str());
    Fail(code);
    return false;
  }
  return true;
}

// Keeps a running total of bytes handed over but not yet written. With a bound of 1000 and 800
// unsent, a frame of 300 makes 1100 and fails the link; with nothing unsent a frame of 5000 is
// accepted.
bool ConnectionImpl::SendQueued(std::vector<uint8_t> frame,
                                const std::shared_ptr<IO::Transport>& transport) {
  const size_t size = frame.size();
  const size_t bound = maxUnsent_;
  size_t unsent = 0;
  bool over = false;
  {
    std::lock_guard<std::mutex> lock(unsent_->mutex);
    unsent = unsent_->bytes;
    // One frame alone always goes, however large: the bound is on a peer
    // that does not take what it was sent.
    over = unsent > 0 && unsent + size > bound;
    // Counted under the same lock as the check, so two senders cannot both claim the last room,
    // and before queueing, because the completion may run before SendShared returns.
    if (!over) unsent_->bytes += size;
  }
  if (over) {
    // Said once: the link fails here and sends nothing more.
    if (started_)
      CV_LOGGER(0).Warning("%s leaves %zu bytes unread, past its bound of %zu: link cut",
                           name_.c_str(), unsent, bound);
    Fail(ENOBUFS);
    return false;
  }
  // The transport sends these bytes without copying them, so shared ownership keeps the buffer
  // alive until the completion has run.
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(frame));
  const uint8_t* bytes = owner->data();
  // Captures the shared counter and not the connection, so a completion that comes after the
  // connection is gone can still use it.
  const auto release = [unsent = unsent_, size] {
    {
      std::lock_guard<std::mutex> lock(unsent->mutex);
      unsent->bytes -= size;
    }
    unsent->changed.notify_all();
  };
  // Weak, so that frames waiting on a slow peer do not keep the connection alive.
  std::weak_ptr<ConnectionImpl> weak = weak_from_this();
  const bool queued =
      transport->SendShared(owner, bytes, size, [weak, size, release](size_t sent, int error) {
        // Released whatever the outcome, or Drain would wait for bytes that are no longer queued.
        release();
        if (error == 0 && sent != size) error = IO::kIncomplete;
        if (error == 0) return;
        if (const auto self = weak.lock()) self->Fail(error);  // the transport logged the write
      });
  if (!queued) {
    // A refused send gets no completion, so its bytes are taken off the count here.
    release();
    Fail(IO::kNotConnected);
    return false;
  }
  return true;
}

// Waits until the count reaches zero, at most kDrainMs (one second). A failed link is not waited
// for, and without a bound Send has already waited for its own write.
void ConnectionImpl::Drain() {
  if (maxUnsent_ == 0 || !started_) return;
  std::unique_lock<std::mutex> lock(unsent_->mutex);
  unsent_->changed.wait_for(lock, std::chrono::milliseconds(kDrainMs),
                            [this] { return unsent_->bytes == 0; });
}

void ConnectionImpl::Response(const std::string& cmd, const std::string& tag,
                              const std::string& err, const Object& params) {
  Json::Value message = params;
  // Parameters that are not an object are replaced by an empty one, since the members below can
  // only be set on an object.
  if (!message.isObject()) message = Json::Value(Json::objectValue);
  message[meta::command] = cmd;
  message[meta::tag] = tag;
  message[meta::error] = err;
  Dump(message, "Responding");
  Send(message);
}

// Arms a single timer, and PingTask calls back here to arm the next. Without a callback loop there
// is nothing to run timers on, so no pings are sent.
void ConnectionImpl::Ping(std::chrono::seconds interval, bool now) {
  std::lock_guard<std::mutex> timers(timerMutex_);
  Core::WorkLoop::Ptr loop;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    loop = callbackLoop_;
  }
  const int64_t seconds = interval.count();
  // A new interval also drops the pong time-out, which was computed from the old one. With the
  // same interval a pending pong time-out keeps running.
  if (seconds != pingInterval_) {
    pingInterval_ = seconds;
    CancelTimersLocked(loop);
  }
  if (seconds <= 0 || !loop) return;
  // Replaces a ping that is already scheduled, so that a repeated call does not start a second
  // series.
  if (pingTimer_) loop->Cancel(pingTimer_);
  auto self = shared_from_this();
  // In milliseconds: an interval of 30 seconds waits 30000, and an immediate ping waits 1.
  pingTimer_ = loop->PerformAfter(now ? 1 : seconds * 1000,
                                  [self, interval] { self->PingTask(interval); });
}

void ConnectionImpl::PingTask(std::chrono::seconds interval) {
  if (!started_) {
    // A failed link pings no more: each new timer would hold the connection,
    // and so the owner's captures, for good when the owner never terminates it.
    std::lock_guard<std::mutex> timers(timerMutex_);
    pingTimer_ = 0;
    return;
  }
  CV_LOGGER(0).Debug("Sending ping.");
  {
    // Set before sending, or a quick pong would be taken for the peer's ping and answered.
    pinged_ = true;
    // Called without timerMutex_: a refused send runs Fail, which takes that mutex to cancel the
    // timers.
    SendKeepAlive();
    std::lock_guard<std::mutex> timers(timerMutex_);
    // A time-out already running is not extended, so it counts from the oldest unanswered ping. At
    // 30 seconds, pings unanswered at 0, 30 and 60 fail the link at about 90.
    if (pongTimer_ == 0) {
      Core::WorkLoop::Ptr loop;
      {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        loop = callbackLoop_;
      }
      auto self = shared_from_this();
      if (loop)
        pongTimer_ = loop->PerformAfter(3 * interval.count() * 1000, [self] { self->PongTimeout(); });
    }
  }
  Ping(interval, false);
}

void ConnectionImpl::SendKeepAlive() {
  // Queued behind whatever is being written, never waited for: a peer that
  // reads slowly must hold up neither the loop that pings nor the one that
  // answers, and the pong time-out counts from the ping task, not the write.
  const auto transport = GetTransport();
  if (!transport) return;
  // Weak, so a keep-alive stuck behind other writes does not hold the connection. Keep-alives are
  // not counted toward the bound on unsent bytes.
  std::weak_ptr<ConnectionImpl> weak = weak_from_this();
  const bool queued =
      transport->Send(Frame::kKeepAlive, Frame::kHeaderSize, [weak](size_t, int error) {
        if (error == 0) return;
        if (const auto self = weak.lock()) {
          CV_LOGGER(0).Error("Failure: %s", IO::ErrorText(error).c_str());
          self->Fail(error);
        }
      });
  if (!queued) Fail(IO::kNotConnected);
}

void ConnectionImpl::PongTimeout() {
  // Comes before the lock, because Fail takes timerMutex_ itself. The read chain is left running,
  // which is why Startup checks reading_ before it begins another.
  Fail(ETIMEDOUT);
  std::lock_guard<std::mutex> timers(timerMutex_);
  pongTimer_ = 0;
}

// Copies the loop and releases the mutex first. Without a loop the callback runs right here and
// may call Launch or Ping, which take the same mutex.
void ConnectionImpl::Invoke(Call call) {
  Core::WorkLoop::Ptr loop;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    loop = callbackLoop_;
  }
  if (loop)
    loop->Perform(std::move(call));
  else
    call();
}

// May be reached from the receive loop, the send loop, a timer or a sending thread, even at the
// same time. It neither shuts the transport down nor ends the waiting requests; they stay until
// Shutdown.
void ConnectionImpl::Fail(int code) {
  bool expected = true;
  // Of several failures at once, one wins the exchange and cancels the timers.
  if (started_.compare_exchange_strong(expected, false)) {
    CV_LOGGER(0).Info("Transport was marked as inactive. Notifying owner...");
    CancelTimers();
  }
  OnFailure onFailure;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Taking the handler out under the lock means that later failures find none until the next
    // Launch. It is cleared explicitly because a moved-from std::function may still hold
    // something.
    onFailure = std::move(onFailure_);
    onFailure_ = nullptr;
  }
  if (onFailure)
    Invoke([onFailure, code] { onFailure(std::error_code(code, std::generic_category())); });
}

void ConnectionImpl::Terminate() { Shutdown(); }

void ConnectionImpl::CancelTimers() {
  std::lock_guard<std::mutex> timers(timerMutex_);
  Core::WorkLoop::Ptr loop;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    loop = callbackLoop_;
  }
  CancelTimersLocked(loop);
}

// The caller holds timerMutex_. The ids are reset even without a loop, so a later Ping or PingTask
// sees no stale timer.
void ConnectionImpl::CancelTimersLocked(const Core::WorkLoop::Ptr& loop) {
  // Timers exist only on a loop.
  if (loop) {
    if (pongTimer_) loop->Cancel(pongTimer_);
    if (pingTimer_) loop->Cancel(pingTimer_);
  }
  pongTimer_ = 0;
  pingTimer_ = 0;
}

// The order matters: queued frames drain while the link still counts as started, then started_ is
// cleared so that new requests are refused, and only then is the transport shut down and the
// request table emptied.
void ConnectionImpl::Shutdown() {
  // What a healthy link queued goes out first (a goodbye, a last reply).
  Drain();
  bool expected = true;
  if (started_.compare_exchange_strong(expected, false))
    CV_LOGGER(0).Info("Transport is marked as inactive.");
  CancelTimers();
  std::shared_ptr<IO::Transport> transport;
  {
    std::lock_guard<std::mutex> lock(transportMutex_);
    // Swapped out under the lock, so a second call finds null, and Shutdown on the transport runs
    // without the mutex that GetTransport needs.
    transport.swap(transport_);
  }
  if (transport) {
    CV_LOGGER(0).Debug("Shutting down Transport...");
    transport->Shutdown();
    CV_LOGGER(0).Debug("Transport is down.");
  }
  std::map<std::string, JSON::Request::Ptr> pending;
  {
    std::lock_guard<std::mutex> lock(tableMutex_);
    // Taking the whole table means each request left in it is ended here once, and a handler may
    // use the connection without meeting a held lock.
    pending.swap(pending_);
  }
  const Json::Value empty(Json::objectValue);
  // Called directly and not through Invoke, so these handlers have returned before Shutdown does.
  // The map yields them in tag order.
  for (const auto& [tag, request] : pending)
    if (request->onError) request->onError(kTransportIsDead, empty);
  // Released outside the mutex: what they hold may call back into us.
  OnCommand onCommand;
  OnFailure onFailure;
  Core::WorkLoop::Ptr loop;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Dropping the handlers also drops what they captured; if that includes a Ptr to this
    // connection, it would otherwise keep the connection alive.
    onCommand.swap(onCommand_);
    onFailure.swap(onFailure_);
    loop.swap(callbackLoop_);
  }
}

// Logs a message as one line. Command, tag and error are shown in fixed places and removed from a
// copy, so the rest does not repeat them.
void ConnectionImpl::Dump(const Json::Value& message, const char* what) const {
  // Nothing is built for a line the level will not write.
  if (Core::Logging::GetLevel(0) < Core::Logging::kInfo) return;
  const std::string signature = "JSON:[" + Core::JsonText(Member(message, meta::command)) + "]:" + name_;
  Core::Logging::Logger logger(signature.c_str(), 0);
  // Asked again because this logger is named after the command and connection and decides for
  // itself whether the line is written.
  if (!logger.Enabled(Core::Logging::kInfo)) return;
  Json::Value copy = message.isObject() ? message : Json::Value(Json::objectValue);
  const std::string tag = Core::JsonText(Member(copy, meta::tag));
  const std::string err = Core::JsonText(Member(copy, meta::error));
  const bool hasErr = !err.empty();
  copy.removeMember(meta::command);
  copy.removeMember(meta::tag);
  copy.removeMember(meta::error);
  // Has to come before the text is made below, and works on the copy, so the message being sent or
  // delivered keeps its values.
  MaskPasswords(copy);
  if (copy.empty()) {
    if (hasErr)
      logger.Info("%s %s {%s} with '%s'", what, name_.c_str(), tag.c_str(), err.c_str());
    else
      logger.Info("%s %s {%s}", what, name_.c_str(), tag.c_str());
    return;
  }
  // Compact: a log line is one line, and a styled dump's line feeds would
  // only come out escaped.
  const std::string rest = Core::JsonCompact(copy);
  if (hasErr)
    logger.Info("%s %s {%s} with '%s': %s", what, name_.c_str(), tag.c_str(), err.c_str(),
                rest.c_str());
  else
    logger.Info("%s %s {%s}: %s", what, name_.c_str(), tag.c_str(), rest.c_str());
}

}  // namespace corvane::JSON
