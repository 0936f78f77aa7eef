// The controller against the control-service stand-in: the pipe and its
// states, the command manager's tags, time-outs and throttle, the
// notifications and the client's event callback.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "control/command_manager.h"
#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "control/pipe_timings.h"
#include "control/service_commands.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_global.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "tests/control/library_fixture.h"
#include "tests/support/loopback.h"
#include "testing/proxies/daemon.h"

namespace {

using namespace corvane;
using namespace corvane::control;
using namespace std::chrono_literals;
namespace support = corvane::testing;

using support::Parse;
using support::Eventually;

// Captured lines last beyond one test, so SetUp clears them before anything is counted or
// searched.
support::CaptureWriter& Log() { return support::CapturedLog(5); }

// A command of the test's own, counting what reaches it.
class CountingCommand : public CCommandWithManager {
 public:
  using CCommandWithManager::CCommandWithManager;
  // The tag the manager hands in goes out in the frame, so a test can read it back with
  // NextFrame("test_cmd") and send answers aimed at exactly this command.
  Json::Value BuildRequest(const std::string& tag) override {
    return CommandMessage("test_cmd", tag);
  }
  void OnAnswer(const JSON::Connection::Ptr&, const Json::Value&) override { ++answers; }
  void OnTimeout() override { ++timeouts; }
  // Atomic, because the test thread polls the counters while the library calls OnAnswer and
  // OnTimeout from its own threads.
  std::atomic<int> answers{0};
  std::atomic<int> timeouts{0};
};

// Gives each test its own service, model and controller. The usual order is StartService, which
// publishes the port, then StartLibrary, then Connected. The timings, settings, captured log and
// TLS suites are shared by the whole process, so SetUp and TearDown bring them back to a known
// state around each test.
class Pipe : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().Clear();
    // Tests that need other timings change them after this reset and before StartLibrary, so that
    // the first check already runs with them.
    GetPipeTimings() = PipeTimings();
    GetPipeTimings().connect_ms = 1000;
    GetPipeTimings().handshake_ms = 1000;
    Settings::Global::Set("gui_host", "127.0.0.1");
  }
  void TearDown() override {
    // The controller is stopped before the shared timings and suites are put back, so it does not
    // run on with values changed under it. It is null when a test ended before StartLibrary.
    if (controller_) controller_->Shutdown();
    controller_.reset();
    GetPipeTimings() = PipeTimings();
    // Put back here as well as in the test that changes it, because a failed assertion there would
    // leave before its own reset.
    corvane::SSL::SetAnonymousSuites("");
  }
  bool StartService(const std::vector<std::string>& extra = {}) {
    if (!service_.Start(extra)) return false;
    Settings::Global::Set("gui_port", std::to_string(service_.Port()));
    return true;
  }
  void StartLibrary() {
    model_ = std::make_shared<CDllModel>();
    controller_ = std::make_unique<CDllController>();
    // The model has to be attached before Start, because the first check of the pipe runs inside
    // Start and the tests read its outcome from the model.
    controller_->AttachModel(model_);
    controller_->Start();
  }
  // This is the word a client sees. It can differ from GetPipeState: a link without a service
  // status is EPS_connected there, but still "disconnected" here.
  std::string PipeWord() const { return Core::JsonText(model_->GetStatusJson()["pipe"]); }
  bool Connected() {
    // Asks for the connection as well as the word, since tests go on to send over GetConnection()
    // straight away.
    return Eventually([this] { return PipeWord() == "connected" && controller_->GetConnection(); });
  }
  // Everything sent before it has been handled once the stand-in sees the
  // acknowledgement of an unknown notification.
  void Sync(const std::string& tag) {
    service_.Send(Parse(R"({"cmd":"sync","tag":")" + tag + R"("})"));
    const Json::Value ack = service_.NextFrame("sync", true);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(Core::JsonText(ack["tag"]), tag);
  }
  size_t CountLog(const std::string& needle) {
    size_t n = 0;
    // Adds one for each matching line, however often the needle occurs in it.
    for (const auto& line : Log().Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  support::ServiceStandIn service_;
  std::shared_ptr<CDllModel> model_;
  // Declared last and so destroyed first, while the model and the service still exist.
  std::unique_ptr<CDllController> controller_;
};

TEST_F(Pipe, NoServiceRetriesEvery600msThenConnectsAndAsksForProxySettings) {
  // Nothing listens on this port yet, so the checks fail until the service is started on it
  // further down.
  const int port = support::FreeLoopbackPort();
  Settings::Global::Set("gui_port", std::to_string(port));
  StartLibrary();
  // The first check ran on this thread, before Start returned.
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_still_not_connected);
  EXPECT_EQ(PipeWord(), "disconnected");
  ASSERT_TRUE(Eventually([&] { return CountLog("default (1)") >= 1; }));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return CountLog("default (1)") >= 2; }));
  // The bound is below the 600 ms period because the first line is noticed by polling. If it is
  // seen 100 ms late, only about 500 ms are left until the second one.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 450ms);

  service_ = support::ServiceStandIn();
  ASSERT_TRUE(service_.Start({"--port", std::to_string(port)}));
  ASSERT_TRUE(Connected());
  EXPECT_FALSE(service_.NextFrame("get_proxy_settings").isNull());
}

