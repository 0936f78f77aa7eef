// What one received message may build: frames far past a link's budget are
// refused like unreadable frames, and never cost more than a bounded amount
// of memory on the way; a legitimate account list passes.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "core/tools.h"
#include "net/cbor.h"
#include "net/json_connection.h"
#include "net/json_frame.h"
#include "net/transport_impl.h"
#include "tests/net/json_link_support.h"
#include "tests/net/log_capture.h"
#include "tests/support/fd_socket.h"
#include "tests/support/sanitizer.h"

namespace {

using namespace corvane;
namespace support = corvane::testing;
using Bytes = std::vector<uint8_t>;
using support::Compress;

constexpr size_t kMiB = 1u << 20;

// Shadow memory and red zones: every allocation costs about twice as much
// under AddressSanitizer; ThreadSanitizer shadows each touched page four times.
constexpr size_t kSanitizerFactor =
    support::kUnderThreadSanitizer ? 5 : support::kUnderAddressSanitizer ? 2 : 1;

// A "VmRSS:" or "VmHWM:" figure of this process, in bytes.
size_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  return 0;
}

// Resident size now; the peak is reset to it, so a later VmHWM is the peak
// reached from here on.
size_t ResetPeak() {
  // Free memory kept by the allocator would hide what a row really takes.
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusBytes("VmRSS:");
}

Bytes Frame(uint8_t type, const Bytes& payload) {
  Bytes frame(4);
  const uint32_t length = static_cast<uint32_t>(payload.size() + 1);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (8 * i));
  frame.push_back(type);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A CBOR array head with a 4-byte count, then zeros (each the item 0) up to
// `size` bytes.
Bytes ArrayOfZeros(size_t size) {
  Bytes bytes(size, 0);
  const uint32_t count = static_cast<uint32_t>(size - 5);
  bytes[0] = 0x9A;
  for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<uint8_t>(count >> (8 * (3 - i)));
  return bytes;
}

