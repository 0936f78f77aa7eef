#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <thread>

namespace corvane::testing {

// A loopback TCP peer that runs a script on each connection it accepts, one
// connection after the other, until it is destroyed. It stands in for
// servers and proxies whose replies a test must choose byte by byte.
class ScriptedPeer {
 public:
  using Script = std::function<void(int socket)>;

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  int Connections() const { return connections_.load(); }
  // Waits (at most 10 s) until `count` connections were accepted; the count.
  // A client's connect completes before the accept here returns.
  int WaitConnections(int count);

  // Helpers for scripts; each waits at most 10 s.
  static std::string Read(int socket, size_t count);
  // Up to and including the first "\r\n\r\n" (or what came before the end).
  static std::string ReadHead(int socket);
  static void Write(int socket, const std::string& bytes);
  // Copies bytes back until the other side ends the stream.
  static void Echo(int socket);

 private:
  Script script_;
  int listener_ = -1;
  int port_ = -1;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable accepted_;
  std::thread thread_;
};

// A listener on 127.0.0.1 with a backlog of 1 that never accepts, its queue
// filled: a connect to it never completes.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string PortText() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = -1;
  int fillers_[3] = {-1, -1, -1};
};

}  // namespace corvane::testing