TEST_F(Pipe, WildcardHostMeansLoopback) {
  ASSERT_TRUE(StartService());
  Settings::Global::Set("gui_host", "0.0.0.0");
  StartLibrary();
  // Needs no waiting, because the first check has already connected by the time Start returns.
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_connected);
  EXPECT_FALSE(service_.NextFrame("get_proxy_settings").isNull());
}

// A link on which the service has not spoken yet is no connected pipe: a
// client waits on as for a service that is down, and judges nothing of its
// drivers. The service's status, and nothing else, makes it connected.
TEST_F(Pipe, ALinkCountsAsConnectedOnlyOnceTheServiceReportedOnIt) {
  // With this option the link comes up but no status follows by itself, which holds the library in
  // the state between the two.
  ASSERT_TRUE(StartService({"--no-status"}));
  StartLibrary();
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_connected);
  ASSERT_FALSE(service_.NextFrame("get_proxy_settings").isNull());
  // Makes sure that all the service had sent so far is handled. Without it the "disconnected"
  // below could just mean that a message was still on its way.
  Sync("before-the-status");
  const Json::Value waiting = model_->GetStatusJson();
  EXPECT_EQ(Core::JsonCompact(waiting),
            R"({"pipe":"disconnected","serial_driver":"unknown","server":"disconnected","usb_driver":"unknown"})");
  EXPECT_FALSE(model_->IsReady());
  // The status reports a failed USB driver on purpose: it is the arrival of a status that makes
  // the pipe connected, not good news in it.
  service_.Send(Parse(R"({"cmd":"service_status","tag":"s1","status":{)"
                      R"("usb":{"driver_usb_ok":false,"driver_serial_ok":true}}})"));
  ASSERT_TRUE(Connected());
  const Json::Value status = model_->GetStatusJson();
  EXPECT_EQ(Core::JsonText(status["usb_driver"]), "error");
  EXPECT_EQ(Core::JsonText(status["serial_driver"]), "OK");
}

TEST_F(Pipe, AServiceThatNeverSpeaksTlsCostsTheFirstCallOnlyTheBound) {
  ASSERT_TRUE(StartService({"--mute"}));
  // Must be set before StartLibrary, since the handshake that never ends takes place inside its
  // first check, on the calling thread.
  GetPipeTimings().handshake_ms = 300;
  const auto began = std::chrono::steady_clock::now();
  StartLibrary();
  // Generous against the 300 ms bound, so a slow machine passes while a Start that waits for the
  // handshake without limit does not.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(PipeWord(), "disconnected");
  EXPECT_TRUE(Log().Contains("no handshake within 300 ms"));
}

