#pragma once

// The driver's chat: a chat manager behind the session's chat channels, its
// reports printed as JSON lines. There is no central server: requests for a
// channel are printed and refused, every node counts as online.

#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "core/json_text.h"
#include "peers/chat_manager.h"

namespace corvane {

class ChatHost : public Session::ChatManager::Delegate {
 public:
  using PrintFunction = std::function<void(const Json::Value&)>;

  ChatHost(std::string node, Core::WorkLoop::Ptr loop, PrintFunction print)
      : node_(std::move(node)), loop_(std::move(loop)), print_(std::move(print)) {
    manager_->Launch(this);
  }

  void Terminate() { manager_->Terminate(); }

  void Take(const std::string& nid, IO::Transport::Ptr transport) {
    manager_->Channel_HasEstablished(nid, std::move(transport));
  }

  // {"cmd": "chat_msg", "nid", "mid", "text"}: a client's message; answered
  // "OK" when written at once, "pending" otherwise. False for other orders.
  bool Order(const std::string& cmd, const Json::Value& order) {
    if (cmd != "chat_msg") return false;
    const std::string mid = Core::JsonText(order["mid"]);
    const bool sent = manager_->Gui_SendMsg(Core::JsonText(order["nid"]), mid,
                                            Core::JsonText(order["text"]));
    Json::Value answer;
    answer["answer"] = cmd;
    answer["id"] = mid;
    answer["err"] = sent ? "OK" : "pending";
    print_(answer);
    return true;
  }

  Data GetInfo() override { return {node_, "driver", "", "", 0, {}, ""}; }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeID() const override { return node_; }
  std::string GetUserTitle() const override { return "driver"; }
  Settings::User::Ptr GetUserSettings() const override { return {}; }

  void ChatInformsControlAboutStatus(const std::string& nid, const std::string& status) override {
    Json::Value event;
    event["event"] = "chat_status";
    event["nid"] = nid;
    event["status"] = status;
    print_(event);
  }
  void ChatInformsControlAboutMessage(const std::string& nid, const Json::Value& message) override {
    Json::Value event;
    event["event"] = "chat_msg";
    event["nid"] = nid;
    event["msg"] = message;
    print_(event);
  }
  void ChatInformsControlAboutHistory(const std::string&, const std::string&,
                                      const Json::Value&) override {}
  bool ChatRequestsMaster(const Json::Value& request, Session::ChatManager::OnAcknowledged,
                          Session::ChatManager::OnResponse, Session::ChatManager::OnError) override {
    Json::Value line;
    line["send"] = request;
    print_(line);
    return false;
  }
  std::string ChatWantsNodeStatus(const std::string&) override { return "onl"; }
  bool IsDataValid() override { return true; }

 private:
  const std::string node_;
  const Core::WorkLoop::Ptr loop_;
  const PrintFunction print_;
  const std::shared_ptr<Session::ChatManager> manager_ = std::make_shared<Session::ChatManager>();
};

}  // namespace corvane
