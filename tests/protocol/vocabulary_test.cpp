// Spot checks of the constants whose names do not spell their values, and of
// the few that are numbers or flags rather than texts.
#include "protocol/vocabulary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace {

namespace daemon = corvane::protocolv3::daemon;
namespace node = corvane::protocolv3::node;
namespace chat = corvane::protocolv3::chat;
namespace https = corvane::IO::Protocol::HTTPS;
namespace json = corvane::IO::Protocol::JSON;

// Usable in constant expressions, so switch labels and static tables work.
static_assert(std::string_view(node::meta::command) == "cmd");
// decltype of a constant's name gives its declared type with the const, so these three assertions
// compare against const types. Widening the number breaks the build here instead of changing
// overloads or conversions in code that uses it.
static_assert(std::is_same_v<decltype(node::value::protocol::v3), const std::int32_t>);
// The flag has to stay a real bool; an integer 0 or 1 would pass a plain truth check but fail
// here.
static_assert(std::is_same_v<decltype(node::value::keepdev::defaultValue), const bool>);
// Both the pointer and the characters are const. The table below relies on texts of this kind,
// since it stores each constant as a plain const char*.
static_assert(std::is_same_v<decltype(daemon::cmd::banner), const char* const>);

// Similar names can carry different words, which is what makes a mix-up easy: in the daemon
// vocabulary meta::error is "err" but error::error is "error", and param::message is "text" while
// param::messages is "msg". Case counts too, as the JSON error::error is "ERROR".
TEST(Vocabulary, RenamedTexts) {
  const struct {
    const char* constant;
    std::string_view value;
  } cases[] = {
      {daemon::cmd::chat_status_gui, "chat_status"},
      {daemon::meta::error, "err"},
      {daemon::error::error, "error"},
      {daemon::obj::chat::msg::id_, "id"},
      {daemon::obj::chat::msg::timestamp, "time"},
      {daemon::obj::conn_info::compression, "zip"},
      {daemon::obj::conn_info::node_id_client, "nid_client"},
      {daemon::obj::device::conn_info, "conn"},
      {daemon::obj::invite::to_user, "to"},
      {daemon::obj::usb_info::port, "loc"},
      {daemon::param::message, "text"},
      {daemon::param::messages, "msg"},
      {daemon::value::chat::msg::status::got, "recv"},
      {daemon::value::chat::msg::status::read, "seen"},
      {daemon::value::dev_info::kind::comport, "ser"},
      {daemon::value::device::status::locked, "lok"},
      {daemon::value::dev_info::nick::defaultValue, ""},
      {node::obj::team::subaccounts, "m"},
      {node::obj::account::api_level, "lvl"},
      {node::obj::x_accs::accounts, "accs"},
      {node::obj::node::net_addr, "addr"},
      {node::obj::invite::to_user_id, "touid"},
      {node::param::type_, "type"},
      {node::param::peer_ssl_crt_no, "peer_crt"},
      {node::param::protocol, "proto"},
      {node::param::chan_id, "chid"},
      {node::value::type_::defaultValue, "ssl"},
      {node::value::conn_info::link::defaultValue, "none"},
      {node::value::banner::url::defaultValue, ""},
      {node::value::usb_vpr::status::active, "act"},
      {node::value::subaccount::status::deleted, "del"},
      {node::value::os::name::OSX, "OSX"},
      {chat::param::msg_from, "from"},
      {chat::obj::who::node_id, "nid"},
      {https::astatus::ERROR_, "ERROR"},
      {https::url::add_node_by_key, "/nodes/addbykey"},
      {https::url::delete_all_nodes_by_key, "/nodes/deleteallbykey"},
      {https::json::api_level, "level"},
      {https::v2, "2"},
      {json::error::error, "ERROR"},
      {json::error::WRONG_VERSION, "WRONG_VERSION"},
      {json::field::answer, "command"},
  };
  // With a string_view on one side the characters are compared, not the addresses. The check does
  // not stop at a mismatch, so one run shows all the wrong rows.
  for (const auto& c : cases) EXPECT_EQ(c.constant, c.value);
}

// Some values run against intuition: severity high is 0 and low is 2, so a larger number means a
// milder banner. The client error range ends at 499, a code that still belongs to it, and the
// server errors start right after at 500.
TEST(Vocabulary, NumbersAndFlags) {
  const struct {
    std::int32_t constant;
    std::int32_t value;
  } numbers[] = {
      {node::value::banner::severity::high, 0},  {node::value::banner::severity::low, 2},
      {node::value::os::bits::x86, 32},          {node::value::os::bits::x64, 64},
      {node::value::protocol::v4, 4},            {node::value::usb_vpr::func::defaultValue, 1},
      {node::value::usb_vpr::vid::defaultValue, -1}, {daemon::value::multiconn::anyValue, -1},
      {chat::value::protocol::v1, 1},            {https::http_status_code::OK, 200},
      {https::http_status_code::client_error_end, 499}, {https::http_status_code::server_error_begin, 500},
  };
  // A failure prints the two numbers but not the name of the constant, so look the row up by its
  // expected value.
  for (const auto& c : numbers) EXPECT_EQ(c.constant, c.value);

  // Flags stay out of the table above, where they would turn silently into 0 or 1.
  EXPECT_TRUE(node::value::banner::valid::defaultValue);
  // The node and daemon vocabularies each have this default, and both are checked because nothing
  // here ties one to the other.
  EXPECT_FALSE(node::value::conn_info::restore::defaultValue);
  EXPECT_FALSE(daemon::value::conn_info::restore::defaultValue);
  EXPECT_FALSE(node::value::x_node::diff::defaultValue);
}

}  // namespace
