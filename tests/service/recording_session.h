#pragma once

// A session double for the daemon's tests: records what the daemon asks of
// it, with the time of each call, into a journal shared by all sessions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/daemon.h"
#include "service/session.h"

namespace corvane::testing {

class SessionJournal {
 public:
  struct Entry {
    std::string line;  // "create a@x", "devices a@x USB/1,USB/2", "client a@x", "terminate a@x"
    int64_t at_ms;     // steady clock
  };
  void Push(const std::string& line);
  std::vector<Entry> Entries();
  std::vector<std::string> Lines();
  // Waits until `count` lines equal `line`.
  bool WaitFor(const std::string& line, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  size_t Count(const std::string& line);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

class RecordingSession : public Session {
 public:
  RecordingSession(Settings::User::Ptr user, OnLogout on_logout, SessionJournal& journal,
                   bool accept_clients);
  void Terminate() override;
  Settings::User::Ptr GetUser() const override { return user_; }
  void UpdateDevices(const Devices& devices) override;
  bool AddControlClient(JSON::Connection::Ptr connection, const std::string& os_user) override;

  const OnLogout on_logout;
  // Runs inside UpdateDevices after the journal line, on the caller's thread.
  std::function<void()> on_devices;

 private:
  std::string Email() const;
  Settings::User::Ptr user_;
  SessionJournal& journal_;
  bool accept_clients_;
  std::mutex mutex_;
  std::vector<JSON::Connection::Ptr> clients_;
};

// A factory for Daemon::Options that makes recording sessions and keeps them.
struct RecordingSessions {
  SessionJournal journal;
  bool accept_clients = true;
  std::mutex mutex;
  std::vector<std::shared_ptr<RecordingSession>> made;
  std::function<Session::Ptr(Settings::User::Ptr, Session::OnLogout)> Factory();
};

}  // namespace corvane::testing
