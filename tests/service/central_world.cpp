#include "tests/service/central_world.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json_text.h"

namespace corvane::testing {

namespace {

using ms = std::chrono::milliseconds;

// Leaves out a last line without its newline: it may still be growing, and would be counted or
// parsed half-written.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  if (!text.empty() && text.back() != '\n' && !lines.empty()) lines.pop_back();
  return lines;
}

Json::Value ParseAfter(const std::string& line, size_t from) {
  Json::Value value;
  if (!Core::ParseJson(line.substr(from), value)) return {};
  return value;
}

}  // namespace

WorldClient::WorldClient(const std::string& program, const std::string& ns, int port)
    : process_({"/usr/sbin/ip", "netns", "exec", ns, program, std::to_string(port)}) {}

std::vector<std::string> WorldClient::Lines(const std::string& prefix) {
  // The marker is one that no expected line begins with, so this serves as a wait of up to 20 ms
  // for output. It also sets the pace of the loops in Call and WaitFor, which have no sleep of
  // their own.
  process_.WaitForLine("\x01", ms(20));
  process_.Drain();
  std::vector<std::string> found;
  for (auto& line : SplitLines(process_.Output()))
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

// Replies are matched by position: the second call waits for the second REPLY line, replies[1]. A
// call that timed out keeps its number, so its late reply is not taken for the next call's. This
// needs one REPLY per call, in the order of the calls.
Json::Value WorldClient::Call(const Json::Value& message, ms timeout) {
  process_.WriteInput("call " + Core::JsonCompact(message) + "\n");
  const size_t wanted = ++replies_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto replies = Lines("REPLY ");
    if (replies.size() >= wanted) return ParseAfter(replies[wanted - 1], 0);
    if (std::chrono::steady_clock::now() > deadline) return {};
  }
}

// Takes nothing away: a second call with the same arguments finds the same notification again. To
// wait for a new one, pass as `from` the size of Commands() before the step that causes it.
Json::Value WorldClient::WaitFor(const std::string& cmd, ms timeout,
                                 const std::function<bool(const Json::Value&)>& match,
                                 size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto commands = Commands();
    for (size_t i = from; i < commands.size(); ++i)
      if (commands[i]["cmd"].asString() == cmd && (!match || match(commands[i])))
        return commands[i];
    if (std::chrono::steady_clock::now() > deadline) return {};
  }
}

std::vector<Json::Value> WorldClient::Commands() {
  std::vector<Json::Value> commands;
  for (const auto& line : Lines("COMMAND ")) commands.push_back(ParseAfter(line, 0));
  return commands;
}

CentralWorld::CentralWorld(const Options& options) {
  if (::geteuid() != 0) {
    skipped_ = true;
    why_ = "a world of namespaces needs root";
    return;
  }
  std::vector<std::string> argv = {"/usr/bin/python3", CORVANE_WORLD_SCRIPT, "--build",
                                   CORVANE_BUILD_DIR, "--nodes", std::to_string(options.nodes)};
  for (const auto& device : options.devices) argv.insert(argv.end(), {"--device", device});
  for (const auto& key : options.config) argv.insert(argv.end(), {"--config", key});
  if (options.relay) argv.push_back("--relay");
  // Goes in front of the interpreter, so the command becomes env NAME=value python3 and so on, and
  // the children inherit the variables.
  if (!options.environment.empty()) {
    std::vector<std::string> env = {"/usr/bin/env"};
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    argv.insert(argv.begin(), env.begin(), env.end());
  }
  auto process = std::make_unique<PeerProcess>(argv);
  const std::string line = process->WaitForLine("WORLD ", ms(180000));
  const Json::Value world = line.empty() ? Json::Value() : ParseAfter(line, 6);
  // Covers both a time-out and a line that does not parse. central_ stays null, which is what
  // Started() tests, and the output so far goes into the reason.
  if (!world.isObject()) {
    why_ = "the world did not start:\n" + process->Output();
    return;
  }
  client_ = world["client"].asString();
  hub_ = world["central"]["ns"].asString();
  relay_ = world["relay"].isString() ? world["relay"].asString() : std::string();
  for (const auto& node : world["nodes"]) {
    nodes_.push_back({node["nid"].asString(), node["ns"].asString(), node["ip"].asString(),
                      node["root"].asString(), node["output"].asString(),
                      node["serial"].asString(), node["gui_port"].asInt(), node["pid"].asInt()});
  }
  // The plain pointer is taken before the move: ownership passes to central_, but the process
  // object stays where it is.
  world_ = process.get();
  central_ = std::make_unique<CentralStandIn>(std::move(process), "central ",
                                              world["central"]["port"].asInt());
}

// Destroying central_ sends "central quit", closes the input it shares with the world and waits
// for the process to exit.
CentralWorld::~CentralWorld() = default;

std::unique_ptr<WorldClient> CentralWorld::Client(size_t k) const {
  const Node& node = At(k);
  return std::make_unique<WorldClient>(client_, node.ns, node.gui_port);
}

// True means that the command was written, not that the node has carried it out.
bool CentralWorld::Udev(size_t k, const std::string& command) const {
  std::ofstream pipe(At(k).root + "/udev-commands");
  pipe << command << "\n";
  return static_cast<bool>(pipe.flush());
}

