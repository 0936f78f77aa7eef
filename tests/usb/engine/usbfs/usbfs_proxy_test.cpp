/*
 * Exercises USBDeviceProxy, and the kernel-version facts behind it, against an emulated usbfs, so
 * the expected errnos, URB statuses and byte counts come from a simulated device and not from
 * hardware. A typical test adds a device node, opens a proxy on it, activates it when completions
 * are to arrive through the callback, submits URBs and waits on the recorded completion count
 * before it looks at a result. That count is cumulative within a test, so a later wait names the
 * total so far and not the number of new URBs. Proxies made by tilo::open have no callback and
 * serve the synchronous requests. The last test leaves the proxy out and drives the emulated
 * kernel directly.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <set>

#include "tests/usb/engine/usbfs/usbfs_test_support.h"
#include "usb/engine/usbfs/kernel_facts.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace corvane::testing::usb {
namespace {

using tilo::USBDeviceProxy;

// Parts missing from the release count as zero: "3.6" satisfies 3.6.0 but not 3.6.1, and "4"
// satisfies 4.0.0 but not 4.0.1. Text after the numbers, such as "-13-amd64", is ignored. A
// release that doesn't start with a number gives nullopt and not false, so a caller can tell an
// old kernel from an unreadable one.
TEST(KernelVersion, ComparesTheNumbersThatCouldBeRead) {
  const struct {
    const char* release;
    int a, b, c;
    std::optional<bool> expected;
  } cases[] = {
      {"6.1.0-13-amd64", 3, 6, 0, true}, {"3.2.0", 3, 6, 0, false}, {"3.6", 3, 6, 0, true},
      {"3.6", 3, 6, 1, false},           {"4", 3, 7, 0, true},      {"4", 4, 0, 0, true},
      {"4", 4, 0, 1, false},             {"3", 3, 0, 0, true},      {"2.6.31", 2, 6, 32, false},
      {"2.6.32-5", 2, 6, 32, true},      {"", 2, 6, 32, std::nullopt},
      {"linux", 2, 6, 32, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tilo::kernelVersionAtLeast(c.release, c.a, c.b, c.c), c.expected)
        << c.release << " >= " << c.a << "." << c.b << "." << c.c;
}

// Walks the releases at which capabilities switch: 2.6.31 lacks bulk continuation and port claims,
// 3.2.0 has both but still limits the transfer length, 3.6.0 drops that limit and 3.7.0 adds
// disconnect-claim. With no release the capabilities are off and the isochronous maximum is the
// small 32768, yet the length limit is off too, so an unknown kernel is not simply treated as the
// oldest one.
TEST(KernelFactsProbe, WhatEachKernelAllows) {
  struct Case {
    std::optional<std::string> release;
    bool limited, continuation, claimPort, disconnectClaim;
    int maxIso;
  };
  const Case cases[] = {
      {"2.6.31", true, false, false, false, 32768},
      {"3.2.0", true, true, true, false, 196608},
      {"3.6.0", false, true, true, false, 196608},
      {"3.7.0", false, true, true, true, 196608},
      {"4", false, true, true, true, 196608},
      {std::nullopt, false, false, false, false, 32768},
  };
  for (const auto& c : cases) {
    // The host supplies the release, so it has to exist before kernelFacts() is asked. Each row
    // builds a new one, and the facts must follow it and not stay as the previous row left them.
    FakeHost host(c.release);
    const tilo::KernelFacts& facts = tilo::kernelFacts();
    const std::string label = c.release.value_or("<none>");
    EXPECT_EQ(facts.transferLengthLimited, c.limited) << label;
    EXPECT_EQ(facts.bulkContinuation, c.continuation) << label;
    EXPECT_EQ(facts.claimPort, c.claimPort) << label;
    EXPECT_EQ(facts.disconnectClaim, c.disconnectClaim) << label;
    EXPECT_EQ(facts.maxIsoBufferLength, c.maxIso) << label;
    EXPECT_EQ(facts.usbDirectory, "/dev/bus/usb");
  }
}

// Fixture whose host reports no kernel release, so the proxy has to manage without a known
// version.
class UnknownKernel : public UsbfsTest {
 protected:
  UnknownKernel() : UsbfsTest(std::nullopt) {}
};

// Without a version the port claim is refused with EOPNOTSUPP, but disconnect_claim has a
// fallback: it succeeds on an interface bound to usbhid and leaves exactly interface 0 claimed.
TEST_F(UnknownKernel, LogsAndRefusesPortClaimsAndTakesInterfacesByDisconnectThenClaim) {
  SimOptions hub;
  hub.hub = true;
  kernel.addDevice("/dev/bus/usb/001/001", hub);
  USBDeviceProxy proxy = tilo::open("/dev/bus/usb/001/001");
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(log.Contains("1|tilousb|Cannot detect kernel version"));
  EXPECT_EQ(proxy.hub_port_ownership(2, true), EOPNOTSUPP);

  kernel.addDevice(kNode, {});
  kernel.bindDriver(kNode, 0, "usbhid");
  USBDeviceProxy device = tilo::open(kNode);
  ASSERT_TRUE(device);
  EXPECT_EQ(device.disconnect_claim(0), 0);
  EXPECT_EQ(kernel.claimedInterfaces(kNode), std::set<int>{0});
}

// Numbers are padded to at least three digits and not cut, so bus 1000 keeps its four. Reading
// back depends on the directory as well: the same numbers under /proc/bus/usb are rejected,
// because the directory in use here is /dev/bus/usb.
TEST(UsbfsPaths, NumbersArePaddedAndReadBack) {
  FakeHost host;
  EXPECT_EQ(tilo::usbfs_path(1, 4), "/dev/bus/usb/001/004");
  EXPECT_EQ(tilo::usbfs_path(1000, 4), "/dev/bus/usb/1000/004");
  int bus = 0, device = 0;
  EXPECT_TRUE(tilo::usbfs_busdev("/dev/bus/usb/003/017", bus, device));
  EXPECT_EQ(bus, 3);
  EXPECT_EQ(device, 17);
  EXPECT_FALSE(tilo::usbfs_busdev("/proc/bus/usb/003/017", bus, device));
}

// An empty path gives EINVAL, while a missing node passes on the ENOENT of the open. After a
// failed open the proxy has no path, so cpath() returns placeholder text and not a null pointer.
// tilo::open has no way to return the code: its result tests false, and the errno is found in the
// log.
TEST_F(UsbfsTest, OpeningAMissingNodeGivesItsErrno) {
  USBDeviceProxy proxy(completions.callback());
  EXPECT_EQ(proxy.open(""), EINVAL);
  EXPECT_EQ(proxy.open(kNode), ENOENT);
  EXPECT_STREQ(proxy.cpath(), "<null>");
  EXPECT_FALSE(tilo::open(kNode));
  EXPECT_TRUE(log.Contains("1|tilousb|open(/dev/bus/usb/001/004) error #2 No such file or directory"));
}

// Activation needs both an open file and a callback: EBADFD before open, EALREADY the second time,
// and EOPNOTSUPP for the proxy that tilo::open made without a callback. A second open is EALREADY
// too, and close resets both states.
TEST_F(UsbfsTest, ActivationRules) {
  kernel.addDevice(kNode, {});
  USBDeviceProxy proxy(completions.callback());
  EXPECT_EQ(proxy.activate(), EBADFD);
  ASSERT_EQ(proxy.open(kNode), 0);
  EXPECT_EQ(proxy.open(kNode), EALREADY);
  EXPECT_EQ(proxy.activate(), 0);
  EXPECT_EQ(proxy.activate(), EALREADY);
  EXPECT_EQ(proxy.close(), 0);
  EXPECT_EQ(kernel.openFiles(kNode), 0);
  // Closed proxies open and activate again.
  ASSERT_EQ(proxy.open(kNode), 0);
  EXPECT_EQ(proxy.activate(), 0);

  USBDeviceProxy synchronous = tilo::open(kNode);
  ASSERT_TRUE(synchronous);
  EXPECT_EQ(synchronous.activate(), EOPNOTSUPP);
}

// A descriptor registered with setCachedDevice is reused by open, so the node's open count stays
// at 1 while the proxy lives. The proxy does not own it: its destruction leaves the file open, and
// dropCachedDevice hands the same descriptor back for the test to close.
TEST_F(UsbfsTest, CachedNodeIsUsedAndLeftOpen) {
  kernel.addDevice(kNode, {});
  const int fd = kernel.open(kNode, O_RDWR);
  tilo::setCachedDevice(fd, kNode);
  {
    USBDeviceProxy proxy = tilo::open(kNode);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(kernel.openFiles(kNode), 1);
    usb_device_descriptor descriptor{};
    EXPECT_EQ(proxy.read_device_descriptor(descriptor), 0);
  }
  EXPECT_EQ(kernel.openFiles(kNode), 1);
  EXPECT_EQ(tilo::dropCachedDevice(kNode), fd);
  kernel.close(fd);
}

// The IN URB goes in before the OUT URB, so it stays pending until the loopback has data for it.
// With the three interrupt reports that makes five completions, and none may be delivered on the
// submitting thread.
TEST_F(UsbfsTest, BulkLoopbackAndInterruptReportsCompleteOnTheReaper) {
  USBDeviceProxy proxy = activeProxy();
  TestUrb out(USBDEVFS_URB_TYPE_BULK, 0x01, 1000);
  out.data = pattern(1000, 3);
  // Assigning new contents can give the vector other storage, so the URB's buffer pointer has to
  // be set again before it is submitted.
  out->buffer = out.data.data();
  TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 1000);
  in->usercontext = reinterpret_cast<void*>(std::uintptr_t{0xfffffffe});
  ASSERT_EQ(proxy.submit(in.get()), 0);  // waits for data
  ASSERT_EQ(proxy.submit(out.get()), 0);
  TestUrb reports[3] = {{USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8},
                        {USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8},
                        {USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8}};
  for (auto& report : reports) ASSERT_EQ(proxy.submit(report.get()), 0);
  ASSERT_TRUE(completions.waitFor(5));

  for (const auto thread : completions.threads()) EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(in->status, 0);
  EXPECT_EQ(in->actual_length, 1000);
  EXPECT_EQ(in.data, out.data);
  // A user context near the top of the 32-bit range is the caller's own.
  EXPECT_EQ(in->usercontext, reinterpret_cast<void*>(std::uintptr_t{0xfffffffe}));
  // Each report starts with a sequence number in its first four bytes. Equality with the index
  // shows that the reports were filled in the order of submission and that none was skipped.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i]->actual_length, 8);
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, reports[i].data.data(), 4);
    EXPECT_EQ(sequence, i);
  }
}

// The source gives at most 100 bytes to an URB and keeps counting across URBs. Both URBs ask for
// 512 and so end short, but only the one with the short-not-OK flag turns that into -EREMOTEIO;
// its 100 bytes are still counted and delivered.
TEST_F(UsbfsTest, SourceModeHandsOutCountingBytesInChunks) {
  USBDeviceProxy proxy = activeProxy();
  kernel.setSource(kNode, 100);
  TestUrb first(USBDEVFS_URB_TYPE_BULK, 0x81, 512);
  TestUrb second(USBDEVFS_URB_TYPE_BULK, 0x81, 512);
  first->flags = USBDEVFS_URB_SHORT_NOT_OK;
  ASSERT_EQ(proxy.submit(first.get()), 0);
  ASSERT_EQ(proxy.submit(second.get()), 0);
  ASSERT_TRUE(completions.waitFor(2));
  EXPECT_EQ(first->status, -EREMOTEIO);  // short, and the caller asked not to accept that
  EXPECT_EQ(first->actual_length, 100);
  EXPECT_EQ(second->status, 0);
  EXPECT_EQ(second->actual_length, 100);
  // The largest value compared is 100 + 99 = 199, so the count does not yet wrap in a byte.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(first.data[static_cast<std::size_t>(i)], i);
    ASSERT_EQ(second.data[static_cast<std::size_t>(i)], 100 + i);
  }
}

// Six control URBs are in flight together. Five end by themselves, with an answer or a stall, and
// the sixth stays until it is cancelled, which shows that one request without an answer does not
// hold up the others.
TEST_F(UsbfsTest, ControlUrbsAnswerStallAndCancel) {
  USBDeviceProxy proxy = activeProxy();
  TestUrb descriptor = TestUrb::control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18));
  TestUrb echoOut = TestUrb::control(setupPacket(0x40, kVendorEcho, 0, 0, 5));
  // A control buffer begins with the 8-byte setup packet and the data follows, so payload is
  // written and read from offset 8. actual_length counts the data alone: 18 for the device
  // descriptor, not 26.
  std::memcpy(echoOut.data.data() + 8, "hello", 5);
  TestUrb echoIn = TestUrb::control(setupPacket(0xC0, kVendorEcho, 0, 0, 64));
  TestUrb shortIn = TestUrb::control(setupPacket(0xC0, kVendorShort, 0, 0, 10));
  TestUrb stall = TestUrb::control(setupPacket(0xC0, kVendorStall, 0, 0, 4));
  TestUrb never = TestUrb::control(setupPacket(0xC0, kVendorNeverComplete, 0, 0, 4));
  for (TestUrb* urb : {&descriptor, &echoOut, &echoIn, &shortIn, &stall, &never})
    ASSERT_EQ(proxy.submit(urb->get()), 0);
  ASSERT_TRUE(completions.waitFor(5));
  EXPECT_EQ(never->status, -EINPROGRESS);
  ASSERT_EQ(proxy.cancel(never.get()), 0);
  // Cancelling only starts the end of the URB. It still gets its own completion, with -ECONNRESET,
  // so the URB and its buffer have to stay alive until the count reaches 6.
  ASSERT_TRUE(completions.waitFor(6));

  EXPECT_EQ(descriptor->actual_length, 18);
  EXPECT_EQ(descriptor.data[8], 18);
  EXPECT_EQ(descriptor.data[9], USB_DT_DEVICE);
  EXPECT_EQ(echoIn->actual_length, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(echoIn.data.data() + 8), 5), "hello");
  EXPECT_EQ(shortIn->actual_length, 5);
  EXPECT_EQ(stall->status, -EPIPE);
  EXPECT_EQ(never->status, -ECONNRESET);
  // Discarding what the kernel no longer holds.
  EXPECT_EQ(proxy.cancel(never.get()), EINVAL);
}

// Refusals come back from submit itself, and the final check shows that a refused URB does not
// stay pending in the kernel.
TEST_F(UsbfsTest, KernelRefusesMalformedUrbs) {
  USBDeviceProxy proxy = activeProxy();
  TestUrb tight = TestUrb::control(setupPacket(0x80, USB_REQ_GET_DESCRIPTOR, 0x0100, 0, 18));
  tight->buffer_length = 8 + 17;  // less than wLength + 8
  EXPECT_EQ(proxy.submit(tight.get()), EINVAL);
  TestUrb noEndpoint(USBDEVFS_URB_TYPE_BULK, 0x05, 8);
  EXPECT_EQ(proxy.submit(noEndpoint.get()), ENOENT);
  // Endpoint 0x81 exists but is a bulk endpoint, so the answer is EINVAL and not the ENOENT that a
  // missing endpoint gives.
  TestUrb wrongType(USBDEVFS_URB_TYPE_INTERRUPT, 0x81, 8);
  EXPECT_EQ(proxy.submit(wrongType.get()), EINVAL);
  // The isochronous endpoints exist only in alternate setting 1.
  TestUrb iso(USBDEVFS_URB_TYPE_ISO, 0x02, 8, 1);
  iso.packet(0).length = 8;
  EXPECT_EQ(proxy.submit(iso.get()), ENOENT);
  EXPECT_EQ(kernel.pendingUrbs(), 0u);
}

// Sends eight packets of 3072 bytes each way, 24576 bytes per direction. Interface 1 has to be
// switched first, because the endpoints 0x02 and 0x82 are absent from the default setting.
TEST_F(UsbfsTest, IsochronousPairOnAlternateSetting) {
  USBDeviceProxy proxy = activeProxy();
  ASSERT_EQ(proxy.set_interface(1, 1), 0);
  constexpr int kPackets = 8;
  TestUrb out(USBDEVFS_URB_TYPE_ISO, 0x02, kPackets * 3072, kPackets);
  out.data = pattern(kPackets * 3072, 11);
  out->buffer = out.data.data();
  out->flags = USBDEVFS_URB_ISO_ASAP;
  TestUrb in(USBDEVFS_URB_TYPE_ISO, 0x82, kPackets * 3072, kPackets);
  in->flags = USBDEVFS_URB_ISO_ASAP;
  for (int i = 0; i < kPackets; ++i) out.packet(i).length = in.packet(i).length = 3072;
  ASSERT_EQ(proxy.submit(out.get()), 0);
  ASSERT_EQ(proxy.submit(in.get()), 0);
  ASSERT_TRUE(completions.waitFor(2));
  EXPECT_EQ(kernel.isoReceived(kNode), out.data);
  EXPECT_EQ(in->actual_length, kPackets * 3072);
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(in.packet(i).actual_length, 3072u);
  // 3072 is 12 * 256, so the byte expected at the start of packet 1 is 0.
  EXPECT_EQ(in.data[3072], static_cast<std::uint8_t>(3072 & 0xff));

  // Packet counts and sizes a kernel refuses.
  TestUrb none(USBDEVFS_URB_TYPE_ISO, 0x82, 8, 0);
  EXPECT_EQ(proxy.submit(none.get()), EINVAL);
  TestUrb huge(USBDEVFS_URB_TYPE_ISO, 0x82, 9000, 1);
  huge.packet(0).length = 9000;  // above the high-speed packet limit
  EXPECT_EQ(proxy.submit(huge.get()), EINVAL);
  // Two packets of 64 bytes need 128, more than the 100 bytes of the buffer.
  TestUrb overrun(USBDEVFS_URB_TYPE_ISO, 0x82, 100, 2);
  overrun.packet(0).length = overrun.packet(1).length = 64;
  EXPECT_EQ(proxy.submit(overrun.get()), EINVAL);
}

// Checks both sides of the limit at each speed: one packet a byte too long must give EINVAL, and
// one exactly at the limit must be taken.
TEST_F(UsbfsTest, IsochronousPacketLimitPerSpeed) {
  const struct {
    int speed;
    unsigned bcdUSB;
    unsigned accepted, refused;
  } cases[] = {{USB_SPEED_FULL, 0x0110, 1023, 1024},
               {USB_SPEED_HIGH, 0x0200, 8192, 8193},
               {USB_SPEED_SUPER, 0x0300, 98304, 98305}};
  // Starting at 10 keeps the number at two digits, so that the fixed "0" in front of it completes
  // the three-digit names 010 to 012.
  int devnum = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    SimOptions options;
    options.speed = c.speed;
    const std::string node = "/dev/bus/usb/001/0" + std::to_string(devnum++);
    kernel.addDevice(node, options);
    USBDeviceProxy proxy(completions.callback());
    ASSERT_EQ(proxy.open(node), 0);
    usb_device_descriptor device{};
    ASSERT_EQ(proxy.read_device_descriptor(device), 0);
    // The test sets only the speed, so the emulated device has to derive its USB version from
    // that.
    EXPECT_EQ(device.bcdUSB, c.bcdUSB);
    ASSERT_EQ(proxy.set_interface(1, 1), 0);
    TestUrb refused(USBDEVFS_URB_TYPE_ISO, 0x02, c.refused, 1);
    refused.packet(0).length = c.refused;
    EXPECT_EQ(proxy.submit(refused.get()), EINVAL);
    TestUrb accepted(USBDEVFS_URB_TYPE_ISO, 0x02, c.accepted, 1);
    accepted.packet(0).length = c.accepted;
    accepted->flags = USBDEVFS_URB_ISO_ASAP;
    EXPECT_EQ(proxy.submit(accepted.get()), 0);
    // The URBs were declared after the proxy and are destroyed before it. Closing here makes the
    // kernel let go of the accepted one while its memory still exists; the proxy was not
    // activated, so no reaper collects it.
    proxy.close();
  }
}

TEST_F(UsbfsTest, UnplugCompletesEveryPendingUrbAndStopsTheReaper) {
  USBDeviceProxy proxy = activeProxy();
  // Holding endpoint 0x83 keeps the interrupt report from completing at once, so that all three
  // URBs are pending when the device goes away.
  kernel.hold(kNode, 0x83, true);
  TestUrb bulkIn(USBDEVFS_URB_TYPE_BULK, 0x81, 512);
  TestUrb report(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8);
  TestUrb never = TestUrb::control(setupPacket(0xC0, kVendorNeverComplete, 0, 0, 4));
  for (TestUrb* urb : {&bulkIn, &report, &never}) ASSERT_EQ(proxy.submit(urb->get()), 0);
  EXPECT_EQ(kernel.pendingUrbs(), 3u);

  kernel.unplug(kNode);
  ASSERT_TRUE(completions.waitFor(3));
  for (TestUrb* urb : {&bulkIn, &report, &never}) {
    EXPECT_TRUE((*urb)->status == -ESHUTDOWN || (*urb)->status == -ENODEV) << (*urb)->status;
  }
  // After the unplug new requests fail with ENODEV straight away, yet close still succeeds and
  // releases the file. The completion count stays at 3, so an URB refused by submit is not
  // reported through the callback as well.
  TestUrb late(USBDEVFS_URB_TYPE_BULK, 0x01, 8);
  EXPECT_EQ(proxy.submit(late.get()), ENODEV);
  usb_device_descriptor descriptor{};
  EXPECT_EQ(proxy.read_device_descriptor(descriptor), ENODEV);
  EXPECT_EQ(proxy.close(), 0);
  EXPECT_TRUE(log.Contains("1|tilousb|[S] get_completed_urb(/dev/bus/usb/001/004): No such device"));
  EXPECT_EQ(completions.urbs().size(), 3u);
  EXPECT_EQ(kernel.openFiles(kNode), 0);
}

// The callback runs on the reaper's thread, where close is turned down with EDEADLK, the errno for
// a thread that would wait for itself. The refusal leaves the proxy open, and the later close from
// the test's thread succeeds.
TEST_F(UsbfsTest, CloseFromTheCompletionCallbackIsRefused) {
  kernel.addDevice(kNode, {});
  // Declared empty and assigned afterwards, so that the lambda can refer to the same proxy it
  // serves as callback.
  USBDeviceProxy proxy;
  int closed = -1;
  proxy = USBDeviceProxy([&](usbdevfs_urb* urb) {
    // Set before the completion is recorded, so the value is there when the test's wait for that
    // completion returns.
    closed = proxy.close();
    completions(urb);
  });
  ASSERT_EQ(proxy.open(kNode), 0);
  ASSERT_EQ(proxy.activate(), 0);
  TestUrb report(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8);
  ASSERT_EQ(proxy.submit(report.get()), 0);
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(closed, EDEADLK);
  EXPECT_EQ(proxy.close(), 0);
  EXPECT_EQ(kernel.openFiles(kNode), 0);
}

// Copies share one open file, which is closed when the last of them goes; a pending URB is then
// dropped without a callback. The URB is declared outside the scope so that it outlives both
// proxies.
TEST_F(UsbfsTest, DestroyingTheLastCopyClosesTheFile) {
  TestUrb pending(USBDEVFS_URB_TYPE_BULK, 0x81, 64);
  {
    USBDeviceProxy proxy = activeProxy();
    USBDeviceProxy copy = proxy;
    ASSERT_EQ(copy.submit(pending.get()), 0);
  }
  EXPECT_EQ(kernel.openFiles(kNode), 0);
  EXPECT_EQ(kernel.pendingUrbs(), 0u);
  EXPECT_TRUE(completions.urbs().empty());
}

// None of these requests needs activate(): each blocks until it has its answer and reports failure
// through its return value.
TEST_F(UsbfsTest, SynchronousRequests) {
  SimOptions options;
  // The length is given because the text holds a NUL: C, a, f, 0xe9, NUL, X. String 4 reads back
  // as "Caf?", so the character outside ASCII becomes a question mark and the NUL ends the text.
  options.interfaceName = std::string("Caf\xe9\0X", 6);
  kernel.addDevice(kNode, options);
  USBDeviceProxy proxy = tilo::open(kNode);
  ASSERT_TRUE(proxy);

  usb_device_descriptor device{};
  ASSERT_EQ(proxy.read_device_descriptor(device), 0);
  EXPECT_EQ(device.idVendor, kSimVendor);
  std::vector<char> config;
  ASSERT_EQ(proxy.read_config_descriptors(config), 0);
  ASSERT_GE(config.size(), 9u);
  EXPECT_EQ(config[1], USB_DT_CONFIG);
  // Bytes 2 and 3 hold the total length, low byte first. The casts keep a byte of 0x80 or more
  // from turning negative where char is signed.
  EXPECT_EQ(config.size(), static_cast<unsigned char>(config[2]) + 256u * static_cast<unsigned char>(config[3]));

  std::string text;
  EXPECT_EQ(proxy.get_string(2, text), 0);
  EXPECT_EQ(text, "Simulated Loopback");
  // Cleared so that the next comparison can only pass on text from the new read.
  text.clear();
  EXPECT_EQ(proxy.get_string(4, text), 0);
  EXPECT_EQ(text, "Caf?");
  text.clear();
  EXPECT_EQ(proxy.get_string(9, text), EPIPE);

  int configuration = 0;
  EXPECT_EQ(proxy.get_configuration(configuration), 0);
  EXPECT_EQ(configuration, 1);

  usbdevfs_ctrltransfer never{};
  unsigned char buffer[4];
  never.bRequestType = 0xC0;
  never.bRequest = kVendorNeverComplete;
  never.wLength = 4;
  never.data = buffer;
  // This overload keeps the ioctl convention, -1 with the code in errno, unlike the calls above,
  // which return the code itself.
  EXPECT_EQ(proxy.submit(never), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  // Both variables start at values the test does not expect, so a call that leaves them untouched
  // cannot pass. The number 4 is the device part of the node's path.
  unsigned number = 0;
  bool slow = true;
  EXPECT_EQ(proxy.get_connect_info(number, slow), 0);
  EXPECT_EQ(number, 4u);
  EXPECT_FALSE(slow);
  EXPECT_EQ(proxy.clear_halt(0x81), 0);
  EXPECT_EQ(proxy.clear_halt_and_reset(0x81), 0);
  EXPECT_EQ(proxy.reset_endpoint(0x81), 0);
  EXPECT_EQ(proxy.reset_device(), 0);
}

// A failed read can leave data behind: of the 40 bytes promised only 9 exist, the call returns
// EINVAL, and those 9 stay in the vector. Callers have to go by the return value and not by
// whether the vector is empty.
TEST_F(UsbfsTest, DescriptorReadErrors) {
  SimOptions options;
  options.configDescriptor = {9, USB_DT_CONFIG, 40, 0, 1, 1, 0, 0x80, 50};  // promises 40 bytes
  kernel.addDevice(kNode, options);
  USBDeviceProxy proxy = tilo::open(kNode);
  ASSERT_TRUE(proxy);
  std::vector<char> config;
  EXPECT_EQ(proxy.read_config_descriptors(config), EINVAL);
  EXPECT_EQ(config.size(), 9u);

  SimOptions truncated;
  // Holds 4 of the 18 bytes that it announces, which is reported as ENODATA.
  truncated.deviceDescriptor = {18, USB_DT_DEVICE, 0, 2};
  truncated.configDescriptor = {9, USB_DT_CONFIG, 9, 0, 0, 1, 0, 0x80, 50};
  kernel.addDevice("/dev/bus/usb/001/005", truncated);
  USBDeviceProxy other = tilo::open("/dev/bus/usb/001/005");
  ASSERT_TRUE(other);
  usb_device_descriptor device{};
  EXPECT_EQ(other.read_device_descriptor(device), ENODATA);
}

// Claims belong to an open file, so two proxies on one node compete for its interfaces. A bound
// kernel driver blocks a claim with the same EBUSY until it is detached.
TEST_F(UsbfsTest, InterfacesAndDrivers) {
  kernel.addDevice(kNode, {});
  kernel.bindDriver(kNode, 0, "usbhid");
  USBDeviceProxy first = tilo::open(kNode);
  USBDeviceProxy second = tilo::open(kNode);
  ASSERT_TRUE(first && second);

  std::string driver;
  EXPECT_EQ(first.get_driver(0, driver), 0);
  EXPECT_EQ(driver, "usbhid");
  EXPECT_EQ(first.claim_interface(0), EBUSY);
  // Goes through the interfaces one by one. An interface without a driver is logged but is no
  // error, so the result is still 0.
  EXPECT_EQ(first.detach_drivers(), 0);
  EXPECT_TRUE(log.Contains("driver was detached from interface #0"));
  EXPECT_TRUE(log.Contains("driver is not attached to interface #1"));
  EXPECT_EQ(first.claim_interface(0), 0);
  EXPECT_EQ(second.claim_interface(0), EBUSY);
  EXPECT_EQ(first.release_interface(0), 0);

  // Taking an interface with disconnect-claim on a current kernel.
  EXPECT_EQ(first.attach_drivers(), 0);
  EXPECT_TRUE(log.Contains("driver was reattached to interface #0"));
  // The driver is bound again at this point, so a plain claim would get EBUSY as it did at the
  // start; this call removes the driver and claims in one go.
  EXPECT_EQ(second.disconnect_claim(0), 0);
  EXPECT_EQ(first.claim_interface(0), EBUSY);

  // Makes the next two claim requests fail. Both calls report EBUSY and the third succeeds, so the
  // proxy does not retry by itself: a hidden retry would use up the failures sooner.
  kernel.failRequest(kNode, USBDEVFS_CLAIMINTERFACE, EBUSY, 2);
  EXPECT_EQ(second.claim_interface(1), EBUSY);
  EXPECT_EQ(second.claim_interface(1), EBUSY);
  EXPECT_EQ(second.claim_interface(1), 0);

  ASSERT_EQ(first.set_configuration(0), EBUSY);  // the other file holds interfaces
  // The file that holds the claims may change the configuration itself; only claims of another
  // file stand in the way. Configuration 0 leaves the device unconfigured, which detach_drivers
  // treats as nothing to do.
  EXPECT_EQ(second.set_configuration(0), 0);
  EXPECT_EQ(second.detach_drivers(), 0);
  EXPECT_TRUE(log.Contains("device is unconfigured, there are no attached drivers"));
}

// The port count from the options has to come back by two routes, the portinfo request and the hub
// descriptor.
TEST_F(UsbfsTest, HubRequests) {
  SimOptions options;
  options.hub = true;
  options.hubPorts = 7;
  kernel.addDevice("/dev/bus/usb/001/001", options);
  USBDeviceProxy hub = tilo::open("/dev/bus/usb/001/001");
  ASSERT_TRUE(hub);
  usbdevfs_hub_portinfo info{};
  EXPECT_EQ(hub.hub_portinfo(info), 0);
  EXPECT_EQ(info.nports, 7);
  usb_port_status status{};
  EXPECT_EQ(hub.hub_port_status(status, 3), 0);
  EXPECT_EQ(status.wPortStatus, USB_PORT_STAT_POWER);
  // The hub has 7 ports, so asking for port 9 stalls and gives EPIPE.
  EXPECT_EQ(hub.hub_port_status(status, 9), EPIPE);
  usb_hub_descriptor descriptor{};
  EXPECT_EQ(hub.hub_descriptor(descriptor, false), 0);
  EXPECT_EQ(descriptor.bNbrPorts, 7);
  // Ownership is exclusive even within one proxy: a second claim of port 3 gives EBUSY, and
  // releasing it when it is no longer held gives EINVAL.
  EXPECT_EQ(hub.hub_port_ownership(3, true), 0);
  EXPECT_EQ(hub.hub_port_ownership(3, true), EBUSY);
  EXPECT_EQ(kernel.claimedPorts("/dev/bus/usb/001/001"), std::set<unsigned>{3});
  EXPECT_EQ(hub.hub_port_ownership(3, false), 0);
  EXPECT_EQ(hub.hub_port_ownership(3, false), EINVAL);
}

TEST_F(UsbfsTest, KernelMemoryForUrbsIsBounded) {
  KernelLimits limits;
  // Room for exactly three URBs of 1024 bytes, each charged 56 bytes on top: 3 * 1080 = 3240.
  limits.memory = 3 * (1024 + 56);
  kernel.setLimits(limits);
  USBDeviceProxy proxy = activeProxy();
  TestUrb pending[4] = {{USBDEVFS_URB_TYPE_BULK, 0x81, 1024},
                        {USBDEVFS_URB_TYPE_BULK, 0x81, 1024},
                        {USBDEVFS_URB_TYPE_BULK, 0x81, 1024},
                        {USBDEVFS_URB_TYPE_BULK, 0x81, 1024}};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(proxy.submit(pending[i].get()), 0);
  EXPECT_EQ(proxy.submit(pending[3].get()), ENOMEM);
  // The cancelled URB's share of the memory has to be returned before the fourth can be taken. The
  // test waits for its completion first, since a successful cancel alone does not promise that.
  ASSERT_EQ(proxy.cancel(pending[0].get()), 0);
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(proxy.submit(pending[3].get()), 0);
}

// Several submitters at once, each waiting for its URB before the next, so
// completions keep racing the reaper's last reap and its next wait: one lost
// between the two would leave a submitter waiting for good.
TEST_F(UsbfsTest, CompletionsRacingTheReaperAreNeverLost) {
  kernel.addDevice(kNode, {});
  // Guards finished, which the callback fills on the reaper's thread and the submitters empty on
  // theirs.
  std::mutex mutex;
  std::condition_variable changed;
  std::set<usbdevfs_urb*> finished;
  USBDeviceProxy proxy([&](usbdevfs_urb* urb) {
    std::lock_guard<std::mutex> lock(mutex);
    finished.insert(urb);
    changed.notify_all();
  });
  ASSERT_EQ(proxy.open(kNode), 0);
  ASSERT_EQ(proxy.activate(), 0);

  constexpr int kSubmitters = 4;
  constexpr int kEach = 300;
  std::atomic<int> lost{0};
  // Kept until the proxy is closed: a URB given up on stays the kernel's.
  std::vector<std::deque<TestUrb>> urbs(kSubmitters);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A deque keeps references to its elements valid when more are added at the end, which a
        // vector does not. The address given to submit is also the key in finished, so it must not
        // change.
        TestUrb& report = urbs[static_cast<std::size_t>(t)].emplace_back(
            USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8);
        if (proxy.submit(report.get()) != 0) {
          ++lost;
          return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // The completion may come before the lock is taken. The predicate is tested before the
        // first wait, so an URB already in the set is found without a notification, and erase
        // removes it so that it counts once.
        if (!changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return finished.erase(report.get()) != 0; })) {
          // Ten seconds without the completion count as lost, and the submitter gives up so that
          // the test fails and does not hang.
          ++lost;
          return;
        }
      }
    });
  }
  // Joined before the close, so that no submitter still uses the proxy or the shared set while it
  // shuts down.
  for (auto& submitter : submitters) submitter.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(proxy.close(), 0);
}

// The stand-in kernel's readiness descriptor, as an edge-triggered poller
// such as the reaper's sees it: every completion wakes it, also one that
// comes while an earlier URB still waits to be reaped, and a file reaped
// until nothing is left is no longer writable. As the kernel's file, it
// never polls readable, and nothing but a completion wakes its poller.
TEST_F(UsbfsTest, EveryCompletionWakesAnEdgeTriggeredPoller) {
  kernel.addDevice(kNode, {});
  const int fd = kernel.open(kNode, O_RDWR);
  ASSERT_GE(fd, 0);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(epoll, 0);
  epoll_event watch{};
  // EPOLLIN is watched as well, so that a file wrongly polling readable would show up in the event
  // mask compared below.
  watch.events = EPOLLIN | EPOLLOUT | EPOLLET;
  ASSERT_EQ(::epoll_ctl(epoll, EPOLL_CTL_ADD, kernel.readiness(fd), &watch), 0);
  // Any wake-up counts; one must be for writability alone.
  auto woken = [&] {
    epoll_event event{};
    // The timeout of 0 asks only for wake-ups that have already happened. With edge triggering the
    // call also uses the event up, so woken() answers once per wake-up, while writable() reads the
    // current state and can be asked again.
    if (::epoll_wait(epoll, &event, 1, 0) != 1) return false;
    EXPECT_EQ(event.events, static_cast<std::uint32_t>(EPOLLOUT));
    return true;
  };
  auto writable = [&] {
    pollfd p{kernel.readiness(fd), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    EXPECT_EQ(p.revents, POLLOUT);
    return true;
  };
  // epoll reports a descriptor that is ready when it is added, so no event here means that a new
  // file does not start out writable.
  EXPECT_FALSE(woken());
  EXPECT_FALSE(writable());

  TestUrb first(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8);
  TestUrb second(USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 8);
  ASSERT_EQ(kernel.ioctl(fd, USBDEVFS_SUBMITURB, first.get()), 0);
  EXPECT_TRUE(woken());
  ASSERT_EQ(kernel.ioctl(fd, USBDEVFS_SUBMITURB, second.get()), 0);
  EXPECT_TRUE(woken()) << "a completion while writable already woke nobody";

  void* reaped = nullptr;
  for (TestUrb* urb : {&first, &second}) {
    // URBs are reaped in the order they completed, and the pointer returned is the one that was
    // submitted.
    ASSERT_EQ(kernel.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(reaped, urb->get());
  }
  // Only EAGAIN shows that the queue is empty. An edge-triggered reaper that stopped earlier could
  // leave an URB behind with no further wake-up to announce it.
  EXPECT_EQ(kernel.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(writable());
  EXPECT_FALSE(woken()) << "made unwritable, the file woke its poller";

  ASSERT_EQ(kernel.ioctl(fd, USBDEVFS_SUBMITURB, first.get()), 0);
  EXPECT_TRUE(woken());
  EXPECT_TRUE(writable());
  // This is the waiting form of the request; an URB is ready, so it returns at once.
  ASSERT_EQ(kernel.ioctl(fd, USBDEVFS_REAPURB, &reaped), 0);
  EXPECT_FALSE(writable()) << "a waiting reap took the last URB";
  EXPECT_FALSE(woken());
  ::close(epoll);
  EXPECT_EQ(kernel.close(fd), 0);
}

}  // namespace
}  // namespace corvane::testing::usb
