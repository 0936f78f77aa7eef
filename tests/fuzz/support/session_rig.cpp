/*
 * Keeps one logged-in session alive for the whole run, with its outward connections replaced by
 * recorders. The constructor sets up the network, the scratch root and the seams before it creates
 * the session, then activates it and attaches a recording client. Inputs reach the session through
 * OnLoop, which waits for its work loop; connection attempts collect in a list shared by the fakes
 * and are fetched with TakeAttempts. Reset brings the session and its user record back to an empty
 * state between inputs.
 */
#include "tests/fuzz/support/session_rig.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>

#include "core/settings_user.h"
#include "net/tcp_connector.h"
#include "peers/udp_hole_puncher.h"
#include "tests/fuzz/support/fault.h"
#include "tests/fuzz/support/fuzzer_flags.h"
#include "tests/fuzz/support/own_network.h"
#include "tests/support/temp_root.h"

namespace corvane::fuzz {

namespace {

// Guards `attempts`, which the fakes fill from whatever thread calls them while the target's
// thread empties it.
std::mutex attempts_mutex;
std::vector<SessionRig::Attempt> attempts;

void Record(bool punch, std::vector<std::string> endpoints) {
  std::lock_guard<std::mutex> lock(attempts_mutex);
  attempts.push_back({punch, std::move(endpoints)});
}

// Takes the endpoints and never connects: the attempt stays pending until
// the connection is cancelled.
class RecordedConnector final : public Net::TCPConnector {
 public:
  bool Connect(const std::string& host, const std::string& port, OnConnect cb) override {
    // Goes through the list overload, so a single endpoint is recorded in the same form as
    // several.
    return Connect(Endpoints{{host, port}}, std::move(cb));
  }
  bool Connect(Endpoints endpoints, OnConnect cb) override {
    // A refused call leaves no attempt behind. An accepted one records all its endpoints as one
    // attempt and lets the callback go uncalled.
    if (endpoints.empty() || !cb) return false;
    std::vector<std::string> texts;
    for (const auto& [host, port] : endpoints) texts.push_back(host + ":" + port);
    Record(false, std::move(texts));
    return true;
  }
  void Terminate() override {}
  int AwaitThreads(int64_t) override { return 0; }
};

// Binds nothing and punches nowhere: the punch stays pending until stopped.
class RecordedPuncher final : public Net::NATT::UDPHolePuncher {
 public:
  bool Bind(boost::asio::ip::address_v4& external, unsigned short& port) override {
    // Reports the same made-up address that the constructor gives the session as its local UDP
    // address.
    external = boost::asio::ip::address_v4(SessionRig::kLocalUDPAddress);
    port = 40000;
    return true;
  }
  void Launch(const std::string& host, const std::string& port, Completion) override {
    Record(true, {host + ":" + port});
  }
  void Shutdown() override {}
  void Wait() override {}
  void Stop() override {}
};

}  // namespace

SessionRig& SessionRig::Get() {
  // Made on the first call and never deleted, so no destructor runs at exit; the exit handler ends
  // the session instead.
  static SessionRig* rig = [] {
    auto* made = new SessionRig();
    std::atexit([] { Get().End(); });
    return made;
  }();
  return *rig;
}

void SessionRig::SetUp(int* argc, char*** argv) {
  // The flags must be added while libFuzzer's initializer runs, as it reads the arguments
  // afterwards.
  KeepsStateAcrossInputs(argc, argv);
  TouchesMuchCode(argc, argv);
  Get();
}

SessionRig::SessionRig() {
  // Comes first because a user namespace can only be entered while the process has a single
  // thread.
  EnterOwnNetwork();
  // The root outlives the session's threads: it goes with the scratch
  // directory of scripts/fuzz.
  static auto* root = new testing::TempRoot();
  std::error_code ignored;
  std::filesystem::create_symlink("/proc", root->Path() / "proc", ignored);
  ::setenv("HOME", root->Path().c_str(), 1);

  SessionImpl::Seams seams;
  // One hour, so that no reconnect timer fires in the middle of an input.
  seams.timings.reconnect_ms = 3600000;
  // No listener for peers, so no port mapping either.
  seams.connector.make_acceptor = [] { return Net::TLSAcceptor::Ptr(); };
  seams.connector.make_connector = [](Net::TCPConnector::Proxy) {
    return std::make_shared<RecordedConnector>();
  };
  seams.connector.make_puncher = [](Session::DeviceConnector::IPv4) {
    return std::make_shared<RecordedPuncher>();
  };
  seams.probes.queue_limit = 0;
  seams.probes.threads = 1;
  seams.usb_driver_started = [] { return true; };
  seams.com_driver_started = [] { return false; };
  seams.interface_state = [](const boost::asio::ip::address_v4&) {
    return Net::NATT::InterfaceState();
  };
  // Set on the class and not on an object, so this has to come before the session is made.
  SessionImpl::SetSeams(seams);

  Settings::User::Ptr record = Settings::User::Get("root", kEmail);
  {
    std::lock_guard<std::mutex> lock(record->fields_mutex);
    record->email = kEmail;
  }
  record->Save();
  session_ = std::make_shared<SessionImpl>(record, [](Settings::User::Ptr, const std::string&) {});
  session_->OwnerSet();
  Json::Value answer(Json::objectValue);
  answer["nid"] = kNodeId;
  answer["server"] = "fuzz";
  // `answer` is captured by reference, which holds because OnLoop returns only after the work has
  // run.
  OnLoop([&answer](SessionImpl& session) {
    session.Activate(answer);
    session.UpdateLocalUDPAddress(kLocalUDPAddress);
  });
  client_ = RecordingConnection::Create();
  client_link_ = client_;
  if (!session_->AddControlClient(client_link_, "root")) {
    std::fprintf(stderr, "fuzz: the control client was not taken\n");
    std::abort();
  }
  // Needs both the session and the client in place; it also discards whatever the setup itself
  // sent or attempted.
  Reset();
}

void SessionRig::End() {
  // Makes a second call harmless, such as the one from the exit handler after a target has ended
  // the session itself.
  if (!session_) return;
  session_->Terminate();
  session_.reset();
}

std::vector<SessionRig::Attempt> SessionRig::TakeAttempts() {
  std::lock_guard<std::mutex> lock(attempts_mutex);
  return std::exchange(attempts, {});
}

void SessionRig::OnLoop(const std::function<void(SessionImpl&)>& work) {
  SessionImpl& session = *session_;
  const Core::WorkLoop::Ptr loop = session.GetWorkLoop();
  // The work, then what it queued, then what that queued in turn.
  for (int step = 0; step < 3; ++step) {
    // Shared with the queued task, so the promise still exists while set_value finishes, even if
    // the waiting thread has already moved on.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    // Steps 1 and 2 only signal. If the work queues A and A queues B, step 1 runs behind A, and
    // step 2, queued after that, runs behind B. Work queued by B is not waited for.
    const bool queued = loop->Perform([&session, &work, done, step] {
      if (step == 0) work(session);
      done->set_value();
    });
    // Far more than any input's work takes: a loop that does not come
    // back is a finding, not a hang.
    if (!queued || ran.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      Fault("the session's loop did not run the input", Json::Value());
  }
}

void SessionRig::Reset() {
  OnLoop([](SessionImpl& session) {
    // Attempts left pending by the last input are cancelled before the lists are emptied, so none
    // carries over into the next input.
    session.GetConnector().CancelAll();
    session.UpdateAccounts(Json::Value(Json::objectValue));
    Json::Value none(Json::objectValue);
    // The empty object is passed explicitly, so the update sees a list with no banners and not a
    // message without the member.
    none["banners"] = Json::Value(Json::objectValue);
    session.UpdateBanners(none);
    Json::Value team(Json::objectValue);
    team["m"] = Json::Value(Json::objectValue);
    session.UpdateTeamInfo(team);
  });
  Settings::User& record = *session_->GetUser();
  {
    // Each group of fields is cleared under its own mutex, released before the next is taken; no
    // two are held together, so the order of the blocks cannot deadlock.
    std::lock_guard<std::mutex> lock(record.fields_mutex);
    record.email = kEmail;
    record.id_user.clear();
    record.team_nick.clear();
  }
  {
    std::lock_guard<std::mutex> lock(record.invites_mutex);
    record.invites.clear();
  }
  {
    std::lock_guard<std::mutex> lock(record.locked_devices_mutex);
    record.locked_devices.clear();
    record.first_sight_locks.clear();
  }
  {
    std::lock_guard<std::mutex> lock(record.device_descriptions_mutex);
    record.device_descriptions.clear();
  }
  {
    std::lock_guard<std::mutex> lock(record.disconnect_timeouts_mutex);
    record.disconnect_timeouts.clear();
  }
  {
    std::lock_guard<std::mutex> lock(record.pending_connections_mutex);
    record.pending_connections.clear();
  }
  {
    std::lock_guard<std::mutex> lock(record.comport_virtual_names_mutex);
    record.comport_virtual_names.clear();
  }
  {
    std::lock_guard<std::mutex> lock(record.node_names_mutex);
    record.node_names.clear();
  }
  // Done last, as the steps above may themselves make the session send messages or start attempts,
  // which would otherwise be counted for the next input.
  TakeAttempts();
  client_->Take();
}

}  // namespace corvane::fuzz