TEST_F(Pipe, TheProxyWaitIsBoundedAndNeverHoldsTheWorkLoop) {
  ASSERT_TRUE(StartService({"--silent", "get_proxy_settings"}));
  StartLibrary();
  ASSERT_TRUE(Connected());
  Json::Value out;
  auto began = std::chrono::steady_clock::now();
  // The service never answers this request, so the call runs out its 200 ms and still succeeds,
  // with the values for a disabled proxy. The check for 150 ms leaves room for the timer's
  // precision.
  ASSERT_TRUE(controller_->GetProxySettings(out, 200));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  EXPECT_EQ(Core::JsonCompact(out["proxy_settings"]),
            R"({"enabled":"false","proxy_host":"","proxy_port":"","proxy_type":"none"})");
  // On the work loop (the client's event callback) the cache answers at once.
  began = std::chrono::steady_clock::now();
  bool answered = false;
  // PerformSync runs the call on the work loop itself. Waiting there for the service would hold up
  // the loop the answer has to come through, so the call must return without waiting.
  controller_->GetWorkLoop()->PerformSync([&] { answered = controller_->GetProxySettings(out, 0); });
  EXPECT_TRUE(answered);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(Pipe, RestartEndsTheOldLinksCommandsOnceAndIgnoresTheirLateAnswers) {
  ASSERT_TRUE(StartService({"--silent", "test_cmd"}));
  StartLibrary();
  ASSERT_TRUE(Connected());
  // Uses up the first link's request, so that the same check after the restart can only be met by
  // a request on the new link.
  ASSERT_FALSE(service_.NextFrame("get_proxy_settings").isNull());
  const auto manager = controller_->GetCommandManager();
  auto command = std::make_shared<CountingCommand>(manager.get());
  manager->Send(controller_->GetConnection(), command, 0);
  const std::string tag = Core::JsonText(service_.NextFrame("test_cmd")["tag"]);
  ASSERT_FALSE(tag.empty());

  // Ends the process but keeps the port, so the Start below comes back where the library is still
  // looking.
  service_.Stop();
  ASSERT_TRUE(Eventually([&] { return PipeWord() == "disconnected"; }));
  // The loss of the link alone does not end the command. Its count is still 0 while the pipe is
  // down and is 1 once the new link is up.
  EXPECT_EQ(command->timeouts, 0);
  ASSERT_TRUE(service_.Start({"--silent", "test_cmd"}));
  ASSERT_TRUE(Connected());
  EXPECT_FALSE(service_.NextFrame("get_proxy_settings").isNull());
  EXPECT_EQ(command->timeouts, 1);
  // Carries the tag of the old link's command over the new link, which must find nobody waiting
  // for it.
  service_.Send(Parse(R"({"cmd":"test_cmd","tag":")" + tag + R"(","err":"OK"})"));
  Sync("after-late-answer");
  // Means something only after Sync: the late answer has been handled by now, so 0 is not merely
  // "not yet".
  EXPECT_EQ(command->answers, 0);
  EXPECT_EQ(command->timeouts, 1);
  EXPECT_EQ(PipeWord(), "connected");
}

TEST_F(Pipe, AnUnansweredKeepAliveDropsTheLinkAndTheNextCheckReconnects) {
  // One second instead of the usual interval, so that a keep-alive falls within the test's waiting
  // time.
  GetPipeTimings().keepalive_s = 1;
  ASSERT_TRUE(StartService());
  StartLibrary();
  ASSERT_TRUE(Connected());
  service_.Tell("pong off");
  ASSERT_FALSE(service_.WaitForLine("KEEPALIVE").empty());
  // The 2 counts links: this is the connection made after the first was dropped. The wait has to
  // cover the unanswered keep-alive and the check that follows it.
  ASSERT_FALSE(service_.WaitForLine("CONNECTED 2", 15s).empty());
  EXPECT_TRUE(Log().Contains("Connection to service failed (110)"));
  EXPECT_TRUE(Connected());
}

TEST_F(Pipe, ACommandEndsOnceByItsAnswerItsTimeOutOrAMessageTakingItsTag) {
  ASSERT_TRUE(StartService({"--silent", "test_cmd"}));
  StartLibrary();
  ASSERT_TRUE(Connected());
  const auto manager = controller_->GetCommandManager();
  const auto connection = controller_->GetConnection();
  // Sends one command and returns it with the tag the service saw. It reads the frame before
  // returning, so the next call cannot pick up this command's tag.
  const auto send = [&](int timeout_ms) {
    auto command = std::make_shared<CountingCommand>(manager.get());
    manager->Send(connection, command, timeout_ms);
    const std::string tag = Core::JsonText(service_.NextFrame("test_cmd")["tag"]);
    EXPECT_FALSE(tag.empty());
    return std::make_pair(command, tag);
  };
  // With "err" the message is an answer. Without it, the message has the same "cmd" and tag but
  // counts as a notification.
  const auto answer = [&](const std::string& tag, bool with_err) {
    service_.Send(Parse(R"({"cmd":"test_cmd","tag":")" + tag + (with_err ? R"(","err":"bad"})" : R"("})")));
  };

  // A minute is far longer than the test runs, so only the answer can end this command.
  auto [answered, answered_tag] = send(60000);
  answer(answered_tag, true);
  answer(answered_tag, true);  // a second answer finds nobody
  auto [timed_out, timed_out_tag] = send(100);
  // The lambda gets the command through a new name, c, because C++17 does not let a lambda capture
  // a structured binding.
  ASSERT_TRUE(Eventually([&, &c = timed_out] { return c->timeouts == 1; }));
  answer(timed_out_tag, true);  // too late
  // The third way to end: the message without "err" removes the command and calls neither OnAnswer
  // nor OnTimeout, so the real answer after it is too late and both counts stay 0.
  auto [taken, taken_tag] = send(0);
  answer(taken_tag, false);     // takes the tag without being an answer
  answer(taken_tag, true);
  Sync("ended");
  EXPECT_EQ(answered->answers, 1);
  EXPECT_EQ(answered->timeouts, 0);
  EXPECT_EQ(timed_out->answers, 0);
  EXPECT_EQ(timed_out->timeouts, 1);
  EXPECT_EQ(taken->answers, 0);
  EXPECT_EQ(taken->timeouts, 0);
  // The counters cannot show that the third command was let go, since both are 0 for one still
  // waiting too. This does.
  EXPECT_EQ(manager->PendingCount(), 0u);
}

TEST_F(Pipe, TheOldLinksLocalListCannotMarkTheNewPipeBroken) {
  // Long enough that the request is still waiting when the service stops. It then ends through the
  // change of links and not by its own clock, which is the case under test.
  GetPipeTimings().local_list_timeout_ms = 60000;
  ASSERT_TRUE(StartService({"--silent", "get_local_list_dev"}));
  StartLibrary();
  ASSERT_TRUE(Connected());
  service_.Send(Parse(R"({"cmd":"node_info","tag":"n1","nid":"42"})"));
  ASSERT_FALSE(service_.NextFrame("get_local_list_dev").isNull());
  service_.Stop();
  ASSERT_TRUE(Eventually([&] { return PipeWord() == "disconnected"; }));
  // Started without "--silent", so the new service answers the local list and gives no reason of
  // its own for a broken pipe.
  ASSERT_TRUE(service_.Start());
  ASSERT_TRUE(Connected());
  Sync("reconnected");
  EXPECT_EQ(PipeWord(), "connected");
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_connected);
  // The state could have been broken for a moment and mended by the next answer. The log would
  // still show it.
  EXPECT_EQ(CountLog("service don't talking"), 0u);
}

