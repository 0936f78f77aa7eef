/*
 * Checks the device record and its two text forms through their public calls. A record is local,
 * remote or null, and a constructor or parser given unusable input yields the null state instead
 * of reporting an error. The service form is a line of twelve comma-separated fields that can
 * carry the password; the description form is a KEY=value list for the other computer that carries
 * just an AUTH flag. Both use a backslash to escape a comma inside a value. Copies of a record
 * share their data, so the tests use clone() where a change must stay private.
 */
#include "usb/engine/device/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quenmark::Device;
using quenmark::deviceFromNetwork;
using quenmark::deviceToNetwork;

// Null has no query of its own, so it is read as neither local nor remote. The refusal tests rely
// on this to detect a rejected construction.
bool IsNull(const Device& d) { return !d.isLocal() && !d.isRemote(); }

TEST(EngineDevice, ConstructorsRefuseWhatTheyCannotPlace) {
  EXPECT_TRUE(IsNull(Device("", 5000, "")));
  EXPECT_TRUE(IsNull(Device("", 0, "1-2")));
  const Device local("", 5000, "1-2");
  ASSERT_TRUE(local.isLocal());
  // The hub comes from the digits before the dash: "1-2" gives usb1 and "12-4.1" gives usb12. A
  // name without a dash, such as "usb3", is still accepted but reports "?" as its hub.
  EXPECT_EQ(local.usbhub(), "usb1");
  EXPECT_EQ(local.kernel_devname(), "1-2");
  EXPECT_EQ(Device("", 5000, "usb3").usbhub(), "?");
  EXPECT_EQ(Device("", 5000, "12-4.1").usbhub(), "usb12");

  EXPECT_TRUE(Device("node", "", 7, "usb1", "port2").isRemote());
  // The remote constructor needs a host, a nonzero port, a hub and a USB port. The four refusals
  // spoil one of these at a time, while the empty second argument, the reverse host, is allowed
  // throughout.
  EXPECT_TRUE(IsNull(Device("", "", 7, "usb1", "port2")));
  EXPECT_TRUE(IsNull(Device("node", "", 0, "usb1", "port2")));
  EXPECT_TRUE(IsNull(Device("node", "", 7, "", "port2")));
  EXPECT_TRUE(IsNull(Device("node", "", 7, "usb1", "")));

  // Every query and setter is safe on the null record.
  Device none;
  none.setPassword("x");
  none.setDeviceName("n");
  EXPECT_FALSE(none.setUsbHub("usb2"));
  EXPECT_EQ(none.asString(true), "");
  EXPECT_EQ(none.password(), "");
  EXPECT_EQ(none.hash(), 0u);
  EXPECT_EQ(none.port(), 0);
  EXPECT_TRUE(IsNull(none.clone()));
}

TEST(EngineDevice, HashIsTheThirtyTwoBitFormulaOverTheIdentity) {
  const Device local("", 5000, "1-2.3");
  // The first 17 characters are the identity part: empty host, empty reverse host, TCP port, hub
  // and kernel name. Fields after them, such as the nickname and the name, can change without
  // moving the hash.
  EXPECT_EQ(local.asString(false).substr(0, 17), ",,5000,usb1,1-2.3");
  // A fixed expected value catches a change to the formula or to the identity text, which
  // comparing two computed hashes would miss.
  EXPECT_EQ(local.hash(), 0x99DDBE50u);
  EXPECT_EQ(Device().hash(), 0u);
  // Only the identity counts.
  Device named = Device("", 5000, "1-2.3");
  named.setDeviceName("Stick");
  EXPECT_EQ(named.hash(), local.hash());
}

