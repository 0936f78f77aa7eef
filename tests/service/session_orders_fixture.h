#pragma once

// What the tests of the server's link orders share: a session logged in at
// the stand-in central server whose link connector's TCP connections are
// recorded, orders sent with fresh tags, the node's reports looked up by id,
// and a second node's session beside the first.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "net/tcp_connector.h"
#include "peers/udp_hole_puncher_impl.h"
#include "tests/peers/device_connections_support.h"
#include "tests/service/session_fixture.h"

namespace corvane::testing {

// Records what the link connector asks of its TCP connectors, then connects
// for real.
class RecordingTCPConnector : public Net::TCPConnector {
 public:
  struct Call {
    Proxy use;
    Endpoints endpoints;
  };
  static std::vector<Call>& Calls() {
    static std::vector<Call> calls;
    return calls;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Call> Taken() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Calls();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Calls().clear();
  }

  explicit RecordingTCPConnector(Proxy use) : use_(use), real_(Net::TCPConnector::Create(use)) {}
  bool Connect(const std::string& host, const std::string& port, OnConnect cb) override {
    return Connect(Endpoints{{host, port}}, std::move(cb));
  }
  bool Connect(Endpoints endpoints, OnConnect cb) override {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Calls().push_back({use_, endpoints});
    }
    return real_->Connect(std::move(endpoints), std::move(cb));
  }
  void Terminate() override { real_->Terminate(); }
  int AwaitThreads(int64_t bound_ms) override { return real_->AwaitThreads(bound_ms); }

 private:
  Proxy use_;
  Net::TCPConnector::Ptr real_;
};

