/*
 * Runs the port mapper against a scripted gateway process on loopback and checks what it asks of
 * the router and what it tells its clients. A test starts the gateway with a JSON script and adds
 * clients and local/gateway address pairs; once there is a client and a managed gateway, the
 * mapper's worker requests mappings and reports to the clients' recorders. Results are read from
 * the recorders, the gateway's request file and the captured log. Mapper, clock and log writer are
 * shared by the whole process, so the fixture resets them around each test. Lease time runs on a
 * manual clock, advanced once the worker sleeps on it.
 */
#include "peers/port_mapper.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json_text.h"
#include "core/logging.h"
#include "peers/natt_gateway_step.h"
#include "peers/port_mapper_testing.h"
#include "testing/proxies/daemon.h"
#include "tests/peers/mapper_support.h"
#include "tests/peers/netns.h"
#include "tests/support/capture_writer.h"
#include "tests/support/temp_root.h"

namespace corvane::Net::NATT {
namespace {

using boost::asio::ip::make_address_v4;
using corvane::testing::ManualClock;
using corvane::testing::MappingRecorder;
using Clock = std::chrono::steady_clock;

// The manual clock starts here, and the saved mappings in RestoredMappingsNeedNoRouterRequest are
// written as absolute times around it: 1700002000 is 2000 s ahead, 1699999000 is 1000 s in the
// past.
constexpr time_t kStart = 1700000000;
const auto kLocal = make_address_v4("127.0.0.1");
const auto kGateway = make_address_v4("127.0.0.1");

corvane::testing::CaptureWriter& Log();

// The captured log, for failure messages.
std::string Dump();

// The writer is registered with the logger once, on the first call, and is never deleted, so the
// logger's pointer stays valid until the process ends. It therefore keeps lines from earlier tests
// until someone calls Clear().
corvane::testing::CaptureWriter& Log() {
  static auto* writer = [] {
    auto* w = new corvane::testing::CaptureWriter;
    Core::Logging::AddWriter(w, 0);
    Core::Logging::SetLevel(Core::Logging::kDebug, 0);
    return w;
  }();
  return *writer;
}

std::string Dump() {
  std::string all;
  for (const auto& line : Log().Lines()) all += line + "\n";
  return all;
}

// A namespace of its own whose loopback holds the scripted gateway; the test
// thread (and so the worker it starts) lives in it.
class ScriptedGateway : public ::testing::Test {
 protected:
  // The log is cleared first because the writer outlives each test and Contains() would find an
  // earlier test's lines. If the thread could not enter the namespace, the ASSERT ends the setup
  // and nothing is started on the host's loopback.
  void SetUp() override {
    Log().Clear();
    ASSERT_TRUE(inside_.Ok());
    SetClock(&clock_);
  }
  // Reset() runs while the mapper still has a valid clock. The pointer is then withdrawn, because
  // clock_ is a member and is destroyed with the fixture right after this.
  void TearDown() override {
    Testing::Reset();
    SetClock(nullptr);
  }