TEST(EngineDevice, EqualityOrderingAndIdentity) {
  const Device a("", 5000, "1-2");
  const Device b("", 5000, "1-2");
  const Device remote("host", "", 5000, "usb1", "1-2");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  // isa() asks whether two objects share one record, while == compares identity. Here a and b were
  // built separately from the same values, so they are equal without being the same record.
  EXPECT_FALSE(a.isa(b));
  Device copy = a;
  EXPECT_TRUE(copy.isa(a));
  // Setters write to the shared data, so a change made through the copy shows up even in the const
  // original.
  copy.setDeviceNick("seen by both");
  EXPECT_EQ(a.devicenick(), "seen by both");
  Device other = a.clone();
  EXPECT_FALSE(other.isa(a));
  other.setDeviceNick("only mine");
  EXPECT_EQ(a.devicenick(), "seen by both");
  // The nicknames now differ, "only mine" against "seen by both", and the records still compare
  // equal because a nickname is not part of the identity.
  EXPECT_TRUE(other == a);

  EXPECT_FALSE(a == remote) << "local and remote never compare equal";
  EXPECT_TRUE(Device() == Device());
  EXPECT_FALSE(Device() == a);
  // Null sorts after a real record and is not less than itself, as a strict ordering for sorted
  // containers requires.
  EXPECT_TRUE(a < Device());
  EXPECT_FALSE(Device() < a);
  EXPECT_FALSE(Device() < Device());
  // Byte order as unsigned characters: a host with a byte above 127 sorts last.
  EXPECT_TRUE(Device("host", "", 1, "h", "p") < Device("\xC3host", "", 1, "h", "p"));
  // When one host is a prefix of the other, the shorter one sorts first.
  EXPECT_TRUE(Device("ab", "", 1, "h", "p") < Device("abc", "", 1, "h", "p"));
}

TEST(EngineDevice, PasswordIsKeptInItsStoredForm) {
  Device d("", 5000, "1-2");
  d.setPassword("abc");
  EXPECT_TRUE(d.authorization());
  EXPECT_TRUE(d.hasPassword());
  EXPECT_EQ(d.password(), "abc");
  // XOR 42 then Base64: "abc" -> "KHI" -> "S0hJ".
  EXPECT_EQ(d.asString(true), ",,5000,usb1,1-2,,,A,,,,S0hJ");
  // Without the password the last field stays as an empty one, so the field count is the same in
  // both variants.
  EXPECT_EQ(d.asString(false), ",,5000,usb1,1-2,,,A,,,,");

  // The explicit length covers all seven bytes: FF, 80, 01, a space, E9, 't' and E9. Bytes above
  // 127 must survive the XOR and Base64 steps in both directions.
  const std::string binary("\xFF\x80\x01 \xE9t\xE9", 7);
  d.setPassword(binary);
  EXPECT_EQ(d.password(), binary);

  // Authorization and password move together: switching the flag off discards the password, and
  // setting an empty password switches the flag off.
  d.setAuthorization(false);
  EXPECT_FALSE(d.hasPassword());
  EXPECT_EQ(d.password(), "");
  d.setPassword("x");
  d.setPassword("");
  EXPECT_FALSE(d.authorization());
}

TEST(EngineDevice, ServiceFormRoundTrip) {
  Device local("rev", 5000, "2-1.4");
  local.setDeviceName("Printer, Office");
  local.setDeviceNick("back\\slash");
  local.setPassword("s3cret");
  local.setEncryption(true);
  local.setCompression(true);
  local.setSharedWith("team");
  const std::string text = local.asString(true);
  // Cutting at the last comma removes the password field. That is reliable because Base64 text
  // contains no comma, whereas the name before it holds an escaped one.
  EXPECT_EQ(text.substr(0, text.rfind(',')),
            ",rev,5000,usb2,2-1.4,back\\\\slash,Printer\\, Office,A,E,C,team");

  // The caller supplies the local or remote flag separately, and it must agree with the host
  // field: local needs an empty host, remote a filled one.
  const Device back(text, local.isLocal());
  ASSERT_TRUE(back.isLocal());
  EXPECT_TRUE(back == local);
  EXPECT_EQ(back.password(), "s3cret");
  EXPECT_EQ(back.devicename(), "Printer, Office");
  EXPECT_EQ(back.devicenick(), "back\\slash");
  EXPECT_TRUE(back.encryption());
  EXPECT_TRUE(back.compression());
  EXPECT_EQ(back.sharedWith(), "team");
  EXPECT_EQ(back.asString(true), text);

  Device remote("node-7", "", 5001, "usb1", "port2.3");
  remote.setPassword("pw");
  const Device remoteBack(remote.asString(true), false);
  ASSERT_TRUE(remoteBack.isRemote());
  EXPECT_EQ(remoteBack.usbport(), "port2.3");
  EXPECT_EQ(remoteBack.password(), "pw");

  // Without the A flag the stored password is dropped.
  const Device noAuth(std::vector<std::string>{"h", "", "9", "usb1", "p", "", "", "", "", "",
                                               "", "S0hJ"},
                      false);
  ASSERT_TRUE(noAuth.isRemote());
  EXPECT_FALSE(noAuth.hasPassword());
}