TEST_F(Pipe, ASilentLocalListMarksThePipeBrokenUntilTheServiceAnswersAgain) {
  GetPipeTimings().local_list_timeout_ms = 300;
  ASSERT_TRUE(StartService({"--silent", "get_local_list_dev"}));
  StartLibrary();
  // The change to "broken" is looked for in the event queue below, so events must be on before it
  // happens.
  controller_->EnableEvents(true);
  ASSERT_TRUE(Connected());
  service_.Send(Parse(R"({"cmd":"node_info","tag":"n1","nid":"42","name":"box"})"));
  ASSERT_FALSE(service_.NextFrame("get_local_list_dev").isNull());
  ASSERT_TRUE(Eventually([&] { return PipeWord() == "broken"; }));
  EXPECT_EQ(controller_->GetPipeState(), CDllController::EPS_connected_but_dont_talking);
  const std::string events = controller_->GetEvents(-1);
  // Matching a prefix works because the JSON writer puts the names in alphabetical order: "event"
  // before "status", and "pipe" first within the status.
  EXPECT_NE(events.find(R"({"event":"status_changed","status":{"pipe":"broken")"),
            std::string::npos)
      << events;
  // Any answer means the service talks again, even one nobody waits for.
  service_.Send(Parse(R"({"cmd":"nothing","tag":"nobody-asked","err":"OK"})"));
  ASSERT_TRUE(Eventually([&] { return PipeWord() == "connected"; }));
  // The first request was read above, so this is a new one: the library asks for the list again
  // once the service talks.
  EXPECT_FALSE(service_.NextFrame("get_local_list_dev").isNull());
}

// "user_unknown" from the service names the cause in the status, through
// the closing that follows, until a link is up again.
TEST_F(Pipe, AServiceThatCannotIdentifyTheUserIsToldApartFromOneThatIsDown) {
  GetPipeTimings().pipe_period_ms = 5000;  // no reconnection while the test looks
  ASSERT_TRUE(StartService());
  StartLibrary();
  ASSERT_TRUE(Connected());
  service_.Send(Parse(R"({"cmd":"user_unknown"})"));
  // Closes the link but leaves the process running, so the service is not down when the word is
  // read.
  service_.Tell("close");
  // Waits for the link to be gone first, so the word read next is the one that outlasted the
  // closing.
  ASSERT_TRUE(Eventually([this] { return !controller_->GetConnection(); }));
  ASSERT_TRUE(Eventually([this] { return PipeWord() == "user_unknown"; }));
  EXPECT_FALSE(model_->IsReady());
}

