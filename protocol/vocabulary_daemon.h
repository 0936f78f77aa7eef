// Words of the local control protocol between the client programs and the service.
// Header-only and free of outside includes: every program uses it without linking.
#pragma once

#include <cstdint>

namespace corvane::protocolv3::daemon {

namespace cmd {
// These constants are pointers, so == between two of them compares addresses. Compare the
// characters instead, for example through std::string as Command::validate does.
inline constexpr const char* banner = "banner";
inline constexpr const char* change_connection_parameters = "change_connection_parameters";
// chat_ack and chat_msg have the same text as their namesakes in chat::cmd. The word alone does
// not tell which protocol a message belongs to.
inline constexpr const char* chat_ack = "chat_ack";
inline constexpr const char* chat_msg = "chat_msg";
inline constexpr const char* chat_open = "chat_open";
inline constexpr const char* connect_remote_dev = "connect_remote_dev";
inline constexpr const char* connection_status = "connection_status";
inline constexpr const char* disconnect_all = "disconnect_all";
inline constexpr const char* disconnect_remote_dev = "disconnect_remote_dev";
inline constexpr const char* forget_connection = "forget_connection";
inline constexpr const char* get_local_list_dev = "get_local_list_dev";
inline constexpr const char* get_proxy_settings = "get_proxy_settings";
inline constexpr const char* invite_accept = "invite_accept";
inline constexpr const char* invite_add = "invite_add";
inline constexpr const char* invite_del = "invite_del";
inline constexpr const char* multiconn_bwlist = "multiconn_bwlist";
inline constexpr const char* node_info = "node_info";
inline constexpr const char* node_logout = "node_logout";
inline constexpr const char* node_set_name = "node_set_name";
inline constexpr const char* notify_list_devs = "notify_list_devs";
inline constexpr const char* request_login = "request_login";
inline constexpr const char* required_software_upgrade = "required_software_upgrade";
inline constexpr const char* service_status = "service_status";
inline constexpr const char* set_access_device = "set_access_device";
inline constexpr const char* set_certificate = "set_certificate";
inline constexpr const char* set_comport_name = "set_comport_name";
inline constexpr const char* set_dev_name = "set_dev_name";
inline constexpr const char* set_disconnect_timeout = "set_disconnect_timeout";
inline constexpr const char* set_proxy_settings = "set_proxy_settings";
inline constexpr const char* team = "team";
// Sent before the service closes a control connection whose local user it
// could not find.
inline constexpr const char* user_unknown = "user_unknown";
// The constant's name and its text differ: the wire carries "chat_status", so a search of recorded
// messages for the C++ name finds nothing.
inline constexpr const char* chat_status_gui = "chat_status";
}  // namespace cmd

namespace error {
// These words can fill the sets of an Error check, which compares byte for byte, so the case of
// the letters matters.
inline constexpr const char* access_denied = "access_denied";
inline constexpr const char* already_connected = "already_connected";
inline constexpr const char* bad_node = "bad_node";
inline constexpr const char* bad_parameter = "bad_parameter";
inline constexpr const char* device_busy = "device_busy";
// The word "error" is a value here, while meta::error is the key "err" that such a value is stored
// under.
inline constexpr const char* error = "error";
inline constexpr const char* not_supported = "not_supported";
// The full word "offline" is used here and in value::chat::node::status, but the device and
// node_info states shorten it to "off".
inline constexpr const char* offline = "offline";
// "ACK" and "OK" are upper case, unlike the other error words. A peer sending "ok" would not match
// a set that holds "OK".
inline constexpr const char* ack = "ACK";
inline constexpr const char* ok = "OK";
}  // namespace error

namespace meta {
// The three meta keys have the same texts as those in chat::meta, so the head of a message reads
// alike in both protocols.
inline constexpr const char* tag = "tag";
inline constexpr const char* command = "cmd";
// A Cmd checks "cmd" and "tag" from its construction, but "err" not until add_error is called.
// Without that call, a message lacking "err" passes.
inline constexpr const char* error = "err";
}  // namespace meta

namespace obj::auth {
// "enabled" is also a key in obj::settings. The enclosing object decides which switch is meant.
inline constexpr const char* enabled = "enabled";
inline constexpr const char* passwd = "passwd";
inline constexpr const char* user = "user";
}  // namespace obj::auth

namespace obj::chat::msg {
inline constexpr const char* mine = "mine";
inline constexpr const char* text = "text";
// The trailing underscore belongs to the C++ name alone; the key is "id".
inline constexpr const char* id_ = "id";
// Status keys come in two spellings: "st" here and in conn_info, device, invite and node_info, but
// "status" in connection_status, service and param. Take the constant from the group of the object
// at hand, since the wrong one still compiles and then finds no member.
inline constexpr const char* status = "st";
// The key is "time", not the constant's name.
inline constexpr const char* timestamp = "time";
}  // namespace obj::chat::msg

namespace obj::com_info {
inline constexpr const char* original_name = "original_name";
}  // namespace obj::com_info

namespace obj::conn_info {
inline constexpr const char* email_client = "email_client";
inline constexpr const char* keepdev = "keepdev";
inline constexpr const char* link = "link";
inline constexpr const char* restore = "restore";
// The key is "zip", but its name matches the group value::conn_info::compression, whose words
// include "lz4" and "no" besides "zlib".
inline constexpr const char* compression = "zip";
inline constexpr const char* conn_id = "cid";
// The client and server ids share the prefix "nid_", while a plain node id elsewhere in this
// vocabulary is "nid".
inline constexpr const char* node_id_client = "nid_client";
inline constexpr const char* node_id_server = "nid_server";
inline constexpr const char* redirector_id = "redid";
inline constexpr const char* status = "st";
}  // namespace obj::conn_info

namespace obj::connection_status {
inline constexpr const char* auto_connect = "auto_connect";
inline constexpr const char* id_comp = "id_comp";
inline constexpr const char* id_connection = "id_connection";
inline constexpr const char* id_device = "id_device";
inline constexpr const char* stats = "stats";
// Spelled out in full, unlike "st" in conn_info just above.
inline constexpr const char* status = "status";
}  // namespace obj::connection_status

namespace obj::dev_info {
inline constexpr const char* kind = "kind";
inline constexpr const char* name = "name";
inline constexpr const char* nick = "nick";
inline constexpr const char* timeout = "timeout";
// The keys "com" and "usb" are not the same set of words as the device kinds: the kind for a
// comport is "ser", so a kind cannot serve as the key of its details.
inline constexpr const char* com_info = "com";
inline constexpr const char* usb_info = "usb";
}  // namespace obj::dev_info

namespace obj::device {
inline constexpr const char* invites = "invites";
inline constexpr const char* conn_info = "conn";
// "info" is also the key named node_info in obj::node. The same text leads to different contents
// depending on whether its parent is a device or a node.
inline constexpr const char* dev_info = "info";
inline constexpr const char* status = "st";
}  // namespace obj::device

namespace obj::idle_timeout {
inline constexpr const char* seconds = "seconds";
inline constexpr const char* started = "started";
}  // namespace obj::idle_timeout

namespace obj::ifaces {
inline constexpr const char* del_addr = "del_addr";
inline constexpr const char* net_addr = "net_addr";
inline constexpr const char* ssl_cert_no = "ssl_cert_no";
inline constexpr const char* udp = "udp";
}  // namespace obj::ifaces

namespace obj::invite {
// Written without an underscore, as is param::dev_id, whereas obj::connection_status uses
// "id_device".
inline constexpr const char* dev_id = "devid";
inline constexpr const char* node_id = "nid";
inline constexpr const char* node_name = "nname";
inline constexpr const char* status = "st";
// The same text as chat::param::msg_to.
inline constexpr const char* to_user = "to";
}  // namespace obj::invite

namespace obj::node {
inline constexpr const char* direct = "direct";
inline constexpr const char* ifaces = "ifaces";
// The key is the short "devs", not "devices".
inline constexpr const char* devices = "devs";
inline constexpr const char* node_info = "info";
}  // namespace obj::node

namespace obj::node_info {
inline constexpr const char* eip = "eip";
inline constexpr const char* name = "name";
inline constexpr const char* status = "st";
}  // namespace obj::node_info

namespace obj::pipe {
// "connected" is a key in obj::server as well, so a lookup has to start from the right parent
// object.
inline constexpr const char* connected = "connected";
inline constexpr const char* created = "created";
}  // namespace obj::pipe

namespace obj::proxy {
inline constexpr const char* auth = "auth";
inline constexpr const char* settings = "settings";
}  // namespace obj::proxy

namespace obj::server {
inline constexpr const char* connected = "connected";
inline constexpr const char* logged = "logged";
}  // namespace obj::server

namespace obj::service {
inline constexpr const char* status = "status";
}  // namespace obj::service

namespace obj::settings {
inline constexpr const char* dns = "dns";
inline constexpr const char* enabled = "enabled";
inline constexpr const char* host = "host";
// Here the key is "port"; the constant of the same name in obj::usb_info has the text "loc".
inline constexpr const char* port = "port";
inline constexpr const char* type = "type";
}  // namespace obj::settings

namespace obj::ssl {
inline constexpr const char* crt_exists = "crt_exists";
inline constexpr const char* crt_valid = "crt_valid";
}  // namespace obj::ssl

namespace obj::stats {
inline constexpr const char* idle_timeout = "idle_timeout";
inline constexpr const char* kbytes_in = "kbytes_in";
inline constexpr const char* kbytes_out = "kbytes_out";
}  // namespace obj::stats

namespace obj::status {
inline constexpr const char* pipe = "pipe";
inline constexpr const char* server = "server";
inline constexpr const char* ssl = "ssl";
// "usb" is also the key usb_info in obj::dev_info. The groups obj::usb and obj::usb_info share no
// key, so code written for one cannot read the other.
inline constexpr const char* usb = "usb";
}  // namespace obj::status

namespace obj::usb {
inline constexpr const char* driver_serial_ok = "driver_serial_ok";
inline constexpr const char* driver_usb_ok = "driver_usb_ok";
inline constexpr const char* external_ip = "external_ip";
inline constexpr const char* listen_port = "listen_port";
}  // namespace obj::usb

namespace obj::usb_info {
inline constexpr const char* cls = "cls";
inline constexpr const char* pid = "pid";
inline constexpr const char* rev = "rev";
inline constexpr const char* vid = "vid";
// The text is "loc", so looking for "port" in such an object finds nothing.
inline constexpr const char* port = "loc";
}  // namespace obj::usb_info

namespace obj::x_banners {
inline constexpr const char* banners = "banners";
inline constexpr const char* diff = "diff";
}  // namespace obj::x_banners

namespace param {
inline constexpr const char* certificate = "certificate";
inline constexpr const char* csr = "csr";
inline constexpr const char* email = "email";
inline constexpr const char* hid = "hid";
inline constexpr const char* invite3 = "invite3";
inline constexpr const char* level = "level";
inline constexpr const char* multiconn = "multiconn";
inline constexpr const char* name = "name";
inline constexpr const char* nick = "nick";
inline constexpr const char* nodes = "nodes";
inline constexpr const char* platform = "platform";
inline constexpr const char* server = "server";
inline constexpr const char* server_error = "server_error";
// Spelled "status" here, while chat::param::status is "st". The two cannot be swapped although
// their C++ names agree.
inline constexpr const char* status = "status";
inline constexpr const char* symmetric_key = "symmetric_key";
// "team" is a command word too. As a parameter it is a key of the message, as a command it is the
// value of "cmd".
inline constexpr const char* team = "team";
inline constexpr const char* x_banners = "x_banners";
// From here to the end of the group, the texts differ from the C++ names, mostly as shorter forms.
inline constexpr const char* dev_id = "devid";
inline constexpr const char* invite_id = "invid";
// message and messages are not singular and plural on the wire: the first is "text", the second
// "msg". Confusing them compiles without a warning.
inline constexpr const char* message = "text";
inline constexpr const char* messages = "msg";
inline constexpr const char* msg_id = "mid";
// "nid" and "nids" differ by one letter and are separate keys; find_member matches the whole key,
// so neither stands in for the other.
inline constexpr const char* node_id = "nid";
inline constexpr const char* node_ids = "nids";
}  // namespace param

namespace value::chat::msg::status {
// Both texts differ from their names: got is sent as "recv" and read as "seen".
inline constexpr const char* got = "recv";
inline constexpr const char* read = "seen";
}  // namespace value::chat::msg::status

namespace value::chat::node::status {
inline constexpr const char* cant_chat = "cant_chat";
inline constexpr const char* connecting = "connecting";
inline constexpr const char* deleted = "deleted";
inline constexpr const char* handshake = "handshake";
inline constexpr const char* idle = "idle";
// Written in full, unlike the "off" of value::device::status, so one state text cannot be compared
// with the other.
inline constexpr const char* offline = "offline";
inline constexpr const char* ready = "ready";
inline constexpr const char* wrong_proto = "wrong_proto";
}  // namespace value::chat::node::status

namespace value::conn_info::compression {
inline constexpr const char* bestsize = "bestsize";
inline constexpr const char* bestspeed = "bestspeed";
inline constexpr const char* lz4 = "lz4";
// A text, not a JSON false: a StringEnum check reports a boolean here as a wrong type.
inline constexpr const char* no = "no";
inline constexpr const char* zlib = "zlib";
}  // namespace value::conn_info::compression

namespace value::conn_info::link {
// "direct" is also a key in obj::node; here it is a value.
inline constexpr const char* direct = "direct";
inline constexpr const char* redirector = "redirector";
inline constexpr const char* udp = "udp";
}  // namespace value::conn_info::link

namespace value::conn_info::restore {
// A real bool, unlike the texts around it. The schema checks do not fill in missing members, so
// code that reads a message has to apply a default itself.
inline constexpr bool defaultValue = false;
}  // namespace value::conn_info::restore

namespace value::conn_info::status {
inline constexpr const char* connecting = "connecting";
// Connections and invites use the full word "deleted", while devices and nodes use "del".
inline constexpr const char* deleted = "deleted";
inline constexpr const char* disconnecting = "disconnecting";
inline constexpr const char* reconnecting = "reconnecting";
// "shared" and "sharing" are distinct states that begin alike, so compare the whole word, not a
// prefix.
inline constexpr const char* shared = "shared";
inline constexpr const char* sharing = "sharing";
}  // namespace value::conn_info::status

namespace value::dev_info::kind {
// The text is "ser", whereas the details key in obj::dev_info is "com". For USB devices both are
// "usb".
inline constexpr const char* comport = "ser";
inline constexpr const char* usbdevice = "usb";
}  // namespace value::dev_info::kind

namespace value::dev_info::nick {
inline constexpr const char* defaultValue = "";
}  // namespace value::dev_info::nick

namespace value::device::status {
// The four device states are three-letter codes, and locked is "lok", not the first three letters
// of its name.
inline constexpr const char* deleted = "del";
inline constexpr const char* locked = "lok";
inline constexpr const char* offline = "off";
inline constexpr const char* online = "onl";
}  // namespace value::device::status

namespace value::invite::status {
inline constexpr const char* accepted = "accepted";
inline constexpr const char* created = "created";
inline constexpr const char* deleted = "deleted";
}  // namespace value::invite::status

namespace value::multiconn {
// A negative number, so it has to stay in a signed type. An Int kind with a minValue of 0 would
// report -1 as a violation; a schema that admits this value needs a lower bound of -1 or less, or
// none.
inline constexpr std::int32_t anyValue = -1;
}  // namespace value::multiconn

namespace value::node_info::status {
// The same texts as in value::device::status, but without a locked state, so a device state is not
// always a valid node state.
inline constexpr const char* deleted = "del";
inline constexpr const char* offline = "off";
inline constexpr const char* online = "onl";
}  // namespace value::node_info::status

namespace value::proxy::settings::type {
inline constexpr const char* http = "http";
// "none" is a text sent like the other types. A null in its place fails a StringEnum check as a
// wrong type.
inline constexpr const char* none = "none";
inline constexpr const char* socks4 = "socks4";
inline constexpr const char* socks5 = "socks5";
}  // namespace value::proxy::settings::type

}  // namespace corvane::protocolv3::daemon