  // Writes the script with the port filled in, starts the gateway and polls its log for up to 1000
  // x 10 ms. A failed ASSERT or FAIL leaves only this helper; the calling test goes on with its
  // next line.
  void Start(const std::string& script) {
    const auto file = dir_.Path() / "script.json";
    // The device's port is the test's own (a namespace is private, but a port
    // no one else picks costs nothing); locations carry it.
    Json::Value parsed;
    ASSERT_TRUE(Core::ParseJson(script, parsed));
    parsed["http_port"] = http_port_;
    // The stream is a temporary, closed at the end of this statement, so the script is completely
    // on disk before the gateway is started.
    std::ofstream(file) << Core::JsonCompact(parsed);
    ASSERT_TRUE(daemon_.Start({CORVANE_PYTHON, CORVANE_GATEWAY_SCRIPT, file.string(),
                               (dir_.Path() / "requests").string()},
                              http_port_, (dir_.Path() / "gateway.log").string()));
    // Listening is not serving yet: "ready" comes once every thread runs.
    // A whole line: "Address already in use" holds the word too.
    for (int i = 0; i < 1000; ++i) {
      std::istringstream log(corvane::testing::ReadFile(dir_.Path() / "gateway.log"));
      for (std::string line; std::getline(log, line);)
        if (line == "ready") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the scripted gateway did not get ready\n"
           << corvane::testing::ReadFile(dir_.Path() / "gateway.log");
  }

  // Requests the gateway saw, one JSON object each.
  std::vector<Json::Value> Requests(const std::string& kind) {
    // Order in the result is the order in the file, which is what lets tests index the first,
    // second and third request.
    std::vector<Json::Value> out;
    std::ifstream in(dir_.Path() / "requests");
    std::string line;
    while (std::getline(in, line)) {
      Json::Value value;
      if (Core::ParseJson(line, value) && value["kind"].asString() == kind) out.push_back(value);
    }
    return out;
  }
  std::vector<Json::Value> Soap(const std::string& action) {
    std::vector<Json::Value> out;
    for (auto& r : Requests("soap"))
      if (r["action"].asString() == action) out.push_back(r);
    return out;
  }

  // AddGateway must come back: the gateway lock is free again.
  void AddGatewayPromptly(const char* local = "127.0.0.1") {
    // Clock is the real steady clock, not the manual one, so the 8 s limit measures how long the
    // call truly blocks.
    const auto start = Clock::now();
    AddGateway(make_address_v4(local), kGateway);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  }

  // A probe has a one-second SSDP wait and a half-second NAT-PMP wait, which
  // a starved stand-in can miss: a gateway the script makes manageable is
  // probed again (at most four times more) before the test counts it as lost.
  void AddManagedGateway(const char* local = "127.0.0.1") {
    const std::string managed =
        std::string("Gateway '127.0.0.1' visible from '") + local + "' is Managed.";
    for (int attempt = 0; attempt < 5; ++attempt) {
      AddGatewayPromptly(local);
      if (Log().Contains(managed)) return;
      // A pair that is already known is not probed again, so it has to be forgotten before the
      // next attempt can do anything.
      Testing::ForgetGateway(make_address_v4(local), kGateway);
    }
    FAIL() << "gateway not managed\n" << Dump() << "stand-in:\n"
           << corvane::testing::ReadFile(dir_.Path() / "gateway.log")
           << corvane::testing::ReadFile(dir_.Path() / "requests");
  }

  // For scripts whose gateway answers but must stay unmanaged: a probe that
  // heard nothing (a starved stand-in) is repeated, up to five probes.
  void AddAnsweringGateway(bool ssdp_answers, bool natpmp_answers) {
    // The flags say which protocols the script answers. Silence from a protocol passed as false is
    // expected and does not cause another probe.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Cleared for each attempt, or a "did not respond" line from the previous probe would make a
      // good one look missed. Lines logged before this helper was called are lost as well.
      Log().Clear();
      AddGatewayPromptly();
      const bool missed =
          (ssdp_answers && Log().Contains("did not respond to M-SEARCH request")) ||
          (natpmp_answers && Log().Contains("is not responding to NAT-PNP requests"));
      if (!missed) return;
      Testing::ForgetGateway(kLocal, kGateway);
    }
    FAIL() << "the scripted gateway never answered\n" << Dump();
  }