// A library that cannot make the link's TLS context tries no connection and
// says why in the status ("no_secure_link" with "pipe_error"), not that the
// service is down; once a context can be made the link comes up.
TEST_F(Pipe, ALinkThatCannotBeSecuredIsToldApartFromAServiceThatIsDown) {
  ASSERT_TRUE(StartService());
  // Set before StartLibrary, because the first check already tries to make the context. The
  // service is up and reachable, so nothing else keeps the link from being made.
  corvane::SSL::SetAnonymousSuites("NO-SUCH-SUITE");
  StartLibrary();
  EXPECT_EQ(PipeWord(), "no_secure_link");
  const Json::Value status = model_->GetStatusJson();
  EXPECT_EQ(Core::JsonText(status["pipe_error"]),
            "the TLS library offers none of the anonymous suites NO-SUCH-SUITE");
  EXPECT_FALSE(model_->IsReady());
  EXPECT_TRUE(Log().Contains("SSL_CTX_set_cipher_list failed"));
  // Later checks keep the cause, said once in the log; nothing reached the
  // service.
  ASSERT_TRUE(Eventually([&] { return CountLog("default (1)") >= 2; }));
  EXPECT_EQ(PipeWord(), "no_secure_link");
  const auto errors = [](const std::string& needle) {
    size_t n = 0;
    for (const auto& line : Log().Lines())
      n += line.rfind("1|", 0) == 0 && line.find(needle) != std::string::npos;
    return n;
  };
  EXPECT_EQ(errors("SSL_CTX_set_cipher_list failed"), 1u);
  EXPECT_EQ(errors("Failed to create SSL Transport to Daemon: "), 1u);
  EXPECT_EQ(service_.WaitForLine("CONNECTED", 0ms), "");
  corvane::SSL::SetAnonymousSuites("");
  ASSERT_TRUE(Connected());
  EXPECT_FALSE(model_->GetStatusJson().isMember("pipe_error"));
}

