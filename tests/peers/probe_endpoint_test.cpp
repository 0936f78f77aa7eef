/*
 * Checks how probe endpoints are parsed from text, written back in two forms and ordered. Parsing
 * yields an optional that is empty for refused input, and the other checks work on what it
 * returned.
 */
#include "peers/probe_endpoint.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::Peers {
namespace {

TEST(ProbeEndpoint, TakesIpLiteralsOnly) {
  struct Case {
    const char* text;
    const char* label;  // nullptr: refused
    const char* listed;
  };
  // The label puts brackets around IPv4 addresses too, while the listed form brackets only IPv6.
  // Ports run from 1 to 65535, so 0 and 65536 are both refused.
  const Case cases[] = {
      {"10.77.0.2:5000", "[10.77.0.2]:5000", "10.77.0.2:5000"},
      {"[10.77.0.2]:5000", "[10.77.0.2]:5000", "10.77.0.2:5000"},
      {"[fd77::2]:5000", "[fd77::2]:5000", "[fd77::2]:5000"},
      {"[FD77:0::2]:1", "[fd77::2]:1", "[fd77::2]:1"},  // the standard text form
      {"[fe80::1%lo]:5000", "[fe80::1%lo]:5000", "[fe80::1%lo]:5000"},
      {"[fd77::2%3]:5000", "[fd77::2%3]:5000", "[fd77::2%3]:5000"},
      {"[fe80::1%no-such-if]:5000", nullptr, nullptr},
      {"[fd77::2%eth0]:5000", nullptr, nullptr},  // a global address takes a number
      {"fd77::2:5000", nullptr, nullptr},         // unbracketed: splits at the first colon
      {"node.example:5000", nullptr, nullptr},    // never resolved
      {"localhost:5000", nullptr, nullptr},
      {"10.77.0.2", nullptr, nullptr},
      {"10.77.0.2:", nullptr, nullptr},
      {"10.77.0.2:0", nullptr, nullptr},
      {"10.77.0.2:65536", nullptr, nullptr},
      {"10.77.0.2:+80", nullptr, nullptr},
      {"10.77.0.2:80x", nullptr, nullptr},
      {"10.77.0.256:80", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto endpoint = ProbeEndpoint::Parse(c.text);
    // Must come before the endpoint is used: an accepted row that fails to parse stops here
    // instead of reading an empty optional.
    ASSERT_EQ(endpoint.has_value(), c.label != nullptr);
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->Label(), c.label);
    EXPECT_EQ(endpoint->Text(), c.listed);
  }
}

TEST(ProbeEndpoint, OrdersByAddressThenPort) {
  const auto a = *ProbeEndpoint::Parse("10.0.0.2:80");
  // The port is lower than that of a, so a < b holds only if the address is compared first.
  const auto b = *ProbeEndpoint::Parse("10.0.0.10:70");
  const auto c = *ProbeEndpoint::Parse("10.0.0.10:90");
  EXPECT_LT(a, b);  // numerically, not as text
  EXPECT_LT(b, c);
  EXPECT_EQ(a, *ProbeEndpoint::Parse("[10.0.0.2]:80"));
}

}  // namespace
}  // namespace corvane::Peers