  // Below the ephemeral range: a connect from an ephemeral port equal to it
  // (the readiness probe's own) would hold it before the stand-in binds.
  const int http_port_ = 10000 + (::getpid() % 20000);
  // Member order matters. The thread enters the namespace before the daemon can be started, so the
  // gateway is started from inside it. Destruction runs backwards: the daemon goes before the
  // directory it writes to, and the thread leaves the namespace before ns_ goes.
  corvane::testing::Netns ns_{"natt"};
  corvane::testing::NetnsEnter inside_{ns_};
  corvane::testing::TempDir dir_;
  corvane::testing::Daemon daemon_;
  ManualClock clock_{kStart};
};

// Follows one mapping through its whole life: granted, renewed, left on the router when its client
// goes, and a new worker for a later client. NAT-PMP is silent, so the grants can only come from
// UPnP.
TEST_F(ScriptedGateway, UPnPMapsTheOwnPortRenewsBeforeExpiryAndStopsWithTheLastClient) {
  Start(R"({"natpmp": {"mode": "silent"}})");
  MappingRecorder first;
  MappingRecorder second;
  EXPECT_EQ(AddPortMapperClient(5000, "", first.Callback()), 2);
  EXPECT_EQ(AddPortMapperClient(6000, "", second.Callback()), 3);
  // No managed gateway yet: no worker.
  EXPECT_FALSE(Testing::WorkerRunning());
  AddManagedGateway();
  EXPECT_TRUE(Log().Contains("Gateway '127.0.0.1' visible from '127.0.0.1' is Managed."));
  ASSERT_TRUE(first.WaitFor(1));
  ASSERT_TRUE(second.WaitFor(1));

  const auto update = first.Last();
  ASSERT_EQ(update.endpoints.size(), 1u);
  EXPECT_EQ(update.endpoints.begin()->ip.to_string(), "198.18.0.77");
  EXPECT_EQ(update.endpoints.begin()->port, 5000);
  Json::Value text;
  ASSERT_TRUE(Core::ParseJson(update.text, text));
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0]["local_ip"].asString(), "127.0.0.1");
  EXPECT_EQ(text[0]["local_port"].asInt(), 5000);
  EXPECT_EQ(text[0]["gw_ip"].asString(), "127.0.0.1");
  EXPECT_EQ(text[0]["ext_ip"].asString(), "198.18.0.77");
  EXPECT_EQ(text[0]["ext_port"].asInt(), 5000);
  // An absolute time, not a duration: 1700000000 + 3600 = 1700003600.
  EXPECT_EQ(text[0]["expire_at"].asInt64(), kStart + 3600);
  // The text is one compact line of JSON ending in a newline. Its fields are the ones
  // AddPortMapperClient takes back as saved mappings.
  EXPECT_EQ(update.text.back(), '\n');
  EXPECT_EQ(update.text.find(' '), std::string::npos);

  auto adds = Soap("AddPortMapping");
  // One request for each client, since there is a single gateway; the first belongs to the client
  // on port 5000.
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0]["args"]["NewExternalPort"].asString(), "5000");
  EXPECT_EQ(adds[0]["args"]["NewInternalPort"].asString(), "5000");
  EXPECT_EQ(adds[0]["args"]["NewInternalClient"].asString(), "127.0.0.1");
  EXPECT_EQ(adds[0]["args"]["NewLeaseDuration"].asString(), "3600");
  EXPECT_EQ(adds[0]["args"]["NewProtocol"].asString(), "TCP");
  EXPECT_EQ(adds[0]["args"]["NewPortMappingDescription"].asString(),
            "corvane at 127.0.0.1:5000");
  EXPECT_EQ(adds[0]["path"].asString(), "/ctl/IPConn");

  // Renewal 30 s before the lease ends.
  ASSERT_TRUE(clock_.WaitForSleepUntil(kStart + 3600 - 30));
  // Brings the clock exactly to the deadline the worker sleeps towards, kStart + 3570, while the
  // old lease still has 30 s to run.
  clock_.Advance(3600 - 30);
  ASSERT_TRUE(first.WaitFor(2));
  // The request file still holds the two first grants, so one renewal for each client makes four.
  EXPECT_EQ(Soap("AddPortMapping").size(), 4u);

  // The same pair again neither probes nor starts anything.
  Log().Clear();
  AddGateway(kLocal, kGateway);
  EXPECT_TRUE(Log().Contains("We already know about gateway '127.0.0.1'"));

  RemovePortMapperClient(0);
  // No client holds this id. The call is answered with a log line, and clients 2 and 3 are still
  // registered for the removals below.
  RemovePortMapperClient(77);
  EXPECT_TRUE(Log().Contains("Client #77 was not registered"));
  RemovePortMapperClient(2);
  RemovePortMapperClient(3);
  // Leased mappings stay on the router (a restart restores them).
  EXPECT_TRUE(Soap("DeletePortMapping").empty());
  // The worker ends on its own thread some time after the last client is removed, so this polls
  // for up to 5 s of real time.
  for (int i = 0; i < 500 && Testing::WorkerRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Testing::WorkerRunning());
  EXPECT_TRUE(Log().Contains("Woke up. No more clients. Going down..."));
  // A new client with a managed gateway known starts a new worker.
  MappingRecorder third;
  // Ids are not reused: 2 and 3 are free again, yet the next client gets 4.
  EXPECT_EQ(AddPortMapperClient(5000, "", third.Callback()), 4);
  EXPECT_TRUE(Testing::WorkerRunning());
  ASSERT_TRUE(third.WaitFor(1));
}

