// The service-status wait and the result hand-over over the fake C API:
// status reads and pauses, every outcome of a command's result, the login
// texts, and events that must not wake the waiter.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/async_command.h"
#include "cli/service_status.h"
#include "tests/cli/library_fixture.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// "out" is JSON text inside JSON, which is why its quotes are escaped: the script parser removes
// one level and the code under test parses the rest.
constexpr const char* kPipeDown = R"({"result":1,"out":"{\"pipe\":\"disconnected\",\"server\":\"disconnected\"}"})";
// Differs from kPipeDown only in the pipe word, and that decides between kNoCentralServer and
// kNoService.
constexpr const char* kNoServer = R"({"result":1,"out":"{\"pipe\":\"connected\",\"server\":\"disconnected\"}"})";

// Counts the recorded CV_GetStatus calls; each comparison adds 0 or 1. Script starts a new record,
// so the count covers only what ran since the last Script.
int StatusReads() {
  int reads = 0;
  for (const Json::Value& call : fake_cv_api::Calls()) reads += call["call"] == "CV_GetStatus";
  return reads;
}

class ResultWaitingTest : public LibraryFixture {};

// The wait reads, pauses and reads again until a status settles the matter or the time is up. With
// 500 ms the reads fall at 0, 100, 200, 300, 400 and 500, which makes six reads and five pauses. A
// status that settles it, such as busy or an unreadable answer, ends the wait at the first read. A
// library that is ready at once needs no status read at all.
TEST_F(ResultWaitingTest, ServiceStatusWaitReadsPausesAndDecides) {
  struct Case {
    const char* name;
    // Pasted into the script as it stands, so it must be a JSON number.
    std::string is_ready;
    std::string status;  // the answer list of CV_GetStatus
    int timeout_ms;
    int code;
    int reads;
    // A lower bound only. The upper one is this plus 5 s, wide enough for a slow machine.
    int min_ms;  // the pauses taken
    bool tight = false;  // the last read falls due just before the deadline: a busy
                         // machine may find the time used up a read earlier
  };
  const std::string pipe_down = kPipeDown, no_server = kNoServer;
  // Builds one answer; status("busy", "connected") carries
  // {"pipe":"busy","server":"connected","usb_driver":"OK"} in "out". No serial_driver is given,
  // and the "server comes up" case then ends with its third read although CV_IsReady stays 0. With
  // both drivers reported the wait goes on, as LoggedInWithDriversFineWaitsForTheLibraryToBeReady
  // shows.
  const auto status = [](const char* pipe, const char* server) {
    return std::string(R"({"result":1,"out":"{\"pipe\":\")") + pipe + R"(\",\"server\":\")" +
           server + R"(\",\"usb_driver\":\"OK\"}"})";
  };
  // In "pipe down before the server" the last read finds only the server down, yet kNoService is
  // still the answer. "login required" gets 5000 ms because sitting out that time would break the
  // upper bound of 0 + 5000. At 350 ms the reads fall at 0, 116, 232, 348 and 350, five in all,
  // the last pause being just 2 ms.
  const std::vector<Case> cases = {
      {"pipe down throughout", "0", "[" + pipe_down + "]", 500, cli::kNoService, 6, 500},
      {"server down throughout", "0", "[" + no_server + "]", 500, cli::kNoCentralServer, 6, 500},
      {"pipe down before the server", "0", "[" + pipe_down + "," + no_server + "]", 500,
       cli::kNoService, 6, 500},
      {"server comes up", "0", "[" + no_server + "," + no_server + "," +
                                   status("connected", "connected") + "]",
       500, cli::kLoggedIn, 3, 200},
      {"busy", "0", "[" + status("busy", "connected") + "]", 500, cli::kServiceBusy, 1, 0},
      {"user unknown", "0", "[" + status("user_unknown", "disconnected") + "]", 500,
       cli::kUserUnknown, 1, 0},
      {"login required", "0", "[" + status("connected", "login_required") + "]", 5000,
       cli::kLoginRequired, 1, 0},
      {"pipe word unknown", "0", "[" + status("broken", "connected") + "]", 500,
       cli::kStatusUnreadable, 1, 0},
      {"server word unknown", "0", "[" + status("connected", "upgrade") + "]", 500,
       cli::kStatusUnreadable, 1, 0},
      {"status refused", "0", R"([{"result":0}])", 500, cli::kStatusUnreadable, 1, 0},
      {"status not JSON", "0", R"([{"result":1,"out":"{"}])", 500, cli::kStatusUnreadable, 1, 0},
      {"status an array", "0", R"([{"result":1,"out":"[1]"}])", 500, cli::kStatusUnreadable, 1,
       0},
      {"pipe an array", "0", R"([{"result":1,"out":"{\"pipe\":[\"connected\"]}"}])", 500,
       cli::kStatusUnreadable, 1, 0},
      {"ready", "1", "[" + pipe_down + "]", 500, cli::kLoggedIn, 0, 0},
      {"below one poll", "0", "[" + pipe_down + "]", 60, cli::kNoService, 2, 60},
      // Pauses of 116 ms, the last one cut to the time left.
      {"not a whole number of polls", "0", "[" + pipe_down + "]", 350, cli::kNoService, 5, 350,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(R"({"CV_IsReady": {"result": )" + c.is_ready + R"(}, "CV_GetStatus": )" + c.status +
           "}");
    const auto start = Clock::now();
    EXPECT_EQ(cli::WaitServiceStatus(c.timeout_ms), c.code);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The read due at 348 ms has only 2 ms to spare, so on a busy machine the time may be up
    // already and four reads are accepted besides five.
    if (c.tight) {
      EXPECT_GE(StatusReads(), c.reads - 1);
      EXPECT_LE(StatusReads(), c.reads);
    } else {
      EXPECT_EQ(StatusReads(), c.reads);
    }
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LT(elapsed, c.min_ms + 5000);
  }
}

