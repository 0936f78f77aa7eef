// The computer login end to end: the library in this process, corvaned-sim
// without an identity as its service, the account-server stand-in signing
// the service's request, and testing/central accepting the new identity.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "control/cv_api.h"
#include "core/json_text.h"
#include "core/settings_global.h"
#include "core/system_root.h"
#include "net/ssl_context.h"
#include "tests/control/library_fixture.h"
#include "tests/control/login_e2e_world.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoginE2eWorld;
using testing::Parse;
using testing::Take;
using testing::Eventually;

class ComputerLoginE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    SSL::Initialize();
    ASSERT_EQ(world_.Fault(), "");
    // Done before CV_InitLibrary, so that the library starts out with the test's node.
    world_.PointLibraryAtNode();
    CV_InitLibrary();
    ASSERT_EQ(CV_EnableEvents(1), 1);
    // A login needs the certificate request that the service sends while it has no identity. The
    // state login_required shows that it has arrived, so the tests can log in at once.
    ASSERT_TRUE(WaitForServer("login_required")) << Status();
  }
  void TearDown() override { CV_DeinitLibrary(); }

  static std::string Status() {
    char* out = nullptr;
    return CV_GetStatus(&out) == 1 ? Take(out) : std::string();
  }
  static bool WaitForServer(const std::string& state) {
    return Eventually([&] { return Core::JsonText(Parse(Status())["server"]) == state; }, 30s);
  }
  Json::Value WaitResult(int id) {
    Json::Value found;
    Eventually(
        [&] {
          char* out = nullptr;
          if (CV_GetEvents(-1, &out) != 1) return false;
          // Each poll takes all queued events and keeps the match alone, so the result of another
          // command would be lost here.
          for (const Json::Value& event : Parse(Take(out)))
            if (Core::JsonText(event["event"]) == "command_result" &&
                event["id_cmd"].asInt() == id)
              found = event;
          return !found.isNull();
        },
        30s);
    return found;
  }

  LoginE2eWorld world_;
};

TEST_F(ComputerLoginE2e, RefusedLoginsLeaveTheNodeWithoutIdentity) {
  // The first row fails on the password. The other two send the right one and fail later, on the
  // certificate that comes back.
  struct Case {
    const char* mode;
    const char* password;
    const char* error;
  } cases[] = {
      {"none", "wrong", "WRONG_PASSWORD"},
      {"other_key", LoginE2eWorld::kPassword, "bad_certificate"},
      {"empty_cert", LoginE2eWorld::kPassword, "bad_certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set before the login, because the mode decides the answer to the request that the login
    // makes.
    world_.AccountMode(c.mode);
    const int id = CV_LoginComputerAsync(LoginE2eWorld::kEmail, c.password, -1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(world_.AccountRequests(1), std::vector<std::string>{"/nodes/add"});
    const Json::Value result = WaitResult(id)["result"];
    EXPECT_EQ(Core::JsonText(result["error"]), c.error);
    // Being still at login_required is also what lets the next row log in again.
    EXPECT_EQ(Core::JsonText(Parse(Status())["server"]), "login_required");
  }
  world_.AccountMode("none");
  // The service never got a certificate, so it never reached the server.
  EXPECT_TRUE(world_.Central().QuietFor("LINK ", 300ms));
}

TEST_F(ComputerLoginE2e, AGoodLoginInstallsTheIdentityAndConnects) {
  const int id = CV_LoginComputerAsync(LoginE2eWorld::kEmail, LoginE2eWorld::kPassword, -1);
  ASSERT_GT(id, 0);
  // One login at a time.
  EXPECT_EQ(CV_LoginComputerAsync(LoginE2eWorld::kEmail, LoginE2eWorld::kPassword, -1), 0);
  EXPECT_EQ(world_.AccountRequests(1), std::vector<std::string>{"/nodes/add"});

  const Json::Value event = WaitResult(id);
  ASSERT_FALSE(event.isNull());
  const Json::Value& result = event["result"];
  EXPECT_EQ(Core::JsonText(result["error"]), "OK");
  EXPECT_EQ(Core::JsonText(result["user_email"]), LoginE2eWorld::kEmail);
  EXPECT_FALSE(Core::JsonText(result["comp_name"]).empty());
  for (const char* hidden : {"certificate", "timestamp", "level"})
    EXPECT_FALSE(result.isMember(hidden)) << hidden;
  EXPECT_EQ(Core::JsonText(event["parameters"]["command"]), "LoginComputer");

  // The service logs in to the server with the new identity.
  ASSERT_FALSE(world_.Central().Next("LINK ").empty());
  // A link alone would not show whose node it is, so the message must carry the account's e-mail
  // and this machine's id.
  const Json::Value login = world_.Central().NextMessage("login");
  EXPECT_EQ(Core::JsonText(login["email"]), LoginE2eWorld::kEmail);
  EXPECT_EQ(Core::JsonText(login["hid"]), world_.MachineId());
  EXPECT_TRUE(WaitForServer("connected")) << Status();
  // The service tells the library whose node it now is.
  std::string email;
  // The e-mail may come after the state has turned to connected, so it is polled for; keeping it
  // outside the lambda lets the check below show what arrived.
  EXPECT_TRUE(Eventually([&] {
    char* out = nullptr;
    email = CV_GetAccountEmail(&out) == 1 ? Take(out) : std::string();
    return !email.empty();
  }));
  EXPECT_EQ(email, LoginE2eWorld::kEmail);
}

}  // namespace
}  // namespace corvane