TEST(EngineDevice, ServiceFormRefusals) {
  const std::vector<std::string> good{"h", "", "5000", "usb1", "p", "", "", "", "", "", "", ""};
  // Proves the base row is valid, so a refusal below can only come from the one field that the
  // case replaces.
  ASSERT_TRUE(Device(good, false).isRemote());

  struct Case {
    const char* name;
    int field;
    const char* value;
    bool local;
  };
  const Case cases[] = {
      {"port 0", 2, "0", false},
      {"port 65536", 2, "65536", false},
      {"port with letters", 2, "12a", false},
      {"empty port", 2, "", false},
      {"empty hub", 3, "", false},
      {"empty usb port", 4, "", false},
      {"local flag with a host", 0, "h", true},
      {"remote flag without a host", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = good;
    fields[c.field] = c.value;
    EXPECT_TRUE(IsNull(Device(fields, c.local)));
  }
  // The field count must be exactly twelve; one fewer or one more is refused.
  auto eleven = good;
  eleven.pop_back();
  EXPECT_TRUE(IsNull(Device(eleven, false)));
  auto thirteen = good;
  thirteen.push_back("");
  EXPECT_TRUE(IsNull(Device(thirteen, false)));
  // This text does split into twelve fields, but the last is a lone backslash with nothing after
  // it to escape.
  EXPECT_TRUE(IsNull(Device(std::string("h,,5000,usb1,p,,,,,,,\\"), false)));

  // A sign is accepted in this form: "+80" reads as 80, and "-1" wraps to 65535 in 16 bits. The
  // description form refuses TCPPORT=-5.
  auto signedPort = good;
  signedPort[2] = "+80";
  EXPECT_EQ(Device(signedPort, false).port(), 80);
  signedPort[2] = "-1";
  EXPECT_EQ(Device(signedPort, false).port(), 65535);
}

TEST(EngineDevice, UpdateTakesTheChangeableFields) {
  Device remote("h", "", 5000, "usb1", "p1");
  Device copy = remote;
  // update() returns whether anything changed, so a source that shares the same data yields false.
  EXPECT_FALSE(remote.update(copy));

  const Device movedHub("h", "", 5000, "usb9", "p1");
  EXPECT_TRUE(remote.update(movedHub));
  EXPECT_EQ(remote.usbhub(), "usb9");
  EXPECT_FALSE(remote.update(movedHub)) << "nothing left to change";

  Device local("", 5000, "1-2");
  EXPECT_FALSE(local.update(movedHub)) << "a local record keeps its location";
  EXPECT_EQ(local.usbhub(), "usb1");

  Device renamed = local.clone();
  renamed.setDeviceName("new");
  renamed.setPassword("pw");
  EXPECT_TRUE(local.update(renamed));
  EXPECT_EQ(local.devicename(), "new");
  EXPECT_EQ(local.password(), "pw");
  // A null source changes nothing, so it cannot wipe a filled record.
  EXPECT_FALSE(local.update(Device()));

  EXPECT_FALSE(local.setUsbHub("usb4"));
  EXPECT_TRUE(remote.setUsbPort("p2"));
  // An empty USB port is refused and the previous value stays, which keeps a remote record from
  // losing a field it needs.
  EXPECT_FALSE(remote.setUsbPort(""));
  EXPECT_EQ(remote.usbport(), "p2");
}

TEST(EngineDevice, DescriptionText) {
  const Device shared("", 5000, "1-2.3");
  // The kernel name is split at the dash: "1-2.3" becomes hub usb1 and port2.3.
  EXPECT_EQ(deviceToNetwork(shared, "", ""), "USBHUB=usb1,USBPORT=port2.3,TCPPORT=5000");
  EXPECT_EQ(deviceToNetwork(shared, "x", ""), "USBHUB=usb1,USBPORT=port2.3,TCPPORT=5000,NAME=x");
  // Only a local device can be described to others; a remote one gives empty text. A root hub has
  // no port, so its USBPORT key is written without a value.
  EXPECT_EQ(deviceToNetwork(Device("h", "", 5000, "usb1", "p"), "x", ""), "");
  EXPECT_EQ(deviceToNetwork(Device("", 5000, "usb2"), "", ""), "USBHUB=usb2,USBPORT,TCPPORT=5000");

  Device full("relay", 6000, "3-1");
  full.setDeviceName("Disk");
  full.setDeviceNick("mine, really");
  full.setPassword("never sent");
  full.setEncryption(true);
  full.setCompression(true);
  // The name stored in the record wins over the one passed in, so "ignored" does not appear. In
  // the earlier unnamed record the argument "x" was used.
  const std::string text = deviceToNetwork(full, "ignored", "bob");
  EXPECT_EQ(text,
            "USBHUB=usb3,USBPORT=port1,TCPPORT=6000,NAME=Disk,RHOST=relay,"
            "NICK=mine\\, really,AUTH,ENCR,COMPR,SHARED_WITH=bob");

  // The host is taken from the caller, not from the text; RHOST fills the reverse host. AUTH sets
  // authorization while the password stays empty, so authorization() and hasPassword() can differ
  // on a received record.
  const Device got = deviceFromNetwork("peer", text);
  ASSERT_TRUE(got.isRemote());
  EXPECT_EQ(got.host(), "peer");
  EXPECT_EQ(got.reverse_host(), "relay");
  EXPECT_EQ(got.port(), 6000);
  EXPECT_EQ(got.usbhub(), "usb3");
  EXPECT_EQ(got.usbport(), "port1");
  EXPECT_EQ(got.devicename(), "Disk");
  EXPECT_EQ(got.devicenick(), "mine, really");
  EXPECT_TRUE(got.authorization());
  EXPECT_FALSE(got.hasPassword());
  EXPECT_TRUE(got.encryption());
  EXPECT_TRUE(got.compression());
  EXPECT_EQ(got.sharedWith(), "bob");

  // The length of 47 is 38 characters of text, a zero, seven letters and a final zero. Parsing
  // must not be disturbed by what follows the first zero.
  const std::string withZero("USBHUB=usb1,USBPORT=port2,TCPPORT=5000\0garbage\0", 47);
  EXPECT_EQ(deviceFromNetwork("peer", withZero).usbport(), "port2");
}

TEST(EngineDevice, DescriptionTextRefusals) {
  const struct {
    const char* host;
    const char* text;
  } cases[] = {
      {"", "USBHUB=usb1,USBPORT=port2,TCPPORT=5000"},
      {"peer", "USBHUB=usb1,USBPORT=port2"},
      {"peer", "USBHUB=usb1,USBPORT=port2,TCPPORT"},
      {"peer", "USBHUB=usb1,USBPORT=port2,TCPPORT=-5"},
      {"peer", "USBHUB=usb1,USBPORT=port2,TCPPORT=70000"},
      {"peer", "USBHUB=usb1,USBPORT=port2,TCPPORT=5x"},
      {"peer", "USBHUB=usb1,USBPORT,TCPPORT=5000"},
      {"peer", "USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=a\\"},
  };
  // The cases cover an empty host, a missing, valueless, negative, too large or non-numeric TCP
  // port, a USBPORT key without a value and a dangling backslash. The valueless USBPORT is what
  // deviceToNetwork() writes for a root hub, so that text cannot be read back into a remote
  // record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(IsNull(deviceFromNetwork(c.host, c.text)));
  }
}

}  // namespace