// An account list as the central server sends it: 4,096 nodes, each with one
// device, two addresses and its fields.
Json::Value AccountList() {
  Json::Value message;
  message["cmd"] = "accounts";
  Json::Value& nodes = message["x_accs"]["accs"]["u1"]["nodes"];
  message["x_accs"]["uid"] = "u1";
  message["x_accs"]["accs"]["u1"]["email"] = "owner@example.test";
  for (int i = 0; i < 4096; ++i) {
    Json::Value node;
    node["st"] = "onl";
    node["name"] = "node number " + std::to_string(i);
    node["udp"] = true;
    node["ssl_crt_no"] = "1F0000000000" + std::to_string(100000 + i);
    node["addr"]["10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":5001"] =
        true;
    node["addr"]["[fd00::" + std::to_string(i) + "]:5001"] = false;
    Json::Value& device =
        node["devs"]["USB/VID_1111&PID_2222&REV_0100&SN_" + std::to_string(900000 + i)];
    device["st"] = "onl";
    device["info"]["name"] = "Disk " + std::to_string(i);
    device["info"]["kind"] = "usb";
    nodes[std::to_string(1000 + i)] = node;
  }
  return message;
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

enum class Link { kControl, kAccounts };

struct Case {
  const char* name;
  Link link;
  Bytes frame;
  bool accepted;
  size_t bound;  // peak resident growth while the link reads the frame
};

TEST(JsonBudget, FramesPastTheBudgetAreRefusedWithinBoundedMemory) {
  // 64 MiB of an array of zeros: 65 KB once compressed.
  const Bytes bomb = Frame(JSON::Frame::kZbor, Compress(ArrayOfZeros(64 * kMiB)));
  ASSERT_LT(bomb.size(), 70000u);
  const Bytes plain = Frame(JSON::Frame::kCbor, ArrayOfZeros(JSON::Frame::kMaxLength - 1));
  Bytes deep(1000000, 0x81);
  deep.push_back(0x00);
  const Bytes deep_cbor = Frame(JSON::Frame::kCbor, deep);
  const Bytes deep_text =
      Frame(0, Text(std::string(1000000, '[') + std::string(1000000, ']')));
  std::string zeros = "[0";
  for (size_t i = 0; zeros.size() < JSON::Frame::kMaxLength - 8; ++i) zeros += ",0";
  const Bytes plain_text = Frame(0, Text(zeros + "]"));
  const Json::Value accounts = AccountList();
  const std::vector<uint8_t> accounts_frame = JSON::Frame::Build(accounts);
  ASSERT_EQ(accounts_frame[4], JSON::Frame::kZbor);
  const Bytes accounts_text = Frame(0, Text(JsonText(accounts)));

  const size_t bombs = 64 * kMiB;
  const Case cases[] = {
      {"zlib bomb, control", Link::kControl, bomb, false, bombs},
      {"zlib bomb, accounts", Link::kAccounts, bomb, false, bombs},
      {"16 MiB CBOR array, control", Link::kControl, plain, false, bombs},
      {"16 MiB CBOR array, accounts", Link::kAccounts, plain, false, bombs},
      {"16 MiB JSON text array, accounts", Link::kAccounts, plain_text, false, bombs},
      {"10^6-deep CBOR", Link::kAccounts, deep_cbor, false, bombs},
      {"10^6-deep JSON text", Link::kAccounts, deep_text, false, bombs},
      {"4,096-node account list", Link::kAccounts, accounts_frame, true, 96 * kMiB},
      {"4,096-node account list as JSON text", Link::kAccounts, accounts_text, true, 96 * kMiB},
      {"4,096-node account list, control", Link::kControl, accounts_frame, false, bombs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture::Get().Clear();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto peer = std::make_shared<support::FdSocket>("peer", fds[1]);
    JSON::Connection::LaunchOptions options;
    options.budget =
        c.link == Link::kControl ? JSON::Budget::Control() : JSON::Budget::Accounts();
    const size_t before = ResetPeak();
    {
      support::RecordedConnection link;
      ASSERT_TRUE(link.Launch(
          IO::Transport::Create(std::make_shared<support::FdSocket>("json", fds[0])), "Test",
          "t-", options));
      std::thread writer([&] {
        size_t done = 0;
        while (done < c.frame.size()) {
          int error = 0;
          const int put = peer->Write(c.frame.data() + done, c.frame.size() - done, &error);
          if (put < 1) return;
          done += static_cast<size_t>(put);
        }
      });
      const std::string first = link.events.WaitFor(1, std::chrono::seconds(60)).at(0);
      writer.join();
      if (c.accepted) {
        EXPECT_EQ(first.rfind("command accounts ", 0), 0u) << first.substr(0, 200);
      } else {
        EXPECT_EQ(first, "failure 74");
        EXPECT_EQ(support::LogCapture::Get().Count("refused: "), 1)
            << support::LogCapture::Get().All();
      }
    }
    const size_t peak = StatusBytes("VmHWM:");
    const size_t growth = peak > before ? peak - before : 0;
    EXPECT_LT(growth, c.bound * kSanitizerFactor) << growth / kMiB << " MiB";
    std::printf("%-40s peak growth %zu MiB\n", c.name, growth / kMiB);
  }
}

// Items are counted as they are made, containers included, and the same
// ceilings hold for CBOR and for JSON text.
TEST(JsonBudget, ItemAndDepthCeilingsAreExact) {
  struct Row {
    const char* text;
    uint64_t items;
    unsigned depth;
    const char* error;  // null: accepted
  };
  const Row rows[] = {
      {"[1,2,3]", 4, 8, nullptr},
      {"[1,2,3]", 3, 8, cbor::kTooManyItems},
      {R"({"a":[true],"b":null})", 4, 8, nullptr},
      {R"({"a":[true],"b":null})", 3, 8, cbor::kTooManyItems},
      {"[[[[]]]]", 8, 4, nullptr},
      {"[[[[[]]]]]", 8, 4, cbor::kNestingTooDeep},
      {R"(["[[[[,,,,", 1])", 3, 1, nullptr},  // brackets in strings count for nothing
      // Nor can a quote in a comment hide what follows it.
      {"/* \" */ [1,2,3]", 3, 8, cbor::kTooManyItems},
      {"// \"\r[1,2,3]", 3, 8, cbor::kTooManyItems},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const JSON::Budget budget{row.items, row.depth, kMiB};
    const Json::Value value = support::ParseJsonText(row.text);
    const Bytes bytes = cbor::encode(value);
    const std::string text = row.text;
    for (const bool as_text : {false, true}) {
      Json::Value out;
      std::string error;
      const bool ok =
          as_text ? JSON::JsonDecoder(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      out, error, budget)
                  : JSON::CborDecoder(bytes.data(), bytes.size(), out, error, budget);
      EXPECT_EQ(ok, row.error == nullptr) << as_text << " " << error;
      if (row.error) {
        EXPECT_EQ(error, row.error) << as_text;
      } else {
        EXPECT_EQ(support::Compact(out), support::Compact(value)) << as_text;
      }
    }
  }
}

}  // namespace
