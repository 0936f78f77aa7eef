/*
 * Runs the control service as a child process and drives it by lines of text. Start launches it
 * and learns its port from the "READY" line. Commands then go to its input, and Send and Burst
 * wait for the matching "DONE" line. NextFrame reads back the frames the process reports having
 * received.
 */
#include "tests/control/service_stand_in.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json_text.h"
#include "core/system_root.h"
#include "net/json_text.h"

namespace corvane::testing {

bool ServiceStandIn::Start(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {PYTHON3, CONTROL_SERVICE, "--port", std::to_string(port_)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  peer_ = std::make_unique<PeerProcess>(argv);
  const std::string ready = peer_->WaitForLine("READY ");
  if (ready.empty()) {
    peer_.reset();
    return false;
  }
  // Skips the six characters of "READY ". The port is kept, so after a Stop the next Start asks
  // for the same one.
  port_ = std::stoi(ready.substr(6));
  return true;
}

void ServiceStandIn::Stop() { peer_.reset(); }

void ServiceStandIn::Tell(const std::string& line) {
  if (peer_) peer_->WriteInput(line + "\n");
}

void ServiceStandIn::Send(const Json::Value& message) {
  Tell("send " + JSON::ValueToString(message));
  WaitForLine("DONE send");
}

void ServiceStandIn::Burst(const std::vector<Json::Value>& messages) {
  Json::Value array(Json::arrayValue);
  for (const auto& message : messages) array.append(message);
  Tell("burst " + JSON::ValueToString(array));
  WaitForLine("DONE burst");
}

std::string ServiceStandIn::WaitForLine(const std::string& prefix,
                                        std::chrono::milliseconds timeout) {
  return peer_ ? peer_->WaitForLine(prefix, timeout) : std::string();
}

Json::Value ServiceStandIn::NextFrame(const std::string& cmd, bool answers,
                                      std::chrono::milliseconds timeout) {
  // One deadline covers the whole search, so unrelated frames cannot prolong it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Json::Value();
    const std::string line = WaitForLine("FRAME ", left);
    if (line.empty()) return Json::Value();
    Json::Value message;
    if (!JSON::StringToValue(line.substr(6), message) || !message.isObject()) continue;
    if (Core::JsonText(message["cmd"]) != cmd) continue;
    // With `answers` false, frames that carry "err" are skipped, so a request is never confused
    // with an answer of the same "cmd". Skipped frames are not kept for later calls.
    if (message.isMember("err") != answers) continue;
    return message;
  }
}

void MirrorProcNetTcp() {
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    // SystemPath maps the name into the test's root, where the folders may not exist yet.
    const std::filesystem::path target = Core::SystemPath(file);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << out.str();
  }
}

}  // namespace corvane::testing
