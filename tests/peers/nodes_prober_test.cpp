// The node model's endpoint probes against real listeners in the second
// namespace of a pair (testing/net/pair runs this program inside the first).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "core/json_text.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "peers/nodes_manager.h"
#include "tests/net/tls_support.h"
#include "tests/peers/connector_rig.h"
#include "tests/peers/netns.h"
#include "tests/peers/nodes_feed.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // Constructing a string from null is undefined, so an unset variable reads as empty, the same as
  // one set to nothing.
  return value ? value : "";
}

// Counts this process's open sockets, so a test can compare before and after; -1 means the
// descriptor directory couldn't be opened.
int OpenSockets() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* entry = ::readdir(dir)) {
    struct stat info {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // stat follows the link to the descriptor's target, where lstat would see just a link. The
    // descriptor opened for this listing shows up too but is a directory, so it isn't counted.
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ++count;
  }
  ::closedir(dir);
  return count;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Builds the expected endpoint list; order matters, since JSON arrays compare element by element.
Json::Value Array(std::initializer_list<const char*> texts) {
  Json::Value array(Json::arrayValue);
  for (const char* text : texts) array.append(text);
  return array;
}

// Listeners that accept and never speak, counting what they hold.
class StallListener {
 public:
  StallListener(const std::string& netns, const std::string& host, std::vector<int> ports)
      : process_([&] {
          // The process needs its whole command line when the member is constructed, so a lambda
          // called on the spot builds it. The host and then the ports go last: {6000, 6001} adds
          // "6000" and "6001".
          std::vector<std::string> argv{IpProgram(), "netns", "exec", netns, "/usr/bin/python3",
                                        STALL_LISTENER, host};
          for (int port : ports) argv.push_back(std::to_string(port));
          return argv;
        }()) {
    // Waits for the script's "ready" line, so a caller that has checked Ready() can announce the
    // ports.
    ready_ = process_.WaitForLine("ready") == "ready";
  }
  bool Ready() const { return ready_; }

  // The most connections held at once and the accepts per port.
  std::pair<int, std::map<int, int>> Stats() {
    // One request on the script's input brings one line back. "stats 3 6000:0 6001:1" parses to
    // {3, {6000: 0, 6001: 1}}.
    process_.WriteInput("stats\n");
    std::istringstream line(process_.WaitForLine("stats "));
    std::string word;
    // Stays -1 with an empty map if no reply came, so a silent script can't pass for one that held
    // no connections.
    int most = -1;
    line >> word >> most;
    std::map<int, int> counts;
    while (line >> word) {
      const auto colon = word.find(':');
      counts[std::stoi(word.substr(0, colon))] = std::stoi(word.substr(colon + 1));
    }
    return {most, counts};
  }

  // Waits until every port has accepted at least once.
  bool WaitAllAccepted(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto counts = Stats().second;
      // all_of is true for an empty range, so without the empty check a missing reply would count
      // as all ports accepted.
      if (!counts.empty() && std::all_of(counts.begin(), counts.end(),
                                         [](const auto& entry) { return entry.second > 0; }))
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  PeerProcess process_;
  bool ready_ = false;
};

// Sets up a recorder and a launched model in one namespace and starts servers in the peer's. The
// model is declared after the recorder, so it is destroyed before the delegate it reports to.
class Prober : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_netns_ = Env("CVNET_B");
    peer_ip_ = Env("CVNET_B_IP");
    // Skipping here returns before the model exists; GoogleTest then leaves out the test body but
    // still calls TearDown.
    if (peer_netns_.empty() || peer_ip_.empty())
      GTEST_SKIP() << "runs inside testing/net/pair (root)";
    Log();
    SSL::Initialize();
    if (TestAuthority().certificate.empty()) GTEST_SKIP() << "the build has its own authority";
    // This limit isn't tied to one model, so TearDown sets it back to 30000. Two seconds let
    // probes of silent listeners end soon.
    Net::SetHandshakeTimeout(2000);
    // Taken before the recorder and the model exist, so sockets they open would count as well.
    sockets_before_ = OpenSockets();
    recorder_ = std::make_unique<NodesRecorder>(
        "100", SSL::CreateContext(NodeIdentity("node 100", "64"), "", true));
    Session::NodesManager::ProbeOptions options;
    options.pause_ms = 20;
    model_ = std::make_unique<Session::NodesManager>(options);
    ASSERT_TRUE(model_->Launch(recorder_.get()));
  }

  void TearDown() override {
    // Null when SetUp skipped the test.
    if (model_) model_->Terminate();
    Net::SetHandshakeTimeout(30000);
  }

  // Endpoint(5000) gives host:5000, the form used in records and in the visible list. Label(5000)
  // gives [host]:5000, the form the prober logs, with brackets for IPv4 too.
  std::string Endpoint(int port) const { return peer_ip_ + ":" + std::to_string(port); }
  std::string Label(int port) const { return "[" + peer_ip_ + "]:" + std::to_string(port); }

  // `openssl s_server` in the peer's namespace with a node certificate.
  std::unique_ptr<PeerProcess> TlsServer(int port, const std::string& common_name,
                                         const std::string& serial_hex) {
    // The port is part of the file name, so servers of one test don't overwrite each other's
    // identity.
    const std::string file = WriteTemp(dir_.Path(), "id" + std::to_string(port) + ".pem",
                                       NodeIdentity(common_name, serial_hex));
    auto server = std::make_unique<PeerProcess>(std::vector<std::string>{
        IpProgram(), "netns", "exec", peer_netns_, OPENSSL_PROGRAM, "s_server", "-accept",
        Endpoint(port), "-cert", file, "-key", file});
    // Once this line appears the server is listening, so a probe started afterwards isn't refused
    // for coming too early.
    EXPECT_NE(server->WaitForLine("ACCEPT"), "") << server->Output();
    return server;
  }

  // A node record announcing endpoints ("addr") with its serial.
  Json::Value Record(const std::string& serial, std::map<int, bool> endpoints) {
    Json::Value record(Json::objectValue);
    record["ssl_crt_no"] = serial;
    // True announces an endpoint and false takes it back. An empty map leaves the record without
    // "addr".
    for (const auto& [port, on] : endpoints) record["addr"][Endpoint(port)] = on;
    return record;
  }

  // "disconnected." is logged for accepted and refused peers alike, so it marks the end of a probe
  // and not its success. The count runs over the captured log, so a second probe of the same port
  // is awaited with times = 2.
  bool WaitProbed(int port, int times = 1) {
    return WaitLogCount("Probe '" + Label(port) + "': disconnected.", times, 30s);
  }

  std::string peer_netns_, peer_ip_;
  int sockets_before_ = 0;
  TempDir dir_;
  std::unique_ptr<NodesRecorder> recorder_;
  std::unique_ptr<Session::NodesManager> model_;
};

