// The central server's commands, one JSON object a line, as the server link
// hands them to an activated session: each goes to its row of the command
// table on the session's loop (a message the dispatcher drops, or a name
// the table lacks, goes to the dispatcher). Every answer must be one the
// command may give; a refusal registers no connection or channel (nor
// drops one, but for a channel refused its use) and starts no link; an
// accepted link order starts exactly one, a punch towards the order's own
// endpoint; the lists the server sends stay within their ceilings, and
// "multiconn" leaves the rules empty. The rules themselves are read from
// its "multiconn" member into lists of their own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <json/value.h>

#include "core/json_text.h"
#include "service/banner_cache.h"
#include "service/master_commands.h"
#include "service/multiconn_bwlist.h"
#include "service/multiconn_rule.h"
#include "service/order_endpoints.h"
#include "service/server_list_limits.h"
#include "tests/fuzz/support/fault.h"
#include "tests/fuzz/support/message_lines.h"
#include "tests/fuzz/support/session_rig.h"

namespace {

using corvane::SessionImpl;
using corvane::Core::JsonText;
using corvane::fuzz::Fault;
using corvane::fuzz::SessionRig;

// The answers each row may give; "" is none (null).
const std::map<std::string, std::set<std::string>>& Answers() {
  static const std::map<std::string, std::set<std::string>> answers = {
      {"hello", {""}},
      {"goodbye", {""}},
      {"conn_accept", {"OK", "access_denied", "error"}},
      {"conn_tcp", {"OK", "access_denied", "error", "tcp_error"}},
      {"conn_udp", {"OK", "access_denied", "error", ""}},
      {"conn_share", {"access_denied", "no_connection_id", "no_device_id", "internal_error", ""}},
      {"conn_add_remote", {"access_denied", "device_busy", "no_connection_id", ""}},
      {"conn_stop", {"OK"}},
      {"chan_accept", {"OK", "bad_node", "error"}},
      {"chan_tcp", {"OK", "bad_node", "error", "tcp_error"}},
      {"chan_udp_start", {"bad_node", "error", ""}},
      {"chan_udp", {"OK", "error"}},
      {"chan_stop", {"OK"}},
      {"chan_use", {"OK", "error", "connection_not_found"}},
      {"banner", {""}},
      {"multiconn", {""}},
      {"team", {""}},
      {"inf_acc", {""}},
      {"ping", {"OK"}},
  };
  return answers;
}

bool Registered(SessionImpl& session, const std::string& id) {
  std::string phase;
  return !id.empty() && session.GetConnector().IsRegistered(id, phase);
}

bool IsPunch(const std::string& cmd, const Json::Value& message) {
  return cmd == "chan_udp" || (cmd == "conn_udp" && message.isMember("udp_addr"));
}

// The rule lists read from `lists` agree with what they were given.
void CheckRules(const Json::Value& lists) {
  corvane::multiconn::Bwlist bwlist;
  if (bwlist.SetNewBwlist(lists) != lists.isObject())
    Fault("lists taken or refused wrongly", lists);
  Json::Value out;
  bwlist.AsJson(out);
  if (!lists.isObject()) {
    if (out["allow"].size() != 0 || out["deny"].size() != 0) Fault("refused lists kept", lists);
    return;
  }
  const bool diff = lists["diff"].isBool() && lists["diff"].asBool();
  for (const char* name : {"allow", "deny"}) {
    const Json::Value& given = lists[name];
    std::set<std::string> ids;
    if (given.isArray())
      for (const auto& rule : given)
        if (rule.isObject() && !(diff && JsonText(rule["st"]) == "del"))
          ids.insert(corvane::multiconn::MakeIdFromJsonRule(rule));
    // Changes may delete again what they added; complete lists keep one
    // rule per id.
    if (diff ? out[name].size() > ids.size() : out[name].size() != ids.size())
      Fault(std::string("the ") + name + " list does not hold one rule per id", lists);
    for (const auto& rule : out[name]) {
      int vid = 0, pid = 0, rev = 0;
      corvane::multiconn::Rule::VprFromJson(rule, vid, pid, rev);
      if (vid == 0) continue;  // selects nothing
      int func = 0;
      const int match = bwlist.FindRule(vid, pid, rev, &func);
      if (std::string(name) == "allow" ? match != corvane::multiconn::Bwlist::kAllowed
                                       : match == corvane::multiconn::Bwlist::kNoRule)
        Fault(std::string("a kept ") + name + " rule does not select its own device", rule);
    }
  }
}

void CheckCeilings(SessionImpl& session, const Json::Value& message) {
  Json::Value banners;
  session.ControlWantsBanners(banners);
  if (banners.size() > corvane::BannerCache::kMaxBanners)
    Fault("banners past their ceiling", message);
  Json::Value team;
  if (session.ControlWantsTeamInfo(team) &&
      team["m"].size() > corvane::ServerListLimits::kTeamMembers)
    Fault("team members past their ceiling", message);
  Json::Value lists;
  session.ControlWantsMulticonnBwlist(lists);
  if (lists["allow"].size() != 0 || lists["deny"].size() != 0)
    Fault("the server's command filled the multi-connection rules", message);
}

void Handle(SessionRig& rig, const Json::Value& message) {
  SessionImpl& session = rig.Session();
  const std::string cmd = JsonText(message.isObject() ? message["cmd"] : Json::Value());
  const auto& table = corvane::MasterCommands();
  const auto row = table.find(cmd);
  const bool dispatched = row == table.end() || !message.isObject() || message.isMember("err");
  const std::string id = JsonText(
      message.isObject() ? message[cmd.rfind("chan_", 0) == 0 ? "chid" : "cid"] : Json::Value());
  const bool before = Registered(session, id);
  std::string word;
  rig.OnLoop([&](SessionImpl& s) {
    if (dispatched) {
      s.OnMasterCommand(cmd, JsonText(message.isObject() ? message["tag"] : Json::Value()),
                        message);
      return;
    }
    const char* answer = row->second(s, message);
    word = answer ? answer : "";
  });
  const auto attempts = rig.TakeAttempts();
  if (dispatched) {
    // Answered "not_supported" or dropped: nothing else happens.
    if (!attempts.empty() || Registered(session, id) != before)
      Fault("a command without a row did something", message);
    return;
  }
  const auto& allowed = Answers().at(cmd);
  if (!allowed.count(word)) Fault("\"" + cmd + "\" answered \"" + word + "\"", message);
  if (!word.empty() && word != "OK") {
    // A link that was registered and then could not start stays registered;
    // a channel refused its use is released.
    if (word != "tcp_error" && cmd != "chan_use" && Registered(session, id) != before)
      Fault("a refused order changed the registrations", message);
    if (!attempts.empty()) Fault("a refused order started a link", message);
  }
  if (word == "OK" && (cmd == "conn_tcp" || cmd == "chan_tcp")) {
    if (attempts.size() != 1 || attempts[0].punch || attempts[0].endpoints.empty())
      Fault("an accepted order did not start one connection", message);
  } else if (word == "OK" && IsPunch(cmd, message)) {
    if (attempts.size() != 1 || !attempts[0].punch)
      Fault("an accepted punch did not start", message);
    uint32_t address = 0, again = 0;
    unsigned short port = 0, port_again = 0;
    if (!corvane::ParseOrderUDPEndpoint(JsonText(message["udp_addr"]), address, port) ||
        !corvane::ParseOrderUDPEndpoint(attempts[0].endpoints[0], again, port_again) ||
        again != address || port_again != port)
      Fault("the punch aims elsewhere than the order's endpoint", message);
  } else if (!attempts.empty()) {
    Fault("\"" + cmd + "\" started a link", message);
  }
  if ((cmd == "conn_accept" || cmd == "chan_accept") && word == "OK" && !Registered(session, id))
    Fault("an accepted order registered nothing", message);
  CheckCeilings(session, message);
  if (cmd == "multiconn") CheckRules(message["multiconn"]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  SessionRig::SetUp(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SessionRig& rig = SessionRig::Get();
  for (const Json::Value& message : corvane::fuzz::MessageLines(data, size, 8))
    Handle(rig, message);
  rig.Reset();
  return 0;
}
