#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <json/value.h>

#include "core/json_text.h"
#include "service/device_owners.h"
#include "service/device_records.h"
#include "core/platform.h"
#include "tests/service/node_report_helpers.h"
#include "tests/service/private_network.h"
#include "tests/service/session_fixture.h"
#include "usb/devices/com_device.h"
#include "usb/devices/usb_device.h"
#include "usb/devices/vendor_names.h"

namespace corvane {
namespace {

using testing::Keyed;
using testing::UsbDevice;

std::string Compact(const Json::Value& value) { return Core::JsonCompact(value); }

// EXPECT rather than ASSERT, since ASSERT needs a function returning void: bad text marks the test
// as failed, but the caller goes on with whatever the value holds.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

class DeviceRecordsTest : public ::testing::Test, public testing::ServiceRootFixture {
 protected:
  DeviceRecordsTest() : user_(AddRecord("records@example.test", "")) {
    sources_.user = user_.get();
    sources_.own_nid = "42";
  }
  // sources_ takes the bare pointer out of user_, so user_ has to outlive it. Declared first, it
  // is destroyed last.
  Settings::User::Ptr user_;
  DeviceRecords::Sources sources_;
};

TEST_F(DeviceRecordsTest, ServerAndFullFormsFieldByField) {
  auto storage = UsbDevice(0x1234, 0x5678, "S1", "Stick", "Maker");
  {
    // Each map has its own mutex, held just for the write and released before Make reads the
    // record.
    std::lock_guard<std::mutex> lock(user_->device_descriptions_mutex);
    user_->device_descriptions[storage->GetDeviceID()] = "backup";
  }
  {
    std::lock_guard<std::mutex> lock(user_->disconnect_timeouts_mutex);
    user_->disconnect_timeouts[storage->GetDeviceID()] = 90;
  }
  const Devices devices = Keyed({storage});
  const std::string id = storage->GetDeviceID();
  // The JSON carries the ids in decimal: 0x1234 is 4660 and 0x5678 is 22136. Nick and timeout come
  // from the user's maps under the device id, the rest from the device. All three comparisons
  // below share this text.
  const std::string info =
      R"("info":{"kind":"usb","name":"Stick","nick":"backup","timeout":90,)"
      R"("usb":{"cls":[8,6,80],"loc":"1-S1","pid":22136,"rev":256,"vid":4660}})";
  EXPECT_EQ(Compact(DeviceRecords::Make(sources_, &devices, nullptr, false)),
            "{\"" + id + "\":{" + info + ",\"st\":\"onl\"}}");
  // The full form adds the connection and the invites the session hands over.
  sources_.connection = [](const std::string&) { return Parse(R"({"cid":"7"})"); };
  // The members are given as invid, to, st, but compact text sorts them, so the expected string
  // has st before to.
  sources_.invites = [](const std::string&) {
    return Parse(R"([{"invid":"i1","to":"a@example.test","st":"sent"}])");
  };
  EXPECT_EQ(Compact(DeviceRecords::Make(sources_, &devices, nullptr, true)),
            "{\"" + id + "\":{\"conn\":{\"cid\":\"7\"}," + info +
                R"(,"invites":[{"invid":"i1","st":"sent","to":"a@example.test"}],"st":"onl"}})");
  // The server form never carries them.
  EXPECT_EQ(Compact(DeviceRecords::Make(sources_, &devices, nullptr, false)),
            "{\"" + id + "\":{" + info + ",\"st\":\"onl\"}}");
}

// Each case takes away one more source of the name: product, then manufacturer, then an entry in
// the vendor table. With none left the name is empty, not a placeholder.
TEST_F(DeviceRecordsTest, DisplayNameFallsBackToManufacturerThenVendorTable) {
  // The id is read from the table's first entry, so the test holds whatever vendors the table
  // lists.
  const uint16_t known = USB::kVendorTable[0].id;
  ASSERT_NE(USB::FindVendorName(known), nullptr);
  struct Case {
    std::shared_ptr<USB::Device> device;
    std::string name;
  } cases[] = {
      {UsbDevice(known, 1, "a", "Product", "Maker"), "Product"},
      {UsbDevice(known, 1, "b", "", "Maker"), "Maker"},
      {UsbDevice(known, 1, "c"), USB::FindVendorName(known)},
      {UsbDevice(0xfffe, 1, "d"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceRecords::DisplayName(*c.device), c.name);
}

TEST_F(DeviceRecordsTest, LockedOwnedAndRemovedDevices) {
  auto locked = UsbDevice(0x1111, 1, "L");
  auto owned = UsbDevice(0x1111, 2, "O");
  auto mine = UsbDevice(0x1111, 3, "M");
  auto free = UsbDevice(0x1111, 4, "F");
  user_->SetDeviceLocked(locked->GetDeviceID(), true, false);
  // The answer is the node id of the device's owner, or an empty string for a free device. Make
  // compares it with own_nid, "42": the device owned by "77" is dropped, while the one owned by
  // "42" is listed just like a free one.
  sources_.owner_nid = [&](const std::string& id) -> std::string {
    if (id == owned->GetDeviceID()) return "77";
    if (id == mine->GetDeviceID()) return "42";
    return "";
  };
  const Devices devices = Keyed({locked, owned, mine, free});
  // Removed devices come in a map of their own and need not be among the current ones. Each yields
  // a bare "del" state with no info, in both forms.
  const Devices removed = Keyed({UsbDevice(0x2222, 1, "gone")});
  const Json::Value server = DeviceRecords::Make(sources_, &devices, &removed, false);
  const Json::Value full = DeviceRecords::Make(sources_, &devices, &removed, true);
  // A locked device is "lok" locally and unknown to the server; another
  // node's device is in neither form.
  EXPECT_FALSE(server.isMember(locked->GetDeviceID()));
  EXPECT_EQ(full[locked->GetDeviceID()]["st"], "lok");
  EXPECT_FALSE(server.isMember(owned->GetDeviceID()));
  EXPECT_FALSE(full.isMember(owned->GetDeviceID()));
  for (const auto& id : {mine->GetDeviceID(), free->GetDeviceID()}) {
    EXPECT_EQ(server[id]["st"], "onl");
    EXPECT_EQ(full[id]["st"], "onl");
  }
  const std::string gone = removed.begin()->first;
  EXPECT_EQ(Compact(server[gone]), R"({"st":"del"})");
  EXPECT_EQ(Compact(full[gone]), R"({"st":"del"})");
  Devices none;
  // No devices give an empty object. A null value would print as "null" and fail here.
  EXPECT_EQ(Compact(DeviceRecords::Make(sources_, &none, nullptr, true)), "{}");
}

TEST_F(DeviceRecordsTest, SerialPortsFlaggedOffShowOnlyWhileShared) {
  auto port = std::make_shared<COM::Device>();
  port->Update("ttyS3", "Original", "Second", "", "", "", true);
  const std::string id = port->GetDeviceID();
  const Devices devices = {{id, port}};
  bool served = false;
  // The variable is captured by reference, so setting it to true below changes what the next Make
  // is told without touching sources_ again.
  sources_.served = [&](const std::string&) { return served; };
  EXPECT_EQ(Compact(DeviceRecords::Make(sources_, &devices, nullptr, true)), "{}");
  served = true;
  // Once served, the port is listed under its port name, with the second description as nick. The
  // timeout is 0 because the user has none stored for it.
  EXPECT_EQ(Compact(DeviceRecords::Make(sources_, &devices, nullptr, true)[id]["info"]),
            R"({"com":{"original_name":"Original"},"kind":"ser","name":"ttyS3",)"
            R"("nick":"Second","timeout":0})");
  // The original name under "com" belongs to the full form alone; the server form leaves it out.
  EXPECT_FALSE(DeviceRecords::Make(sources_, &devices, nullptr, false)[id]["info"].isMember("com"));
}

// The owner map is a template, and a node id is all it needs from a session, so this test runs
// without loops or a server.
struct FakeSession {
  explicit FakeSession(std::string nid) : nid(std::move(nid)) {}
  std::string GetNodeID() const { return nid; }
  std::string nid;
};

// Claims are judged by node id and not by object: same_node has id "1" like first, so its claim
// succeeds, yet Get still returns first. A claim from node "2" fails until the entry is cleared.
TEST(DeviceOwnersTest, OneNodeAtATimeUntilClearedOrGone) {
  DeviceOwners<FakeSession> owners;
  auto first = std::make_shared<FakeSession>("1");
  auto other = std::make_shared<FakeSession>("2");
  auto same_node = std::make_shared<FakeSession>("1");
  EXPECT_EQ(owners.Get("dev"), nullptr);
  EXPECT_TRUE(owners.Set("dev", first));
  EXPECT_TRUE(owners.Set("dev", first));      // re-claimed
  EXPECT_TRUE(owners.Set("dev", same_node));  // same node: entry unchanged
  EXPECT_EQ(owners.Get("dev"), first);
  EXPECT_FALSE(owners.Set("dev", other));
  EXPECT_EQ(owners.Get("dev"), first);
  owners.Clear("dev");
  EXPECT_EQ(owners.Get("dev"), nullptr);
  EXPECT_TRUE(owners.Set("dev", other));
  // The owner's end frees the device without a call.
  other.reset();
  // The test held the last strong reference to other, so the null result shows that the map keeps
  // no session alive.
  EXPECT_EQ(owners.Get("dev"), nullptr);
  EXPECT_TRUE(owners.Set("dev", first));
  // Clearing a device without an entry is allowed and creates none.
  owners.Clear("never-owned");
  EXPECT_EQ(owners.Get("never-owned"), nullptr);
}

// ---- The session's device list and the owner map, against the stand-in.

class SessionDevicesTest : public testing::SessionFixture {
 protected:
  // GTEST_SKIP returns from SetUp at once, and the test body is then not run. The seam is set here
  // because it has to be in place before a test creates its session.
  void SetUp() override {
    if (!testing::InPrivateNetwork()) GTEST_SKIP() << "needs a network namespace (root)";
    seams_.make_steps = nullptr;
  }
  // Waits until the function has run on the session's loop, which is why callers may capture their
  // locals by reference and read them right after.
  void OnLoop(SessionImpl& session, std::function<void()> function) {
    session.GetWorkLoop()->PerformSync(function);
  }
  // The node id and name are copied out only where the caller passes a pointer. If the session
  // refuses the request, the test is marked failed and the records stay null.
  Json::Value LocalList(SessionImpl& session, std::string* nid = nullptr,
                        std::string* name = nullptr) {
    Json::Value records;
    std::string n, m;
    OnLoop(session, [&] { EXPECT_TRUE(session.ControlWantsLocalDevices(n, m, records)); });
    if (nid) *nid = n;
    if (name) *name = m;
    return records;
  }
};

TEST_F(SessionDevicesTest, LocalListInTheFullForm) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  std::string nid, name;
  EXPECT_EQ(Compact(LocalList(*session_, &nid, &name)), "{}");
  EXPECT_EQ(nid, "42");
  // With no nodename in the record yet, the host's name stands in. Once it is set below, the next
  // list shows "bench-pc".
  EXPECT_EQ(name, Platform::GetHostname());
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    record_->nodename = "bench-pc";
  }
  const auto keyboard = testing::BootKeyboard("K1");
  const auto stick = testing::UsbDevice(0x1234, 0x5678, "S1", "Stick");
  {
    std::lock_guard<std::mutex> lock(record_->device_descriptions_mutex);
    record_->device_descriptions[stick->GetDeviceID()] = "backup";
  }
  {
    std::lock_guard<std::mutex> lock(record_->disconnect_timeouts_mutex);
    record_->disconnect_timeouts[stick->GetDeviceID()] = 30;
  }
  // A keyboard a client unlocked before stays unlocked.
  const auto unlocked = testing::BootKeyboard("K2");
  // The choice has to be stored before UpdateDevices brings the keyboard in. Without it K2 would
  // be locked at first sight, as K1 is.
  record_->SetDeviceLocked(unlocked->GetDeviceID(), false, false);
  session_->UpdateDevices(testing::Keyed({keyboard, stick, unlocked}));
  const Json::Value list = LocalList(*session_, &nid, &name);
  EXPECT_EQ(name, "bench-pc");
  EXPECT_EQ(list[unlocked->GetDeviceID()]["st"], "onl");
  // Again in decimal: vid 4369 is 0x1111 and pid 8738 is 0x2222. Class 3,1,1 is a USB boot
  // keyboard, and the state is "lok" although nothing here locked it.
  EXPECT_EQ(Compact(list[keyboard->GetDeviceID()]),
            R"({"info":{"kind":"usb","name":"Keys","nick":"","timeout":0,"usb":{"cls":[3,1,1],)"
            R"("loc":"1-K1","pid":8738,"rev":256,"vid":4369}},"st":"lok"})");
  EXPECT_EQ(Compact(list[stick->GetDeviceID()]),
            R"({"info":{"kind":"usb","name":"Stick","nick":"backup","timeout":30,"usb":)"
            R"({"cls":[8,6,80],"loc":"1-S1","pid":22136,"rev":256,"vid":4660}},"st":"onl"})");
  // The server learnt of the unlocked devices only.
  const Json::Value diff = central.NextMessage("inf_nod");
  // getMemberNames returns sorted names, so the expected order follows the ids and not the order
  // in which the devices were handed to Keyed.
  EXPECT_EQ(diff["x_node"]["node"]["devs"].getMemberNames(),
            (std::vector<std::string>{unlocked->GetDeviceID(), stick->GetDeviceID()}));

  // Only the keyboard's lock is one of first sight; it stays marked across a
  // restart and goes with the first change a client makes.
  const std::string kbd = keyboard->GetDeviceID();
  bool marks[3] = {};
  session_->GetWorkLoop()->PerformSync([&] {
    marks[0] = session_->ControlFindsDeviceLockedOnFirstSight(kbd);
    marks[1] = session_->ControlFindsDeviceLockedOnFirstSight(unlocked->GetDeviceID());
    marks[2] = session_->ControlFindsDeviceLockedOnFirstSight(stick->GetDeviceID());
  });
  EXPECT_TRUE(marks[0]);
  EXPECT_FALSE(marks[1] || marks[2]);
  record_->Save();
  // Read back through the account's title rather than from record_, which shows that Save stored
  // the mark.
  EXPECT_TRUE(Settings::User::GetUserInfo(record_->title, "")["first_sight_locks"][kbd].asBool());
  bool unlocked_kbd = false, relocked = false;
  // The keyboard ends up locked again, just as it began, but the mark is gone: it records who made
  // the lock, not whether there is one.
  session_->GetWorkLoop()->PerformSync([&] {
    unlocked_kbd = session_->ControlUpdatesDeviceStatus(kbd, false) == SessionImpl::Change::kDone;
    relocked = session_->ControlUpdatesDeviceStatus(kbd, true) == SessionImpl::Change::kDone;
    marks[0] = session_->ControlFindsDeviceLockedOnFirstSight(kbd);
  });
  EXPECT_TRUE(unlocked_kbd && relocked);
  EXPECT_FALSE(marks[0]);
  // The whole member disappears with its last mark, and the test did not have to call Save for it.
  EXPECT_FALSE(Settings::User::GetUserInfo(record_->title, "").isMember("first_sight_locks"));
}

TEST_F(SessionDevicesTest, TwoAccountsShareADeviceOneAtATime) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  // A second account of another local user, in the same service.
  central.Set("nid", "43");
  Settings::User::Ptr second = AddRecord("second@example.test",
                                         testing::NodeIdentity("43", "hw-test-2", 5002));
  {
    std::lock_guard<std::mutex> lock(second->fields_mutex);
    // Both sessions run at once in this process, so the second account gets a listening port of
    // its own.
    second->p2p_port = static_cast<uint16_t>(testing::FreeLoopbackPort());
  }
  second->Save();
  // Create returns the base type, while the calls below need SessionImpl. The logout callback does
  // nothing because this test expects no logout.
  auto other = std::dynamic_pointer_cast<SessionImpl>(
      Session::Create(second, [](Settings::User::Ptr, const std::string&) {}));
  ASSERT_TRUE(other);
  ASSERT_TRUE(testing::Eventually([&] { return other->IsActivated(); }));
  ASSERT_EQ(other->GetNodeID(), "43");

