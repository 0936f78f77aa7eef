// What a local client sends the control server before its user's account has
// a node identity, one JSON object a line, on a connection that the server
// took as the listener hands one over and asked for a login. Each
// message without "err" is answered once, with its own "cmd" and "tag" and
// a word its command may give ("error" for a command the stage does not
// serve); a message with "err" is no command and gets no answer. Nothing
// the client could sign is a certificate for the kept key, so the account
// record never takes an identity; a stored proxy password is never shown.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "core/settings_user.h"
#include "net/cbor.h"
#include "net/json_connection.h"
#include "net/json_frame.h"
#include "net/proxy_config.h"
#include "service/control_host.h"
#include "tests/fuzz/support/fault.h"
#include "tests/fuzz/support/fuzzer_flags.h"
#include "tests/fuzz/support/message_lines.h"
#include "tests/fuzz/support/own_network.h"
#include "tests/support/fd_socket.h"
#include "tests/support/temp_root.h"

namespace {

using corvane::Core::JsonText;
using corvane::fuzz::Fault;
using corvane::JSON::Connection;
using namespace std::chrono_literals;

// Far more than any answer takes; a wait past it is a finding.
constexpr auto kBound = 60s;
const unsigned kDeepest = corvane::JSON::Budget::Control().depth - 2;

const std::map<std::string, std::set<std::string>>& Answers() {
  static const std::map<std::string, std::set<std::string>> answers = {
      {"set_certificate", {"bad_parameter", "error"}},
      {"set_proxy_settings", {"OK", "bad_parameter", "access_denied", "error"}},
      {"get_proxy_settings", {"OK"}},
  };
  return answers;
}

// The client's end of the link: everything the service sends, in order.
class Client {
 public:
  explicit Client(corvane::IO::Socket::Ptr socket)
      : link_(Connection::Create(corvane::IO::Transport::Create(std::move(socket)), "client",
                                 "client-")) {
    Connection::LaunchOptions options;
    options.deliverUnclaimedReplies = true;
    link_->Launch(
        [this](const std::string&, const std::string&, const Json::Value& message) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            got_.push_back(message);
          }
          changed_.notify_all();
        },
        [this](const std::error_code&) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
          }
          changed_.notify_all();
        },
        nullptr, options);
  }
  ~Client() { link_->Terminate(); }
  void Send(const Json::Value& message) { link_->Send(message); }
  // Waits until `count` messages satisfy `match`; takes all received so far.
  template <class Match>
  std::vector<Json::Value> Take(size_t count, Match match, const char* what) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool found = changed_.wait_for(lock, kBound, [&] {
      size_t matching = 0;
      for (const auto& message : got_) matching += match(message) ? 1 : 0;
      return matching >= count || failed_;
    });
    if (!found || failed_) Fault(std::string("no ") + what + " came", Json::Value());
    return std::exchange(got_, {});
  }

 private:
  Connection::Ptr link_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> got_;
  bool failed_ = false;
};

// One client in the pre-login stage, kept through the inputs (it is never
// let in, and its thread waits in the stage until the run ends): the
// control server takes it as the listener hands it over and asks it for a
// login.
class Stage {
 public:
  Stage() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    corvane::Net::TLSAcceptor::Accepted accepted;
    accepted.transport = corvane::IO::Transport::Create(
        std::make_shared<corvane::testing::FdSocket>("service", fds[0]));
    accepted.peer = "[127.0.0.1]:1";
    accepted.owner = "root";
    accepted.descriptor = fds[0];
    client_ = std::make_unique<Client>(std::make_shared<corvane::testing::FdSocket>("client", fds[1]));
    served_ = std::thread([accepted = std::move(accepted)]() mutable {
      corvane::Control::Host::ClientConnected(std::move(accepted));
    });
    const auto first = client_->Take(
        1, [](const Json::Value& m) { return JsonText(m["cmd"]) == "request_login"; },
        "login request");
    // The service's status (the host controller's state) may come before it.
    const bool status_first =
        first.size() == 2 && JsonText(first.front()["cmd"]) == "service_status";
    if (first.size() != 1 && !status_first)
      Fault("more than the status and the login request came first", first.front());
  }
  Client& client() { return *client_; }

 private:
  std::unique_ptr<Client> client_;
  std::thread served_;
};

Stage* stage = nullptr;

