/*
 * Turns calls on session objects into timestamped text lines that a test can list, count or wait
 * for. Sessions made by one factory write to the same journal, so its order spans users. They hold
 * that journal by reference, so the RecordingSessions object must outlive them.
 */
#include "tests/service/recording_session.h"

#include "core/tools.h"

namespace corvane::testing {

void SessionJournal::Push(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The time is read under the lock, so entries sit in the order their times were taken.
  entries_.push_back({line, Core::Tools::SteadyTime()});
  changed_.notify_all();
}

std::vector<SessionJournal::Entry> SessionJournal::Entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<std::string> SessionJournal::Lines() {
  std::vector<std::string> lines;
  for (const auto& entry : Entries()) lines.push_back(entry.line);
  return lines;
}

bool SessionJournal::WaitFor(const std::string& line, size_t count,
                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate recounts the whole journal at each wake, so lines pushed before the call count
  // too; on timeout the result is false.
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& entry : entries_) seen += entry.line == line;
    return seen >= count;
  });
}

size_t SessionJournal::Count(const std::string& line) {
  size_t seen = 0;
  for (const auto& entry : Entries()) seen += entry.line == line;
  return seen;
}

RecordingSession::RecordingSession(Settings::User::Ptr user, OnLogout logout,
                                   SessionJournal& journal, bool accept_clients)
    : on_logout(std::move(logout)),
      user_(std::move(user)),
      journal_(journal),
      accept_clients_(accept_clients) {
  journal_.Push("create " + Email());
}

std::string RecordingSession::Email() const {
  std::lock_guard<std::mutex> lock(user_->fields_mutex);
  return user_->email;
}

void RecordingSession::Terminate() { journal_.Push("terminate " + Email()); }

void RecordingSession::UpdateDevices(const Devices& devices) {
  std::string ids;
  // Keys are joined as "USB/1,USB/2"; with no devices the journal line ends in a space after the
  // email.
  for (const auto& entry : devices) ids += (ids.empty() ? "" : ",") + entry.first;
  journal_.Push("devices " + Email() + " " + ids);
  if (on_devices) on_devices();
}

bool RecordingSession::AddControlClient(JSON::Connection::Ptr connection, const std::string&) {
  journal_.Push("client " + Email());
  // A refused client has already been journaled, but its connection is not kept.
  if (!accept_clients_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.push_back(std::move(connection));
  return true;
}

std::function<Session::Ptr(Settings::User::Ptr, Session::OnLogout)> RecordingSessions::Factory() {
  return [this](Settings::User::Ptr user, Session::OnLogout on_logout) -> Session::Ptr {
    // The constructor journals "create" before the session joins `made`, so seeing that line does
    // not yet mean `made` holds it.
    auto session = std::make_shared<RecordingSession>(std::move(user), std::move(on_logout),
                                                      journal, accept_clients);
    std::lock_guard<std::mutex> lock(mutex);
    made.push_back(session);
    return session;
  };
}

}  // namespace corvane::testing