TEST_F(Pipe, NotificationsFillTheModelInTheLibrarysWords) {
  ASSERT_TRUE(StartService(
      {"--rule",
       R"(get_local_list_dev={"err":"OK","nid":"42","name":"box","devs":{"d1":{"st":"lok","info":{"kind":"usb","name":"Disk"}}}})",
       "--rule",
       R"(get_proxy_settings={"err":"OK","settings":{"enabled":true,"type":"http","host":"p","port":"3128","dns":true},"auth":{"enabled":false}})"}));
  StartLibrary();
  controller_->EnableEvents(true);
  ASSERT_TRUE(Connected());
  Json::Value proxy;
  ASSERT_TRUE(controller_->GetProxySettings(proxy, 5000));
  // The service's booleans come out as the strings "true" and "false", its short names get the
  // "proxy_" prefix, and "dns" is left out.
  EXPECT_EQ(Core::JsonCompact(proxy["proxy_settings"]),
            R"({"enabled":"true","proxy_host":"p","proxy_port":"3128","proxy_type":"http"})");

  // Kept for its tag, which was made before the library knew its node id.
  const Json::Value first = service_.NextFrame("get_proxy_settings");
  service_.Send(Parse(
      R"({"cmd":"service_status","tag":"s1","status":{"server":{"connected":true,"logged":true},)"
      R"("ssl":{"crt_exists":true,"crt_valid":true},"usb":{"driver_usb_ok":true,"driver_serial_ok":true}}})"));
  // The node id makes the library ask for its local list, which is the frame read next. "extra" is
  // there to show that the account record keeps only the fields it knows.
  service_.Send(Parse(R"({"cmd":"node_info","tag":"s2","nid":"42","name":"box","email":"me@x",)"
                      R"("server":"7.1","nick":"Boss","account":{"username":"me","id_user":"9","extra":1}})"));
  const Json::Value list = service_.NextFrame("get_local_list_dev");
  // Computer 7 has one device, in use by node 42, which is this computer. That is what makes
  // IsMineOrConnectedHere true and gives the connection id "55" below.
  service_.Send(Parse(R"({"cmd":"notify_list_devs","tag":"s3","nid":"7","name":"other","st":"onl",)"
                      R"("eip":false,"devs":{"u1":{"st":"onl","conn":{"cid":"55","st":"shared","nid_client":"42"}}}})"));
  // The status "shared" reaches the client as "done", and the false in "auto_connect" as the
  // string "false" in "service_auto_connect".
  service_.Send(Parse(R"({"cmd":"connection_status","tag":"s4","id_connection":"55","id_comp":"7",)"
                      R"("id_device":"u1","status":"shared","auto_connect":false})"));
  // A word the library does not know is still acknowledged, with the same "cmd" and tag and "err"
  // added. The "x" is not sent back.
  service_.Send(Parse(R"({"cmd":"unknown_word","tag":"s5","x":1})"));
  EXPECT_EQ(Core::JsonCompact(service_.NextFrame("unknown_word", true)),
            R"({"cmd":"unknown_word","err":"OK","tag":"s5"})");

  // Tags: before node_info without a node id, after it with one; one count.
  const std::regex before(R"(gui--(\d+)-(\d+))"), after(R"(gui-42-(\d+)-(\d+))");
  std::smatch a, b;
  const std::string tag_a = Core::JsonText(first["tag"]), tag_b = Core::JsonText(list["tag"]);
  ASSERT_TRUE(std::regex_match(tag_a, a, before)) << tag_a;
  ASSERT_TRUE(std::regex_match(tag_b, b, after)) << tag_b;
  EXPECT_EQ(a[1], b[1]);
  // Compared as numbers, because as text "10" would come before "9".
  EXPECT_LT(std::stoull(a[2]), std::stoull(b[2]));

  ASSERT_TRUE(Eventually([&] { return model_->GetLocalNodeId() == "42"; }));
  std::string out;
  ASSERT_TRUE(Eventually([&] { return controller_->GetComputerList("all", out) == 2; }));
  EXPECT_EQ(out, R"(["42","7"])");
  EXPECT_TRUE(model_->IsReady());
  ASSERT_TRUE(controller_->GetLocalDeviceInfo("d1", out));
  // "kind" is translated from "usb" to "usbdevice", and "lok" becomes two fields: status "online"
  // and locked true.
  EXPECT_EQ(out, R"({"id_device":"d1","kind":"usbdevice","locked":true,"name":"Disk","status":"online"})");
  ASSERT_TRUE(controller_->GetComputerInfo("7", out));
  // "onl" becomes "online", the false "eip" becomes "none", and "devices" counts the one entry in
  // "devs".
  EXPECT_EQ(out, R"({"comp_name":"other","devices":1,"external_ip":"none","id_comp":"7","status":"online"})");
  EXPECT_EQ(controller_->GetDeviceList("7", out), 1);
  EXPECT_TRUE(model_->IsMineOrConnectedHere("7", "u1"));
  EXPECT_EQ(model_->GetConnectionId("7", "u1"), "55");
  EXPECT_EQ(Core::JsonCompact(model_->GetAccountRecord()), R"({"id_user":"9","username":"me"})");

  // All notifications must be handled before the queue is fetched, because GetEvents hands each
  // event out once.
  Sync("filled");
  const Json::Value events = Parse(controller_->GetEvents(-1));
  std::string names;
  for (const auto& event : events) names += Core::JsonText(event["event"]) + " ";
  EXPECT_NE(names.find("misc_info"), std::string::npos) << names;
  EXPECT_NE(names.find("computer_changed"), std::string::npos) << names;
  for (const auto& event : events) {
    if (event["event"] == "misc_info") {
      EXPECT_EQ(Core::JsonCompact(event),
                R"({"email":"me@x","event":"misc_info","nick":"Boss","server_version":"7.1"})");
    }
    if (event["event"] == "connection_status") {
      EXPECT_EQ(Core::JsonCompact(event),
                R"({"event":"connection_status","id_comp":"7","id_connection":"55","id_device":"u1",)"
                R"("service_auto_connect":"false","status":"done"})");
    }
  }

  // An "error" answer to the local list leaves this computer's record alone.
  service_.Tell(R"(rule get_local_list_dev {"err":"error"})");
  // Tell does not wait, so without this line the next request could still get the old answer.
  service_.WaitForLine("DONE rule");
  // Node 42 is this computer, so the notice leads to a new request for the local list instead of
  // filling in a record by itself.
  service_.Send(Parse(R"({"cmd":"notify_list_devs","tag":"s6","nid":"42","eip":true})"));
  EXPECT_FALSE(service_.NextFrame("get_local_list_dev").isNull());
  Sync("after-error");
  // Still the one device, "d1", from the first list.
  EXPECT_EQ(controller_->GetLocalDeviceList(out), 1);
}