// Nesting of a value, the message itself 1.
unsigned Depth(const Json::Value& value) {
  unsigned deepest = 0;
  if (value.isObject() || value.isArray())
    for (const auto& member : value) deepest = std::max(deepest, Depth(member));
  return deepest + 1;
}

// The message as the service reads it off the link: CBOR keeps a member's
// name only up to its first zero byte.
Json::Value AsReceived(const Json::Value& message) {
  Json::Value read;
  if (!cbor::decode(cbor::encode(message), read, nullptr))
    Fault("a message CBOR cannot carry", message);
  return read;
}

bool HasIdentity() {
  const auto record = corvane::Settings::User::Get("root", "");
  std::lock_guard<std::mutex> lock(record->fields_mutex);
  return !record->ident.empty();
}

void Check(const std::vector<Json::Value>& sent, const std::vector<Json::Value>& got) {
  // The answers, in order.
  std::vector<Json::Value> replies;
  for (const Json::Value& message : got) {
    if (!message.isObject() || !message.isMember("err"))
      Fault("the service sent something else than answers", message);
    replies.push_back(message);
  }
  size_t at = 0;
  for (const Json::Value& written : sent) {
    const Json::Value message = AsReceived(written);
    if (message.isMember("err")) continue;
    if (at == replies.size()) Fault("a command was not answered", message);
    const Json::Value& reply = replies[at++];
    // Compared as text: the link's encoding may turn a 1 into an unsigned 1.
    const auto same = [&](const char* key) {
      return corvane::Core::JsonCompact(reply[key]) ==
             corvane::Core::JsonCompact(message.get(key, Json::Value()));
    };
    if (!same("cmd") || !same("tag")) Fault("an answer under another command or tag", reply);
    const std::string cmd = JsonText(message["cmd"]);
    const std::string word = JsonText(reply["err"]);
    const auto row = Answers().find(cmd);
    if (row == Answers().end() ? word != "error" : !row->second.count(word))
      Fault("\"" + cmd + "\" answered \"" + word + "\"", message);
    const Json::Value& auth = reply["auth"];
    const Json::Value& passwd = auth.isObject() ? auth["passwd"] : Json::Value::nullSingleton();
    if (!passwd.isNull() && passwd != "" && passwd != corvane::Net::kPasswordPlaceholder)
      Fault("a stored proxy password was shown", reply);
  }
  if (at != replies.size()) Fault("more answers than commands", replies[at]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  corvane::fuzz::KeepsStateAcrossInputs(argc, argv);
  corvane::fuzz::TouchesMuchCode(argc, argv);
  corvane::fuzz::EnterOwnNetwork();
  static auto* root = new corvane::testing::TempRoot();
  (void)root;
  // The one client of this run is root's: it may change the proxy settings.
  // It stays in the pre-login stage for the whole run.
  corvane::Control::Host::Limits limits;
  limits.prelogin_ms = int64_t{1} << 40;
  corvane::Control::Host::SetLimits(limits);
  if (!corvane::Control::Host::Setup("127.0.0.1", "0",
                                     [](corvane::Settings::User::Ptr, Connection::Ptr connection) {
                                       if (connection) connection->Terminate();
                                     })) {
    std::fprintf(stderr, "fuzz: the control server did not start\n");
    std::abort();
  }
  stage = new Stage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Json::Value> sent;
  // Deeper messages than a control link takes fail the link, as they must.
  for (const Json::Value& message : corvane::fuzz::MessageLines(data, size, 8))
    if (message.isObject() && Depth(message) <= kDeepest) sent.push_back(message);
  Client& client = stage->client();
  bool proxy = false;
  for (const Json::Value& message : sent) {
    client.Send(message);
    proxy |= JsonText(message["cmd"]) == "set_proxy_settings";
  }
  // One more command, always answered: once its answer has come, every
  // answer to the others has come too, as they are answered in order.
  Json::Value last(Json::objectValue);
  last["cmd"] = "get_proxy_settings";
  last["tag"] = "fuzz-last";
  client.Send(last);
  sent.push_back(last);
  size_t commands = 0;
  for (const Json::Value& message : sent) commands += AsReceived(message).isMember("err") ? 0 : 1;
  const auto got = client.Take(
      commands, [](const Json::Value& m) { return m.isObject() && m.isMember("err"); }, "answer");
  Check(sent, got);
  if (HasIdentity()) Fault("the account record took an identity", Json::Value());
  if (proxy) corvane::Settings::Global::SetTogether({{"proxy_settings", ""}, {"proxy_auth", ""}});
  return 0;
}
