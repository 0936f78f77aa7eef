#include "net/transport_impl.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>

#include "core/logging.h"
#include "core/tools.h"
#include "core/transport_errors.h"

namespace corvane::IO {

Transport::~Transport() = default;

bool Transport::SendShared(std::shared_ptr<const void>, const void* data, size_t length,
                           OnSent done) {
  return Send(data, length, std::move(done));
}

bool Transport::RecvExactInto(void* destination, size_t size, OnRecv done) {
  if (!done) return RecvExact(size, std::move(done));
  return RecvExact(size, [destination, done = std::move(done)](const uint8_t* data, size_t count,
                                                               int error) {
    if (count != 0) std::memcpy(destination, data, count);
    done(static_cast<const uint8_t*>(destination), count, error);
  });
}

namespace {
std::atomic<int64_t> default_write_timeout_ms{20000};
}  // namespace

int64_t Transport::GetDefaultWriteTimeout() { return default_write_timeout_ms.load(); }
void Transport::SetDefaultWriteTimeout(int64_t milliseconds) {
  default_write_timeout_ms = milliseconds;
}

Transport::Ptr Transport::Create(const Socket::Ptr& socket, int64_t write_timeout_ms) {
  socket->SetWriteTimeout(write_timeout_ms < 0 ? GetDefaultWriteTimeout() : write_timeout_ms);
  auto transport = std::make_shared<TransportImpl>(socket);
  transport->Launch();
  return transport;
}

TransportImpl::TransportImpl(const Socket::Ptr& socket)
    : socket_(socket),
      recv_loop_(Core::WorkLoop::Create(("recv:" + socket->GetDescription()).c_str())),
      send_loop_(Core::WorkLoop::Create(("send:" + socket->GetDescription()).c_str())) {
  recv_buffer_.resize(kRecvInitial);
  recv_capacity_ = recv_buffer_.capacity();
}

TransportImpl::~TransportImpl() {
  Terminate();
  CV_LOGGER(0).Debug(": destroy.");
}

void TransportImpl::Launch() {
  recv_loop_->Launch(1);
  send_loop_->Launch(1);
}

void TransportImpl::Terminate() {
  dead_ = true;
  const std::string description = socket_->GetDescription();
  if (socket_->IsOpen()) CV_LOGGER(0).Debug("Closing '%s' socket...", description.c_str());
  // Also when the socket no longer counts as open (the peer said goodbye): a
  // send may still be blocked on it, and only Close wakes it. A second Close
  // does nothing.
  socket_->Close();
  const bool active = recv_loop_->IsActive() || send_loop_->IsActive();
  if (active) CV_LOGGER(0).Debug("Terminating '%s' workloops...", description.c_str());
  // From one of our own loops we join neither: the other loop may be
  // waiting on this very thread (a receive callback's synchronous send
  // queued on the send loop); the operations hold the transport alive
  // until the workers end by themselves. Elsewhere a second caller joins
  // too, also while the first one's join is under way: a send that
  // returned just before the close still counts its bytes, and whoever
  // reads the statistics after a shutdown (a connection moving to a new
  // link) must find them there.
  const bool join = !recv_loop_->OnThread() && !send_loop_->OnThread();
  recv_loop_->Terminate(false, join);
  send_loop_->Terminate(false, join);
  if (active) CV_LOGGER(0).Debug("Workloops '%s' terminated.", description.c_str());
}

void TransportImpl::GetStatistics(uint64_t& received, uint64_t& sent) {
  received = socket_->BytesReceived();
  sent = socket_->BytesSent();
}

int TransportImpl::Send(const void* data, size_t length) {
  int error = 0;
  return Send(data, length, error);
}

int TransportImpl::Send(const void* data, size_t length, int& error) {
  if (dead_) {
    CV_LOGGER(0).Warning("We're dead.");
    return -1;
  }
  if (length > static_cast<size_t>(INT_MAX)) {
    // The count could not say how much went out.
    CV_LOGGER(0).Error("Write(%llu): longer than a synchronous send can report",
                       static_cast<unsigned long long>(length));
    error = EMSGSIZE;
    return -1;
  }
  size_t sent = 0;
  int code = 0;
  {
    // With nothing queued the caller writes itself: the caller waits for the
    // write anyway, and a hop onto the send loop and back only adds latency.
    std::unique_lock<std::mutex> lock(write_mutex_);
    if (queued_.load() == 0) {
      sent = DoSend(static_cast<const uint8_t*>(data), length, code);
      error = code;
      return static_cast<int>(sent);
    }
  }
  // Behind what is queued, to keep the issue order.
  auto self = shared_from_this();
  queued_.fetch_add(1);
  const bool ran = send_loop_->PerformSync([self, data, length, &sent, &code] {
    std::lock_guard<std::mutex> lock(self->write_mutex_);
    sent = self->DoSend(static_cast<const uint8_t*>(data), length, code);
    self->queued_.fetch_sub(1);
  });
  if (!ran) return -1;
  error = code;
  return static_cast<int>(sent);
}

bool TransportImpl::Queueable(bool has_completion) const {
  if (dead_) {
    CV_LOGGER(0).Warning("We're dead.");
    return false;
  }
  if (!has_completion) {
    CV_LOGGER(0).Error("no completion given");
    return false;
  }
  return true;
}

bool TransportImpl::Send(const void* data, size_t length, OnSent done) {
  if (!Queueable(static_cast<bool>(done))) return false;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length ? length : 1]);
  if (!copy) {
    CV_LOGGER(0).Error("Failed to allocate temporary buffer %lu bytes len",
                       static_cast<unsigned long>(length));
    return false;
  }
  if (length) std::memcpy(copy.get(), data, length);
  const uint8_t* bytes = copy.get();
  return SendShared(std::shared_ptr<uint8_t[]>(copy.release()), bytes, length, std::move(done));
}

