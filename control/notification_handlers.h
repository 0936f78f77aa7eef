#pragma once

#include <string>
#include <unordered_map>

#include "control/command.h"

namespace corvane::control {

// The node_info member that carries the account record (its "username",
// "id_user" and "subacc" are kept).
inline constexpr const char* kAccountRecordMember = "account";

// Handlers of the service's notifications; each acknowledges what it handled.
#define CV_NOTIFICATION_HANDLER(Name)                                                      \
  class Name : public CCommandWithManager {                                                \
   public:                                                                                 \
    using CCommandWithManager::CCommandWithManager;                                        \
    void OnNotification(const JSON::Connection::Ptr& connection,                           \
                        const Json::Value& message) override;                              \
  }

CV_NOTIFICATION_HANDLER(CNodeInfoCommand);
CV_NOTIFICATION_HANDLER(CNotifyListDevsCommand);
CV_NOTIFICATION_HANDLER(CNotifyBannerCommand);
CV_NOTIFICATION_HANDLER(CRequestLoginCommand);
CV_NOTIFICATION_HANDLER(CRequiredSoftwareUpgradeCommand);
CV_NOTIFICATION_HANDLER(CServiceStatusCommand);
CV_NOTIFICATION_HANDLER(CConnectionStatusCommand);
CV_NOTIFICATION_HANDLER(CChatNotifyMessage);
CV_NOTIFICATION_HANDLER(CChatNotifyStatus);
CV_NOTIFICATION_HANDLER(CMulticonnBwlistCommand);
CV_NOTIFICATION_HANDLER(CTeamInfoCommand);
CV_NOTIFICATION_HANDLER(CUserUnknownCommand);

#undef CV_NOTIFICATION_HANDLER

// "cmd" to handler, for the manager's table.
std::unordered_map<std::string, ICommand::Ptr> MakeNotificationHandlers(CCommandManager* manager);

}  // namespace corvane::control