// Answers are told apart by counting lines: with three in the file beforehand, the fourth, now[3],
// is the answer. Two callers on the same root at once could therefore get each other's answers.
std::string AskTestPort(const std::string& root, const std::string& line, ms timeout) {
  const std::string out = root + "/test-port.out";
  auto answers = [&] {
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return SplitLines(text.str());
  };
  // The answer is read as soon as it is written: the node's root is watched
  // for changes to its files (a poll's period would count in every timing).
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch is set before the command is written, so an answer that comes at once still raises
  // an event.
  if (watch >= 0 &&
      ::inotify_add_watch(watch, root.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE) < 0) {
    ::close(watch);
    watch = -1;  // then a short poll, as before
  }
  const size_t before = answers().size();
  {
    // The inner block closes the stream before the wait for an answer begins.
    std::ofstream pipe(root + "/test-port");
    pipe << line << "\n";
    if (!pipe.flush()) {
      if (watch >= 0) ::close(watch);
      return {};
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  for (;;) {
    const auto now = answers();
    if (now.size() > before) {
      answer = now[before];
      break;
    }
    const auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) break;
    if (watch < 0) {
      std::this_thread::sleep_for(ms(10));
      continue;
    }
    pollfd ready{watch, POLLIN, 0};
    // The cap of one second makes the file be read again even if no event comes. The added
    // millisecond makes up for the cut to whole milliseconds: with 0.4 ms left, poll waits 1 ms
    // instead of returning at once in a tight loop.
    if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000) + 1)) > 0) {
      char events[4096];
      // Empties the queue, or the next poll would return at once for old events. The file is read
      // again after this, so a write in between is either seen there or raises a new event.
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  return answer;
}

std::string CentralWorld::TestPort(size_t k, const std::string& line, ms timeout) const {
  return AskTestPort(At(k).root, line, timeout);
}

bool CentralWorld::Cut(size_t k, const std::string& filter) const {
  // The filter is left unquoted so that the shell passes its words to ss as separate arguments.
  const std::string command = "ip netns exec '" + At(k).ns + "' ss -K " + filter + " >/dev/null";
  return std::system(command.c_str()) == 0;
}

bool CentralWorld::Partition(bool on) const {
  // The nodes meet on the hub's bridge: frames it forwards between two ports
  // are node-to-node traffic; the central stand-in's are delivered locally.
  const std::string nft = "ip netns exec '" + hub_ + "' nft ";
  // The chain has no rules, so its drop policy meets every forwarded frame. Having a table of its
  // own lets one delete undo everything; that delete fails, and gives false, if the table is not
  // there.
  const std::string command =
      on ? nft + "'add table bridge cvworld; add chain bridge cvworld forward "
                 "{ type filter hook forward priority 0; policy drop; }'"
         : nft + "delete table bridge cvworld";
  return std::system(command.c_str()) == 0;
}

// Counts the lines with `prefix` before sending and returns the first one beyond that count. When
// node 1 is stopped a second time, the old "STOPPED 1 " line is passed over and the wait is for
// the next.
std::string CentralWorld::Ask(const std::string& command, const std::string& prefix) {
  auto count = [&] {
    size_t n = 0;
    for (const auto& line : SplitLines(world_->Output())) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  const size_t before = count();
  world_->WriteInput(command + "\n");
  const auto deadline = std::chrono::steady_clock::now() + ms(60000);
  for (;;) {
    world_->WaitForLine("\x01", ms(20));
    if (count() > before) {
      size_t seen = 0;
      for (const auto& line : SplitLines(world_->Output()))
        if (line.rfind(prefix, 0) == 0 && seen++ == before) return line;
    }
    if (std::chrono::steady_clock::now() > deadline) return {};
  }
}

int CentralWorld::Stop(size_t k) {
  const std::string k_text = std::to_string(k);
  // The space that ends the prefix keeps node 1 from matching an answer for node 12.
  const std::string line = Ask("node " + k_text + " stop", "STOPPED " + k_text + " ");
  if (line.empty()) return -1;
  try {
    // The exit code is the last word: "STOPPED 1 0" gives 0. A last word that is no number ends in
    // the handler as -1.
    return std::stoi(line.substr(line.rfind(' ') + 1));
  } catch (const std::exception&) {
    return -1;
  }
}

bool CentralWorld::Kill(size_t k) {
  const std::string k_text = std::to_string(k);
  return !Ask("node " + k_text + " kill", "KILLED " + k_text + " ").empty();
}

bool CentralWorld::Start(size_t k) {
  const std::string k_text = std::to_string(k);
  const std::string line = Ask("node " + k_text + " start", "STARTED " + k_text + " ");
  if (line.empty()) return false;
  // The service has a new process id after each start, taken from the last word of the answer.
  // Between Stop or Kill and this point, `pid` still names the ended process.
  nodes_.at(k - 1).pid = std::atoi(line.c_str() + line.rfind(' ') + 1);
  return true;
}

// Reads the file anew on each call; one that cannot be opened gives an empty string.
std::string CentralWorld::Output(size_t k) const {
  std::ifstream in(At(k).output);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::testing