// Reads that wait inside the library (as CV_IsReady and CV_GetStatus do for
// what the service has not yet said) count against the time: no read starts
// that would end past it. Counting polls alone, both took 11 reads and 2.8 to
// 3.2 s.
TEST_F(ResultWaitingTest, ReadsThatTakeTimeEndTheWaitByItsDeadline) {
  struct Case {
    int ready_cost_ms;
    int status_cost_ms;
    int timeout_ms;
    // An upper bound that leaves out the pauses: 1000 ms divided by 200 ms a read is 5. In the
    // second case a round costs 150 + 150 = 300 ms, so fewer fit.
    int most_reads;  // the reads that fit; a slower machine fits fewer
  };
  const std::vector<Case> cases = {{0, 200, 1000, 5}, {150, 150, 1000, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ms);
    // cost_ms is the time the scripted call takes before it answers, so the waiting happens inside
    // the library call and not in a pause.
    Script(R"({"CV_IsReady": {"result": 0, "cost_ms": )" + std::to_string(c.ready_cost_ms) +
           R"(}, "CV_GetStatus": {"result":1,"cost_ms":)" + std::to_string(c.status_cost_ms) +
           R"(,"out":"{\"pipe\":\"disconnected\",\"server\":\"disconnected\"}"}})");
    const auto start = Clock::now();
    EXPECT_EQ(cli::WaitServiceStatus(c.timeout_ms), cli::kNoService);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Only the first read is certain; a slow machine may leave no room for a second.
    EXPECT_GE(StatusReads(), 1);
    EXPECT_LE(StatusReads(), c.most_reads);
    // Nor does it end early: a read that no longer fits is not made, and the
    // rest of the time waited out.
    EXPECT_GE(elapsed, c.timeout_ms);
  }
}