bool TransportImpl::SendShared(std::shared_ptr<const void> owner, const void* data, size_t length,
                               OnSent done) {
  if (!Queueable(static_cast<bool>(done))) return false;
  auto self = shared_from_this();
  const auto* bytes = static_cast<const uint8_t*>(data);
  queued_.fetch_add(1);
  const bool posted =
      send_loop_->Perform([self, owner = std::move(owner), bytes, length, done = std::move(done)] {
        int error = 0;
        size_t sent = 0;
        {
          std::lock_guard<std::mutex> lock(self->write_mutex_);
          sent = self->DoSend(bytes, length, error);
          self->queued_.fetch_sub(1);
        }
        done(sent, error);
      });
  if (!posted) queued_.fetch_sub(1);
  return posted;
}

bool TransportImpl::Recv(size_t size, OnRecv done) {
  return PostRecv(RecvKind::kSome, size, 0, {}, std::move(done));
}

bool TransportImpl::RecvExact(size_t size, OnRecv done) {
  return PostRecv(RecvKind::kExact, size, 0, {}, std::move(done));
}

bool TransportImpl::RecvUntil(char delimiter, OnRecv done) {
  return PostRecv(RecvKind::kUntil, kUntilLimit, delimiter, {}, std::move(done));
}

bool TransportImpl::RecvUntilChars(std::string delimiter, OnRecv done) {
  return PostRecv(RecvKind::kUntilChars, kUntilLimit, 0, std::move(delimiter), std::move(done));
}

bool TransportImpl::RecvExactInto(void* destination, size_t size, OnRecv done) {
  if (!Queueable(static_cast<bool>(done))) return false;
  auto self = shared_from_this();
  auto* bytes = static_cast<uint8_t*>(destination);
  return recv_loop_->Perform([self, bytes, size, done = std::move(done)] {
    int error = 0;
    const size_t count = self->DoRecvInto(bytes, size, error);
    done(bytes, count, error);
  });
}

bool TransportImpl::PostRecv(RecvKind kind, size_t size, char delimiter, std::string delimiters,
                             OnRecv done) {
  if (!Queueable(static_cast<bool>(done))) return false;
  auto self = shared_from_this();
  return recv_loop_->Perform([self, kind, size, delimiter, delimiters = std::move(delimiters),
                              done = std::move(done)] {
    if (size > self->recv_buffer_.max_size()) {
      // No buffer could ever hold it: refused before anything is read.
      CV_LOGGER(0).Error("Failed to allocate receive buffer %lu bytes len",
                         static_cast<unsigned long>(size));
      done(self->recv_buffer_.data(), 0, ENOMEM);
      return;
    }
    int error = 0;
    size_t count = 0;
    switch (kind) {
      case RecvKind::kSome:
        count = self->DoRecv(size, false, error);
        break;
      case RecvKind::kExact:
        count = self->DoRecv(size, true, error);
        break;
      case RecvKind::kUntil:
        count = self->DoRecvUntil(size, &delimiter, 1, error);
        break;
      case RecvKind::kUntilChars:
        count = self->DoRecvUntil(size, delimiters.data(), delimiters.size(), error);
        break;
    }
    done(self->recv_buffer_.data(), count, error);
    // A large frame leaves no large buffer behind.
    if (self->recv_buffer_.capacity() > kRecvResting) {
      std::vector<uint8_t>(kRecvInitial).swap(self->recv_buffer_);
      self->recv_capacity_ = self->recv_buffer_.capacity();
    }
  });
}