TEST_F(ScriptedGateway, AChunkedDescriptionIsRead) {
  Start(R"({"description": "chunked"})");
  AddManagedGateway();
  // The external address is asked for at the control URL found in the description, so this line
  // shows that the chunked body was put together and parsed.
  EXPECT_TRUE(Log().Contains("UPnP device at '127.0.0.1' responded to external IP address "
                             "request: 198.18.0.77"));
}

TEST_F(ScriptedGateway, TwoPairsWithOneExternalEndpointGiveOneEndpointAndTwoElements) {
  Start(R"({})");
  ASSERT_TRUE(ns_.Ip({"addr", "add", "127.0.0.2/8", "dev", "lo"}));
  MappingRecorder recorder;
  AddPortMapperClient(5000, "", recorder.Callback());
  AddManagedGateway("127.0.0.1");
  ASSERT_TRUE(recorder.WaitFor(1)) << Dump();
  AddManagedGateway("127.0.0.2");
  // Taken up at the worker's next pass: the clock moves only once the worker
  // sleeps towards the renewal, or it would sleep past the moved clock.
  ASSERT_TRUE(clock_.WaitForSleepUntil(kStart + 3600 - 30)) << Dump();
  // Goes past the renewal at kStart + 3570, so the worker wakes and its pass covers both pairs.
  clock_.Advance(3600);
  ASSERT_TRUE(recorder.WaitFor(2));
  const auto update = recorder.Last();
  EXPECT_EQ(update.endpoints.size(), 1u);
  Json::Value text;
  ASSERT_TRUE(Core::ParseJson(update.text, text));
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0]["local_ip"].asString(), "127.0.0.1");
  EXPECT_EQ(text[1]["local_ip"].asString(), "127.0.0.2");
}

// The script answers the requests in turn. Port 5000 with a 3600 s lease gets 718, a random port
// with the same lease gets 725, and that random port with lease 0 is granted.
TEST_F(ScriptedGateway, ConflictMovesToARandomPortAndPermanentOnlyDropsTheLease) {
  Start(R"({"soap": {"AddPortMapping": [718, 725, "ok"]}})");
  MappingRecorder recorder;
  // The id is kept because removing this client is what triggers the delete request checked at the
  // end.
  const int id = AddPortMapperClient(5000, "", recorder.Callback());
  AddManagedGateway();
  ASSERT_TRUE(recorder.WaitFor(1)) << Dump();
  const auto adds = Soap("AddPortMapping");
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[0]["args"]["NewExternalPort"].asString(), "5000");
  const int random = std::stoi(adds[1]["args"]["NewExternalPort"].asString());
  EXPECT_GE(random, 10000);
  EXPECT_LE(random, 49999);
  EXPECT_EQ(adds[1]["args"]["NewLeaseDuration"].asString(), "3600");
  EXPECT_EQ(adds[2]["args"]["NewLeaseDuration"].asString(), "0");
  EXPECT_TRUE(Log().Contains("we've got MappingConflict error. next random port"));
  EXPECT_TRUE(Log().Contains("try to resend request without duration"));

  const auto update = recorder.Last();
  ASSERT_EQ(update.endpoints.size(), 1u);
  EXPECT_EQ(update.endpoints.begin()->port, random);
  Json::Value text;
  ASSERT_TRUE(Core::ParseJson(update.text, text));
  // Zero stands for a mapping without an end, matching the lease of 0 that was granted.
  EXPECT_EQ(text[0]["expire_at"].asInt64(), 0);
  // A permanent grant is asked again after an hour, not at once.
  ASSERT_TRUE(clock_.WaitForSleepUntil(kStart + 3600));

  // The client's permanent mapping goes with it.
  RemovePortMapperClient(id);
  // Read without waiting, so the delete request has to have reached the gateway by the time
  // RemovePortMapperClient returns. Leased mappings, in contrast, are left on the router when
  // their client goes.
  const auto deletes = Soap("DeletePortMapping");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["args"]["NewExternalPort"].asString(), std::to_string(random));
}

