/*
 * Builds the schemas that messages exchanged with the central server are checked against. The
 * functions in obj nest: accounts hold nodes, nodes hold devices, devices hold their device
 * information, so a change to an inner schema reaches every command that contains it. The Make
 * functions combine these objects with plain parameters into commands, and the constants in cmd
 * are filled once, during static initialisation. The obj functions can call ones defined further
 * down because the header declares them.
 */
#include "protocol/node_schemas.h"

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/vocabulary_node.h"

namespace corvane::protocolv3::node_val {

namespace v = corvane::protocolv3::node;
using validate::AnyArray;
using validate::Array;
using validate::Bool;
using validate::Cmd;
using validate::Int;
using validate::IntEnum;
using validate::kOptional;
using validate::kRequired;
using validate::Map;
using validate::Object;
using validate::String;
using validate::StringEnum;

namespace {

constexpr bool kEmptyAllowed = true;

// Shared by nodes and devices, so a status added here is accepted for both. The function-local
// static is built on first use, which makes it ready for callers that run during static
// initialisation.
const std::vector<std::string>& StatusValues() {
  static const std::vector<std::string> values{v::value::node::status::online, v::value::node::status::offline,
                                               v::value::node::status::deleted};
  return values;
}

}  // namespace

namespace obj {

Object os_validator() {
  static const std::vector<std::string> names{v::value::os::name::Windows, v::value::os::name::Linux,
                                              v::value::os::name::OSX};
  static const std::vector<std::int32_t> bits{v::value::os::bits::x86, v::value::os::bits::x64};
  namespace k = v::obj::os;
  Object o("os");
  o.add_member("name", k::name, StringEnum(names), kRequired)
      .add_member("version", k::version, String(), kRequired)
      .add_member("bits", k::bits, IntEnum(bits), kRequired);
  return o;
}

// Both members are optional, so an x_node that carries neither still fits, even in the login
// request, where x_node itself is required.
Object x_node_validator() {
  namespace k = v::obj::x_node;
  Object o("x_node");
  o.add_member("diff", k::diff, Bool(), kOptional).add_member("node", k::node, node_validator(), kOptional);
  return o;
}

// A node with an empty net_addr and nothing else fits; the other members may be left out but have
// to match their schemas when present.
Object node_validator() {
  namespace k = v::obj::node;
  Object o("node");
  o.add_member("status", k::status, StringEnum(StatusValues()), kOptional)
      .add_member("name", k::name, String(), kOptional)
      .add_member("devices", k::devices, Map<Object>(device_validator(), kEmptyAllowed), kOptional)
      .add_member("net_addr", k::net_addr, Map<Bool>(Bool(), kEmptyAllowed), kRequired)
      .add_member("udp", k::udp, Bool(), kOptional)
      .add_member("eip", k::eip, Bool(), kOptional)
      .add_member("ssl_crt_no", k::ssl_crt_no, String(), kOptional)
      .add_member("direct", k::direct, Map<Bool>(Bool(), kEmptyAllowed), kOptional);
  return o;
}

// A device may come with its status alone; when dev_info is present, its own required members,
// name and kind, apply.
Object device_validator() {
  namespace k = v::obj::device;
  Object o("device");
  o.add_member("status", k::status, StringEnum(StatusValues()), kRequired)
      .add_member("dev_info", k::dev_info, dev_info_validator(), kOptional);
  return o;
}

Object dev_info_validator() {
  // Serial ports are a device kind of the protocol too: other nodes share
  // them even though this service cannot.
  static const std::vector<std::string> kinds{v::value::dev_info::kind::usbdevice,
                                              v::value::dev_info::kind::comport};
  namespace k = v::obj::dev_info;
  Object o("dev_info");
  // usb_info is optional for both kinds: the schema does not tie it to usbdevice. An unset nick
  // may be sent as an empty text or left out.
  o.add_member("name", k::name, String(), kRequired)
      .add_member("nick", k::nick, String(kEmptyAllowed), kOptional)
      .add_member("timeout", k::timeout, Int(), kOptional)
      .add_member("kind", k::kind, StringEnum(kinds), kRequired)
      .add_member("usb_info", k::usb_info, usb_info_validator(), kOptional);
  return o;
}

Object usb_info_validator() {
  namespace k = v::obj::usb_info;
  Object o("usb_info");
  // Each cls element is held to 0 through 255, and the array may not be empty; to send no classes,
  // leave cls out.
  o.add_member("port", k::port, String(), kOptional)
      .add_member("cls", k::cls, Array<Int>(Int(0, 255), !kEmptyAllowed, 3), kOptional)
      .add_member("vid", k::vid, Int(), kOptional)
      .add_member("pid", k::pid, Int(), kOptional)
      .add_member("rev", k::rev, Int(), kOptional);
  return o;
}

// The deepest nesting starts here: x_accs, account, node, device, dev_info, usb_info.
Object x_accs_validator() {
  namespace k = v::obj::x_accs;
  Object o("x_accs");
  o.add_member("user_id", k::user_id, String(), kRequired)
      .add_member("diff", k::diff, Bool(), kOptional)
      .add_member("accounts", k::accounts, Map<Object>(account_validator()), kOptional);
  return o;
}

// nodes is required, while invites may be missing or empty. The node schema is the one x_node
// uses, so a change there affects both.
Object account_validator() {
  namespace k = v::obj::account;
  Object o("account");
  o.add_member("rev", k::rev, Int(), kRequired)
      .add_member("email", k::email, String(), kRequired)
      .add_member("api_level", k::api_level, Int(), kRequired)
      .add_member("nodes", k::nodes, Map<Object>(node_validator()), kRequired)
      .add_member("invites", k::invites, Array<Object>(invite_validator(), kEmptyAllowed), kOptional);
  return o;
}

// Declares no members, so this schema by itself does not describe what an invite holds.
Object invite_validator() { return Object("invite"); }

Object x_banners_validator() { return Object("x_banners"); }

// compression is required and takes only the real names lz4 and zlib; the aliases bestsize and
// bestspeed are not in the list and have to be resolved beforehand.
Object conn_info_validator() {
  static const std::vector<std::string> links{v::value::conn_info::link::direct, v::value::conn_info::link::redirector,
                                              v::value::conn_info::link::udp};
  static const std::vector<std::string> compressions{v::value::conn_info::compression::lz4,
                                                     v::value::conn_info::compression::zlib};
  static const std::vector<std::string> statuses{
      v::value::conn_info::status::connecting, v::value::conn_info::status::sharing,
      v::value::conn_info::status::shared, v::value::conn_info::status::disconnecting,
      v::value::conn_info::status::deleted};
  namespace k = v::obj::conn_info;
  Object o("conn_info");
  o.add_member("node_id_server", k::node_id_server, String(), kRequired)
      .add_member("node_id_client", k::node_id_client, String(), kRequired)
      .add_member("link", k::link, StringEnum(links), kRequired)
      .add_member("redirector_id", k::redirector_id, String(), kOptional)
      .add_member("compression", k::compression, StringEnum(compressions), kRequired)
      .add_member("restore", k::restore, Bool(), kOptional)
      .add_member("status", k::status, StringEnum(statuses), kRequired);
  return o;
}

}  // namespace obj

namespace {

// Built before the command schemas below, which are defined later in this
// file and so initialised after them.
const validate::Error::Set kNone;
const validate::Error::Set kOk{v::error::ok};

namespace p = v::param;

Cmd MakeHelloRequest() {
  Cmd c("hello", v::cmd::hello);
  // Both bounds are v3, so the protocol number has to be exactly that value.
  c.add_param("protocol", p::protocol, Int(v::value::protocol::v3, v::value::protocol::v3), kRequired)
      .add_param("ping", p::ping, Int(), kRequired);
  return c;
}

Cmd MakeLoginRequest() {
  const Object x_node = obj::x_node_validator();
  const Object os = obj::os_validator();
  Cmd c("login", v::cmd::login);
  c.add_param("email", p::email, String(), kRequired)
      .add_param("hid", p::hid, String(), kRequired)
      .add_param("app_ver", p::app_ver, String(), kRequired)
      .add_param("os", p::os, os, kRequired)
      .add_param("protocol", p::protocol, Int(v::value::protocol::v3, v::value::protocol::v3), kRequired)
      .add_param("x_node", p::x_node, x_node, kRequired)
      .add_param("supported", p::supported, Array<String>(String(), kEmptyAllowed), kOptional);
  return c;
}

Cmd MakeLoginResponseOk() {
  const Object x_banners = obj::x_banners_validator();
  const Object x_accs = obj::x_accs_validator();
  Cmd c("login", v::cmd::login);
  // add_error takes the valid set first and the invalid set second: here ok is listed as valid and
  // nothing as invalid.
  c.add_error(kOk, kNone)
      .add_param("node_id", p::node_id, String(), kRequired)
      .add_param("server", p::server, String(), kRequired)
      .add_param("time", p::time, Int(), kRequired)
      .add_param("x_accs", p::x_accs, x_accs, kRequired)
      .add_param("x_banners", p::x_banners, x_banners, kOptional);
  return c;
}

// The sets change places: ok is listed as invalid, which separates this schema from the successful
// reply. server and time are required here as well, while node_id and x_accs belong to the
// successful reply alone.
Cmd MakeLoginResponseErr() {
  Cmd c("login", v::cmd::login);
  c.add_error(kNone, kOk).add_param("server", p::server, String(), kRequired).add_param("time", p::time, Int(), kRequired);
  return c;
}

Cmd MakeGoodbyeRequest() {
  Cmd c("goodbye", v::cmd::goodbye);
  c.add_param("reason", p::reason, String(), kRequired);
  return c;
}

// Uses the same x_accs schema as the successful login reply, so account data has one form in both
// messages.
Cmd MakeInfoAccRequest() {
  Cmd c("account info", v::cmd::inf_acc);
  c.add_param("x_accs", p::x_accs, obj::x_accs_validator(), kRequired);
  return c;
}

Cmd MakeInfoNodRequest() {
  Cmd c("node info", v::cmd::inf_nod);
  c.add_param("x_node", p::x_node, obj::x_node_validator(), kRequired);
  return c;
}

// Takes the command by value and returns the changed copy, so a reply schema without parameters
// can be written as a single initialiser.
Cmd WithError(Cmd c, const validate::Error::Set& valid, const validate::Error::Set& invalid) {
  c.add_error(valid, invalid);
  return c;
}

}  // namespace

namespace cmd {
// The hello replies declare no parameters, only the error sets; goodbye and the two info messages
// have a request schema and no reply schema.
const Cmd hello::request = MakeHelloRequest();
const Cmd hello::response_ok = WithError(Cmd("hello", v::cmd::hello), kOk, kNone);
const Cmd hello::response_err = WithError(Cmd("hello", v::cmd::hello), kNone, kOk);
const Cmd login::request = MakeLoginRequest();
const Cmd login::response_ok = MakeLoginResponseOk();
const Cmd login::response_err = MakeLoginResponseErr();
const Cmd goodbye::request = MakeGoodbyeRequest();
const Cmd info_acc::request = MakeInfoAccRequest();
const Cmd info_nod::request = MakeInfoNodRequest();
}  // namespace cmd

}  // namespace corvane::protocolv3::node_val
