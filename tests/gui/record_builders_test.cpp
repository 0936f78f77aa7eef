/*
 * Checks how the control library's JSON becomes the records the GUI works with, and how USB class
 * numbers become a description and an icon. A computer object turns into a node that holds its
 * devices by id, and the device builders give back null for a kind that is not theirs. What a
 * device's own JSON does not say, such as its node's id and whether that node is local or online,
 * is passed in as arguments. The id of this computer is normally an argument too; one test leaves
 * it out, so that the shared model supplies it, and has to reset the model afterwards.
 */
#include "gui/record_builders.h"

#include <string>

#include <gtest/gtest.h>

#include "gui/model.h"
#include "gui/usb_classes.h"
#include "tests/gui/model_fixture.h"

namespace {

using corvane::testing::Parse;

// A computer of another account as the control library hands it over: a
// serial port, two USB devices with the same id and a third one.
const char* kComputer = R"({
  "id_comp": "N7", "comp_name": "lab", "email": "other@example.com", "local": false,
  "status": "online", "external_ip": "confirmed",
  "devices": [
    {"kind": "comport", "id_device": "COM1", "name": "ttyS0",
     "com_info": {"original_name": "ttyS0"}},
    {"kind": "usbdevice", "id_device": "d1", "name": "first", "status": "online"},
    {"kind": "usbdevice", "id_device": "d1", "name": "Flash Disk", "description": "backup",
     "status": "shared", "access": "allow", "timeout": 60,
     "usb_info": {"class": 8, "sub_class": 6, "protocol": 80},
     "connect_info": {"id_connection": "c9", "id_comp_server": "N7", "id_comp_client": "L",
                      "email_client": "me@example.com", "reconnect": "true",
                      "compress": "lz4", "status": "done", "id_redirector": "1",
                      "is_udp": "true"},
     "invites": [{"id_invite": "i1", "email": "a@x.org", "status": "created"},
                 {"id_invite": "i2", "email": "b@x.org", "status": "accepted"},
                 {"id_invite": "i1", "email": "c@x.org", "status": "accepted"}]},
    {"kind": "usbdevice", "id_device": "d2", "name": "Mouse", "status": "offline"}
  ]})";

TEST(RecordBuilders, ComputerInTheLibraryShape) {
  // "L" stands for this computer. The disk's connection names "L" as its client, which is why the
  // disk is expected to be connected but not locked.
  const auto node = MakeNodeInfo(Parse(kComputer), false, "L");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->type(), kNodeRecord);
  EXPECT_EQ(node->id(), "N7");
  EXPECT_EQ(node->name, "lab");
  EXPECT_EQ(node->email, "other@example.com");
  EXPECT_FALSE(node->local);
  EXPECT_TRUE(node->online);
  EXPECT_TRUE(node->external_ip_confirmed);
  EXPECT_FALSE(node->expanded);
  EXPECT_FALSE(node->error);

  // The serial port is not taken; the later "d1" replaced the earlier one.
  ASSERT_EQ(node->devices.count("COM1"), 0u);
  // These checks are ASSERTs because at() below throws for a missing id.
  ASSERT_EQ(node->devices.count("d1"), 1u);
  ASSERT_EQ(node->devices.count("d2"), 1u);
  // A cast to a reference throws when the record has another type, so this line also checks that a
  // USB record was built.
  const auto& disk = dynamic_cast<const UsbDeviceInfo&>(*node->devices.at("d1"));
  EXPECT_EQ(disk.type(), kUsbDeviceRecord);
  EXPECT_EQ(disk.key, "N7|d1");
  EXPECT_EQ(disk.id(), "N7|d1");
  EXPECT_EQ(disk.name, "Flash Disk");
  EXPECT_EQ(disk.description, "backup");
  EXPECT_EQ(disk.node_id, "N7");
  EXPECT_FALSE(disk.local);
  EXPECT_FALSE(disk.own_account);
  EXPECT_TRUE(disk.node_online);
  EXPECT_EQ(disk.timeout, 60);
  // The device's "shared" and the connection's "done" together give the connected state.
  EXPECT_EQ(disk.state, kDeviceConnected);
  EXPECT_FALSE(disk.busy);
  EXPECT_FALSE(disk.locked);  // connected to this computer
  EXPECT_EQ(disk.connection_id, "c9");
  EXPECT_EQ(disk.client_node_id, "L");
  EXPECT_EQ(disk.client_email, "me@example.com");
  EXPECT_EQ(disk.redirector_id, "1");
  EXPECT_TRUE(disk.is_udp);
  EXPECT_EQ(disk.compression, 2);
  EXPECT_EQ(disk.usb_class, 8);
  EXPECT_EQ(disk.usb_subclass, 6);
  EXPECT_EQ(disk.usb_protocol, 80);
  using Invite = std::pair<std::string, std::string>;
  EXPECT_EQ(disk.invites.size(), 2u);
  EXPECT_EQ(disk.invites.at("i1"), Invite("c@x.org", "accepted"));
  EXPECT_EQ(disk.invites.at("i2"), Invite("b@x.org", "accepted"));

  // The mouse has no "connect_info". Its compression is therefore -1, which is kept apart from 0,
  // the value for a connection without a known compression.
  const auto& mouse = *node->devices.at("d2");
  EXPECT_EQ(mouse.state, kDeviceOffline);
  EXPECT_EQ(mouse.compression, -1);
  EXPECT_FALSE(mouse.is_udp);
}