  const auto stick = testing::UsbDevice(0x1234, 0x5678, "S1", "Stick");
  const std::string id = stick->GetDeviceID();
  const Devices devices = testing::Keyed({stick});
  // Both sessions see the same stick. While it has no owner each of them lists it, and the later
  // claims change the lists without another UpdateDevices.
  session_->UpdateDevices(devices);
  other->UpdateDevices(devices);
  EXPECT_TRUE(LocalList(*other).isMember(id));

  ASSERT_TRUE(SessionImpl::SetDeviceOwner(id, session_));
  EXPECT_TRUE(LocalList(*session_).isMember(id));
  EXPECT_FALSE(LocalList(*other).isMember(id));
  EXPECT_FALSE(SessionImpl::SetDeviceOwner(id, other));
  Json::Value node;
  // The node info leaves out a device owned elsewhere too, and "devs" stays as an empty object.
  OnLoop(*other, [&] { node = other->MakeNodeInfo(); });
  EXPECT_EQ(Compact(node["node"]["devs"]), "{}");

  SessionImpl::ClearDeviceOwner(id);
  EXPECT_TRUE(LocalList(*other).isMember(id));
  ASSERT_TRUE(SessionImpl::SetDeviceOwner(id, other));
  EXPECT_FALSE(LocalList(*session_).isMember(id));