inline size_t LogCount(const std::string& needle) {
  size_t count = 0;
  for (const auto& line : ServiceLog().Lines())
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

inline std::string EndpointsText(const Net::TCPConnector::Endpoints& endpoints) {
  std::string text;
  for (const auto& [host, port] : endpoints) text += (text.empty() ? "" : " ") + host + ":" + port;
  return text;
}

class SessionOrdersTest : public SessionFixture {
 protected:
  // Another node of the account, logged in beside the fixture's own.
  struct Peer {
    Settings::User::Ptr record;
    std::shared_ptr<SessionImpl> session;
    std::string link;  // its link's id at the stand-in
    unsigned short port = 0;
  };

  SessionOrdersTest() {
    RecordingTCPConnector::Clear();
    // The session's own steps: the chat manager, registry and node model run.
    seams_.make_steps = [] { return std::make_shared<SessionSteps>(); };
    // The registry's USB transports are scripted.
    seams_.connections.make_transport = transports_.Factory();
    seams_.connections.terminate_wait_ms = 2000;
    // Punchers skip the probe of an outside host: the local address is the
    // external one.
    seams_.connector.make_puncher = [](Session::DeviceConnector::IPv4 local) {
      const boost::asio::ip::address_v4 address(local);
      return std::shared_ptr<Net::NATT::UDPHolePuncher>(
          Net::NATT::UDPHolePuncherImpl::CreateProbed(address, address, 0));
    };
    // No interface of the machine is taken for hole punching; tests set the
    // local UDP address themselves.
    seams_.interface_state = [](const boost::asio::ip::address_v4&) {
      return Net::NATT::InterfaceState();
    };
    seams_.connector.make_connector = [](Net::TCPConnector::Proxy use) {
      return std::make_shared<RecordingTCPConnector>(use);
    };
  }

  // Sends the order (JSON text) with a fresh tag; its acknowledgement.
  Json::Value Order(CentralStandIn& central, const std::string& text) {
    Json::Value message;
    EXPECT_TRUE(Core::ParseJson(text, message)) << text;
    message["tag"] = "o" + std::to_string(++tags_);
    EXPECT_TRUE(central.Send(message));
    return central.NextAnswer(message["tag"].asString());
  }

  // The first report `cmd` about `id` ("cid" or "chid") the node has sent so
  // far or sends within the time-out; null when none.
  Json::Value Report(CentralStandIn& central, const std::string& cmd, const std::string& key,
                     const std::string& id) {
    Json::Value found;
    Eventually([&] {
      const auto reports = Reports(central, "", cmd, key, id);
      if (reports.empty()) return false;
      found = reports.front();
      return true;
    });
    return found;
  }

  bool StoredActivity() {
    const Json::Value stored = Settings::User::GetUserInfo(record_->title, record_->email);
    return stored["activity"].asBool();
  }

  // The fixture's session as node 42 (serial 0x1389), then `peer` as node 43
  // (serial 0x138a), each with the id of its link at the stand-in.
  void TwoNodes(CentralStandIn& central) {
    Peer& peer = peer_;
    central.Set("nid", "42");
    ASSERT_NO_FATAL_FAILURE(Active(central));
    own_link_ = LastLink(central);
    {
      std::lock_guard<std::mutex> lock(record_->fields_mutex);
      own_port_ = record_->p2p_port;
    }
    central.Set("nid", "43");
    peer.record = AddRecord("owner@example.test", NodeIdentity("43", "hw-test-2", 5002));
    {
      std::lock_guard<std::mutex> lock(peer.record->fields_mutex);
      peer.record->p2p_port = static_cast<uint16_t>(FreeLoopbackPort());
      peer.port = peer.record->p2p_port;
    }
    peer.record->Save();
    peer.session = std::dynamic_pointer_cast<SessionImpl>(
        Session::Create(peer.record, [](Settings::User::Ptr, const std::string&) {}));
    ASSERT_TRUE(peer.session);
    ASSERT_TRUE(Eventually([&] { return peer.session->IsActivated(); }));
    Settle(*peer.session);
    ASSERT_TRUE(Eventually([&] { return LastLink(central) != own_link_; }));
    peer.link = LastLink(central);
  }

  ~SessionOrdersTest() override { EndPeer(peer_); }

  void EndPeer(Peer& peer) {
    if (!peer.session) return;
    peer.session->Terminate();
    std::weak_ptr<SessionImpl> gone = peer.session;
    peer.session.reset();
    EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
  }

  // The address hole punching starts from, set on the session's loop.
  static void SetLocalUDPAddress(SessionImpl& session, uint32_t address) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(session.Post([&ran, address](SessionImpl& self) {
      self.UpdateLocalUDPAddress(address);
      ran = true;
    }));
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  }

  // Waits until what the session's loop was doing (the activation) is done.
  static void Settle(SessionImpl& session) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(session.Post([&ran](SessionImpl&) { ran = true; }));
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  }

  // Logged in, the activation's steps done.
  void Active(CentralStandIn& central) {
    ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
    Settle(*session_);
  }

  // Reads what the stand-in printed meanwhile (Lines alone may read nothing).
  static void Pump(CentralStandIn& central) { central.QuietFor("\x02", ms(20)); }

  static std::string LastLink(CentralStandIn& central) {
    Pump(central);
    const auto lines = central.Lines("LINK ");
    if (lines.empty()) return {};
    const std::string& line = lines.back();
    return line.substr(5, line.find(' ', 5) - 5);
  }

  // Sends the order to one link; its acknowledgement.
  Json::Value OrderTo(CentralStandIn& central, const std::string& link, const std::string& text) {
    Json::Value message;
    EXPECT_TRUE(Core::ParseJson(text, message)) << text;
    message["tag"] = "o" + std::to_string(++tags_);
    EXPECT_TRUE(central.Do("sendto " + link + " " + Core::JsonCompact(message)));
    return central.NextAnswer(message["tag"].asString());
  }

  // Where in what link `link` sent the first message satisfying `match`
  // stands; -1 when none.
  template <class Match>
  static int SentAt(CentralStandIn& central, const std::string& link, Match match) {
    Pump(central);
    int index = 0;
    for (const auto& line : central.Lines("RECV " + link + " ")) {
      Json::Value message;
      if (Core::ParseJson(line.substr(line.find('{')), message) && match(message)) return index;
      ++index;
    }
    return -1;
  }

  // Every report `cmd` about `id` that link `link` ("" any) has sent so far.
  static std::vector<Json::Value> Reports(CentralStandIn& central, const std::string& link,
                                          const std::string& cmd, const std::string& key,
                                          const std::string& id) {
    std::vector<Json::Value> found;
    Pump(central);
    for (const auto& line : central.Lines("RECV ")) {
      const size_t space = line.find(' ', 5);
      if (space == std::string::npos) continue;
      if (!link.empty() && line.substr(5, space - 5) != link) continue;
      Json::Value message;
      if (!Core::ParseJson(line.substr(space + 1), message)) continue;
      if (message["cmd"].asString() == cmd && !message.isMember("err") &&
          message[key].asString() == id)
        found.push_back(message);
    }
    return found;
  }

  int tags_ = 0;
  dc::FakeFactory transports_;
  Peer peer_;
  std::string own_link_;
  unsigned short own_port_ = 0;
};


}  // namespace corvane::testing