TEST(RecordBuilders, RowKeyIsNodeBarDeviceAndNothingElse) {
  // The bar is written even between empty parts, so a key can be "|".
  EXPECT_EQ(RowKey("N", "d"), "N|d");
  EXPECT_EQ(RowKey("", ""), "|");
  // The blanks around the id must survive into the key; trimming them would make " x " and "x" the
  // same row.
  const auto device = MakeUsbDeviceInfo(Parse(R"({"kind": "usbdevice", "id_device": " x "})"),
                                        "node 1", true, true, true, "");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->key, "node 1| x ");
}

// Two separate rules apply. For a local device a boolean "locked" decides when present, even
// against "access"; without it the device is locked unless "access" is "allow". For a remote
// device both members are ignored, and it is locked only when its client id is neither empty nor
// that of this computer, "L".
TEST(RecordBuilders, LockedOwnDevicesAndRemoteOnesInUseElsewhere) {
  const struct {
    bool local;
    const char* device;
    bool locked;
  } cases[] = {
      {true, R"({"access": "deny"})", true},
      {true, R"({"access": "allow"})", false},
      {true, R"({})", true},  // no "allow": not offered to others
      {true, R"({"locked": true, "access": "allow"})", true},
      {true, R"({"locked": false, "access": "deny"})", false},
      // Another computer's device: locked while connected to a third one.
      {false, R"({"connect_info": {"id_comp_client": "L"}})", false},
      {false, R"({"connect_info": {"id_comp_client": "OTHER"}})", true},
      {false, R"({"connect_info": {"id_comp_client": ""}})", false},
      {false, R"({"locked": true, "access": "deny"})", false},
  };
  for (const auto& c : cases) {
    Json::Value device = Parse(c.device);
    // The kind is added here to keep the table short; without it the builder returns null.
    device["kind"] = "usbdevice";
    const auto record = MakeUsbDeviceInfo(device, "N", c.local, true, true, "L");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->locked, c.locked) << "local " << c.local << " " << c.device;
  }
}

// The connection words "sharing", "done" and "reconnecting" count as connected; "connecting",
// "aborted" and an empty word do not. The device's own status then splits each group: "offline"
// with "done" gives kDeviceOfflineConnected, while "offline" with "aborted" stays kDeviceOffline.
// A missing status counts as online.
TEST(RecordBuilders, StateFromDeviceAndConnectionStatus) {
  const struct {
    const char* status;      // device "status"; nullptr: absent
    const char* connection;  // "connect_info" "status"; nullptr: no connect_info
    int state;
  } cases[] = {
      {"online", nullptr, kDeviceOnline},
      {nullptr, nullptr, kDeviceOnline},
      {"offline", nullptr, kDeviceOffline},
      {"shared", "sharing", kDeviceConnected},
      {"online", "done", kDeviceConnected},
      {"online", "reconnecting", kDeviceConnected},
      {"online", "connecting", kDeviceOnline},
      {"online", "aborted", kDeviceOnline},
      {"offline", "reconnecting", kDeviceOfflineConnected},
      {"offline", "done", kDeviceOfflineConnected},
      {"offline", "aborted", kDeviceOffline},
      {"offline", "", kDeviceOffline},
  };
  for (const auto& c : cases) {
    Json::Value device(Json::objectValue);
    device["kind"] = "usbdevice";
    if (c.status) device["status"] = c.status;
    // The index operator creates "connect_info" on the way, so the member exists only for rows
    // that name a connection word, the empty one included.
    if (c.connection) device["connect_info"]["status"] = c.connection;
    const auto record = MakeUsbDeviceInfo(device, "N", false, true, true, "L");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, c.state)
        << (c.status ? c.status : "-") << " / " << (c.connection ? c.connection : "-");
  }
}