// Each pass gives up after four requests, and the pause before the next pass doubles from 60 s to
// 120 s. A script list with a single entry answers every request with it, here all eight.
TEST_F(ScriptedGateway, FailedMappingsAreRetriedWithGrowingPauses) {
  struct Case {
    const char* script;
    const char* log_line;
  } cases[] = {
      {R"({"soap": {"AddPortMapping": [501]}})",
       "failed with code 501 (Action Failed) after 4 retries"},
      {R"({"soap": {"AddPortMapping": ["garbage"]}})",
       "failed with code -4 (Invalid response) after 4 retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A case must start from nothing: the mapper without clients or gateways, an empty log, and no
    // request file, because the counts of 4 and 8 cover the whole file.
    Testing::Reset();
    Log().Clear();
    daemon_.Stop();
    std::filesystem::remove(dir_.Path() / "requests");
    // A fresh clock for each case, as the previous case has moved its own forward by 60 s.
    ManualClock clock(kStart);
    SetClock(&clock);
    Start(c.script);
    MappingRecorder recorder;
    AddPortMapperClient(5000, "", recorder.Callback());
    AddManagedGateway();
    ASSERT_TRUE(clock.WaitForSleepUntil(kStart + 60));
    EXPECT_EQ(Soap("AddPortMapping").size(), 4u);
    EXPECT_TRUE(Log().Contains(c.log_line));
    EXPECT_TRUE(Log().Contains("Failed to update clients #"));
    clock.Advance(60);
    ASSERT_TRUE(clock.WaitForSleepUntil(kStart + 60 + 120));
    EXPECT_EQ(Soap("AddPortMapping").size(), 8u);
    // Failures are not reported to the client; its callback stays uncalled through both passes.
    EXPECT_EQ(recorder.Count(), 0u);
    // The local clock dies at the end of this iteration, so the mapper is reset and given the
    // fixture's clock before that.
    Testing::Reset();
    SetClock(&clock_);
  }
}

// The first request is granted until kStart + 3600 and the later ones fail. The renewal at 3570
// fails, the retry comes at 3630, and by then the lease is over, so the client is told that it has
// no endpoint left.
TEST_F(ScriptedGateway, ALeaseThatRanOutLeavesTheEndpoints) {
  Start(R"({"soap": {"AddPortMapping": ["ok", 501]}})");
  MappingRecorder recorder;
  AddPortMapperClient(5000, "", recorder.Callback());
  AddManagedGateway();
  ASSERT_TRUE(recorder.WaitFor(1)) << Dump();
  EXPECT_EQ(recorder.Last().endpoints.size(), 1u);
  // The renewal fails; the retry comes after the lease has ended.
  ASSERT_TRUE(clock_.WaitForSleepUntil(kStart + 3570));
  clock_.Advance(3570);
  ASSERT_TRUE(clock_.WaitForSleepUntil(kStart + 3570 + 60));
  clock_.Advance(60);
  ASSERT_TRUE(recorder.WaitFor(2));
  EXPECT_TRUE(recorder.Last().endpoints.empty());
  // Losing the last mapping gives an empty array, not an empty string.
  EXPECT_EQ(recorder.Last().text, "[]\n");
}

TEST_F(ScriptedGateway, RestoredMappingsNeedNoRouterRequest) {
  Start(R"({})");
  ASSERT_TRUE(ns_.Ip({"addr", "add", "127.0.0.2/8", "dev", "lo"}));
  // In order: two usable records, one whose local address has no known gateway, one expired, one
  // for port 6000, and a second one for the first pair. Then come a shortened address, a record
  // with a string port and a bad external address, and a bare number. Only ports 5123 and 5129
  // reach the endpoints.
  const std::string saved =
      "["
      R"({"local_ip":"127.0.0.1","local_port":5000,"gw_ip":"127.0.0.1","ext_ip":"198.18.0.77","ext_port":5123,"expire_at":1700003000},)"
      R"({"local_ip":"127.0.0.2","local_port":5000,"gw_ip":"127.0.0.1","ext_ip":"198.18.0.77","ext_port":5129,"expire_at":1700002000},)"
      R"({"local_ip":"127.0.0.9","local_port":5000,"gw_ip":"127.0.0.1","ext_ip":"198.18.0.77","ext_port":5130,"expire_at":1700002000},)"
      R"({"local_ip":"127.0.0.3","local_port":5000,"gw_ip":"127.0.0.1","ext_ip":"198.18.0.77","ext_port":5124,"expire_at":1699999000},)"
      R"({"local_ip":"127.0.0.4","local_port":6000,"gw_ip":"127.0.0.1","ext_ip":"198.18.0.77","ext_port":5125,"expire_at":1700003000},)"
      R"({"local_ip":"127.0.0.1","local_port":5000,"gw_ip":"127.0.0.1","ext_ip":"198.18.0.77","ext_port":5126,"expire_at":1700003000},)"
      R"({"local_ip":"127.1","local_port":5000,"gw_ip":"127.0.0.1","ext_ip":"198.18.0.77","ext_port":5127,"expire_at":1700003000},)"
      R"({"local_ip":"127.0.0.5","local_port":"5000","gw_ip":"127.0.0.1","ext_ip":"x","ext_port":5128,"expire_at":1700003000},)"
      R"(7])";
  // Both gateways are known before the client comes, so the worker's first
  // pass sees both restored records.
  AddManagedGateway("127.0.0.1");
  AddManagedGateway("127.0.0.2");
  MappingRecorder recorder;
  AddPortMapperClient(5000, saved, recorder.Callback());
  EXPECT_TRUE(Log().Contains("Skipped expired port mapping"));
  EXPECT_TRUE(Log().Contains("Skipped mapping because we're listening on another port 5000"));
  EXPECT_TRUE(Log().Contains("Skipped mapping because we're already have mapping on that gateway"));
  EXPECT_TRUE(Log().Contains("Skipped malformed port mapping"));
  EXPECT_TRUE(Log().Contains("Restored external endpoint '198.18.0.77:5123'"));
  ASSERT_TRUE(recorder.WaitFor(1)) << Dump();
  EXPECT_TRUE(Soap("AddPortMapping").empty());
  const auto update = recorder.Last();
  ASSERT_EQ(update.endpoints.size(), 2u);
  // Both endpoints have the same address, so the set orders them by port and the first and last
  // can be checked directly.
  EXPECT_EQ(update.endpoints.begin()->port, 5123);
  EXPECT_EQ(update.endpoints.rbegin()->port, 5129);
  EXPECT_TRUE(Log().Contains("Client has mapping with unknown gateway: '127.0.0.1' via '127.0.0.9'"));
  // Renewed 30 s before the earlier of the two leases ends, both together.
  ASSERT_TRUE(clock_.WaitForSleepUntil(1700002000 - 30));
  // Advances 1700002000 - 30 - 1700000000 = 1970 s.
  clock_.Advance(1700002000 - 30 - kStart);
  ASSERT_TRUE(recorder.WaitFor(2)) << Dump();
  // There were no requests before, so these two are the renewals. The lease that runs until
  // 1700003000 is renewed along with the earlier one, 1030 s before its end.
  EXPECT_EQ(Soap("AddPortMapping").size(), 2u);
}

// One way for a UPnP device to misbehave: the complete gateway script, and a piece of the log line
// that shows where the probe gave up.
struct DeviceFault {
  const char* name;
  const char* script;
  const char* log_line;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the bytes of the struct.
void PrintTo(const DeviceFault& fault, std::ostream* out) { *out << fault.name; }

const DeviceFault kDeviceFaults[] = {
      {"not xml", R"({"description": "not_xml"})", "no WAN connection service"},
      {"no WAN service", R"({"description": "no_wan"})", "no WAN connection service"},
      {"10 MiB body", R"({"description": "huge"})", "body too long"},
      {"head over 8 KiB", R"({"description": "huge_head"})", "reply head too long"},
      {"one byte a second", R"({"description": "slow"})", "body cut short"},
      {"foreign control URL", R"({"description": "foreign_control"})",
       "control URL is not an http URL on the gateway"},
      {"foreign location", R"({"ssdp": {"location": "http://192.0.2.1:5000/rootDesc.xml"}})",
       "location is not an http URL on the gateway"},
      {"named location", R"({"ssdp": {"location": "http://router.lan:5000/rootDesc.xml"}})",
       "location is not an http URL on the gateway"},
      {"status fault", R"({"soap": {"GetStatusInfo": [501]}})",
       "Unable to get status of device '127.0.0.1' (URL: 'http://127.0.0.1:"},
      {"status garbage", R"({"soap": {"GetStatusInfo": ["garbage"]}})",
       "Unable to get status of device"},
      {"external address garbage", R"({"soap": {"GetExternalIPAddress": ["garbage"]}})",
       "Unable to resolve external IP address of '127.0.0.1'"},
      {"external address not IPv4", R"({"external_ip": "router.example"})",
       "gave an external address that is not IPv4"},
};

class MalformedDevice : public ScriptedGateway,
                        public ::testing::WithParamInterface<DeviceFault> {};

// The time limit in AddGatewayPromptly covers the second half of the name: a body sent at one byte
// a second must be given up within 8 s.
TEST_P(MalformedDevice, LeavesTheGatewayUnmanagedAndTheLockFree) {
  Start(GetParam().script);
  // NAT-PMP is expected to be silent for these scripts, as checked below; passing true for it
  // would count each probe as missed.
  AddAnsweringGateway(true, false);
  EXPECT_TRUE(Log().Contains(GetParam().log_line)) << Dump();
  EXPECT_TRUE(Log().Contains("Gateway '127.0.0.1' is not responding to NAT-PNP requests"));
  EXPECT_TRUE(Log().Contains("is not Managed."));
}

// Test names may hold only letters, digits and underscores, so the index is used instead of names
// such as "10 MiB body".
INSTANTIATE_TEST_SUITE_P(Faults, MalformedDevice, ::testing::ValuesIn(kDeviceFaults),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(ScriptedGateway, NatPmpMapsWhenUPnPIsSilent) {
  Start(R"({"ssdp": {"mode": "silent"}, "natpmp": {"mode": "ok", "public": "198.18.0.88",
            "public_port": 41000}})");
  MappingRecorder recorder;
  AddPortMapperClient(5000, "", recorder.Callback());
  AddManagedGateway();
  EXPECT_TRUE(Log().Contains("Device '127.0.0.1' did not respond to M-SEARCH request"));
  EXPECT_TRUE(Log().Contains(
      "Gateway '127.0.0.1' responded to NAT-PMP public address request: 198.18.0.88"));
  ASSERT_TRUE(recorder.WaitFor(1)) << Dump();
  const auto update = recorder.Last();
  ASSERT_EQ(update.endpoints.size(), 1u);
  EXPECT_EQ(update.endpoints.begin()->ip.to_string(), "198.18.0.88");
  EXPECT_EQ(update.endpoints.begin()->port, 41000);
  const auto requests = Requests("natpmp");
  // The first request asks for the public address, the second for the mapping. The mapping request
  // leaves the external port at 0, and the client is told the port the gateway chose, 41000.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["private"].asInt(), 5000);
  EXPECT_EQ(requests[1]["public"].asInt(), 0);
  EXPECT_EQ(requests[1]["lifetime"].asInt(), 3600);
}

// Here the script is only a fragment, spliced into the "natpmp" object by the test. A bad answer
// about the public address keeps the gateway unmanaged; a bad answer to a mapping request comes
// later, when it is already managed.
struct NatPmpFault {
  const char* name;
  const char* natpmp;
  const char* log_line;
  bool managed;
};

void PrintTo(const NatPmpFault& fault, std::ostream* out) { *out << fault.name; }

const NatPmpFault kNatPmpFaults[] = {
      {"public short", R"("public_reply": "short")", "failed on NAT-PMP public address request", false},
      {"public long", R"("public_reply": "long")", "answer of the wrong length", false},
      {"public version", R"("public_reply": "version")", "failed on NAT-PMP public address request", false},
      {"public opcode", R"("public_reply": "opcode")", "failed on NAT-PMP public address request", false},
      {"public error", R"("public_reply": "error")", "failed on NAT-PMP public address request", false},
      {"mapping short", R"("mapping_reply": "short")", "GetNATPMPResponse() failed: -1001", true},
      {"mapping long", R"("mapping_reply": "long")", "GetNATPMPResponse() failed: -1001", true},
      {"mapping version", R"("mapping_reply": "version")", "GetNATPMPResponse() failed", true},
      {"mapping opcode", R"("mapping_reply": "opcode")", "GetNATPMPResponse() failed", true},
      {"mapping error", R"("mapping_reply": "error")", "GetNATPMPResponse() failed", true},
      {"mapping wrong port", R"("mapping_reply": "wrong_port")",
       "router added mapping to port we were not asking for: 5001 (asked 5000)", true},
};

class BadNatPmpAnswer : public ScriptedGateway,
                        public ::testing::WithParamInterface<NatPmpFault> {};

TEST_P(BadNatPmpAnswer, IsRefused) {
  const NatPmpFault& c = GetParam();
  // For "public short" this gives {"ssdp": {"mode": "silent"}, "natpmp": {"mode": "ok",
  // "public_reply": "short"}}.
  Start(std::string(R"({"ssdp": {"mode": "silent"}, "natpmp": {"mode": "ok", )") + c.natpmp +
        "}}");
  MappingRecorder recorder;
  AddPortMapperClient(5000, "", recorder.Callback());
  if (c.managed)
    AddManagedGateway();
  else
    AddAnsweringGateway(false, true);
  // The unmanaged line reads "is not Managed.", which does not contain "is Managed.", so the
  // search tells the two apart.
  EXPECT_EQ(Log().Contains("is Managed."), c.managed);
  if (c.managed) {
    // A paced retry, no endpoint.
    EXPECT_TRUE(clock_.WaitForSleepUntil(kStart + 60));
    EXPECT_EQ(recorder.Count(), 0u);
  }
  // Checked last because mapping failures are logged by the worker; its sleep towards kStart + 60,
  // awaited above, shows that the pass has ended.
  EXPECT_TRUE(Log().Contains(c.log_line)) << Dump();
}

INSTANTIATE_TEST_SUITE_P(Faults, BadNatPmpAnswer, ::testing::ValuesIn(kNatPmpFaults),
                         [](const auto& info) { return std::to_string(info.index); });

// Both protocols are silent, so a pair that was handed over shows up as a "not Managed" line and
// one that was held back leaves no line at all.
TEST_F(ScriptedGateway, GatewayStepHandsOverOnlyRecordsWithALocalAddressAndAKnownGateway) {
  Start(R"({"natpmp": {"mode": "silent"}, "ssdp": {"mode": "silent"}})");
  ASSERT_TRUE(ns_.Ip({"addr", "add", "127.0.0.5/8", "dev", "lo"}));
  const auto record = [](const char* local, const char* gateway, const char* mac) {
    Info::Interface r;
    r.mac = "02-00-00-00-00-0" + std::string(local).substr(8);
    r.addresses.insert(boost::asio::ip::make_address(local));
    r.local_address = make_address_v4(local);
    r.gateway = make_address_v4(gateway);
    r.gateway_mac = mac;
    return r;
  };
  Info::Interfaces set{
      record("127.0.0.2", "127.0.0.1", "00-00-00-00-00-00"),  // never looked up
      record("127.0.0.3", "0.0.0.0", ""),                     // no gateway
      record("127.0.0.5", "127.0.0.1", ""),                   // ARP miss: still asked
  };
  Info::Interface v6;
  v6.mac = "02-00-00-00-00-09";
  v6.addresses.insert(boost::asio::ip::make_address("fe80::9"));
  v6.gateway = kGateway;
  v6.gateway_mac = "02-00-00-00-00-01";
  set.insert(v6);  // no local IPv4 address
  AddInterfaceGateways(set);
  EXPECT_TRUE(Log().Contains("Gateway '127.0.0.1' visible from '127.0.0.5' is not Managed."));
  EXPECT_FALSE(Log().Contains("visible from '127.0.0.2'"));
  EXPECT_FALSE(Log().Contains("visible from '127.0.0.3'"));
  // This is how the IPv6-only record would appear if it were handed over without a local IPv4
  // address.
  EXPECT_FALSE(Log().Contains("visible from '0.0.0.0'"));
}

}  // namespace
}  // namespace corvane::Net::NATT