bool TransportImpl::GrowRecvBuffer(size_t count, size_t limit, int& error) {
  // Twice what came so far, at least one step in all, never past what was asked:
  // memory follows the bytes that actually arrived, not a peer's word.
  const size_t wanted = std::min(limit, std::max(count * 2, kRecvStep));
  if (wanted <= recv_buffer_.size()) return true;
  try {
    recv_buffer_.resize(wanted);
  } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
    CV_LOGGER(0).Error("Failed to allocate receive buffer %lu bytes len",
                       static_cast<unsigned long>(wanted));
    error = ENOMEM;
    return false;
  }
  recv_capacity_ = recv_buffer_.capacity();
  return true;
}

size_t TransportImpl::DoSend(const uint8_t* data, size_t length, int& error) {
  if (dead_) {
    // Ended (or failed by a write time-out): what is still queued goes
    // unwritten and unlogged, not one failing write and one line each.
    error = IO::kNotConnected;
    return 0;
  }
  error = 0;
  size_t sent = 0;
  while (sent < length) {
    const int written = socket_->Write(data + sent, length - sent, &error);
    if (written < 1) {
      CV_LOGGER(0).Error("Write(%llu): %s (%d)", static_cast<unsigned long long>(length - sent),
                         IO::ErrorText(error).c_str(), error);
      if (error == ETIMEDOUT) {
        // A peer that took nothing for the whole write time-out: the stream
        // cannot go on past a partial write, and the owner learns of it from
        // the failed operations (the receive wakes with an error too).
        dead_ = true;
        socket_->Close();
      }
      return sent;
    }
    sent += static_cast<size_t>(written);
  }
  return sent;
}

int TransportImpl::ReadSome(uint8_t* destination, size_t room, size_t missing, int& error) {
  const int got = socket_->Read(destination, room, &error);
  if (got <= 0)
    CV_LOGGER(0).Error("Read(%llu): %s (%d)", static_cast<unsigned long long>(missing),
                       IO::ErrorText(error).c_str(), error);
  return got;
}

size_t TransportImpl::DoRecv(size_t length, bool exact, int& error) {
  error = 0;
  size_t count = 0;
  while (count < length) {
    if (count >= recv_buffer_.size() && !GrowRecvBuffer(count, length, error)) return count;
    const size_t room = std::min(recv_buffer_.size(), length) - count;
    const int got = ReadSome(recv_buffer_.data() + count, room, length - count, error);
    if (got <= 0) {
      if (exact && error == 0) error = kIncomplete;
      return count;
    }
    count += static_cast<size_t>(got);
    if (!exact) break;
  }
  return count;
}

size_t TransportImpl::DoRecvInto(uint8_t* destination, size_t length, int& error) {
  error = 0;
  size_t count = 0;
  while (count < length) {
    const int got = ReadSome(destination + count, length - count, length - count, error);
    if (got <= 0) {
      if (error == 0) error = kIncomplete;
      return count;
    }
    count += static_cast<size_t>(got);
  }
  return count;
}

size_t TransportImpl::DoRecvUntil(size_t limit, const char* delimiter, size_t delimiter_length,
                                  int& error) {
  error = kIncomplete;
  size_t count = 0;
  while (count < limit) {
    if (count >= recv_buffer_.size() && !GrowRecvBuffer(count, limit, error)) return 0;
    uint8_t* buffer = recv_buffer_.data();
    int code = 0;
    // One byte at a time: what follows the delimiter stays in the socket.
    const int got = socket_->Read(buffer + count, 1, &code);
    if (got <= 0) {
      CV_LOGGER(0).Error("Read(1): %s (%d)", IO::ErrorText(code).c_str(), code);
      // A socket that failed without a code must not look like success.
      error = code != 0 ? code : kIncomplete;
      return 0;
    }
    ++count;
    if (count >= delimiter_length &&
        std::memcmp(buffer + count - delimiter_length, delimiter, delimiter_length) == 0) {
      error = 0;
      return count;
    }
  }
  return count;
}

}  // namespace corvane::IO
