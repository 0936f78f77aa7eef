/*
 * Connection callbacks are turned into text lines that a test can wait for and compare. The Record
 * functions build callbacks that push into an Events object, whose mutex guards the lines shared
 * by the reporting thread and the waiting test. RecordedConnection ties such callbacks to a
 * connection and a work loop, and takes both down again in its destructor.
 */
#include "tests/net/json_link_support.h"

#include <zlib.h>

#include <json/json.h>

#include "net/json_text.h"

namespace corvane::testing {

void Events::Push(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Notifying after the lock is released lets a woken waiter take the mutex without blocking on
  // this thread.
  changed_.notify_all();
}

std::vector<std::string> Events::WaitFor(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A time-out is not reported: the lines so far are returned, so callers must check how many they
  // got.
  changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
  return lines_;
}

std::string Events::WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string found;
  changed_.wait_for(lock, timeout, [&] {
    // Each wake-up scans from the oldest line, so a line pushed before the call counts, and asking
    // again for the same prefix gives the same first match.
    for (const auto& line : lines_)
      if (line.rfind(prefix, 0) == 0) {
        found = line;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<std::string> Events::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::string Compact(const Json::Value& value) { return JSON::ValueToString(value); }

Json::Value ParseJsonText(const std::string& text) {
  Json::Value value;
  JSON::StringToValue(text, value);
  return value;
}

JSON::Connection::OnResponse RecordResponse(Events& events, const std::string& name) {
  // The events object is held by reference and must outlive the callback; the name is copied.
  return [&events, name](const Json::Value&) { events.Push("response " + name); };
}

JSON::Connection::OnAcknowledged RecordAck(Events& events, const std::string& name) {
  return [&events, name](const Json::Value&) { events.Push("ack " + name); };
}

JSON::Connection::OnError RecordError(Events& events, const std::string& name) {
  return [&events, name](const std::string& err, const Json::Value&) {
    events.Push("error " + name + " " + err);
  };
}

JSON::Connection::OnCommand RecordCommand(Events& events) {
  return [&events](const std::string& cmd, const std::string& tag, const Json::Value& message) {
    events.Push("command " + cmd + " " + tag + " " + Compact(message));
  };
}

JSON::Connection::OnFailure RecordFailure(Events& events) {
  return [&events](const std::error_code& code) {
    // The suffix keeps an equal number from another error category from passing as an errno value.
    events.Push("failure " + std::to_string(code.value()) +
                (code.category() == std::generic_category() ? "" : " (not errno)"));
  };
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data) {
  // compressBound gives the worst-case size; compress then overwrites capacity with the length
  // actually used, to which the buffer is cut.
  uLongf capacity = compressBound(data.size());
  std::vector<uint8_t> out(capacity);
  if (compress(out.data(), &capacity, data.data(), data.size()) != Z_OK) return {};
  out.resize(capacity);
  return out;
}

bool RecordedConnection::Launch(std::shared_ptr<IO::Transport> transport, const std::string& name,
                                const std::string& prefix, JSON::Connection::LaunchOptions options) {
  // On a null transport neither loop nor connection exists yet, which is why the destructor checks
  // each of them.
  if (!transport) return false;
  loop = Core::WorkLoop::Create(("cb:" + name).c_str());
  loop->Launch(1);
  connection = JSON::Connection::Create(std::move(transport), name, prefix);
  return connection->Launch(RecordCommand(events), RecordFailure(events), loop, options);
}

RecordedConnection::~RecordedConnection() {
  // The connection goes first, while the loop it was launched with still exists.
  if (connection) connection->Terminate();
  if (loop) loop->Terminate(false);
}

}  // namespace corvane::testing
