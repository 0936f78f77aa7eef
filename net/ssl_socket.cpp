#include "net/ssl_socket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <exception>

#include "core/logging.h"
#include "core/tools.h"
#include "net/io_transport.h"
#include "net/ssl_certificates.h"

namespace corvane::Net {

namespace {

std::atomic<int64_t> handshake_timeout_ms{30000};

// Waits until the descriptor is ready for what the library asked, at most
// `timeout_ms` (-1 without bound). False on time-out or failure.
bool WaitFor(int descriptor, int want, int timeout_ms) {
  pollfd entry{descriptor, static_cast<short>(want == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

int TlsErrorToErrno(int category, int system_error, bool reading) {
  switch (category) {
    case SSL_ERROR_ZERO_RETURN:
      return reading ? IO::kStreamEnded : EPIPE;
    case SSL_ERROR_SYSCALL: {
      if (system_error != 0) return system_error;
      // A system error the library queued itself (OpenSSL 3 does so).
      const unsigned long queued = ERR_peek_last_error();
      if (queued != 0 && ERR_GET_LIB(queued) == ERR_LIB_SYS && ERR_GET_REASON(queued) > 0)
        return ERR_GET_REASON(queued);
      return reading ? IO::kStreamEnded : ECONNRESET;
    }
    case SSL_ERROR_SSL: {
      const unsigned long queued = ERR_peek_last_error();
      if (queued != 0 && ERR_GET_LIB(queued) == ERR_LIB_SYS && ERR_GET_REASON(queued) > 0)
        return ERR_GET_REASON(queued);
      return EPROTO;
    }
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return EAGAIN;
    default:
      return EPROTO;
  }
}

std::string TlsErrorText() {
  const unsigned long queued = ERR_peek_last_error();
  if (queued == 0) return "no library error";
  char text[256];
  ERR_error_string_n(queued, text, sizeof text);
  return text;
}

int64_t GetHandshakeTimeout() { return handshake_timeout_ms.load(); }
void SetHandshakeTimeout(int64_t milliseconds) { handshake_timeout_ms = milliseconds; }

std::shared_ptr<SSLSocket> SSLSocket::Create(const std::string& description, ::SSL* connection) {
  return std::make_shared<SSLSocket>(description, connection);
}

namespace {

BIO_METHOD* SinkMethod(int (*write)(BIO*, const char*, int),
                       long (*control)(BIO*, int, long, void*)) {
  static BIO_METHOD* const method = [&] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed records");
    if (made && (BIO_meth_set_write(made, write) != 1 || BIO_meth_set_ctrl(made, control) != 1 ||
                 BIO_meth_set_create(made, [](BIO* sink) {
                   BIO_set_init(sink, 1);
                   return 1;
                 }) != 1)) {
      BIO_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

}  // namespace

SSLSocket::SSLSocket(const std::string& description, ::SSL* connection)
    : IO::Socket(description), connection_(connection) {
  if (!connection_) return;
  descriptor_ = SSL_get_fd(connection_);
  // A record is at most 16 KiB: read and written one by one, a megabyte
  // costs a hundred and more system calls. Reads go through a buffer that
  // takes what has arrived, up to kReadAhead bytes, in one call; the
  // library's own read-ahead fills only the room left behind the records it
  // still holds, often a few KiB. Records written go to sealed_, which a
  // write hands to the descriptor itself, outside the lock.
  BIO* descriptor = SSL_get_wbio(connection_);
  BIO* ahead = BIO_new(BIO_f_buffer());
  if (descriptor && ahead && BIO_set_read_buffer_size(ahead, kReadAhead) == 1 &&
      BIO_up_ref(descriptor) == 1) {
    SSL_set0_rbio(connection_, BIO_push(ahead, descriptor));
  } else {
    BIO_free(ahead);
  }
  BIO_METHOD* method = SinkMethod(&SSLSocket::SinkWrite, &SSLSocket::SinkControl);
  BIO* sink = method ? BIO_new(method) : nullptr;
  if (sink) {
    BIO_set_data(sink, this);
    SSL_set0_wbio(connection_, sink);
  } else {
    // Records then go to the descriptor one by one, straight from the library.
    CV_LOGGER(0).Warning("no record sink for '%s': %s", description.c_str(), TlsErrorText().c_str());
    ERR_clear_error();
  }
}

SSLSocket::~SSLSocket() {
  Close();
  SSL_free(connection_);
}

int SSLSocket::SinkWrite(BIO* sink, const char* data, int length) {
  auto* self = static_cast<SSLSocket*>(BIO_get_data(sink));
  if (length <= 0) return 0;
  try {
    // Bytes of the buffer's own type: one memmove, not a loop converting each.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    self->sealed_.insert(self->sealed_.end(), bytes, bytes + length);
  } catch (const std::exception&) {  // no exception may cross the library
    return -1;
  }
  return length;
}

long SSLSocket::SinkControl(BIO* sink, int command, long, void*) {
  auto* self = static_cast<SSLSocket*>(BIO_get_data(sink));
  switch (command) {
    case BIO_CTRL_FLUSH:
      // The library flushes after an alert (our close-notify among them): it
      // goes now if it can, else before the next write's records.
      if (!self->handing_) self->TrySendSealedLocked();
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->sealed_.size());
    default:
      return 0;
  }
}

int SSLSocket::WriteAvailable(const std::vector<uint8_t>& bytes, size_t& done) {
  while (done < bytes.size()) {
    const ssize_t sent = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return sent < 0 ? errno : ECONNRESET;
  }
  return 0;
}

void SSLSocket::TrySendSealedLocked() {
  size_t done = 0;
  WriteAvailable(sealed_, done);
  sealed_.erase(sealed_.begin(), sealed_.begin() + static_cast<std::ptrdiff_t>(done));
}

int SSLSocket::Read(void* buffer, size_t length, int* error) {
  if (length == 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!connection_ || closed_) {
    *error = IO::kNotConnected;
    return -1;
  }
  ++users_;
  const int count = ReadLocked(lock, buffer, length, error);
  LeaveLocked();
  if (count > 0) CountReceived(static_cast<uint64_t>(count));
  return count;
}

int SSLSocket::Write(const void* data, size_t length, int* error) {
  // A write that gets nothing accepted by the deadline fails: a peer that
  // stopped reading must not hold the writer, and whoever queues behind it,
  // for good.
  const int64_t timeout = GetWriteTimeout();
  const int64_t deadline = timeout > 0 ? Core::Tools::SteadyTime() + timeout : 0;
  std::lock_guard<std::mutex> order(order_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!connection_ || closed_) {
    *error = IO::kNotConnected;
    return -1;
  }
  ++users_;
  const int count = WriteLocked(lock, data, length, error, deadline);
  LeaveLocked();
  if (count > 0) CountSent(static_cast<uint64_t>(count));
  return count;
}

int SSLSocket::ReadLocked(std::unique_lock<std::mutex>& lock, void* buffer, size_t length,
                          int* error) {
  const int size = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  int result;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    result = SSL_read(connection_, buffer, size);
    const int system_error = errno;
    if (result > 0) break;
    const int code = SSL_get_error(connection_, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      lock.unlock();
      WaitFor(descriptor_, code, 1000);
      lock.lock();
      if (closed_) {
        *error = IO::kNotConnected;
        result = -1;
        break;
      }
      continue;
    }
    if (result == 0 || code == SSL_ERROR_ZERO_RETURN) {
      // The peer ended the stream (with or without its close-notify).
      *error = IO::kStreamEnded;
      result = 0;
    } else {
      result = Failed(code, system_error, true, result, error);
    }
    break;
  }
  // What a failure queued is read and logged by now; left queued it would
  // outlive the call on whatever thread read, the caller's own included.
  if (result <= 0) ERR_clear_error();
  return result;
}

int SSLSocket::WriteLocked(std::unique_lock<std::mutex>& lock, const void* data, size_t length,
                           int* error, int64_t deadline) {
  const int size = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  const auto* bytes = static_cast<const char*>(data);
  int result;
  // Each library write seals one record; a write seals records up to
  // kGathered bytes (so that a reader waits no longer for the lock) and
  // hands them to the descriptor at once. Every system call on the link
  // runs the whole network path below it, so fewer and larger ones cost
  // less per byte.
  int written = 0;
  const auto handOver = [&]() -> int {
    outgoing_.clear();
    outgoing_.swap(sealed_);
    handing_ = true;
    lock.unlock();
    const int failure = HandOver(outgoing_, deadline);
    lock.lock();
    handing_ = false;
    if (failure == 0) return written;
    *error = failure;
    return -1;
  };
  for (;;) {
    ERR_clear_error();
    errno = 0;
    result = SSL_write(connection_, bytes + written, size - written);
    const int system_error = errno;
    if (result > 0) {
      written += result;
      if (written < size && written < kGathered) continue;
      result = handOver();
      break;
    }
    const int code = SSL_get_error(connection_, result);
    if (written > 0) {
      // The records sealed go out and count; whatever stopped this one
      // meets the next call again.
      ERR_clear_error();
      result = handOver();
      break;
    }
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // A write that needs the peer's bytes competes with the reader for
      // them; it looks again soon rather than wait for bytes already taken.
      int wait = code == SSL_ERROR_WANT_READ ? 20 : 1000;
      if (deadline != 0) {
        const int64_t left = deadline - Core::Tools::SteadyTime();
        if (left <= 0) {
          *error = ETIMEDOUT;
          result = -1;
          break;
        }
        wait = static_cast<int>(std::min<int64_t>(wait, left));
      }
      lock.unlock();
      WaitFor(descriptor_, code, wait);
      lock.lock();
      if (closed_) {
        *error = IO::kNotConnected;
        result = -1;
        break;
      }
      continue;
    }
    result = Failed(code, system_error, false, result, error);
    break;
  }
  if (result <= 0) ERR_clear_error();
  return result;
}

int SSLSocket::Failed(int code, int system_error, bool reading, int result, int* error) {
  // Owners get an errno-style code; the library's own words go to the log.
  *error = TlsErrorToErrno(code, system_error, reading);
  if (code == SSL_ERROR_SSL)
    CV_LOGGER(0).Error("TLS %s on '%s' failed: %s", reading ? "read" : "write",
                       GetDescription().c_str(), TlsErrorText().c_str());
  return result == 0 ? -1 : result;
}

int SSLSocket::HandOver(const std::vector<uint8_t>& bytes, int64_t deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (closed_) return IO::kNotConnected;
    const int failure = WriteAvailable(bytes, done);
    if (failure != 0) return closed_ ? IO::kNotConnected : failure;
    if (done == bytes.size()) break;
    int wait = 1000;
    if (deadline != 0) {
      const int64_t left = deadline - Core::Tools::SteadyTime();
      if (left <= 0) return ETIMEDOUT;
      wait = static_cast<int>(std::min<int64_t>(wait, left));
    }
    WaitFor(descriptor_, SSL_ERROR_WANT_WRITE, wait);
  }
  return 0;
}

void SSLSocket::LeaveLocked() {
  if (--users_ == 0 && release_pending_) {
    release_pending_ = false;
    ::close(descriptor_);
  }
}

bool SSLSocket::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_ && !closed_ && SSL_get_shutdown(connection_) == 0;
}

void SSLSocket::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_ || closed_) return;
  closed_ = true;
  ERR_clear_error();
  SSL_shutdown(connection_);  // sends our close-notify; does not wait for the peer's
  ::shutdown(descriptor_, SHUT_RDWR);
  if (users_ == 0)
    ::close(descriptor_);
  else
    release_pending_ = true;  // the last waiting call releases it
  SSL::ReleaseThreadErrorState();
}

