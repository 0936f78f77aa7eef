#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/work_loop.h"
#include "net/json_connection.h"

namespace corvane::testing {

// What a connection's callbacks reported, in order, as lines such as
// "command banner t1 {...}", "ack t1", "response t1", "error t1 bad",
// "failure 104".
class Events {
 public:
  void Push(const std::string& line);
  // Waits until at least `count` lines have come; returns all so far.
  std::vector<std::string> WaitFor(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for a line that begins with `prefix`; empty after the time-out.
  std::string WaitForPrefix(const std::string& prefix,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::string> All();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Callbacks that record into events; requests are named by `name` in lines.
JSON::Connection::OnResponse RecordResponse(Events& events, const std::string& name);
JSON::Connection::OnAcknowledged RecordAck(Events& events, const std::string& name);
JSON::Connection::OnError RecordError(Events& events, const std::string& name);
JSON::Connection::OnCommand RecordCommand(Events& events);
JSON::Connection::OnFailure RecordFailure(Events& events);

// Compact text with members in name order, the way the Python peer prints.
std::string Compact(const Json::Value& value);
Json::Value ParseJsonText(const std::string& text);

// zlib's compress of the bytes, as a type-4 payload carries them.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& data);

// A JSON connection launched with recording callbacks on its own loop.
struct RecordedConnection {
  Events events;
  Core::WorkLoop::Ptr loop;
  JSON::Connection::Ptr connection;

  bool Launch(std::shared_ptr<IO::Transport> transport, const std::string& name,
              const std::string& prefix,
              JSON::Connection::LaunchOptions options = JSON::Connection::LaunchOptions());
  ~RecordedConnection();
};

}  // namespace corvane::testing
