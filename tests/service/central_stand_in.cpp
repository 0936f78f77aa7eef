/*
 * Runs the central script as a child process, or talks to one relayed by another program, and
 * reads its printed lines. Commands go out through Do, which waits for the matching "DONE" line.
 * Readers such as Next and NextMessage go through Take, which polls with Pump and looks lines up
 * in AllLines by index. The indexes cursor_, read_to_, taken_ and done_from_ all refer to that
 * list, so they hold only as long as the output grows at its end.
 */
#include "tests/service/central_stand_in.h"

#include <algorithm>
#include <sstream>

#include "core/json_text.h"

namespace corvane::testing {

// Leaves port_ at 0, and so Started() false, when there is no test authority or no READY line
// comes within 20 seconds.
CentralStandIn::CentralStandIn(int port, const std::string& common_name) {
  const Issued authority = TestAuthority();
  if (authority.certificate.empty()) return;
  Request request;
  request.subject = {{"CN", common_name}};
  request.serial = 77;
  request.dns_names = {"localhost"};
  const Issued server = Issue(authority, request);
  const std::string dir = dir_.Path().string();
  const std::string cert = WriteTemp(dir, "central.pem", server.certificate + authority.certificate);
  const std::string key = WriteTemp(dir, "central.key", server.key);
  process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", CORVANE_CENTRAL_PY, "--cert", cert, "--key", key, "--ca",
      TestAuthorityDir() + "/ca.pem", "--ca-tool", CORVANE_TEST_CA_TOOL, "--ca-dir",
      TestAuthorityDir(), "--port", std::to_string(port)});
  const std::string ready = Next("READY ", ms(20000));
  // "READY " is six characters long, so "READY 4433" gives port 4433.
  if (!ready.empty()) port_ = std::stoi(ready.substr(6));
}

// Takes over a process that is already running: no READY line is awaited and the port is believed
// as given.
CentralStandIn::CentralStandIn(std::unique_ptr<PeerProcess> relaying, const std::string& prefix,
                               int port)
    : process_(std::move(relaying)), port_(port), prefix_(prefix) {}

// Asks for an orderly end first, then closes the input and waits up to five seconds. With a
// relaying process this closes the input of the whole relaying program.
CentralStandIn::~CentralStandIn() {
  if (process_) {
    process_->WriteInput(prefix_ + "quit\n");
    process_->CloseInput();
    process_->WaitForExit(ms(5000));
  }
}

void CentralStandIn::Pump(ms timeout) {
  if (!process_) return;
  // Lines read already are taken from the output as a whole: skip them and
  // wait for the next one at most, not for the whole time-out.
  while (!process_->WaitForLine("", ms(0)).empty()) {
  }
  process_->WaitForLine("", timeout);
  // One wait reads a piece at most: what "Lines" and "Skip" see must be all.
  process_->Drain();
}

std::vector<std::string> CentralStandIn::AllLines() {
  std::vector<std::string> lines;
  if (!process_) return lines;
  std::istringstream in(process_->Output());
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // The last piece may still be incomplete.
  if (!process_->Output().empty() && process_->Output().back() != '\n' && !lines.empty())
    lines.pop_back();
  if (prefix_.empty()) return lines;
  std::vector<std::string> own;
  for (const auto& relayed : lines)
    if (relayed.rfind(prefix_, 0) == 0) own.push_back(relayed.substr(prefix_.size()));
  return own;
}