// The words are matched exactly, case included: "lz4" gives 2 but "LZ4" gives 0, like any word the
// table does not know.
TEST(RecordBuilders, CompressionFromTheLibraryWord) {
  const struct {
    const char* compress;  // nullptr: no connect_info
    int compression;
  } cases[] = {
      {nullptr, -1}, {"no", 0}, {"zlib", 1}, {"lz4", 2}, {"bestsize", 0},
      {"bestspeed", 0}, {"", 0}, {"LZ4", 0},
  };
  for (const auto& c : cases) {
    Json::Value device(Json::objectValue);
    device["kind"] = "usbdevice";
    // This tests the pointer, not the text. An empty word still creates "connect_info" and so
    // yields 0, not -1.
    if (c.compress) device["connect_info"]["compress"] = c.compress;
    EXPECT_EQ(MakeUsbDeviceInfo(device, "N", false, true, true, "L")->compression, c.compression)
        << (c.compress ? c.compress : "no connect_info");
  }
}

TEST(RecordBuilders, EachDeviceBuilderTakesOnlyItsKind) {
  const Json::Value port = Parse(
      R"({"kind": "comport", "id_device": "p", "com_info": {"settings": "9600,8,N,1",
          "status": "open", "app": "minicom", "original_name": "ttyUSB0"}})");
  const Json::Value usb = Parse(R"({"kind": "usbdevice", "id_device": "u"})");
  EXPECT_FALSE(MakeUsbDeviceInfo(port, "N", true, true, true, "N"));
  EXPECT_FALSE(MakeSerialPortInfo(usb, "N", true, true, true, "N"));
  // A missing kind is refused just like a wrong one.
  EXPECT_FALSE(MakeUsbDeviceInfo(Parse(R"({"id_device": "u"})"), "N", true, true, true, "N"));

  // The fifth argument is the node's online flag; it is false here and comes back as node_online
  // below.
  const auto record = MakeSerialPortInfo(port, "N", true, true, false, "N");
  ASSERT_TRUE(record);
  const auto& serial = dynamic_cast<const SerialPortInfo&>(*record);
  EXPECT_EQ(serial.type(), kSerialPortRecord);
  EXPECT_EQ(serial.key, "N|p");
  EXPECT_EQ(serial.settings, "9600,8,N,1");
  EXPECT_EQ(serial.status, "open");
  EXPECT_EQ(serial.app, "minicom");
  EXPECT_EQ(serial.original_name, "ttyUSB0");
  EXPECT_FALSE(serial.node_online);
}

TEST(RecordBuilders, MembersOfTheWrongTypeReadAsAbsent) {
  // The inputs go from a wrong type at the top level down to wrong types inside a device's own
  // members. None of them may throw or cost the caller the node record.
  const char* inputs[] = {
      R"([1, 2])",
      R"("text")",
      R"({"id_comp": {"x": 1}, "local": "yes", "status": ["online"], "devices": {"a": 1}})",
      R"({"id_comp": 5, "devices": [1, "x", null, [], {"kind": ["usbdevice"]}]})",
      R"({"devices": [{"kind": "usbdevice", "id_device": 7, "usb_info": "x", "timeout": "soon",
                       "connect_info": [1], "invites": {"id_invite": "i"}, "locked": "maybe"}]})",
      R"({"devices": [{"kind": "usbdevice", "usb_info": {"class": 1e300, "sub_class": -3.5},
                       "connect_info": {"compress": {"no": 1}, "is_udp": true},
                       "invites": [1, null, {"id_invite": []}]}]})",
  };
  for (const char* input : inputs) {
    // The node is declared outside because ASSERT_NO_THROW runs its statement in a block of its
    // own.
    std::shared_ptr<NodeInfo> node;
    ASSERT_NO_THROW(node = MakeNodeInfo(Parse(input), true, "L")) << input;
    ASSERT_TRUE(node);
    for (const auto& [id, device] : node->devices) {
      // The map is keyed by the device id alone and the record by node and device id. The two must
      // agree even when the ids were unreadable.
      EXPECT_EQ(device->key, RowKey(node->node_id, id));
      const auto& usb = dynamic_cast<const UsbDeviceInfo&>(*device);
      // The class 1e300 does not fit into an int, and it must not come out as a negative number.
      EXPECT_GE(usb.usb_class, 0) << input;
    }
  }
  // A number or boolean reads as its text where text is expected.
  const auto node = MakeNodeInfo(Parse(R"({"id_comp": 12, "local": true})"), true, "");
  // The number 12 becomes the text "12", so an id sent without quotes still names its node.
  EXPECT_EQ(node->node_id, "12");
  EXPECT_TRUE(node->local);
}

