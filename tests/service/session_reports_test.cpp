/*
 * Checks what a node tells the central server about its addresses, devices and UDP state. The
 * first tests call the NodeEndpoints functions directly and compare their JSON as text. The others
 * drive a real session: a test hands it interfaces, mappings or devices, the session's work loop
 * compares them with what it held before, and the test reads the resulting login or "inf_nod"
 * message at a local central server. Order matters there: seams and probe answers are set before
 * the session needs them, and an empty call on the loop serves as a barrier before results are
 * read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "service/node_endpoints.h"
#include "tests/peers/netns.h"
#include "tests/service/node_report_helpers.h"
#include "tests/service/private_network.h"
#include "tests/service/session_fixture.h"
#include "tests/support/process.h"
#include "usb/devices/vendor_names.h"

namespace corvane {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using NodeEndpoints::NATTMappings;
using NodeEndpoints::NetInfoIfaces;

using testing::Iface;
using testing::Mapping;

// Json::Value keeps object members sorted by key, so the expected texts in these tests list keys
// in that order, whatever order the code added them in.
std::string Compact(const Json::Value& value) { return Core::JsonCompact(value); }

TEST(NodeEndpointsTest, EndpointTextForEachAddressKind) {
  struct Case {
    std::string address;
    // Index and name describe the interface record that holds the address. The name replaces the
    // scope number when the two numbers agree: "fe80::1%7" with index 7 and name "d0" becomes
    // "fe80::1%d0", while scope 4000 does not match 7 and stays a number.
    int index;
    std::string name;
    std::string text;
  } cases[] = {
      {"192.168.1.10", 0, "", "192.168.1.10:5000"},
      {"2001:db8::7", 0, "", "[2001:db8::7]:5000"},
      // The record's own name, also for an interface this process cannot see.
      {"fe80::1%7", 7, "d0", "[fe80::1%d0]:5000"},
      {"ff02::1%7", 7, "d0", "[ff02::1%d0]:5000"},
      // A scope that is not the record's own: the number when no local
      // interface has that index.
      {"fe80::1%4000", 7, "d0", "[fe80::1%4000]:5000"},
      // Only link-local scopes are named.
      {"fec0::1%7", 7, "d0", "[fec0::1%7]:5000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NodeEndpoints::Text(make_address(c.address), 5000, c.index, c.name), c.text)
        << c.address;
}

TEST(NodeEndpointsTest, InterfaceDiffsAnnounceAndWithdraw) {
  const NetInfoIfaces before = {Iface("m1", {"10.0.0.1"}), Iface("m2", {"10.0.1.1", "fe80::2%3"},
                                                                    3, "d1")};
  const NetInfoIfaces after = {Iface("m1", {"10.0.0.1", "10.0.0.9"}), Iface("m3", {"0.0.0.0"})};
  const NetInfoIfaces added = NodeEndpoints::Difference(after, before);
  const NetInfoIfaces removed = NodeEndpoints::Difference(before, after);
  // Passed by pointer, so that "false" and "not known" differ: a pointer to false writes
  // "udp":false, a null pointer leaves the key out.
  const bool udp = false;
  // m1 gained an address: its old one stays true; m2 lost everything; the
  // unspecified address of m3 is never an endpoint.
  EXPECT_EQ(Compact(NodeEndpoints::Interfaces(5000, &added, &removed, &udp)),
            R"({"addr":{"10.0.0.1:5000":true,"10.0.0.9:5000":true,"10.0.1.1:5000":false,)"
            R"("[fe80::2%d1]:5000":false},"udp":false})");
  // Null lists still give an empty "addr" object, unlike the missing peer port further down, which
  // leaves out "addr" itself.
  EXPECT_EQ(Compact(NodeEndpoints::Interfaces(5000, nullptr, nullptr, nullptr)), R"({"addr":{}})");
  EXPECT_EQ(Compact(NodeEndpoints::Interfaces(5000, nullptr, nullptr, &udp)),
            R"({"addr":{},"udp":false})");
  // No peer port: nothing at all, not even the UDP state.
  EXPECT_EQ(Compact(NodeEndpoints::Interfaces(0, &added, nullptr, &udp)), "{}");
  EXPECT_TRUE(NodeEndpoints::Difference(after, after).empty());
}

TEST(NodeEndpointsTest, MappingDiffsSkipTheUnspecifiedAddress) {
  const NATTMappings before = {Mapping("203.0.113.5", 6000), Mapping("0.0.0.0", 6001)};
  const NATTMappings after = {Mapping("203.0.113.5", 6002), Mapping("0.0.0.0", 6003)};
  const NATTMappings added = NodeEndpoints::Difference(after, before);
  const NATTMappings removed = NodeEndpoints::Difference(before, after);
  EXPECT_EQ(Compact(NodeEndpoints::Mappings(&added, &removed)),
            R"({"addr":{"203.0.113.5:6000":false,"203.0.113.5:6002":true}})");
  EXPECT_EQ(Compact(NodeEndpoints::Mappings(nullptr, nullptr)), R"({"addr":{}})");
}

class ConfiguredEndpointsTest : public ::testing::Test, public testing::ServiceRootFixture {};

// A value that cannot be used is skipped and the scan goes on: in the first case values 1 to 3 are
// dropped and value 4 is still taken, its port text "any" kept as it is. An empty value ends the
// scan, so in the second case the good value behind it is not reached.
TEST_F(ConfiguredEndpointsTest, StopAtTheFirstEmptyValueAndKeepIPv4HostsOnly) {
  struct Case {
    std::vector<std::string> values;  // add_port_mapping_0, _1, ...
    std::string addr;
  } cases[] = {
      {{"198.51.100.7:7000", "[2001:db8::1]:7001", "host.test:7002", "0.0.0.0:7003",
        "198.51.100.8:any"},
       R"({"198.51.100.7:7000":true,"198.51.100.8:any":true})"},
      {{"", "198.51.100.7:7000"}, "{}"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    // All six keys are written for every case. The first case fills keys 0 to 4, and without the
    // empty strings written here its values would still be set in the next cases. Key 5 stays
    // empty throughout and ends the longest list.
    for (int n = 0; n < 6; ++n) {
      const std::string key = "add_port_mapping_" + std::to_string(n);
      Settings::Global::Set(key.c_str(), n < static_cast<int>(c.values.size()) ? c.values[n] : "");
    }
    // Made an object from the start, so that a case without usable values prints as "{}" and not
    // as "null".
    Json::Value addr(Json::objectValue);
    // The result tells whether anything was added. Since `addr` starts empty, it must agree with
    // `addr` having members afterwards.
    const bool added = NodeEndpoints::AddConfigured(addr);
    EXPECT_EQ(added, !addr.empty());
    EXPECT_EQ(Compact(addr), c.addr);
  }
}

// ---- The session's reports against the stand-in central server.

class SessionReportsTest : public testing::SessionFixture {
 protected:
  // A skip in SetUp keeps the test body from running. The seams are changed here because the
  // session is created later, in the test bodies.
  void SetUp() override {
    if (!testing::InPrivateNetwork()) GTEST_SKIP() << "needs a network namespace (root)";
    // The session's own steps, not the recording doubles.
    seams_.make_steps = nullptr;
    // Answers the session's question about a local address from `probes_` instead of the network.
    // An address without an entry gets a default-constructed state.
    seams_.interface_state = [this](const boost::asio::ip::address_v4& local) {
      Net::NATT::InterfaceState state;
      std::lock_guard<std::mutex> lock(probe_mutex_);
      if (auto found = probes_.find(local.to_string()); found != probes_.end()) {
        state.external_address = boost::asio::ip::make_address_v4(found->second.first);
        state.natt_possible = found->second.second;
      }
      return state;
    };
  }
  // Call this before reporting the interface that has the address `local`; the answer is looked up
  // when the session asks for it, and a later entry may come too late.
  void Probe(const std::string& local, const std::string& external, bool natt) {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    probes_[local] = {external, natt};
  }
  // Runs `function` on the session's loop and waits for it: also a barrier
  // behind everything posted before.
  void OnLoop(std::function<void()> function) { session_->GetWorkLoop()->PerformSync(function); }
  // The watcher's first report of the test's (empty) namespace has been
  // handled, so that the interfaces given by the test are not replaced.
  void WatcherSettled() {
    ASSERT_TRUE(testing::Eventually([] {
      return testing::ServiceLog().Contains("List of Interfaces is not changed.");
    }));
    // The log line can appear while its handler is still running on the loop. This waits for that
    // handler to finish before the test reports interfaces of its own.
    OnLoop([] {});
  }
  // The port is part of each interface endpoint's key. It is read from the record, under the
  // record's lock, because the session shares that field.
  std::string Port() {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    return std::to_string(record_->p2p_port);
  }
  // The next "inf_nod" as compact text of its "x_node".
  std::string NextDiff(testing::CentralStandIn& central) {
    // A null message means that none came. It becomes "none", so the comparison fails with a
    // readable text and is not confused with a message that lacks "x_node".
    const Json::Value message = central.NextMessage("inf_nod");
    return message.isNull() ? "none" : Compact(message["x_node"]);
  }
  // Counts log lines, not occurrences: a line that holds the text twice counts once.
  size_t Count(const std::string& needle) {
    size_t count = 0;
    for (const auto& line : testing::ServiceLog().Lines())
      if (line.find(needle) != std::string::npos) ++count;
    return count;
  }

  // Guards `probes_`, which the test fills while the session may be reading it through the seam.
  std::mutex probe_mutex_;
  // Local address to its external address and whether UDP traversal is possible.
  std::map<std::string, std::pair<std::string, bool>> probes_;
};

// The server stays stopped while devices, interfaces and mappings are handed over, so that the
// login has to carry all of them at once. The expected text also shows what must be left out: the
// locked keyboard, the configured IPv6 endpoint and the probe's external address.
TEST_F(SessionReportsTest, LoginCarriesTheWholeNodeObject) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  // No server until the node's state is complete.
  central.Do("stop");
  UseServer(central.Port(), testing::FreeLoopbackPort());
  MakeRecord(testing::NodeIdentity("42", kHid, 5001));
  Settings::Global::Set("add_port_mapping_0", "198.51.100.9:7000");
  Settings::Global::Set("add_port_mapping_1", "[2001:db8::1]:7001");
  Probe("10.1.0.5", "203.0.113.1", true);
  ASSERT_TRUE(Create());
  WatcherSettled();

  // The table's first vendor sorts before the stick.
  const uint16_t vendor = USB::kVendorTable[0].id;
  // The ids are hexadecimal in the device key and decimal in "info": vendor 0x1234 is 4660,
  // product 0x5678 is 22136, and revision 0100 is 256.
  const auto storage = testing::UsbDevice(0x1234, 0x5678, "S1", "Stick", "Maker");
  const auto keyboard = testing::BootKeyboard("K1");
  // Given without a name, so the report has to fall back to the name found for its vendor id. Its
  // product 0x0042 appears as 66.
  const auto unnamed = testing::UsbDevice(vendor, 0x0042, "V1");
  session_->UpdateDevices(testing::Keyed({storage, keyboard, unnamed}));
  session_->OnNetInfoUpdated(
      {testing::Iface("02-00-00-00-00-01", {"10.1.0.5", "fe80::1%7"}, 7, "d0")});
  session_->OnMappingsUpdated({testing::Mapping("203.0.113.5", 6000),
                               testing::Mapping("203.0.113.6", 6001)},
                              "saved-mappings");
  // The updates must have been handled before the server starts, or the login could leave with
  // part of the state.
  OnLoop([] {});
  central.Do("start");

  const Json::Value login = central.NextMessage("login");
  ASSERT_FALSE(login.isNull());
  const std::string p = Port();
  // Four hex digits and the terminator need five bytes, since a 16-bit id is at most "ffff".
  char vid[8];
  std::snprintf(vid, sizeof vid, "%04x", vendor);
  const std::string expected =
      R"({"node":{"addr":{"10.1.0.5:)" + p + R"(":true,"198.51.100.9:7000":true,)"
      R"("203.0.113.5:6000":true,"203.0.113.6:6001":true,"[fe80::1%d0]:)" + p + R"(":true},)"
      R"("devs":{"USB/VID_)" + std::string(vid) +
      R"(&PID_0042&REV_0100&SN_V1":{"info":{"kind":"usb","name":")" +
      USB::FindVendorName(vendor) + R"(","nick":"","timeout":0,"usb":{"cls":[8,6,80],)"
      R"("loc":"1-V1","pid":66,"rev":256,"vid":)" + std::to_string(vendor) +
      R"(}},"st":"onl"},"USB/VID_1234&PID_5678&REV_0100&SN_S1":{"info":{"kind":"usb",)"
      R"("name":"Stick","nick":"","timeout":0,"usb":{"cls":[8,6,80],"loc":"1-S1",)"
      R"("pid":22136,"rev":256,"vid":4660}},"st":"onl"}},"udp":true}})";
  EXPECT_EQ(Compact(login["x_node"]), expected);
  // The keyboard was locked on first sight; the mapper's text is kept.
  EXPECT_TRUE(record_->DeviceLocked(keyboard->GetDeviceID()));
  std::lock_guard<std::mutex> lock(record_->fields_mutex);
  EXPECT_EQ(record_->mappings_db, "saved-mappings");
}

// Without an acceptor there is no peer port, and both "addr" and "udp" are null in the login. A
// configured endpoint brings its own port, so it is reported even then and turns "addr" into an
// object, while "udp" stays null.
TEST_F(SessionReportsTest, WithoutAPeerPortTheLoginHasNoAddressesUnlessConfigured) {
  // Has to be replaced before Create(), as the session is built with the seams as they are then.
  seams_.connector.make_acceptor = [] { return Net::TLSAcceptor::Ptr(); };
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  UseServer(central.Port(), testing::FreeLoopbackPort());
  MakeRecord(testing::NodeIdentity("42", kHid, 5001));
  ASSERT_TRUE(Create());
  const Json::Value login = central.NextMessage("login");
  ASSERT_FALSE(login.isNull());
  EXPECT_EQ(Compact(login["x_node"]), R"({"node":{"addr":null,"devs":{},"udp":null}})");
  Settings::Global::Set("add_port_mapping_0", "198.51.100.9:7000");
  Json::Value made;
  // Run on the session's loop, where its state is used. The call waits, so `made` is filled when
  // it returns.
  OnLoop([&] { made = session_->MakeNodeInfo(); });
  EXPECT_EQ(Compact(made), R"({"node":{"addr":{"198.51.100.9:7000":true},"devs":{},"udp":null}})");
}

// The steps build on each other: each starts from the state the one before left, so they cannot be
// reordered or removed singly. A step that should send nothing is checked by the next one that
// sends, since an unwanted message would be read in its place.
TEST_F(SessionReportsTest, EachChangeAfterActivationIsOneDiff) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  WatcherSettled();
  const std::string p = Port();
  // The replug step hands over another object with the same ids and serial but no name. Nothing is
  // sent for it, so a changed name alone does not count as a change of the device list.
  const auto stick = testing::UsbDevice(0x1234, 0x5678, "S1", "Stick");
  const std::string id = stick->GetDeviceID();
  const std::string record =
      R"({"info":{"kind":"usb","name":"Stick","nick":"","timeout":0,"usb":{"cls":[8,6,80],)"
      R"("loc":"1-S1","pid":22136,"rev":256,"vid":4660}},"st":"onl"})";
  const auto a = testing::Iface("m1", {"10.1.0.5"});
  const auto a2 = testing::Iface("m1", {"10.1.0.5", "10.1.0.6"});
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string diff;  // "" : nothing is sent
  } steps[] = {
      {"plug", [&] { session_->UpdateDevices(testing::Keyed({stick})); },
       R"({"diff":true,"node":{"devs":{")" + id + "\":" + record + "}}}"},
      {"replug under the same id",
       [&] { session_->UpdateDevices(testing::Keyed({testing::UsbDevice(0x1234, 0x5678, "S1")})); },
       ""},
      {"unplug", [&] { session_->UpdateDevices({}); },
       R"({"diff":true,"node":{"devs":{")" + id + R"(":{"st":"del"}}}})"},
      {"interface up", [&] { session_->OnNetInfoUpdated({a}); },
       R"({"diff":true,"node":{"addr":{"10.1.0.5:)" + p + R"(":true}}})"},
      {"second address", [&] { session_->OnNetInfoUpdated({a2}); },
       R"({"diff":true,"node":{"addr":{"10.1.0.5:)" + p + R"(":true,"10.1.0.6:)" + p +
           R"(":true}}})"},
      {"unchanged", [&] { session_->OnNetInfoUpdated({a2}); }, ""},
      {"all addresses gone", [&] { session_->OnNetInfoUpdated({testing::Iface("m1", {})}); },
       R"({"diff":true,"node":{"addr":{"10.1.0.5:)" + p + R"(":false,"10.1.0.6:)" + p +
           R"(":false}}})"},
      {"mappings added",
       [&] {
         session_->OnMappingsUpdated({testing::Mapping("203.0.113.5", 6000)}, "t1");
       },
       R"({"diff":true,"node":{"addr":{"203.0.113.5:6000":true}}})"},
      {"mapping replaced",
       [&] {
         session_->OnMappingsUpdated({testing::Mapping("203.0.113.5", 6002)}, "t2");
       },
       R"({"diff":true,"node":{"addr":{"203.0.113.5:6000":false,"203.0.113.5:6002":true}}})"},
      {"same mappings",
       [&] { session_->OnMappingsUpdated({testing::Mapping("203.0.113.5", 6002)}, "t2"); }, ""},
      {"UDP traversal found",
       [&] {
         // The probe answer must be in place before the address is reported. Its external address
         // is unspecified, so the flag is the sole news it brings.
         Probe("10.1.0.7", "0.0.0.0", true);
         session_->OnNetInfoUpdated({testing::Iface("m1", {"10.1.0.7"})});
       },
       ""},  // checked below: the list diff, then the UDP state alone
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Lets the loop finish this step before the next one starts, so that two changes cannot merge
    // into one message.
    OnLoop([] {});
    if (!step.diff.empty()) {
      EXPECT_EQ(NextDiff(central), step.diff);
    }
  }
  EXPECT_EQ(NextDiff(central),
            R"({"diff":true,"node":{"addr":{"10.1.0.7:)" + p + R"(":true}}})");
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"udp":true}})");
  // Steps that sent nothing left no message behind: the last two were next.
  EXPECT_EQ(central.Lines("BAD").size(), 0u);
}

// The login is left unanswered, which holds the session between login and activation. Changes made
// in that time must not be sent one by one: two device updates and two interface updates end up as
// one message for each list.
TEST_F(SessionReportsTest, ChangesWhileTheLoginIsHeldAreSentOnceAfterActivation) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  central.Do("stop");
  // The server will not answer the login by itself; the test sends the answer further down, when
  // the changes have been made.
  central.Set("login", "none");
  UseServer(central.Port(), testing::FreeLoopbackPort());
  MakeRecord(testing::NodeIdentity("42", kHid, 5001));
  ASSERT_TRUE(Create());
  WatcherSettled();
  // No server link: the mapping change is only noted, and the login clears it.
  session_->OnMappingsUpdated({testing::Mapping("203.0.113.5", 6000)}, "t1");
  OnLoop([] {});
  central.Do("start");
  const Json::Value login = central.NextMessage("login");
  ASSERT_FALSE(login.isNull());
  // The mapping reached the login, so it must not be sent again after activation. The last check
  // of this test relies on that.
  EXPECT_TRUE(login["x_node"]["node"]["addr"]["203.0.113.5:6000"].asBool());

  const auto d1 = testing::UsbDevice(0x1234, 1, "D1", "One");
  const auto d2 = testing::UsbDevice(0x1234, 2, "D2", "Two");
  session_->UpdateDevices(testing::Keyed({d1}));
  session_->UpdateDevices(testing::Keyed({d1, d2}));
  session_->OnNetInfoUpdated({testing::Iface("m1", {"10.1.0.5"})});
  session_->OnNetInfoUpdated(
      {testing::Iface("m1", {"10.1.0.5"}), testing::Iface("m2", {"10.2.0.5"})});
  // All four updates have to be noted by the loop before the answer goes out, or some could arrive
  // after activation and be sent as ordinary diffs.
  OnLoop([] {});

  Json::Value answer(Json::objectValue);
  answer["cmd"] = "login";
  // The answer repeats the tag of the login it belongs to.
  answer["tag"] = login["tag"];
  answer["err"] = "OK";
  answer["nid"] = "42";
  answer["server"] = "central";
  ASSERT_TRUE(central.Send(answer));
  ASSERT_TRUE(testing::Eventually([&] { return session_->IsActivated(); }));
  const std::string p = Port();
  const Json::Value devices = central.NextMessage("inf_nod");
  // Devices are reported before interfaces. Both devices are in one message, and member names come
  // sorted, so product 0001 stands before 0002.
  EXPECT_EQ(devices["x_node"]["node"]["devs"].getMemberNames(),
            (std::vector<std::string>{d1->GetDeviceID(), d2->GetDeviceID()}));
  EXPECT_EQ(NextDiff(central),
            R"({"diff":true,"node":{"addr":{"10.1.0.5:)" + p + R"(":true,"10.2.0.5:)" + p +
                R"(":true}}})");
  // Waits for the work behind the last message, so that the log lines are complete when they are
  // counted.
  OnLoop([] {});
  EXPECT_EQ(Count("Fixing devices list"), 1u);
  EXPECT_EQ(Count("Fixing network interfaces list"), 1u);
  EXPECT_EQ(Count("Fixing mappings list"), 0u);
}

// With external mappings allowed, one interface change gives three messages in a fixed order: the
// interface list, the UDP state, and then the external address with the node's own peer port.
TEST_F(SessionReportsTest, ExternalAddressesAreReportedOnlyWhenAllowed) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  WatcherSettled();
  const std::string p = Port();
  Probe("10.1.0.5", "203.0.113.9", true);
  Probe("10.1.0.6", "203.0.113.10", true);
  Settings::Global::Set("allow_external_mappings", 1);
  session_->OnNetInfoUpdated({testing::Iface("m1", {"10.1.0.5"})});
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"addr":{"10.1.0.5:)" + p + R"(":true}}})");
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"udp":true}})");
  EXPECT_EQ(NextDiff(central),
            R"({"diff":true,"node":{"addr":{"203.0.113.9:)" + p + R"(":true}}})");
  OnLoop([&] { EXPECT_EQ(session_->GetLocalUDPAddress(), 0x0A010005u); });

  // Not allowed: the list task withdraws the external entry and nothing
  // brings it back; the first usable address stays the UDP one.
  Settings::Global::Set("allow_external_mappings", 0);
  session_->OnNetInfoUpdated({testing::Iface("m1", {"10.1.0.5", "10.1.0.6"})});
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"addr":{"10.1.0.5:)" + p +
                                   R"(":true,"10.1.0.6:)" + p + R"(":true,"203.0.113.9:)" + p +
                                   R"(":false}}})");
  OnLoop([&] {
    EXPECT_EQ(session_->GetLocalUDPAddress(), 0x0A010005u);
    EXPECT_TRUE(session_->IsLocalAddress("10.1.0.6"));
    EXPECT_FALSE(session_->IsLocalAddress("203.0.113.9"));
    session_->SendConnectionDiff("17", "lz4");
  });
  EXPECT_EQ(NextDiff(central), R"({"conns":{"17":{"zip":"lz4"}},"diff":true})");
}

TEST_F(SessionReportsTest, UdpEndpointsConnectionsAndVisibilityGoToTheServer) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  OnLoop([&] {
    // The last argument picks the message: true gives "conn_udp_addr" with a "cid", false gives
    // "chan_udp_addr" with a "chid". The address is a number, highest byte first, so 0xC0A80001 is
    // written as 192.168.0.1.
    session_->DeviceConnectorBoundUDPEndpoint2("17", 0x0A010005, 4000, true);
    session_->DeviceConnectorBoundUDPEndpoint2("c9", 0xC0A80001, 4001, false);
    session_->SendInfoNodeVisible({{"43", true}, {"44", false}});
  });
  Json::Value conn = central.NextMessage("conn_udp_addr");
  conn.removeMember("tag");
  EXPECT_EQ(Compact(conn), R"({"cid":"17","cmd":"conn_udp_addr","udp_addr":"10.1.0.5:4000"})");
  Json::Value chan = central.NextMessage("chan_udp_addr");
  chan.removeMember("tag");
  EXPECT_EQ(Compact(chan), R"({"chid":"c9","cmd":"chan_udp_addr","udp_addr":"192.168.0.1:4001"})");
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"direct":{"43":true,"44":false}}})");
}

TEST_F(SessionReportsTest, AddressesAddedAndRemovedWithIpReachTheServer) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  WatcherSettled();
  const std::string p = Port();
  // Takes the arguments by value, puts the program's path in front and reports success for exit
  // code 0.
  auto ip = [](std::vector<std::string> args) {
    args.insert(args.begin(), testing::IpProgram());
    return testing::RunProgram(args) == 0;
  };
  // A link of the test's own namespace; left down, so that it gets no IPv6
  // address of its own.
  ASSERT_TRUE(ip({"link", "add", "cvr0", "type", "veth", "peer", "name", "cvr1"}));
  // Each address change is awaited at the server before the next is made, so that it gets a diff
  // of its own. Here the second diff names just the new address, unlike the "second address" step
  // above, where the old one is repeated.
  ASSERT_TRUE(ip({"addr", "add", "10.77.1.1/24", "dev", "cvr0"}));
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"addr":{"10.77.1.1:)" + p + R"(":true}}})");
  ASSERT_TRUE(ip({"addr", "add", "10.77.1.2/24", "dev", "cvr0"}));
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"addr":{"10.77.1.2:)" + p + R"(":true}}})");
  ASSERT_TRUE(ip({"addr", "flush", "dev", "cvr0"}));
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"addr":{"10.77.1.1:)" + p +
                                   R"(":false,"10.77.1.2:)" + p + R"(":false}}})");
  // Deleting one end of a veth pair removes the other too, so cvr1 needs no command of its own.
  ip({"link", "del", "cvr0"});
}

TEST_F(SessionReportsTest, TheMapperIsNeverHeldByABusySessionLoop) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  // The session's loop is busy (say, waiting for the mapper's lock) when the
  // mapper calls with its locks held: the call must return at once.
  std::promise<void> release;
  // Shared because the posted function takes a copy of it; a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  session_->GetWorkLoop()->Perform([released, &busy] {
    busy.set_value();
    released.wait();
  });
  // Waits until the loop is really inside the blocking function. Otherwise the call below could be
  // made while the loop is still free and would prove nothing.
  busy.get_future().wait();
  // Made on a thread of its own, so that a call that blocks shows up as a time-out below and does
  // not hang the test at this point.
  auto call = std::async(std::launch::async, [&] {
    session_->OnMappingsUpdated({testing::Mapping("203.0.113.5", 6000)}, "t1");
  });
  // Must not become an ASSERT: leaving here would destroy `call` first, and its destructor waits
  // for the thread while the loop is still unreleased.
  EXPECT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  call.wait();
  // Once released, the loop handles the change that was queued meanwhile, so returning early did
  // not lose it.
  EXPECT_EQ(NextDiff(central), R"({"diff":true,"node":{"addr":{"203.0.113.5:6000":true}}})");
}

}  // namespace
}  // namespace corvane