TEST_F(Pipe, EveryNotificationIsAcknowledgedAndRaisesItsEvent) {
  ASSERT_TRUE(StartService(
      {"--rule", R"(get_local_list_dev={"err":"OK","nid":"42","name":"box","devs":{}})"}));
  StartLibrary();
  controller_->EnableEvents(true);
  ASSERT_TRUE(Connected());
  service_.Send(Parse(R"({"cmd":"node_info","tag":"k0","nid":"42","email":"me@x"})"));
  ASSERT_FALSE(service_.NextFrame("get_local_list_dev").isNull());
  Sync("local-known");
  // Throws away the events of the preparation, so each row finds only what its own message raised.
  controller_->GetEvents(-1);
  // The second text is looked for inside the fetched events, so it may be a whole event or the
  // part that matters. The rows also pin what is changed on the way: "banner" gains "partial", and
  // "request_login" comes out as "login_required" without the name, "hid" and "csr".
  const struct {
    const char* message;
    const char* event;  // what the client fetches afterwards
  } rows[] = {
      {R"({"cmd":"notify_list_devs","nid":"7","st":"onl"})", R"("event":"computer_changed","id_comp":"7"})"},
      {R"({"cmd":"banner","x_banners":{"banners":{"b":{"t":1}}}})", R"({"event":"banner","x_banners":{"banners":{"b":{"t":1}},"partial":true}})"},
      {R"({"cmd":"request_login","name":"box","hid":"h","csr":"c","server_error":"gone"})", R"({"event":"login_required","server_error":"gone"})"},
      {R"({"cmd":"required_software_upgrade"})", R"("server":"server_upgrade_required")"},
      {R"({"cmd":"service_status","status":{"usb":{"driver_usb_ok":false,"driver_serial_ok":true}}})", R"("usb_driver":"error")"},
      {R"({"cmd":"connection_status","id_connection":"5","status":"connecting"})", R"({"event":"connection_status","id_connection":"5","status":"connecting"})"},
      {R"({"cmd":"chat_msg","nid":"7","msg":{"text":"hi"}})", R"({"event":"chat_message","msg":{"text":"hi"},"nid":"7"})"},
      {R"({"cmd":"chat_status","nid":"7","status":"ready"})", R"({"event":"chat_status","nid":"7","status":"ready"})"},
      {R"({"cmd":"multiconn_bwlist","multiconn":{"allow":[]}})", R"({"event":"multiconn_bwlist","multiconn":{"allow":[]}})"},
      {R"({"cmd":"team","team":{"id":3}})", R"({"event":"team_info","team":{"id":3}})"},
  };
  int n = 0;
  for (const auto& row : rows) {
    Json::Value message = Parse(row.message);
    // A separate tag for each row ("row1", "row2" and so on) ties the acknowledgement to its own
    // message.
    const std::string tag = "row" + std::to_string(++n);
    message["tag"] = tag;
    service_.Send(message);
    const Json::Value ack = service_.NextFrame(Core::JsonText(message["cmd"]), true);
    EXPECT_EQ(Core::JsonText(ack["tag"]), tag) << row.message;
    EXPECT_EQ(Core::JsonText(ack["err"]), "OK") << row.message;
    std::string fetched;
    // Fetched right after the acknowledgement and without polling, so the library must queue the
    // event before it acknowledges the message. One message may raise several events, hence the
    // joining.
    for (const auto& event : Parse(controller_->GetEvents(-1))) fetched += Core::JsonCompact(event);
    EXPECT_NE(fetched.find(row.event), std::string::npos) << row.message << " gave " << fetched;
  }
}

TEST_F(Pipe, LocalListRequestsWithinOneSecondEndInOneDeferredRequest) {
  ASSERT_TRUE(StartService());
  StartLibrary();
  ASSERT_TRUE(Connected());
  service_.Send(Parse(R"({"cmd":"node_info","tag":"n0","nid":"42","name":"box"})"));
  ASSERT_FALSE(service_.NextFrame("get_local_list_dev").isNull());
  Sync("known");
  // Early in a second, so that all three fall into the same one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 - Core::Tools::Time() % 1000));
  const auto began = std::chrono::steady_clock::now();
  // Sent as one burst so that they arrive close together. The first gets its request at once, and
  // the second and third share one that is put off.
  service_.Burst({Parse(R"({"cmd":"notify_list_devs","tag":"n1","nid":"42"})"),
                  Parse(R"({"cmd":"notify_list_devs","tag":"n2","nid":"42"})"),
                  Parse(R"({"cmd":"notify_list_devs","tag":"n3","nid":"42"})")});
  ASSERT_FALSE(service_.NextFrame("get_local_list_dev").isNull());
  const auto first = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(service_.NextFrame("get_local_list_dev").isNull());
  const auto second = std::chrono::steady_clock::now() - began;
  EXPECT_LT(first, 1000ms);
  // Measured between the two requests and not from the burst, so it shows that the second was
  // really held back.
  EXPECT_GE(second - first, 1200ms);
  // A third request would have to show up in these 2.5 seconds. None may, since the deferred one
  // serves both remaining notices.
  EXPECT_TRUE(service_.NextFrame("get_local_list_dev", false, 2500ms).isNull());
}

