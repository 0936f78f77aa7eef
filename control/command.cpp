/*
 * Supplies the base behaviour of commands: the reactions default to doing nothing and the time-out
 * to none, so a command overrides just what it needs, while cancelling a timer and acknowledging a
 * notification are shared code.
 */
#include "control/command.h"

#include "control/word_maps.h"

namespace corvane::control {

ICommand::~ICommand() { CancelTimeout(); }

Json::Value ICommand::BuildRequest(const std::string&) { return Json::Value(Json::objectValue); }

void ICommand::OnNotification(const JSON::Connection::Ptr&, const Json::Value&) {}

void ICommand::OnAnswer(const JSON::Connection::Ptr&, const Json::Value&) {}

int ICommand::DefaultTimeoutMs() const { return 0; }

void ICommand::OnTimeout() {}

void ICommand::CancelTimeout() {
  // An id of 0 stands for no running timer, so a repeated call, the destructor's included, does
  // nothing.
  if (timeout_id_ && loop_) loop_->Cancel(timeout_id_);
  timeout_id_ = 0;
}

void AcknowledgeNotification(const JSON::Connection::Ptr& connection, const Json::Value& message) {
  if (!connection) return;
  Json::Value ack(Json::objectValue);
  ack["cmd"] = MemberOf(message, "cmd");
  ack["tag"] = MemberOf(message, "tag");
  ack["err"] = "OK";
  connection->Send(ack);
}

void CDefaultHandler::OnNotification(const JSON::Connection::Ptr& connection,
                                     const Json::Value& message) {
  AcknowledgeNotification(connection, message);
}

}  // namespace corvane::control
