#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

namespace corvane::control {

class CDllController;

// An event queued for the client. The queue knows it by name and id (two
// events with both equal are one); its payload is written when the client
// fetches it, so events that read the model report the state at that time.
class IDllEvent {
 public:
  using Ptr = std::shared_ptr<IDllEvent>;
  virtual ~IDllEvent();
  virtual std::string GetName() const = 0;
  virtual std::string GetId() const = 0;
  virtual void WriteTo(const CDllController& controller, Json::Value& out) const = 0;
};

class IDllEventWithId : public IDllEvent {
 public:
  explicit IDllEventWithId(std::string id) : id_(std::move(id)) {}
  std::string GetId() const override { return id_; }

 private:
  const std::string id_;
};

// Carries the message it was made from; its id is the message's "tag", or a
// running number when it has none.
class IDllJsonEvent : public IDllEventWithId {
 public:
  explicit IDllJsonEvent(const Json::Value& message);

 protected:
  const Json::Value& Payload() const { return payload_; }

 private:
  Json::Value payload_;
};

class CDllEventConnectionStatus : public IDllJsonEvent {
 public:
  using IDllJsonEvent::IDllJsonEvent;
  std::string GetName() const override { return "connection_status"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;
};

class CDllEventBanner : public IDllJsonEvent {
 public:
  using IDllJsonEvent::IDllJsonEvent;
  std::string GetName() const override { return "banner"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;
};

class CDllEventComputer : public IDllEventWithId {
 public:
  using IDllEventWithId::IDllEventWithId;
  std::string GetName() const override { return "computer_changed"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;
};

// The outcome of one command: fetching it takes the command's record.
class CDllEventCommand : public IDllEventWithId {
 public:
  explicit CDllEventCommand(int command_id)
      : IDllEventWithId(std::to_string(command_id)), command_id_(command_id) {}
  std::string GetName() const override { return "command_result"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;

 private:
  const int command_id_;
};

// "chat_message" or "chat_status"; every one is distinct.
class IDllChatEvent : public IDllEventWithId {
 public:
  IDllChatEvent(std::string name, const Json::Value& message);
  std::string GetName() const override { return name_; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;

 private:
  const std::string name_;
  const Json::Value payload_;
};

// At most one of each is queued at a time: the id is always empty.
class IDllSingletonEvent : public IDllEvent {
 public:
  std::string GetId() const override { return {}; }
};

class CDllEventLogin : public IDllSingletonEvent {
 public:
  std::string GetName() const override { return "login_required"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;
};

class CDllEventStatus : public IDllSingletonEvent {
 public:
  std::string GetName() const override { return "status_changed"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;
};

class CDllEventMiscInfo : public IDllSingletonEvent {
 public:
  std::string GetName() const override { return "misc_info"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;
};

class CDllEventMulticonnBwlist : public IDllSingletonEvent {
 public:
  std::string GetName() const override { return "multiconn_bwlist"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;
};

class CDllEventTeamInfo : public IDllSingletonEvent {
 public:
  std::string GetName() const override { return "team_info"; }
  void WriteTo(const CDllController& controller, Json::Value& out) const override;
};

// {"event": name} with the event's payload.
Json::Value EventToJson(const IDllEvent& event, const CDllController& controller);

}  // namespace corvane::control
