#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/transport_errors.h"
#include "net/io_socket.h"

namespace corvane::IO {

// An asynchronous transport over one connected socket: receives run in
// posting order on the transport's receive loop, sends in issue order on its
// send loop. It neither frames nor retries, and never closes itself on an
// error: its owner calls Shutdown.
class Transport {
 public:
  using Ptr = std::shared_ptr<Transport>;
  // Data valid only during the call.
  using OnRecv = std::function<void(const uint8_t* data, size_t count, int error)>;
  using OnSent = std::function<void(size_t sent, int error)>;
  // 0 not set, 1 local end was the TLS server, 2 the TLS client.
  using Direction = int;

  // Makes the transport over a connected socket and starts its two loops,
  // with the process's write time-out unless `write_timeout_ms` gives one
  // (0: none).
  static Ptr Create(const Socket::Ptr& socket, int64_t write_timeout_ms = -1);
  // The write time-out of transports made from now on; 20 s unless changed.
  // A write that makes no progress for that long fails the transport with
  // ETIMEDOUT: its socket is closed and later operations fail.
  static int64_t GetDefaultWriteTimeout();
  static void SetDefaultWriteTimeout(int64_t milliseconds);

  virtual ~Transport();

  virtual void Shutdown() = 0;
  virtual std::string GetDescription() const = 0;
  virtual int GetType() const = 0;
  virtual bool IsOpen() const = 0;
  virtual void GetStatistics(uint64_t& received, uint64_t& sent) = 0;
  virtual void SetDirection(Direction direction) = 0;
  virtual Direction GetDirection() const = 0;

  // Synchronous sends: wait until written (by the caller itself when no
  // queued send is ahead, in issue order either way); bytes sent, or -1 when
  // the transport is dead or its loop refused, or (error EMSGSIZE, nothing
  // written) when the length exceeds what the count can state. Not to be
  // called on the send loop.
  virtual int Send(const void* data, size_t length) = 0;
  virtual int Send(const void* data, size_t length, int& error) = 0;
  // Asynchronous send of a copy; true when queued. `done` runs on the send loop.
  virtual bool Send(const void* data, size_t length, OnSent done) = 0;
  // Asynchronous send without a copy: `owner` keeps the bytes alive and
  // unchanged until `done` has run; true when queued. The default sends a copy.
  virtual bool SendShared(std::shared_ptr<const void> owner, const void* data, size_t length,
                          OnSent done);

  // Receives, true when queued; `done` runs on the receive loop.
  // Recv: whatever one read gives (1..size). RecvExact: exactly size bytes.
  // RecvUntil/RecvUntilChars: up to and including the delimiter, at most 1 MiB.
  virtual bool Recv(size_t size, OnRecv done) = 0;
  virtual bool RecvExact(size_t size, OnRecv done) = 0;
  virtual bool RecvUntil(char delimiter, OnRecv done) = 0;
  virtual bool RecvUntilChars(std::string delimiter, OnRecv done) = 0;
  // RecvExact straight into `destination`, which the caller keeps writable
  // until `done` has run or the transport is gone; `done` gets it as its
  // data. The default receives into the transport's buffer and copies.
  virtual bool RecvExactInto(void* destination, size_t size, OnRecv done);
};

}  // namespace corvane::IO