bool CentralStandIn::Do(const std::string& line) {
  if (!process_) return false;
  // The acknowledgement names just the command word: "set hello on" waits for exactly "DONE set".
  // A line without a space is its own word, since substr then takes all of it.
  const std::string word = line.substr(0, line.find(' '));
  process_->WriteInput(prefix_ + line + "\n");
  // Only the acknowledgement moves the cursor past itself: lines printed
  // meanwhile stay to be read.
  const auto deadline = std::chrono::steady_clock::now() + ms(20000);
  for (;;) {
    const auto lines = AllLines();
    for (size_t i = done_from_; i < lines.size(); ++i) {
      if (lines[i] == "DONE " + word) {
        done_from_ = i + 1;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pump(ms(20));
  }
}

bool CentralStandIn::Send(const Json::Value& message) {
  return Do("send " + Core::JsonCompact(message));
}

// Scans before it looks at the deadline, so lines already printed are found even with a time-out
// of zero.
std::string CentralStandIn::Take(const std::function<bool(const std::string&)>& match,
                                 ms timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto lines = AllLines();
    for (size_t i = cursor_; i < lines.size(); ++i) {
      if (taken_.count(i) || !match(lines[i])) continue;
      taken_.insert(i);
      // The maximum matters when an earlier line is taken after a later one: read_to_ must not
      // move back.
      read_to_ = std::max(read_to_, i + 1);
      // Lines taken right at the cursor need no remembering.
      while (taken_.erase(cursor_)) ++cursor_;
      return lines[i];
    }
    if (std::chrono::steady_clock::now() > deadline) return {};
    Pump(ms(20));
  }
}

std::string CentralStandIn::Next(const std::string& prefix, ms timeout) {
  return Take([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, timeout);
}

namespace {

Json::Value Parse(const std::string& line) {
  // "RECV <id> <json>"
  const size_t first = line.find(' ');
  // The JSON starts after the second space and may hold spaces itself. In the empty line that Take
  // returns on time-out, npos + 1 wraps to 0 and no space is found, which gives the null result.
  const size_t second = line.find(' ', first + 1);
  Json::Value value;
  if (second == std::string::npos || !Core::ParseJson(line.substr(second + 1), value)) return {};
  return value;
}

// A node's message (RECV line) that `match` accepts.
std::function<bool(const std::string&)> Received(
    const std::function<bool(const Json::Value&)>& match) {
  return [match](const std::string& line) {
    return line.rfind("RECV ", 0) == 0 && match(Parse(line));
  };
}

}  // namespace

Json::Value CentralStandIn::NextMessage(const std::string& cmd, ms timeout) {
  // A message with "err" is an answer to a command; it is passed over here and stays for
  // NextAnswer.
  return Parse(Take(Received([&](const Json::Value& message) {
                      return message["cmd"].asString() == cmd && !message.isMember("err");
                    }),
                    timeout));
}

Json::Value CentralStandIn::NextAnswer(const std::string& tag, ms timeout) {
  return Parse(Take(Received([&](const Json::Value& message) {
                      return message["tag"].asString() == tag && message.isMember("err");
                    }),
                    timeout));
}

// Starts at read_to_, not at cursor_, so lines that Take passed over on its way do not break the
// quiet. A line printed since then does, even if it came before this call.
bool CentralStandIn::QuietFor(const std::string& prefix, ms quiet) {
  const auto deadline = std::chrono::steady_clock::now() + quiet;
  while (std::chrono::steady_clock::now() < deadline) {
    Pump(ms(20));
    const auto lines = AllLines();
    for (size_t i = read_to_; i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return false;
  }
  return true;
}

std::vector<std::string> CentralStandIn::Lines(const std::string& prefix) {
  Pump(ms(1));
  std::vector<std::string> found;
  for (const auto& line : AllLines())
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

void CentralStandIn::Skip() {
  Pump(ms(1));
  read_to_ = AllLines().size();
  SkipToLastTaken();
}

void CentralStandIn::SkipToLastTaken() {
  cursor_ = read_to_;
  // Every taken index lies below read_to_, so this empties the set.
  taken_.erase(taken_.begin(), taken_.lower_bound(cursor_));
}

std::string NodeIdentity(const std::string& node, const std::string& hid, long serial,
                         long valid_from, long valid_until) {
  const Issued authority = TestAuthority();
  Request request;
  request.subject = {{"CN", "node " + node}};
  // Without a hid the subject has no "description" at all, rather than an empty one.
  if (!hid.empty()) request.subject.push_back({"description", hid});
  request.serial = serial;
  request.valid_from = valid_from;
  request.valid_until = valid_until;
  return Issue(authority, request).Identity(authority.certificate);
}

}  // namespace corvane::testing