void RestoreBlocking(SOCKET descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
}

::SSL* CreateSSL(SOCKET descriptor, SSL_CTX* context, bool server) {
  const auto fail = [descriptor](::SSL* connection, const char* what) -> ::SSL* {
    CV_LOGGER(0).Error("%s", what);
    SSL_free(connection);
    if (descriptor >= 0) RestoreBlocking(descriptor);
    SSL::ReleaseThreadErrorState();
    return nullptr;
  };
  if (!context) return fail(nullptr, "No SSL Context provided");
  ::SSL* connection = SSL_new(context);
  if (!connection) return fail(nullptr, "Unable to create SSL object");
  const int flags = descriptor >= 0 ? ::fcntl(descriptor, F_GETFL) : -1;
  if (flags < 0 || SSL_set_fd(connection, descriptor) != 1 ||
      ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(connection, "Unable to setup SSL connection");
  // A TCP close without close-notify ends the stream like one with it.
  SSL_set_options(connection, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_mode(connection, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  const int64_t deadline = Core::Tools::SteadyTime() + GetHandshakeTimeout();
  for (;;) {
    ERR_clear_error();
    const int result = server ? SSL_accept(connection) : SSL_connect(connection);
    if (result == 1) break;
    const int code = SSL_get_error(connection, result);
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if ((code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) && left > 0 &&
        WaitFor(descriptor, code, static_cast<int>(left)))
      continue;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
      CV_LOGGER(0).Error("handshake gave no result within %lld ms",
                         static_cast<long long>(GetHandshakeTimeout()));
    else
      CV_LOGGER(0).Error("handshake failed: %s", TlsErrorText().c_str());
    return fail(connection,
                server ? "Failed to perform SSL accept" : "Failed to perform SSL connect");
  }
  SSL::ReleaseThreadErrorState();
  return connection;
}

}  // namespace corvane::Net