TEST(RecordBuilders, TheModelsOwnNodeIdDecidesRemoteLocksByDefault) {
  const Json::Value device = Parse(
      R"({"kind": "usbdevice", "id_device": "d", "connect_info": {"id_comp_client": "ME"}})");
  auto model = CModel::Instance();
  // The calls below leave out the last argument, so the id set here is what the client "ME" is
  // compared with. The same JSON is unlocked for "ME" and locked for "SOMEONE".
  model->SetLocalNodeId("ME");
  EXPECT_FALSE(MakeUsbDeviceInfo(device, "N", false, true, true)->locked);
  model->SetLocalNodeId("SOMEONE");
  EXPECT_TRUE(MakeUsbDeviceInfo(device, "N", false, true, true)->locked);
  // The model is shared by the whole process, so the id is cleared for the tests that follow.
  model->SetLocalNodeId("");
}

// Description and icon are decided separately: 239/4/1 has the wifi icon but is still described as
// unknown. For class 3 the protocol alone picks keyboard or mouse, whatever the subclass. For
// class 224 the icon depends on subclass and protocol together, so 1/1 is bluetooth, 1/2 is wifi
// and 1/3 falls back to "other".
TEST(UsbClasses, DescriptionAndIconForEveryRowOfTheTable) {
  const struct {
    int usb_class, subclass, protocol;
    const char* description;
    const char* icon;
  } cases[] = {
      {1, 0, 0, "Audio device", "audio_device"},
      {2, 2, 1, "Communications device", "communications"},
      {3, 1, 1, "Human interface device (keyboard)", "keyboard2"},
      {3, 0, 2, "Human interface device (mouse)", "keyboard2"},
      {3, 1, 0, "Human interface device", "keyboard2"},
      {5, 0, 0, "Physical device", "joystick"},
      {6, 1, 1, "Imaging device", "still_imaging"},
      {7, 1, 2, "Printer", "printer"},
      {8, 6, 80, "Mass storage device", "server3"},
      {9, 0, 0, "Hub", "other"},
      {10, 0, 0, "Communications device", "communications"},
      {11, 0, 0, "Smart card device", "card_reader"},
      {13, 0, 0, "Content security device", "security"},
      {14, 1, 0, "Video device", "videocam"},
      {15, 0, 0, "Personal healthcare device", "heart_monitor"},
      {16, 1, 0, "Audio/Video device", "audio_video"},
      {220, 1, 1, "Diagnostic device", "ampermeter"},
      {224, 1, 1, "Wireless controller", "bluetooth"},
      {224, 1, 4, "Wireless controller", "bluetooth"},
      {224, 1, 2, "Wireless controller", "wifi"},
      {224, 2, 1, "Wireless controller", "wifi"},
      {224, 2, 3, "Wireless controller", "wifi"},
      {224, 1, 3, "Wireless controller", "other"},
      {224, 2, 4, "Wireless controller", "other"},
      {224, 3, 1, "Wireless controller", "other"},
      {239, 4, 1, "Unknown USB device", "wifi"},
      {239, 4, 7, "Unknown USB device", "wifi"},
      {239, 4, 8, "Unknown USB device", "other"},
      {239, 2, 1, "Unknown USB device", "other"},
      {0, 0, 0, "Unknown USB device", "other"},
      {4, 0, 0, "Unknown USB device", "other"},
      {255, 255, 255, "Unknown USB device", "other"},
      // Only the low eight bits count.
      {256 + 8, 0, 0, "Mass storage device", "server3"},
      {3, 0, 0x100 + 2, "Human interface device (mouse)", "keyboard2"},
      {224 - 256, 0x101, 0x201, "Wireless controller", "bluetooth"},
      {-1, 0, 0, "Unknown USB device", "other"},
  };
  // The last rows hold values outside one byte. 256 + 8 is reduced to 8, and 224 - 256 is -32,
  // whose low eight bits are 224 again; with 0x101 and 0x201 reduced to 1 that row reads as
  // 224/1/1. A class of -1 becomes 255, which is unknown.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.usb_class << "/" << c.subclass << "/" << c.protocol);
    EXPECT_EQ(UsbClassDescription(c.usb_class, c.subclass, c.protocol).toStdString(),
              c.description);
    // The last argument changes only the folder, so every icon name needs a picture under the grey
    // folder as well.
    EXPECT_EQ(UsbClassIcon(c.usb_class, c.subclass, c.protocol, false).toStdString(),
              std::string(":/res/usbclasses/") + c.icon + ".png");
    EXPECT_EQ(UsbClassIcon(c.usb_class, c.subclass, c.protocol, true).toStdString(),
              std::string(":/res/usbclasses/grey/") + c.icon + ".png");
  }
}

}  // namespace