  // The owner's end frees the device.
  other->Terminate();
  // The weak pointer is taken before the reset to tell when the session is really gone, since its
  // own threads may hold references a while after Terminate. Only then can the owner lookup be
  // expected to return null.
  std::weak_ptr<SessionImpl> gone = other;
  other.reset();
  ASSERT_TRUE(testing::Eventually([&] { return gone.expired(); }));
  EXPECT_EQ(SessionImpl::GetDeviceOwner(id), nullptr);
  EXPECT_TRUE(SessionImpl::SetDeviceOwner(id, session_));
  // The owner map outlives this test, so the entry is removed for those that follow.
  SessionImpl::ClearDeviceOwner(id);
}

TEST_F(SessionDevicesTest, AConnectionShowsWhileActivatedWithoutItsKey) {
  testing::CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(LoggedIn(central));
  const auto stick = testing::UsbDevice(0x1234, 0x5678, "S1", "Stick");
  const std::string id = stick->GetDeviceID();
  session_->UpdateDevices(testing::Keyed({stick}));
  Json::Value data;
  // The connection id is the key "7" and not a field of the entry. The session finds the device
  // through devid and adds the key to the shown record as "cid".
  Json::Value& conn = data["conns"]["7"];
  conn["nid_server"] = "42";
  conn["nid_client"] = "43";
  conn["devid"] = id;
  conn["st"] = "connected";
  conn["symmetric_key"] = "not for clients";
  OnLoop(*session_, [&] { EXPECT_TRUE(session_->GetNodes().ProcessConnections(data)); });
  const Json::Value shown = LocalList(*session_)[id]["conn"];
  EXPECT_EQ(shown["cid"], "7");
  EXPECT_EQ(shown["nid_client"], "43");
  EXPECT_FALSE(shown.isMember("symmetric_key"));
  // Without the server, a connection that is neither alive nor kept is not
  // shown.
  central.Do("stop");
  ASSERT_TRUE(testing::Eventually([&] { return !session_->IsActivated(); }));
  EXPECT_FALSE(LocalList(*session_)[id].isMember("conn"));
  // Only the connection vanishes with the server link; the device itself stays listed as online.
  EXPECT_EQ(LocalList(*session_)[id]["st"], "onl");
}

}  // namespace
}  // namespace corvane