// Being logged in is not enough while both drivers are reported and the library is not ready: the
// wait asks on until CV_IsReady says 1 or the time is up. Both ways end in kLoggedIn.
TEST_F(ResultWaitingTest, LoggedInWithDriversFineWaitsForTheLibraryToBeReady) {
  // The records behind the status arrive while the library is asked again.
  const std::string both =
      R"({"result":1,"out":"{\"pipe\":\"connected\",\"server\":\"connected\",)"
      R"(\"usb_driver\":\"OK\",\"serial_driver\":\"OK\"}"})";
  Script(R"({"CV_IsReady": [{"result":0},{"result":0},{"result":1}], "CV_GetStatus": [)" + both +
         "]}");
  EXPECT_EQ(cli::WaitServiceStatus(500), cli::kLoggedIn);
  // Readiness is asked before each status read. The third answer is 1 and ends the wait, so no
  // third CV_GetStatus follows.
  EXPECT_EQ(Names(), (std::vector<std::string>{"CV_IsReady", "CV_GetStatus", "CV_IsReady",
                                               "CV_GetStatus", "CV_IsReady"}));
  // Never ready (records that do not come): logged in all the same, once the
  // wait is over.
  Script(R"({"CV_IsReady": [{"result":0}], "CV_GetStatus": [)" + both + "]}");
  EXPECT_EQ(cli::WaitServiceStatus(200), cli::kLoggedIn);
  // 200 ms allow reads at 0, 100 and 200.
  EXPECT_EQ(StatusReads(), 3);
}

// The codes are written as numbers, so renumbering the constants makes this test fail. 17 has no
// text of its own and prints the same line as 5.
TEST_F(ResultWaitingTest, ServiceStatusMessages) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "ERROR: computer is logged in to central server\n"},
      {1, "ERROR: can't connect to local service\n"},
      {2, "ERROR: local service is busy: taken by some other application\n"},
      {3, "ERROR: need to login to central server\n"},
      {4, "ERROR: no connection to central server\n"},
      {5, "ERROR: internal error: can't get status from library\n"},
      {17, "ERROR: internal error: can't get status from library\n"},
  };
  for (const auto& [code, message] : cases) {
    // All cases print into one buffer; without this the second would be compared with two lines.
    out_.Clear();
    cli::PrintServiceStatusError(out_.File(), code);
    EXPECT_EQ(out_.Text(), message);
  }
}