// The client callback: counts, overlap, calls back into the library.
std::atomic<CDllController*> client_controller{nullptr};
// These are globals because the callback is a plain function that gets no argument through which a
// test could pass its own state.
std::atomic<int> client_calls{0};
std::atomic<int> client_events{0};
std::atomic<int> client_inside{0};
std::atomic<bool> client_overlap{false};
std::atomic<bool> client_after_shutdown{false};
// Set by the test once Shutdown has returned. A callback that starts after that records itself in
// client_after_shutdown.
std::atomic<bool> shut_down{false};
void ClientCallback() {
  // fetch_add gives the value before the addition, so anything but 0 means that another call has
  // not left yet.
  if (client_inside.fetch_add(1) != 0) client_overlap = true;
  if (shut_down) client_after_shutdown = true;
  ++client_calls;
  CDllController* controller = client_controller;
  std::string list;
  // Calls back into the library from inside its callback, which must neither block nor fail.
  controller->GetComputerList("all", list);
  const std::string text = controller->GetEvents(-1);
  Json::Value events;
  // An empty text means that no events were waiting, so it is not parsed.
  if (!text.empty() && Core::ParseJson(text, events)) client_events += events.size();
  // Stays inside for a while, so that a second call made in parallel would be caught by
  // client_inside.
  std::this_thread::sleep_for(20ms);
  client_inside.fetch_sub(1);
}

TEST_F(Pipe, ABurstOfNotificationsMakesOneCallbackThatFindsThemAll) {
  // A delay longer than the burst takes to arrive, even on a loaded machine
  // under the sanitizers.
  GetPipeTimings().notify_delay_ms = 2000;
  ASSERT_TRUE(StartService());
  StartLibrary();
  ASSERT_TRUE(Connected());
  ASSERT_FALSE(service_.NextFrame("get_proxy_settings").isNull());
  Sync("idle");
  // Must be set before the callback is installed, since the callback uses the pointer without
  // checking it.
  client_controller = controller_.get();
  // The counters are shared with the other callback test and may still hold its results.
  client_calls = client_events = 0;
  client_overlap = client_after_shutdown = shut_down = false;
  controller_->SetEventCallback(&ClientCallback);
  std::vector<Json::Value> burst;
  for (int i = 0; i < 50; ++i)
    burst.push_back(Parse(R"({"cmd":"connection_status","tag":"b)" + std::to_string(i) +
                          R"(","id_connection":"1","status":"sharing"})"));
  service_.Burst(burst);
  ASSERT_TRUE(Eventually([] { return client_events >= 50; }));
  std::this_thread::sleep_for(400ms);
  // All 50 notifications fall within the one delay, so they share a single callback. Their events
  // are not merged, though: it finds 50 of them.
  EXPECT_EQ(client_calls, 1);
  EXPECT_EQ(client_events, 50);
  EXPECT_FALSE(client_overlap);
  client_controller = nullptr;
}

TEST_F(Pipe, NoClientCallbackRunsAfterShutdownReturns) {
  // With almost no delay, callbacks follow each other closely, which makes it likely that one is
  // due or running when Shutdown is called.
  GetPipeTimings().notify_delay_ms = 1;
  ASSERT_TRUE(StartService());
  StartLibrary();
  ASSERT_TRUE(Connected());
  client_controller = controller_.get();
  client_calls = client_events = 0;
  client_overlap = client_after_shutdown = shut_down = false;
  controller_->SetEventCallback(&ClientCallback);
  // Events keep coming while the library shuts down.
  for (int round = 0; round < 5; ++round) {
    std::vector<Json::Value> burst;
    for (int i = 0; i < 20; ++i)
      burst.push_back(Parse(R"({"cmd":"connection_status","tag":"r)" + std::to_string(round) +
                            "-" + std::to_string(i) + R"(","status":"sharing"})"));
    service_.Burst(burst);
  }
  ASSERT_TRUE(Eventually([] { return client_calls > 0; }));
  // TearDown calls Shutdown again on the same controller, so a second call has to be harmless.
  controller_->Shutdown();
  // Set only after Shutdown has returned, so a callback that started earlier and was waited for
  // does not count against it.
  shut_down = true;
  // Gives a late callback time to appear before the flags are read.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(client_after_shutdown);
  EXPECT_FALSE(client_overlap);
  client_controller = nullptr;
}

}  // namespace