TEST_F(Prober, OnlyTheExpectedNodeWithItsSerialBecomesVisible) {
  struct Case {
    const char* nid;
    const char* common_name;
    const char* certificate_serial;
    const char* ssl_crt_no;
    bool visible;
  };
  // A node becomes visible when both its name and its serial match. Serials compare as numbers, so
  // "5A" equals "5a" and a leading zero byte is ignored. An announced serial that is empty or not
  // hexadecimal, such as "5E-x", never matches, even for the right node.
  const Case cases[] = {
      {"41", "node 41", "5A", "5a", true},
      {"42", "node 42", "80F1", "80f1", true},  // top bit set: DER pads a zero byte
      {"43", "node 43", "7F112233445566778899AABBCCDDEEFF00112233",
       "007f112233445566778899aabbccddeeff00112233", true},  // 20 bytes
      {"44", "node 44", "5B", "5a", false},  // another certificate of the account
      {"45", "node 99", "5C", "5c", false},  // another node's certificate
      {"46", "node 46", "5D", "", false},
      {"47", "node 47", "5E", "5E-x", false},
  };
  std::vector<std::unique_ptr<PeerProcess>> servers;
  int port = 5000;
  // Case i gets port 5000 + i, and the loops below count the same way, so all of them must walk
  // the table in the same order. The vector keeps the servers until the test ends, because port
  // 5000 is probed again later.
  for (const auto& c : cases) servers.push_back(TlsServer(port++, c.common_name, c.certificate_serial));
  port = 5000;
  for (const auto& c : cases) ASSERT_TRUE(model_->ProcessNetworkInterfaces(c.nid, Record(c.ssl_crt_no, {{port++, true}})));
  for (port = 5000; port < 5000 + static_cast<int>(std::size(cases)); ++port)
    ASSERT_TRUE(WaitProbed(port)) << port;
  // Visibility reports run on the session's loop, possibly after the probe's last log line, so
  // they are let through before the lines are read.
  recorder_->Drain();

  const auto lines = recorder_->Lines();
  port = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nid);
    const std::string label = Label(port);
    EXPECT_EQ(model_->IsVisible(c.nid), c.visible);
    EXPECT_EQ(Count(lines, std::string("nodevis ") + c.nid + " true true"), c.visible ? 1 : 0);
    if (c.visible) {
      Json::Value expected(Json::arrayValue);
      expected.append(Endpoint(port));
      EXPECT_EQ(model_->GetVisibleEndpoints(c.nid), expected);
    } else {
      // An invisible node gives an empty array, not null.
      EXPECT_EQ(model_->GetVisibleEndpoints(c.nid), Json::Value(Json::arrayValue));
    }
    ++port;
  }
  // One for each of the nodes 41, 42 and 43.
  EXPECT_EQ(recorder_->VisibilityReportsOnLoop(), 3);
  EXPECT_EQ(model_->GetVisibleEndpoints("41"), Array({"10.77.0.2:5000"}));
  EXPECT_TRUE(Log().Contains("Probe '[10.77.0.2]:5000': connecting..."));
  // The line shows the serial that was announced, 5a, and not the 5B in the certificate.
  EXPECT_TRUE(Log().Contains("Probe '[10.77.0.2]:5003': unexpected peer - node_id 44, cert_serial - 5a."));
  EXPECT_TRUE(Log().Contains("Probe '[10.77.0.2]:5004': unexpected peer - node_id 45, cert_serial - 5c."));

  // IPv6: bracketed in the list too.
  const std::string ip6 = Env("CVNET_B_IP6");
  // Without an IPv6 address in the environment this part is passed over and the test goes on.
  if (!ip6.empty()) {
    const std::string file = WriteTemp(dir_.Path(), "id6.pem", NodeIdentity("node 48", "5F"));
    PeerProcess server6({IpProgram(), "netns", "exec", peer_netns_, OPENSSL_PROGRAM, "s_server",
                         "-accept", "[" + ip6 + "]:5020", "-cert", file, "-key", file});
    ASSERT_NE(server6.WaitForLine("ACCEPT"), "") << server6.Output();
    Json::Value record(Json::objectValue);
    record["ssl_crt_no"] = "5f";
    record["addr"]["[" + ip6 + "]:5020"] = true;
    ASSERT_TRUE(model_->ProcessNetworkInterfaces("48", record));
    ASSERT_TRUE(WaitLogCount("Probe '[" + ip6 + "]:5020': disconnected.", 1, 30s));
    EXPECT_TRUE(recorder_->WaitLine("nodevis 48 true true"));
    EXPECT_EQ(model_->GetVisibleEndpoints("48"), Array({"[fd77::2]:5020"}));
  }

  // A second endpoint of a visible node is added without a report; taking
  // the endpoints back one by one reports only the last.
  recorder_->Take();
  // The same name and serial as the server on port 5000, so it counts as another endpoint of node
  // 41.
  auto second = TlsServer(5010, "node 41", "5A");
  model_->ProcessNetworkInterfaces("41", Record("5a", {{5000, true}, {5010, true}}));
  ASSERT_TRUE(WaitProbed(5010));
  // The record repeats port 5000, which was probed once above, so its second probe has to end as
  // well.
  ASSERT_TRUE(WaitProbed(5000, 2));
  recorder_->Drain();
  EXPECT_EQ(model_->GetVisibleEndpoints("41"), Array({"10.77.0.2:5000", "10.77.0.2:5010"}));
  // Port 5010 isn't mentioned here and stays: leaving an endpoint out doesn't withdraw it, only
  // false does. The next check doesn't wait, so the withdrawal must take effect within the call.
  model_->ProcessNetworkInterfaces("41", Record("5a", {{5000, false}}));
  EXPECT_EQ(model_->GetVisibleEndpoints("41"), Array({"10.77.0.2:5010"}));
  model_->ProcessNetworkInterfaces("41", Record("5a", {{5010, false}}));
  EXPECT_FALSE(model_->IsVisible("41"));
  recorder_->Drain();
  EXPECT_EQ(recorder_->Take(), std::vector<std::string>{"nodevis 41 false false"});
}