// set-comp-name in the common shape, answered as each case scripts.
TEST_F(ResultWaitingTest, EveryOutcomeOfACommandResult) {
  // One scripted answer, the exact text it must print and the status the command returns, which is
  // 0 only after "Success".
  struct Case {
    const char* name;
    std::string answer;  // of CV_SetComputerNameAsync
    std::string output;
    int result;
  };
  // Has the start call return command id 7 and delivers the event after the given milliseconds.
  const auto after = [](int ms, const std::string& event) {
    return R"({"result": 7, "events": [{"after_ms": )" + std::to_string(ms) +
           R"(, "event": )" + event + "}]}";
  };
  // Names no id_cmd and is accepted for command 7, whereas an event with id 8, or with "7" as
  // text, is refused as the answer to another command.
  const std::string ok = R"({"event":"command_result","status":"finished","result":{"error":"OK"}})";
  // Success needs both the status "finished" and the error word "OK"; an OK without a status
  // fails. Other events, and event text that cannot be used, leave the wait running, so a later
  // result still counts. A result may even arrive before the start call has returned its id, and
  // must not be lost. Control characters in an error word are printed as text, a tab as \x09, so
  // that the service cannot steer the terminal.
  const std::vector<Case> cases = {
      {"OK", after(20, ok), "Success\n", 0},
      {"error word",
       after(0, R"({"event":"command_result","status":"finished","result":{"error":"bad_parameter"}})"),
       "ERROR: command finished with error: bad_parameter\n", 1},
      {"library time-out", after(0, R"({"event":"command_result","status":"timeout"})"),
       "ERROR: operation timeout\n", 1},
      {"another id",
       after(0, R"({"event":"command_result","id_cmd":8,"status":"finished","result":{"error":"OK"}})"),
       "ERROR: answer on wrong command received.\n", 1},
      {"id as text",
       after(0, R"({"event":"command_result","id_cmd":"7","status":"finished","result":{"error":"OK"}})"),
       "ERROR: answer on wrong command received.\n", 1},
      {"text result", after(0, R"({"event":"command_result","status":"finished","result":"OK"})"),
       "ERROR: invalid answer on command.\n", 1},
      {"no status", after(0, R"({"event":"command_result","result":{"error":"OK"}})"),
       "ERROR: command finished with error: \n", 1},
      {"error word an object",
       after(0, R"({"event":"command_result","status":"finished","result":{"error":{"a":1}}})"),
       "ERROR: command finished with error: \n", 1},
      {"error word with escape and tab",
       after(0, R"({"event":"command_result","status":"finished","result":{"error":"x\u001b[2J\ty"}})"),
       "ERROR: command finished with error: x\\x1b[2J\\x09y\n", 1},
      {"start refused", R"({"result": 0})", "ERROR: Can't execute command.\n", 1},
      {"silence", R"({"result": 7})", "ERROR: command is not responding.\n", 1},
      {"other events only",
       R"({"result": 7, "events": [{"after_ms": 0, "event": {"event": "status_changed"}},)"
       R"( {"after_ms": 10, "event": {"event": "device_list_changed"}}]})",
       "ERROR: command is not responding.\n", 1},
      {"other events first",
       R"({"result": 7, "events": [{"after_ms": 0, "event": {"event": "status_changed"}},)"
       R"( {"after_ms": 10, "event": )" + ok + "}]}",
       "Success\n", 0},
      {"before the call returns", R"({"result": 7, "before": true, "events": [{"after_ms": 0, "event": )" + ok + "}]}",
       "Success\n", 0},
      {"events text not JSON, then the result",
       R"({"result": 7, "events": [{"after_ms": 0, "raw": "[{"}, {"after_ms": 20, "event": )" + ok +
           "}]}",
       "ERROR: Can't parse json event\nSuccess\n", 0},
      {"events text not an array, then the result",
       R"({"result": 7, "events": [{"after_ms": 0, "raw": "{\"event\":\"command_result\"}"}, {"after_ms": 20, "event": )" +
           ok + "}]}",
       "Success\n", 0},
  };
  // Bounds the silent cases. It must stay well above 20 ms, the latest delay of a scripted result,
  // or those cases would time out too.
  cli::Waits().command_result_ms = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CV_IsReady answers 1, so the service wait ends without a status read and the case is about
    // the result alone.
    Script(R"({"CV_IsReady": {"result": 1}, "CV_SetComputerNameAsync": )" + c.answer + "}");
    auto operations = Operations();
    const auto start = Clock::now();
    EXPECT_EQ(operations.SetComputerName("local", "box"), c.result);
    EXPECT_EQ(out_.Text(), c.output);
    // The message alone does not show that the command waited; the clock does. Unrelated events
    // must not shorten the wait either.
    if (c.output == "ERROR: command is not responding.\n") {
      EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    }
    // The start call is recorded even when it is refused, so this holds for each case.
    EXPECT_EQ(CallOf("CV_SetComputerNameAsync")["args"],
              ParseJsonText(R"(["local", "box", -1])"));
    CV_DeinitLibrary();  // ends pending deliveries before the next case
    // The next case calls the library again and also gets id 7, so a late event from this one
    // would pass for its answer.
    CV_InitLibrary();
  }
}

// Events carry the result, so without their delivery a started command could not be followed.
// Either refusal must therefore end in status 1 before the start call is made.
TEST_F(ResultWaitingTest, RefusedEventDeliveryStartsNothing) {
  for (const char* refused : {"CV_SetEventCallback", "CV_EnableEvents"}) {
    SCOPED_TRACE(refused);
    Script(R"({"CV_IsReady": {"result": 1}, ")" + std::string(refused) +
           R"(": {"result": 0}, "CV_LogoutComputerAsync": {"result": 3}})");
    auto operations = Operations();
    EXPECT_EQ(operations.Logout("local"), 1);
    EXPECT_EQ(out_.Text(), "ERROR: internal engine error.\n");
    // CallOf gives null when no such call was recorded. The script would have answered with id 3,
    // so a call made by mistake would show here.
    EXPECT_TRUE(CallOf("CV_LogoutComputerAsync").isNull());
  }
}

