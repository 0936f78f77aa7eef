/*
 * Checks the web addresses that the model hands out: a configurable base, a fixed path and, for
 * some pages, the account's email as an encoded query. A table of member function pointers lets
 * one loop call every address getter, first with the default base and then with one written to the
 * configuration.
 */
#include "gui/web_addresses.h"

#include <string>

#include <gtest/gtest.h>

#include "gui/model.h"
#include "tests/gui/model_fixture.h"

namespace corvane::testing {
namespace {

using Address = std::string (CModel::*)() const;

// Pairs each getter with its path; a new page needs only a line here to be checked against both
// bases.
const struct {
  Address address;
  const char* path;
} kAddresses[] = {
    {&CModel::AccountPageUrl, "/account/linux"},
    {&CModel::TokensPageUrl, "/account/tokens"},
    {&CModel::RecoveryPageUrl, "/recovery/linux"},
    {&CModel::ContactsPageUrl, "/contacts"},
    {&CModel::InstallGuideUrl, "/wiki/user-guides/corvane/corvane-linux/install-corv-lin.html"},
    {&CModel::UserGuideUrl, "/wiki/user-guides/corvane-linux.html"},
    {&CModel::TokenGuideUrl, "/wiki/user-guides/corvane/corvane-linux/log-in-via-token.html"},
    {&CModel::RegistrationPageUrl, "/registration/linux"},
};

using WebAddressTest = ModelTest;

TEST_F(WebAddressTest, EveryAddressIsTheBaseAndItsPath) {
  CModel& model = Make();
  for (const auto& a : kAddresses)
    EXPECT_EQ((model.*a.address)(), std::string("https://www.corvane.example") + a.path);

  // The base is read at every call; a trailing "/" of it is not doubled.
  WriteMainConf(R"({"gui_web_base": "https://test.example/"})");
  for (const auto& a : kAddresses)
    EXPECT_EQ((model.*a.address)(), std::string("https://test.example") + a.path);
  // The free function takes its base from the same configuration, without a model.
  EXPECT_EQ(WebAddress(web_paths::kDownload), "https://test.example/download.html");
}

// Letters, digits and "-._~" stay as they are, and other bytes become "%" and two capital hex
// digits. Encoding works on UTF-8 bytes, so one accented letter stored as C3 A9 gives "%C3%A9".
TEST_F(WebAddressTest, TheEmailQueryIsPercentEncoded) {
  CModel& model = Make();
  const struct {
    const char* email;
    const char* query;
  } cases[] = {
      {"a+b@c.d", "/?email=a%2Bb%40c.d"},
      {"Az09-._~@x.io", "/?email=Az09-._~%40x.io"},
      {"first last@x.io", "/?email=first%20last%40x.io"},
      {"j\xc3\xa9r\xc3\xb4me@x.fr", "/?email=j%C3%A9r%C3%B4me%40x.fr"},
      {"a/b?c=d&e#f@x.io", "/?email=a%2Fb%3Fc%3Dd%26e%23f%40x.io"},
  };
  for (const auto& c : cases) {
    model.SetEmail(c.email);
    EXPECT_EQ(model.AccountPageUrl(),
              std::string("https://www.corvane.example/account/linux") + c.query);
    EXPECT_EQ(model.RecoveryPageUrl(),
              std::string("https://www.corvane.example/recovery/linux") + c.query);
  }
  // The other addresses never carry it.
  EXPECT_EQ(model.TokensPageUrl(), "https://www.corvane.example/account/tokens");
  // After the reset the model has no email, and the query must vanish entirely, without an empty
  // "?email=" left over.
  model.Reset();
  EXPECT_EQ(model.AccountPageUrl(), "https://www.corvane.example/account/linux");
}

}  // namespace
}  // namespace corvane::testing