TEST_F(Prober, DirectNeedsNoProbeAndTheOwnNodeIsNeverProbed) {
  StallListener listener(peer_netns_, peer_ip_, {6000, 6001});
  ASSERT_TRUE(listener.Ready());
  Json::Value own = Record("64", {{6000, true}});
  Json::Value direct(Json::objectValue);
  direct["direct"]["100"] = true;
  ASSERT_TRUE(model_->ProcessNetworkInterfaces("100", own));
  ASSERT_TRUE(model_->ProcessNetworkInterfaces("50", direct));
  EXPECT_TRUE(model_->IsVisible("50"));
  // Read without draining the loop, so the report must come during the call itself. Its last word
  // is false where a probe's report has true, and the own node's record adds no line.
  EXPECT_EQ(recorder_->Take(), std::vector<std::string>{"nodevis 50 true false"});
  // Another node's endpoint on the same listener shows the prober at work.
  ASSERT_TRUE(model_->ProcessNetworkInterfaces("51", Record("33", {{6001, true}})));
  ASSERT_TRUE(WaitProbed(6001));
  const auto stats = listener.Stats();
  EXPECT_EQ(stats.second.at(6001), 1);
  // The own node's record was announced first, so by the time the later endpoint has been probed,
  // a zero here means that port was left alone.
  EXPECT_EQ(stats.second.at(6000), 0);
  // The listener accepts but never answers the handshake, and an open port alone doesn't make a
  // node visible.
  EXPECT_FALSE(model_->IsVisible("51"));
}

