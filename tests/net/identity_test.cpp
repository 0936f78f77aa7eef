#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "core/logging.h"
#include "net/ssl_certificates.h"
#include "net/ssl_context.h"
#include "net/ssl_identity.h"
#include "tests/support/capture_writer.h"
#include "tests/net/tls_support.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

CaptureWriter& Log() {
  static CaptureWriter* writer = [] {
    auto* w = new CaptureWriter;
    Core::Logging::AddWriter(w, 0);
    Core::Logging::SetLevel(Core::Logging::kInfo, 0);
    return w;
  }();
  return *writer;
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    Log();
    SSL::Initialize();
    authority_ = TestAuthority();
    if (authority_.certificate.empty()) GTEST_SKIP() << "the build compiled in its own authority";
  }
  Issued authority_;
};

TEST_F(Identity, BuiltInAuthorityIsTheBuildsCertificate) {
  EXPECT_EQ(SSL::BuiltInAuthority(), authority_.certificate);
}

TEST_F(Identity, ValidateIdentityTable) {
  const std::string ca = authority_.certificate;
  Request node, expired, early, leaf;
  node.subject = {{"CN", "node 42"}, {"description", "hw-1"}};
  expired.subject = node.subject;
  expired.valid_from = -7200;
  expired.valid_until = -3600;
  early.subject = node.subject;
  early.valid_from = 3600;
  leaf.subject = node.subject;
  leaf.self_signed = true;
  const Issued good = Issue(authority_, node);
  const Issued other = Issue(authority_, node);
  const Issued foreign_ca = MakeAuthority("foreign authority");
  const Issued foreign = Issue(foreign_ca, node);
  const Issued self = Issue({}, leaf);

  struct Case {
    const char* name;
    std::string text;
    bool key;
    bool usable;
    const char* logged;
  };
  const Case cases[] = {
      {"good", good.Identity(ca), true, true, nullptr},
      {"good, certificate only", good.certificate + ca, false, true, nullptr},
      {"key of another certificate", good.certificate + ca + other.key, true, false,
       "failed to verify private key"},
      {"no key", good.certificate + ca, true, false, "failed to read private key"},
      {"authority missing at the end", good.Identity(), true, false, "unexpected ca"},
      {"expired", Issue(authority_, expired).Identity(ca), true, false,
       "Failing due to: Certificate is expired"},
      {"not yet valid", Issue(authority_, early).Identity(ca), true, false,
       "Failing due to: Certificate is not yet valid"},
      {"foreign authority", foreign.Identity(ca), true, false, "failed to verify x509_store ("},
      {"foreign authority with its root", foreign.Identity(foreign_ca.certificate + ca), true,
       false, "failed to verify x509_store ("},
      {"self-signed leaf", self.Identity(ca), true, false, "failed to verify x509_store ("},
      {"empty", "", false, false, "Failing due to: Empty identity"},
      {"no certificate", good.key, false, false, "failed to load x509"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Log().Lines().size();
    EXPECT_EQ(SSL::ValidateIdentity(c.text, c.key), c.usable);
    const auto lines = Log().Lines();
    std::string logged;
    for (size_t i = before; i < lines.size(); ++i) logged += lines[i] + "\n";
    if (c.logged) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
    if (!c.usable && std::string(c.name) != "empty") {
      EXPECT_NE(logged.find("Failing due to error: "), std::string::npos) << logged;
    }
  }
}

TEST_F(Identity, ValidityLinesAreLoggedForEachCertificate) {
  Request node;
  node.subject = {{"CN", "node 1"}};
  const size_t before = Log().Lines().size();
  ASSERT_TRUE(
      SSL::ValidateIdentity(Issue(authority_, node).Identity(authority_.certificate), true));
  int issue = 0, expire = 0;
  const auto lines = Log().Lines();
  for (size_t i = before; i < lines.size(); ++i) {
    issue += lines[i].find("|Issue  date: ") != std::string::npos;
    expire += lines[i].find("|Expire date: ") != std::string::npos;
  }
  EXPECT_EQ(issue, 2);  // the node's and the authority's
  EXPECT_EQ(expire, 2);
}

TEST(IdentityText, CertificateTimes) {
  struct Case {
    const char* text;
    int type;
    bool ok;
    long seconds;
  };
  const Case cases[] = {
      {"700101000000Z", SSL::kUtcTime, true, 0},
      {"691231235959Z", SSL::kUtcTime, true, 3155759999L},  // 2069, not 1969
      {"991231235959Z", SSL::kUtcTime, true, 946684799L},
      {"000101000000Z", SSL::kUtcTime, true, 946684800L},
      {"20380119031408Z", SSL::kGeneralizedTime, true, 2147483648L},
      {"20240229120000.5+0100", SSL::kGeneralizedTime, true, 1709208000L},
      {"0102000000", 0, true, -2208902400L},    // other types: 1900
      {"7001010000", SSL::kUtcTime, false, 0},  // seconds missing
      {"70a101000000Z", SSL::kUtcTime, false, 0},
      {"701301000000Z", SSL::kUtcTime, false, 0},
      {"", SSL::kGeneralizedTime, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    long seconds = 12345;
    EXPECT_EQ(SSL::ConvertCertificateTime(c.text, c.type, seconds), c.ok);
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST_F(Identity, ValidityPeriodReaders) {
  Request node;
  node.subject = {{"CN", "node 1"}};
  node.valid_from = -100;
  node.valid_until = 1000;
  const Issued issued = Issue(authority_, node);
  const long now = static_cast<long>(time(nullptr));
  long begin = 0, end = 0;
  ASSERT_TRUE(SSL::GetIdentityBeginEndTime(issued.Identity(authority_.certificate), begin, end));
  EXPECT_NEAR(begin, now - 100, 5);
  EXPECT_NEAR(end, now + 1000, 5);
  EXPECT_EQ(SSL::GetIdentityExpiration(issued.certificate), end);
  EXPECT_EQ(SSL::GetIdentityExpiration(""), 0);
  long untouched = 7;
  EXPECT_FALSE(SSL::GetIdentityBeginEndTime("", untouched, untouched));
  EXPECT_EQ(untouched, 7);
}

TEST_F(Identity, CertificateNameEntries) {
  Request node;
  node.subject = {{"CN", "node 42"}, {"description", "hw-\xc3\xa9"}};
  const Issued issued = Issue(authority_, node);
  std::string value = "unchanged";
  EXPECT_TRUE(SSL::GetCertificateNameEntry(issued.certificate, "description", value));
  EXPECT_EQ(value, "hw-\xc3\xa9");
  EXPECT_TRUE(SSL::GetCertificateNameEntry(issued.Identity(), "CN", value));
  EXPECT_EQ(value, "node 42");
  value = "unchanged";
  EXPECT_FALSE(SSL::GetCertificateNameEntry(issued.certificate, "noSuchName", value));
  EXPECT_FALSE(SSL::GetCertificateNameEntry(issued.certificate, "emailAddress", value));
  EXPECT_FALSE(SSL::GetCertificateNameEntry("", "description", value));
  EXPECT_EQ(value, "unchanged");
}

TEST(IdentityText, GeneratedRequestVerifiesWithOpenssl) {
  Log();
  std::string request, key;
  EXPECT_EQ(SSL::GenerateCSR(2048, "abc", "_", request, key), 0);
  ASSERT_NE(request, "");
  ASSERT_NE(key, "");
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);  // unencrypted PKCS#8

  TempDir dir;
  const std::string request_file = WriteTemp(dir.Path(), "req.pem", request);
  const std::string key_file = WriteTemp(dir.Path(), "key.pem", key);
  std::string output;
  EXPECT_EQ(RunProgram({OPENSSL_PROGRAM, "req", "-verify", "-noout", "-subject", "-nameopt",
                        "oneline", "-in", request_file},
                       &output),
            0)
      << output;
  EXPECT_NE(output.find("verify OK"), std::string::npos) << output;
  EXPECT_NE(output.find("subject=description = abc, emailAddress = _"), std::string::npos)
      << output;
  // The key is 2048 bits and belongs to the request.
  std::string request_key, own_key;
  EXPECT_EQ(
      RunProgram({OPENSSL_PROGRAM, "req", "-in", request_file, "-noout", "-pubkey"}, &request_key),
      0);
  EXPECT_EQ(RunProgram({OPENSSL_PROGRAM, "pkey", "-in", key_file, "-pubout"}, &own_key), 0);
  EXPECT_EQ(request_key, own_key);
  std::string text;
  RunProgram({OPENSSL_PROGRAM, "pkey", "-in", key_file, "-noout", "-text"}, &text);
  EXPECT_NE(text.find("Private-Key: (2048 bit"), std::string::npos);

  // An impossible size gives empty outputs and the library's reason.
  EXPECT_EQ(SSL::GenerateCSR(-1, "abc", "_", request, key), 0);
  EXPECT_EQ(request, "");
  EXPECT_EQ(key, "");
  EXPECT_TRUE(Log().Contains("|error: "));
}

}  // namespace
}  // namespace corvane::testing