// The service wait comes before the command: when it fails, its message is printed and the logout
// is not started.
TEST_F(ResultWaitingTest, FailedStatusWaitStartsNothing) {
  Script(R"({"CV_GetStatus": )" + std::string(kNoServer) + "}");
  auto operations = Operations();
  EXPECT_EQ(operations.Logout("local"), 1);
  EXPECT_EQ(out_.Text(), "ERROR: no connection to central server\n");
  // One readiness question and six reads, the same number a 500 ms wait takes above, and no
  // CV_LogoutComputerAsync after them.
  EXPECT_EQ(Names(), std::vector<std::string>(
                         {"CV_IsReady", "CV_GetStatus", "CV_GetStatus", "CV_GetStatus",
                          "CV_GetStatus", "CV_GetStatus", "CV_GetStatus"}));
}

// Login runs through the same AwaitCommand as a caller with its own texts. A failure gives -1
// here, where the command operations above return 1.
TEST_F(ResultWaitingTest, LoginTexts) {
  struct Case {
    const char* name;
    std::string answer;  // of CV_LoginComputerAsync
    std::string output;
    int result;
  };
  // Splices the given members in after the event name, with id 4 returned by the start call;
  // "id_cmd": 5 is therefore another command's answer.
  const auto event = [](const std::string& member) {
    return R"({"result": 4, "events": [{"after_ms": 0, "event": {"event": "command_result", )" +
           member + "}}]}";
  };
  const std::vector<Case> cases = {
      {"OK", event(R"("status": "finished", "result": {"error": "OK"})"),
       "Successfully logged in.\n", 0},
      {"error word", event(R"("status": "finished", "result": {"error": "wrong_password"})"),
       "ERROR: login command finished with error: wrong_password\n", -1},
      {"time-out", event(R"("status": "timeout")"), "ERROR: login operation timeout\n", -1},
      {"another id", event(R"("id_cmd": 5, "status": "finished", "result": {"error": "OK"})"),
       "ERROR: answer on wrong command received.\n", -1},
      {"text result", event(R"("status": "finished", "result": "x")"),
       "ERROR: invalid answer on command.\n", -1},
      {"refused", R"({"result": 0})", "ERROR: Can't execute login command.\n", -1},
      {"silence", R"({"result": 4})", "ERROR: login command is not responding.\n", -1},
  };
  // The "silence" case lasts this long; the other answers come at 0 ms or are refused at once.
  cli::Waits().login_result_ms = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server word is login_required, the state a login starts from, and it must not keep the
    // command from starting.
    Script(R"({"CV_GetStatus": {"result": 1, "out": "{\"pipe\":\"connected\",\"server\":\"login_required\"}"},)"
           R"( "CV_LoginComputerAsync": )" + c.answer + "}");
    ASSERT_TRUE(cli::StartLibrary());
    // The lambda makes the start call and returns its id, with 0 meaning refused. AwaitCommand
    // takes the start as a function, so it can get ready for events before the command runs.
    const int result = cli::AwaitCommand(
        out_.File(), [] { return CV_LoginComputerAsync("a@b.c", "pw", -1); },
        cli::Waits().login_result_ms, cli::kLoginMessages);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out_.Text(), c.output);
    // The next case also starts with id 4, so a delivery left over from this one must not reach
    // it.
    CV_DeinitLibrary();
    CV_InitLibrary();
  }
}

}  // namespace
}  // namespace corvane::testing
