// Schemas of the messages between the service and the central server. The
// command schemas are built during static initialisation and never change;
// any thread may check against them at any time.
#pragma once

#include "protocol/validate_cmd.h"
#include "protocol/validate_object.h"

namespace corvane::protocolv3::node_val {

namespace obj {
// Each returns a new Object of that name, built with the objects it holds.
validate::Object os_validator();
validate::Object x_node_validator();
validate::Object node_validator();
validate::Object device_validator();
validate::Object dev_info_validator();
validate::Object usb_info_validator();
validate::Object x_accs_validator();
validate::Object account_validator();
validate::Object invite_validator();
validate::Object x_banners_validator();
validate::Object conn_info_validator();
}  // namespace obj

namespace cmd {
namespace hello {
extern const validate::Cmd request;
extern const validate::Cmd response_ok;
extern const validate::Cmd response_err;
}  // namespace hello
namespace login {
extern const validate::Cmd request;
extern const validate::Cmd response_ok;
extern const validate::Cmd response_err;
}  // namespace login
namespace goodbye {
extern const validate::Cmd request;
}  // namespace goodbye
namespace info_acc {
extern const validate::Cmd request;
}  // namespace info_acc
namespace info_nod {
extern const validate::Cmd request;
}  // namespace info_nod
}  // namespace cmd

}  // namespace corvane::protocolv3::node_val