TEST_F(Prober, TerminateCutsConnectsAndHandshakesAtOnce) {
  // Raised so that the silent handshake can't time out by itself before Terminate is called.
  Net::SetHandshakeTimeout(30000);
  // SYNs to 6100 vanish; 6200 accepts and never speaks.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "cvdrop"},
           {"nft", "add", "chain", "inet", "cvdrop", "input",
            "{ type filter hook input priority 0; policy accept; }"},
           {"nft", "add", "rule", "inet", "cvdrop", "input", "tcp", "dport", "6100", "drop"}}) {
    // Each command runs in the peer's namespace without a shell, so the chain's braces travel as a
    // single argument. The order counts: the chain needs the table and the rule needs the chain.
    std::vector<std::string> argv{IpProgram(), "netns", "exec", peer_netns_};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(RunProgram(argv), 0);
  }
  StallListener listener(peer_netns_, peer_ip_, {6200});
  ASSERT_TRUE(listener.Ready());
  ASSERT_TRUE(model_->ProcessNetworkInterfaces("60", Record("5a", {{6100, true}})));
  ASSERT_TRUE(model_->ProcessNetworkInterfaces("61", Record("5a", {{6200, true}})));
  ASSERT_TRUE(WaitLog({"Probe '" + Label(6100) + "': connecting..."}));
  // Now one probe is stuck connecting and the other in its handshake, the two states Terminate has
  // to cut. The dropped port can't confirm anything, so the log line has to do for it.
  ASSERT_TRUE(listener.WaitAllAccepted());
  // One socket per probe.
  EXPECT_EQ(OpenSockets(), sockets_before_ + 2);

  const int64_t start = Core::Tools::SteadyTime();
  model_->Terminate();
  const int64_t took = Core::Tools::SteadyTime() - start;
  // Without the cut the probes would wait 30 s each; the bound is loose for
  // loaded sanitizer runs.
  EXPECT_LT(took, 1000);
  recorder_->Drain();
  // A probe that was cut off must not report its node.
  EXPECT_TRUE(recorder_->Take().empty());
  EXPECT_EQ(OpenSockets(), sockets_before_);
}

TEST_F(Prober, AtMostFiveProbesAtOnceAndNoDuplicates) {
  // Silent peers hold a probe until this limit. Twelve ports at five a time take three rounds,
  // about 1.5 seconds in all.
  Net::SetHandshakeTimeout(500);
  std::vector<int> ports;
  std::map<int, bool> endpoints;
  for (int port = 6300; port < 6312; ++port) {
    ports.push_back(port);
    endpoints[port] = true;
  }
  StallListener many(peer_netns_, peer_ip_, ports);
  ASSERT_TRUE(many.Ready());
  ASSERT_TRUE(model_->ProcessNetworkInterfaces("70", Record("5a", endpoints)));
  ASSERT_TRUE(many.WaitAllAccepted());
  const auto stats = many.Stats();
  EXPECT_LE(stats.first, 5);
  // More than one at once shows that probes really overlap; without this, a strictly serial prober
  // would pass the upper bound.
  EXPECT_GT(stats.first, 1);

  // Every account update repeats the endpoints: while a probe of one is
  // queued or running it is not queued again.
  StallListener three(peer_netns_, peer_ip_, {6400, 6401, 6402});
  ASSERT_TRUE(three.Ready());
  // Thirty announcements in all must lead to three probes. The loop has to finish before the first
  // probe ends, which the pause and the half-second handshake limit leave time for; a repeat after
  // that would rightly start a new probe.
  for (int i = 0; i < 10; ++i)
    model_->ProcessNetworkInterfaces("80", Record("5a", {{6400, true}, {6401, true}, {6402, true}}));
  for (int port : {6400, 6401, 6402}) ASSERT_TRUE(WaitProbed(port));
  for (const auto& [port, count] : three.Stats().second) EXPECT_EQ(count, 1) << port;
}

}  // namespace
}  // namespace corvane::testing
