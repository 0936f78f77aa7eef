// Words of the protocol between the service and the central server.
// Header-only and free of outside includes: every program uses it without linking.
#pragma once

#include <cstdint>

namespace corvane::protocolv3::node {

namespace cmd {
// Each command's identifier equals its text, so a word found in a message can be searched for
// directly in the code. That does not hold for the key tables below, where many identifiers are
// longer than the text they stand for.
inline constexpr const char* add_channel = "add_channel";
inline constexpr const char* add_connection = "add_connection";
inline constexpr const char* banner = "banner";
inline constexpr const char* chan_accept = "chan_accept";
inline constexpr const char* chan_info = "chan_info";
inline constexpr const char* chan_stop = "chan_stop";
inline constexpr const char* chan_tcp = "chan_tcp";
inline constexpr const char* chan_udp = "chan_udp";
inline constexpr const char* chan_udp_addr = "chan_udp_addr";
inline constexpr const char* chan_udp_start = "chan_udp_start";
inline constexpr const char* chan_use = "chan_use";
inline constexpr const char* chat_open = "chat_open";
inline constexpr const char* config = "config";
inline constexpr const char* conn_accept = "conn_accept";
inline constexpr const char* conn_add_remote = "conn_add_remote";
// The same words name a command here and a group of keys in obj::conn_info. Qualify the name when
// both are in reach, because one is a string and the other a namespace.
inline constexpr const char* conn_info = "conn_info";
inline constexpr const char* conn_share = "conn_share";
inline constexpr const char* conn_stop = "conn_stop";
inline constexpr const char* conn_tcp = "conn_tcp";
inline constexpr const char* conn_udp = "conn_udp";
inline constexpr const char* conn_udp_addr = "conn_udp_addr";
inline constexpr const char* connect_remote_dev = "connect_remote_dev";
inline constexpr const char* del_channel = "del_channel";
inline constexpr const char* del_connection = "del_connection";
inline constexpr const char* disconnect_remote_dev = "disconnect_remote_dev";
inline constexpr const char* get_new_certificate = "get_new_certificate";
inline constexpr const char* goodbye = "goodbye";
inline constexpr const char* hello = "hello";
inline constexpr const char* inf_acc = "inf_acc";
inline constexpr const char* inf_nod = "inf_nod";
inline constexpr const char* invite_accept = "invite_accept";
inline constexpr const char* invite_add = "invite_add";
inline constexpr const char* invite_del = "invite_del";
inline constexpr const char* login = "login";
inline constexpr const char* multiconn = "multiconn";
inline constexpr const char* node_logout = "node_logout";
inline constexpr const char* node_set_name = "node_set_name";
// param::ping has the same text, as do the team and multiconn pairs. A bare "ping" therefore does
// not tell whether it is a command or a parameter name; its position in the message does.
inline constexpr const char* ping = "ping";
// value::use::reconnect_dev repeats this text as a value. Renaming the command does not rename
// that value, and each has its own constant.
inline constexpr const char* reconnect_dev = "reconnect_dev";
inline constexpr const char* team = "team";
}  // namespace cmd

namespace error {
// Error words must be matched whole. Several contain others, for example "deleted" inside
// "already_deleted" and "disabled" inside "invites_disabled", so a substring search would report
// the wrong error.
inline constexpr const char* access_denied = "access_denied";
inline constexpr const char* already_added = "already_added";
inline constexpr const char* already_connected = "already_connected";
inline constexpr const char* already_deleted = "already_deleted";
inline constexpr const char* already_exists = "already_exists";
inline constexpr const char* already_logged = "already_logged";
inline constexpr const char* already_shared = "already_shared";
inline constexpr const char* already_unshared = "already_unshared";
inline constexpr const char* answer_timeout = "answer_timeout";
inline constexpr const char* bad_certificate = "bad_certificate";
inline constexpr const char* bad_handshake = "bad_handshake";
// Distinct from node_bad further down, as the same two words in the other order make a different
// string. Code that handles one does not catch the other.
inline constexpr const char* bad_node = "bad_node";
inline constexpr const char* bad_parameter = "bad_parameter";
inline constexpr const char* bad_proxy_settings = "bad_proxy_settings";
inline constexpr const char* canceled = "canceled";
inline constexpr const char* command_invalid = "command_invalid";
inline constexpr const char* connection_not_found = "connection_not_found";
inline constexpr const char* data_recv_error = "data_recv_error";
inline constexpr const char* data_send_error = "data_send_error";
// Spelled in full, while the device, node, subaccount and usb_vpr status tables use "del" for
// their deleted state. Comparing this word with one of those statuses never matches.
inline constexpr const char* deleted = "deleted";
inline constexpr const char* device_busy = "device_busy";
inline constexpr const char* device_not_found = "device_not_found";
inline constexpr const char* device_not_restarted = "device_not_restarted";
inline constexpr const char* disabled = "disabled";
inline constexpr const char* driver_error = "driver_error";
inline constexpr const char* error = "error";
inline constexpr const char* handshake_mismatch = "handshake_mismatch";
inline constexpr const char* handshake_recv_error = "handshake_recv_error";
inline constexpr const char* handshake_send_error = "handshake_send_error";
inline constexpr const char* internal_error = "internal_error";
inline constexpr const char* invite_bad = "invite_bad";
inline constexpr const char* invite_not_found = "invite_not_found";
inline constexpr const char* invites_disabled = "invites_disabled";
inline constexpr const char* invites_master_disabled = "invites_master_disabled";
inline constexpr const char* invites_outside_disabled = "invites_outside_disabled";
inline constexpr const char* master_cant_login = "master_cant_login";
inline constexpr const char* name_exist = "name_exist";
inline constexpr const char* no_connection_id = "no_connection_id";
inline constexpr const char* no_device_id = "no_device_id";
inline constexpr const char* no_driver = "no_driver";
inline constexpr const char* no_node = "no_node";
inline constexpr const char* node_bad = "node_bad";
inline constexpr const char* node_cant_chat = "node_cant_chat";
inline constexpr const char* node_not_found = "node_not_found";
inline constexpr const char* node_offline = "node_offline";
inline constexpr const char* not_supported = "not_supported";
inline constexpr const char* only_token_allowed = "only_token_allowed";
inline constexpr const char* operation_in_progress = "operation_in_progress";
inline constexpr const char* permission_denied = "permission_denied";
inline constexpr const char* proxy_connect_error = "proxy_connect_error";
inline constexpr const char* redirector_disabled = "redirector_disabled";
inline constexpr const char* remote_device_busy = "remote_device_busy";
inline constexpr const char* socket_closed = "socket_closed";
inline constexpr const char* tcp_error = "tcp_error";
inline constexpr const char* unknown_error = "unknown_error";
inline constexpr const char* unsupported_protocol = "unsupported_protocol";
inline constexpr const char* user_bad = "user_bad";
inline constexpr const char* user_not_found = "user_not_found";
inline constexpr const char* wait_device_timeout = "wait_device_timeout";
inline constexpr const char* wait_irp_canceled = "wait_irp_canceled";
inline constexpr const char* wrong_packet_type = "wrong_packet_type";
inline constexpr const char* wrong_pass = "wrong_pass";
inline constexpr const char* wrong_platform = "wrong_platform";
// This word and the next are in capitals although the rest of the table is lower case. A
// case-sensitive test against "ok", the spelling used by value::subaccount::status::ok, does not
// match "OK" here.
inline constexpr const char* ack = "ACK";
inline constexpr const char* ok = "OK";
}  // namespace error

namespace meta {
// The three keys are kept apart from the param table. The command key is "cmd" and the error key
// "err", whereas the client library's results use "command" and "error"; only "tag" is the same in
// both, so the other two need renaming when a message is turned into a result.
inline constexpr const char* tag = "tag";
inline constexpr const char* command = "cmd";
inline constexpr const char* error = "err";
}  // namespace meta

namespace obj::account {
inline constexpr const char* email = "email";
inline constexpr const char* invites = "invites";
inline constexpr const char* multiconn = "multiconn";
inline constexpr const char* nodes = "nodes";
inline constexpr const char* rev = "rev";
inline constexpr const char* team = "team";
// Short key for the level, equal to param::level. The HTTPS reply uses "level" for its own
// api_level constant, so a reader shared by both interfaces must be given the right key.
inline constexpr const char* api_level = "lvl";
// obj::x_node::connections uses the same key "conns". The key alone does not identify the
// enclosing object, so keep track of which one is being read.
inline constexpr const char* connections = "conns";
}  // namespace obj::account

namespace obj::banner {
inline constexpr const char* condition = "condition";
// The value is an integer from value::banner::severity, not a word.
inline constexpr const char* severity = "severity";
inline constexpr const char* text = "text";
inline constexpr const char* url = "url";
// Paired with value::banner::valid, whose default is true. A banner that is to count as not valid
// has to say so explicitly, since the fallback gives the opposite answer.
inline constexpr const char* valid = "valid";
}  // namespace obj::banner

namespace obj::chan_use_params_dev {
inline constexpr const char* keepdev = "keepdev";
inline constexpr const char* symmetric_key = "symmetric_key";
// The key reads "zip" but does not name a format: the value is one of the words in
// value::chan_use_params_dev::compression, for example "lz4", or "no" for none.
inline constexpr const char* compression = "zip";
inline constexpr const char* conn_id = "cid";
inline constexpr const char* dev_id = "devid";
// Two node ids travel together, so the key carries the role as a suffix. Plain "nid", used in
// obj::invite and param, is a different key and finds neither of them.
inline constexpr const char* node_id_client = "nid_client";
inline constexpr const char* node_id_server = "nid_server";
}  // namespace obj::chan_use_params_dev

namespace obj::chan_use_params_reconnect {
// The two keys of this group are spelled as in chan_use_params_dev, so code that reads the key and
// the connection id works on either object. The other members of that group have no constant here.
inline constexpr const char* symmetric_key = "symmetric_key";
inline constexpr const char* conn_id = "cid";
}  // namespace obj::chan_use_params_reconnect

namespace obj::conn_info {
inline constexpr const char* keepdev = "keepdev";
// Takes a word from value::conn_info::link, where the default is "none".
inline constexpr const char* link = "link";
inline constexpr const char* restore = "restore";
inline constexpr const char* compression = "zip";
inline constexpr const char* dev_id = "devid";
inline constexpr const char* node_id_client = "nid_client";
inline constexpr const char* node_id_server = "nid_server";
inline constexpr const char* redirector_id = "redid";
// "st" is a shared key: connections, devices, invites, nodes, subaccounts and usb_vpr objects use
// it, each with its own list of words. Choose the value table by the enclosing object; "onl" means
// something for a device but is not in the connection list.
inline constexpr const char* status = "st";
inline constexpr const char* user_id_client = "uid_client";
}  // namespace obj::conn_info

namespace obj::dev_info {
inline constexpr const char* kind = "kind";
inline constexpr const char* name = "name";
inline constexpr const char* nick = "nick";
inline constexpr const char* timeout = "timeout";
// The text "usb" is a key here and also the value of value::dev_info::kind::usbdevice. An object
// may therefore contain it twice, once as the kind and once as the name of the nested details.
inline constexpr const char* usb_info = "usb";
}  // namespace obj::dev_info

namespace obj::device {
// The nested object is found under "info", not under the identifier's own text; its keys are those
// of obj::dev_info.
inline constexpr const char* dev_info = "info";
inline constexpr const char* status = "st";
}  // namespace obj::device

namespace obj::invite3 {
// An invite3 object names its target with "to", while obj::invite uses "touid" for a user id.
// Reading one kind with the other's constant finds no member, though "devid" and "nid" work for
// both.
inline constexpr const char* to = "to";
inline constexpr const char* dev_id = "devid";
inline constexpr const char* node_id = "nid";
}  // namespace obj::invite3

namespace obj::invite {
inline constexpr const char* dev_id = "devid";
inline constexpr const char* node_id = "nid";
inline constexpr const char* node_name = "nname";
inline constexpr const char* status = "st";
inline constexpr const char* to_user_id = "touid";
}  // namespace obj::invite

namespace obj::multiconn_lists {
inline constexpr const char* allow = "allow";
inline constexpr const char* deny = "deny";
// The matching default in value::multiconn_lists::diff is false, so a difference has to be marked
// explicitly. The same arrangement holds for team, x_accs, x_banners and x_node.
inline constexpr const char* diff = "diff";
}  // namespace obj::multiconn_lists

namespace obj::node {
// The direct, eip and udp flags are booleans whose defaults are false. For eip and udp the default
// sits under value::node, but for direct it is in value::direct.
inline constexpr const char* direct = "direct";
inline constexpr const char* eip = "eip";
inline constexpr const char* name = "name";
inline constexpr const char* ssl_crt_no = "ssl_crt_no";
inline constexpr const char* supported = "supported";
inline constexpr const char* udp = "udp";
inline constexpr const char* devices = "devs";
inline constexpr const char* net_addr = "addr";
inline constexpr const char* status = "st";
}  // namespace obj::node

namespace obj::os {
// An integer, 32 or 64, from value::os::bits; comparing it with the text "64" would fail.
inline constexpr const char* bits = "bits";
inline constexpr const char* name = "name";
inline constexpr const char* version = "ver";
}  // namespace obj::os

namespace obj::subaccount {
inline constexpr const char* email = "email";
inline constexpr const char* name = "name";
inline constexpr const char* nick = "nick";
inline constexpr const char* status = "st";
}  // namespace obj::subaccount

namespace obj::team {
inline constexpr const char* diff = "diff";
inline constexpr const char* name = "name";
// The key is the single letter "m", so search for the constant rather than the text when looking
// for its uses.
inline constexpr const char* subaccounts = "m";
}  // namespace obj::team

namespace obj::usb_info {
inline constexpr const char* cls = "cls";
inline constexpr const char* pid = "pid";
inline constexpr const char* rev = "rev";
inline constexpr const char* vid = "vid";
// Here port is stored under "loc". The identifier does not appear in the message, which matters
// when matching a captured message to the code.
inline constexpr const char* port = "loc";
}  // namespace obj::usb_info

namespace obj::usb_vpr {
// The numeric members of this group have defaults under value::usb_vpr: 1 for func and -1 for pid,
// rev and vid. The usb_info group above has keys with the same text but no defaults of its own.
inline constexpr const char* func = "func";
inline constexpr const char* pid = "pid";
inline constexpr const char* rev = "rev";
inline constexpr const char* vid = "vid";
inline constexpr const char* status = "st";
}  // namespace obj::usb_vpr

namespace obj::x_accs {
inline constexpr const char* diff = "diff";
inline constexpr const char* accounts = "accs";
// Equal to param::user_id, so the user id has one spelling in both places; obj::conn_info uses
// "uid_client" instead because it states the role.
inline constexpr const char* user_id = "uid";
}  // namespace obj::x_accs

namespace obj::x_banners {
inline constexpr const char* banners = "banners";
inline constexpr const char* diff = "diff";
}  // namespace obj::x_banners

namespace obj::x_node {
// With the default false, a message without this member is taken as not being a difference. A
// sender of a partial update must include it, or the receiver may treat the partial content as the
// whole.
inline constexpr const char* diff = "diff";
inline constexpr const char* node = "node";
inline constexpr const char* connections = "conns";
}  // namespace obj::x_node

namespace param {
inline constexpr const char* app_ver = "app_ver";
inline constexpr const char* certificate = "certificate";
inline constexpr const char* csr = "csr";
inline constexpr const char* direct = "direct";
inline constexpr const char* duration = "duration";
inline constexpr const char* email = "email";
inline constexpr const char* hid = "hid";
// The version digit is part of the key; the members of the object are listed in obj::invite3, not
// obj::invite.
inline constexpr const char* invite3 = "invite3";
inline constexpr const char* keepdev = "keepdev";
inline constexpr const char* multiconn = "multiconn";
inline constexpr const char* name = "name";
inline constexpr const char* os = "os";
inline constexpr const char* params = "params";
inline constexpr const char* peers = "peers";
inline constexpr const char* phase = "phase";
inline constexpr const char* ping = "ping";
// disconnect_reason below has the same text, so both constants reach one member. Within a single
// message they cannot carry separate values.
inline constexpr const char* reason = "reason";
inline constexpr const char* restore = "restore";
inline constexpr const char* server = "server";
inline constexpr const char* ssl_crt_other = "ssl_crt_other";
inline constexpr const char* start_point = "start_point";
inline constexpr const char* supported = "supported";
inline constexpr const char* symmetric_key = "symmetric_key";
inline constexpr const char* tcp_addr = "tcp_addr";
inline constexpr const char* team = "team";
inline constexpr const char* time = "time";
inline constexpr const char* timeout = "timeout";
inline constexpr const char* udp_addr = "udp_addr";
inline constexpr const char* use = "use";
inline constexpr const char* x_accs = "x_accs";
inline constexpr const char* x_banners = "x_banners";
inline constexpr const char* x_node = "x_node";
inline constexpr const char* chan_id = "chid";
// Takes a word from value::compression. The same key and the same three words occur in conn_info
// and chan_use_params_dev, each with its own constants.
inline constexpr const char* compression = "zip";
inline constexpr const char* conn_id = "cid";
// The words for this parameter are in value::conn_status, such as "connected" and "broken".
// obj::conn_info::status shares the key "st" but has another list, with "connecting" and
// "reconnecting", so the two must not be checked against each other's table.
inline constexpr const char* conn_status = "st";
inline constexpr const char* dev_id = "devid";
inline constexpr const char* disconnect_reason = "reason";
inline constexpr const char* invite_id = "invid";
inline constexpr const char* level = "lvl";
inline constexpr const char* node_id = "nid";
inline constexpr const char* node_id_client = "nid_client";
inline constexpr const char* node_id_server = "nid_server";
inline constexpr const char* peer_node_id = "peer_nid";
// Shortened to "peer_crt", without the "no" of the identifier; obj::node keeps the long form
// "ssl_crt_no".
inline constexpr const char* peer_ssl_crt_no = "peer_crt";
// Holds an integer, 3 or 4 in value::protocol, rather than a version word.
inline constexpr const char* protocol = "proto";
inline constexpr const char* redirector_id = "redid";
// The underscore is not part of the key, which is "type"; value::type_ carries the same suffix so
// that key and values can be found together.
inline constexpr const char* type_ = "type";
inline constexpr const char* user_id = "uid";
}  // namespace param

namespace value::banner::severity {
// The numbers are not a scale of urgency: high is 0, info is 1 and low is 2, so info lies between
// the two. A test such as severity <= 1 selects high and info but leaves out low; compare with the
// named constants instead.
inline constexpr std::int32_t high = 0;
inline constexpr std::int32_t info = 1;
inline constexpr std::int32_t low = 2;
}  // namespace value::banner::severity

namespace value::banner::url {
inline constexpr const char* defaultValue = "";
}  // namespace value::banner::url

namespace value::banner::valid {
// The one boolean default in these tables that is true. A blanket rule that missing flags are
// false would turn a banner without this member into an invalid one.
inline constexpr bool defaultValue = true;
}  // namespace value::banner::valid

namespace value::chan_use_params_dev::compression {
inline constexpr const char* lz4 = "lz4";
// Having no compression is itself a word, so it is a non-empty string. Testing the text for
// emptiness or the pointer for null would treat "no" as compression being on.
inline constexpr const char* no = "no";
inline constexpr const char* zlib = "zlib";
}  // namespace value::chan_use_params_dev::compression

namespace value::chan_use_params_dev::keepdev {
inline constexpr bool defaultValue = false;
}  // namespace value::chan_use_params_dev::keepdev

namespace value::compression {
// These words repeat in three tables: parameters, connection info and channel use parameters. A
// new method must be added to each table that may carry it, since none refers to another.
inline constexpr const char* lz4 = "lz4";
inline constexpr const char* no = "no";
inline constexpr const char* zlib = "zlib";
}  // namespace value::compression

namespace value::conn_info::compression {
inline constexpr const char* lz4 = "lz4";
inline constexpr const char* no = "no";
inline constexpr const char* zlib = "zlib";
}  // namespace value::conn_info::compression

namespace value::conn_info::keepdev {
inline constexpr bool defaultValue = false;
}  // namespace value::conn_info::keepdev

namespace value::conn_info::link {
inline constexpr const char* direct = "direct";
inline constexpr const char* none = "none";
inline constexpr const char* redirector = "redirector";
inline constexpr const char* udp = "udp";
// A second literal with the text of none, not a reference to it. If none is respelled, this line
// must follow, or a missing link would yield a word outside the list.
inline constexpr const char* defaultValue = "none";
}  // namespace value::conn_info::link

namespace value::conn_info::restore {
inline constexpr bool defaultValue = false;
}  // namespace value::conn_info::restore

namespace value::conn_info::status {
// The list mixes passing states, such as connecting and sharing, with settled ones, such as shared
// and deleted. There is no "connected" here; that word belongs to value::conn_status.
inline constexpr const char* connecting = "connecting";
inline constexpr const char* deleted = "deleted";
inline constexpr const char* disconnecting = "disconnecting";
inline constexpr const char* reconnecting = "reconnecting";
inline constexpr const char* shared = "shared";
inline constexpr const char* sharing = "sharing";
}  // namespace value::conn_info::status

namespace value::conn_status {
inline constexpr const char* aborted = "aborted";
inline constexpr const char* broken = "broken";
inline constexpr const char* connected = "connected";
inline constexpr const char* disconnected = "disconnected";
inline constexpr const char* failed = "failed";
}  // namespace value::conn_status

namespace value::dev_info::kind {
// The value is "ser", not the identifier's comport, and both kinds have three letters. Match the
// kind before looking for the "usb" member, as that text serves as a key too.
inline constexpr const char* comport = "ser";
inline constexpr const char* usbdevice = "usb";
}  // namespace value::dev_info::kind

namespace value::dev_info::nick {
inline constexpr const char* defaultValue = "";
}  // namespace value::dev_info::nick

namespace value::device::status {
// Device states are cut to three letters, and locked becomes "lok". Node states share "del", "off"
// and "onl", but "lok" exists for devices only, so a common parser must allow for it.
inline constexpr const char* deleted = "del";
inline constexpr const char* locked = "lok";
inline constexpr const char* offline = "off";
inline constexpr const char* online = "onl";
}  // namespace value::device::status

namespace value::direct {
inline constexpr bool defaultValue = false;
}  // namespace value::direct

namespace value::disconnect_reason {
// These are reasons, not states: "abort" and "disconnect" here stand beside "aborted" and
// "disconnected" in value::conn_status. A copied word would not match the other list.
inline constexpr const char* abort = "abort";
inline constexpr const char* disconnect = "disconnect";
inline constexpr const char* drop = "drop";
}  // namespace value::disconnect_reason

namespace value::invite::status {
// Invite states are written in full, so a deleted invite is "deleted" while a deleted device or
// node is "del".
inline constexpr const char* accepted = "accepted";
inline constexpr const char* created = "created";
inline constexpr const char* deleted = "deleted";
}  // namespace value::invite::status

namespace value::keepdev {
inline constexpr bool defaultValue = false;
}  // namespace value::keepdev

namespace value::multiconn_lists::diff {
inline constexpr bool defaultValue = false;
}  // namespace value::multiconn_lists::diff

namespace value::node::eip {
inline constexpr bool defaultValue = false;
}  // namespace value::node::eip

namespace value::node::status {
inline constexpr const char* deleted = "del";
inline constexpr const char* offline = "off";
inline constexpr const char* online = "onl";
}  // namespace value::node::status

namespace value::node::supported {
// A separate list from value::supported. The words chat and keepdev occur in both, but "channels"
// is only here and "chandev" only there, so check a node's list against this table.
inline constexpr const char* channels = "channels";
inline constexpr const char* chat = "chat";
inline constexpr const char* keepdev = "keepdev";
}  // namespace value::node::supported

namespace value::node::udp {
inline constexpr bool defaultValue = false;
}  // namespace value::node::udp

namespace value::os::bits {
inline constexpr std::int32_t x64 = 64;
// The name refers to the architecture and the number to its width: x86 is 32, not 86. A 64-bit
// system is matched by x64, which is 64.
inline constexpr std::int32_t x86 = 32;
}  // namespace value::os::bits

namespace value::os::name {
// System names keep their capitals, and OSX is written without a space. A lower-cased name would
// match none of them.
inline constexpr const char* Android = "Android";
inline constexpr const char* Bridge = "Bridge";
inline constexpr const char* Linux = "Linux";
inline constexpr const char* OSX = "OSX";
inline constexpr const char* Windows = "Windows";
}  // namespace value::os::name

namespace value::protocol {
inline constexpr std::int32_t v3 = 3;
// The namespace says protocolv3, yet both 3 and 4 are listed, so the namespace name does not limit
// the protocol number.
inline constexpr std::int32_t v4 = 4;
}  // namespace value::protocol

namespace value::restore {
inline constexpr bool defaultValue = false;
}  // namespace value::restore

namespace value::start_point {
// The redirector and udp words are also in value::conn_info::link, but the two direction words are
// not, and link's "direct" and "none" are missing here. A start point cannot be copied into link
// without mapping it.
inline constexpr const char* host_to_virtual = "host_to_virtual";
inline constexpr const char* redirector = "redirector";
inline constexpr const char* udp = "udp";
inline constexpr const char* virtual_to_host = "virtual_to_host";
}  // namespace value::start_point

namespace value::subaccount::status {
inline constexpr const char* bad = "bad";
inline constexpr const char* ok = "ok";
// The only shortened word in this list: bad and ok are whole words, while deleted is "del".
inline constexpr const char* deleted = "del";
}  // namespace value::subaccount::status

namespace value::supported {
inline constexpr const char* bwlist = "bwlist";
inline constexpr const char* chandev = "chandev";
inline constexpr const char* chat = "chat";
// The text "chat" is a prefix of "chat2", so compare whole entries. A substring search would
// report chat as supported by a peer that lists only chat2.
inline constexpr const char* chat2 = "chat2";
inline constexpr const char* keepdev = "keepdev";
// This word and token1t are spelled as in the HTTPS feature table, so the two interfaces announce
// these features with the same text.
inline constexpr const char* subacc = "subacc";
inline constexpr const char* token1t = "token1t";
}  // namespace value::supported

namespace value::team::diff {
inline constexpr bool defaultValue = false;
}  // namespace value::team::diff

namespace value::type_ {
inline constexpr const char* raw = "raw";
inline constexpr const char* ssl = "ssl";
// Repeats the text of ssl, so a missing type selects ssl and raw has to be requested explicitly.
// Keep both literals equal when one changes.
inline constexpr const char* defaultValue = "ssl";
}  // namespace value::type_

namespace value::usb_vpr::func {
inline constexpr std::int32_t defaultValue = 1;
}  // namespace value::usb_vpr::func

namespace value::usb_vpr::pid {
// USB product ids are unsigned 16-bit numbers, 0 to 65535, so -1 cannot be a real one. Test for it
// before narrowing: cast to a 16-bit unsigned type it becomes 65535, which looks like an ordinary
// id.
inline constexpr std::int32_t defaultValue = -1;
}  // namespace value::usb_vpr::pid

namespace value::usb_vpr::rev {
inline constexpr std::int32_t defaultValue = -1;
}  // namespace value::usb_vpr::rev

namespace value::usb_vpr::status {
inline constexpr const char* active = "act";
inline constexpr const char* deleted = "del";
}  // namespace value::usb_vpr::status

namespace value::usb_vpr::vid {
inline constexpr std::int32_t defaultValue = -1;
}  // namespace value::usb_vpr::vid

namespace value::use {
inline constexpr const char* chat = "chat";
inline constexpr const char* dev = "dev";
// Contains "dev" as its ending, so a search for that substring would also pick this use. The key
// groups differ too: chan_use_params_reconnect has far fewer members than chan_use_params_dev.
inline constexpr const char* reconnect_dev = "reconnect_dev";
}  // namespace value::use

namespace value::x_accs::diff {
inline constexpr bool defaultValue = false;
}  // namespace value::x_accs::diff

namespace value::x_banners::diff {
inline constexpr bool defaultValue = false;
}  // namespace value::x_banners::diff

namespace value::x_node::diff {
// The diff defaults are separate constants per object, so changing this one leaves x_accs,
// x_banners, team and multiconn_lists as they are.
inline constexpr bool defaultValue = false;
}  // namespace value::x_node::diff

}  // namespace corvane::protocolv3::node
