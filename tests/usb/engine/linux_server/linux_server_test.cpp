/*
 * Each test drives a complete server over the loopback link and compares up to three views of the
 * outcome: the answer record, the state of the simulated kernel and the log. Faults are injected
 * with failRequest, whose last argument says how many requests fail, so that count decides how far
 * the server's retries get. Device facts come from sysfs and are read at launch and again at a PnP
 * start, which is why tests that change sysfs later send another start. Where answers are counted,
 * the test first waits for a removal or closes the server, so that late duplicates would show.
 */
#include <linux/usbdevice_fs.h>

#include "tests/usb/engine/linux_server/linux_server_harness.h"
#include "usb/engine/server/linux_server.h"

namespace corvane::testing::usb {
namespace {

using tilo::LinuxServer;

constexpr std::uint8_t kStartDevice = 0;
constexpr std::uint8_t kRemoveDevice = 2;
constexpr std::uint8_t kCancelRemoveDevice = 3;
constexpr std::uint8_t kQueryPnpDeviceState = 20;
constexpr std::uint16_t kVendorDevice = 23;

// Sends the start by hand instead of calling start(), because the node has to be seen closed
// between launch and the first start.
TEST_F(LinuxServerTest, StartupReadsFactsButOpensNothing) {
  ASSERT_EQ(launch(), 0);
  // Fatal on purpose, since the next line dereferences the facts.
  ASSERT_TRUE(dispatcher().pnpInfo());
  EXPECT_EQ(dispatcher().pnpInfo()->devnum, 4);
  EXPECT_EQ(kernel.openFiles(kDeviceNode), 0);
  // These generic translator calls have fixed results here; the requests in these tests reach the
  // server as records.
  EXPECT_EQ(server->enqueue({}, {}), EOPNOTSUPP);
  EXPECT_EQ(server->dequeue(1), 1);
  EXPECT_EQ(server->getReadTimeout(), 0);

  EXPECT_EQ(request(pnpRecord(1, kStartDevice)).status(), tilo::kStatusSuccess);
  EXPECT_EQ(kernel.openFiles(kDeviceNode), 1);
  // A second start closes and opens again: still one file.
  EXPECT_EQ(request(pnpRecord(2, kStartDevice)).status(), tilo::kStatusSuccess);
  EXPECT_EQ(kernel.openFiles(kDeviceNode), 1);
  EXPECT_EQ(request(pnpRecord(3, kRemoveDevice)).status(), tilo::kStatusSuccess);
  EXPECT_EQ(kernel.openFiles(kDeviceNode), 0);
  EXPECT_TRUE(log.Contains("[S] /dev/bus/usb/001/004 closed"));
}

TEST_F(LinuxServerTest, StartupWithoutFactsFails) {
  sysfs.removeAttribute("1-2", "devnum");
  // The fixture marks the server as launched before the result is known, so its destructor
  // terminates it after this failure too.
  EXPECT_EQ(launch(), ENODEV);
  EXPECT_TRUE(log.Contains("[S] 1-2: cannot retrieve PnP info"));
}

TEST_F(LinuxServerTest, StartRefusesANodeHoldingAnotherDevice) {
  ASSERT_EQ(launch(), 0);
  // The device number now belongs to a different product.
  SimOptions other;
  other.productId = 0x7777;
  kernel.addDevice("/dev/bus/usb/001/005", other);
  // The start reads sysfs again, so it now goes to node 005 instead of the 004 seen at launch.
  sysfs.setAttribute("1-2", "devnum", "5");
  // Sysfs keeps the original descriptors while node 005 presents product 0x7777; this mismatch is
  // what makes the server refuse the node.
  const SimDevice original(device);
  sysfs.addDevice("1-2", {{"busnum", "1"}, {"devnum", "5"}, {"speed", "480"},
                          {"bConfigurationValue", "1"}, {"bNumInterfaces", " 2"}},
                  original.rawDescriptors());
  EXPECT_EQ(request(pnpRecord(1, kStartDevice)).status(), tilo::kStatusUnsuccessful);
  EXPECT_TRUE(log.Contains("does not belong to sharing device 1-2"));
  // A refused node must not stay open.
  EXPECT_EQ(kernel.openFiles("/dev/bus/usb/001/005"), 0);

  // Cancel-remove answers success even when the open fails.
  EXPECT_EQ(request(pnpRecord(2, kCancelRemoveDevice)).status(), tilo::kStatusSuccess);
  EXPECT_TRUE(log.Contains("[S] Cannot start device id 0x5101"));
}

TEST_F(LinuxServerTest, BusySetConfigurationIsRetriedThenRecovered) {
  start();
  // Interface 0 starts out with a kernel driver, so the server has to detach it before it can
  // claim the interface.
  kernel.bindDriver(kDeviceNode, 0, "usbhid");
  // Sixteen busy attempts, then unconfigure, reopen and one more set.
  kernel.failRequest(kDeviceNode, USBDEVFS_SETCONFIGURATION, EBUSY, LinuxServer::kSetConfigurationAttempts);
  const Answer answer = selectConfiguration(10);
  EXPECT_EQ(answer.urbStatus(), 0u);
  EXPECT_EQ(answer.status(), tilo::kStatusSuccess);
  // Attempts are logged from #0, so #15 is the sixteenth and last. The 16 after "error" is the
  // errno EBUSY, not a count.
  EXPECT_TRUE(log.Contains("[S] #15 do_set_configuration(#1) error #16"));
  EXPECT_FALSE(log.Contains("[S] #16 do_set_configuration"));
  EXPECT_TRUE(log.Contains("unconfigure device to recover from error"));
  EXPECT_TRUE(log.Contains("[S] configuration #1 selected, irp 10"));
  // Interface 0 is claimed as well, although usbhid was bound to it before the selection.
  EXPECT_EQ(kernel.claimedInterfaces(kDeviceNode), (std::set<int>{0, 1}));

  // One more busy answer than the recovery can absorb fails the selection.
  kernel.failRequest(kDeviceNode, USBDEVFS_SETCONFIGURATION, EBUSY,
                     LinuxServer::kSetConfigurationAttempts + 1);
  const Answer failed = selectConfiguration(11);
  // The sixteen attempts use up all but one of the failures, and the last one hits the recovery,
  // after which the server gives up.
  EXPECT_EQ(failed.urbStatus(), tilo::kUsbdSetConfigFailed);
  EXPECT_EQ(failed.status(), tilo::kStatusUnsuccessful);
}

TEST_F(LinuxServerTest, DriversThatCannotBeDetachedFailTheSelection) {
  start();
  // Drivers are disconnected through USBDEVFS_IOCTL, so this makes the first detach fail with
  // EPERM, the error #1 in the log.
  kernel.failRequest(kDeviceNode, USBDEVFS_IOCTL, EPERM, 1);
  const Answer answer = selectConfiguration(10);
  EXPECT_EQ(answer.urbStatus(), tilo::kUsbdSetConfigFailed);
  EXPECT_TRUE(log.Contains("[S] cannot detach drivers: error #1"));
}

TEST_F(LinuxServerTest, TimedOutSetInterfaceIsTriedFiveTimesOneSecondApart) {
  start();
  const Answer config = selectConfiguration(10);
  ASSERT_EQ(config.urbStatus(), 0u);
  // In the 64-bit layout the configuration handle sits at offset 32 of the answered URB; selecting
  // an interface needs it.
  const std::uint64_t handle = tilo::le::get64(config.data.data(), 32);
  kernel.failRequest(kDeviceNode, USBDEVFS_SETINTERFACE, ETIMEDOUT, LinuxServer::kSetInterfaceTries);
  const Answer answer = request(urbRecord(11, SelectInterface({1, 1, {{}, {}}}, handle, true)));
  EXPECT_EQ(answer.urbStatus(), tilo::kUsbdTimeout);
  // A sleep follows each timed-out try, the last one included, so five tries make five sleeps.
  EXPECT_EQ(host.sleeps(), LinuxServer::kSetInterfaceTries);
  EXPECT_TRUE(log.Contains("[S] set_interface(1.1) error #110"));

  // Four time-outs and then success.
  kernel.failRequest(kDeviceNode, USBDEVFS_SETINTERFACE, ETIMEDOUT, 4);
  const Answer retried = request(urbRecord(12, SelectInterface({1, 1, {{}, {}}}, handle, true)));
  EXPECT_EQ(retried.urbStatus(), 0u);
  // Four more sleeps for the four time-outs and none after the success: 5 + 4 = 9.
  EXPECT_EQ(host.sleeps(), LinuxServer::kSetInterfaceTries + 4);
}

TEST_F(LinuxServerTest, CancelOfAHeldVendorRequestAnswersItCancelled) {
  start();
  const Answer config = selectConfiguration(10);
  ASSERT_EQ(config.urbStatus(), 0u);
  // The simulated device holds this request, so the cancel is certain to find it pending.
  send(urbRecord(20, controlUrb(vendorSpec(kVendorDevice, true, kVendorNeverComplete, 16))));
  // A cancel is a record with the IRP number of its target, Cancel set and no URB. It has no
  // answer of its own: the single answer for 20 is that of the cancelled request.
  auto cancel = urbRecord(20, {});
  cancel->Cancel = 1;
  send(cancel);
  const Answer answer = waitAnswer(20);
  EXPECT_EQ(answer.urbStatus(), tilo::kUsbdCanceled);
  EXPECT_EQ(answer.status(), tilo::kStatusCancelled);
  EXPECT_EQ(answer.transferLength(), 0u);
  // Nothing else is pending, so a later cancel finds nothing.
  auto late = urbRecord(20, {});
  late->Cancel = 1;
  send(late);
  // Waiting for this answer gives the late cancel time to be handled before the count and the log
  // are checked.
  EXPECT_EQ(request(pnpRecord(21, kRemoveDevice)).status(), tilo::kStatusSuccess);
  EXPECT_EQ(answersFor(20), 1);
  EXPECT_TRUE(log.Contains("[S] do_cancel_irp(20): URB already completed?"));
}

TEST_F(LinuxServerTest, ClosingAnswersEveryRequestStillPendingOnce) {
  start();
  for (std::uint32_t irp = 30; irp < 42; ++irp) {
    send(urbRecord(irp, controlUrb(vendorSpec(kVendorDevice, true, kVendorNeverComplete, 8))));
  }
  // A request with an IRP number that is already pending is refused at once.
  const Answer duplicate =
      request(urbRecord(30, controlUrb(vendorSpec(kVendorDevice, true, kVendorNeverComplete, 8))));
  // The refusal leaves the first request 30 pending. Taking this answer off the queue now also
  // means the loop below gets the cancelled one for 30.
  EXPECT_EQ(duplicate.urbStatus(), tilo::kUsbdInternalHcError);

  // The kernel keeps them all: they are still pending when the file closes.
  kernel.failRequest(kDeviceNode, USBDEVFS_DISCARDURB, EINVAL, 12);
  serverEnd.terminate();
  for (std::uint32_t irp = 30; irp < 42; ++irp) {
    const Answer answer = waitAnswer(irp);
    EXPECT_EQ(answer.urbStatus(), tilo::kUsbdCanceled) << irp;
    // IRP 30 has two answers, the refused duplicate and the cancelled original.
    EXPECT_EQ(answersFor(irp), irp == 30 ? 2 : 1) << irp;
  }
  EXPECT_EQ(kernel.pendingUrbs(), 0u);
  bool listed = false;
  for (const auto& line : log.Lines()) {
    if (line.find("12 irp(s) not handled: ") != std::string::npos) {
      listed = true;
      // The list stops after eleven numbers, so with twelve pending it ends in dots.
      EXPECT_EQ(line.substr(line.size() - 4), " ...");
    }
  }
  // Without this flag the test would pass when the line is absent from the log.
  EXPECT_TRUE(listed);
}

TEST_F(LinuxServerTest, CancelRacingCompletionGivesOneAnswer) {
  start();
  const Bytes message{1, 2, 3, 4};
  constexpr std::uint32_t kFirst = 100, kCount = 60;
  for (std::uint32_t irp = kFirst; irp < kFirst + kCount; ++irp) {
    // Even numbers send the four message bytes and odd ones read four, so the race covers both
    // directions.
    if (irp % 2 == 0) {
      send(urbRecord(irp, controlUrb(vendorSpec(kVendorDevice, false, kVendorEcho, 4), message)));
    } else {
      send(urbRecord(irp, controlUrb(vendorSpec(kVendorDevice, true, kVendorEcho, 4))));
    }
    auto cancel = urbRecord(irp, {});
    cancel->Cancel = 1;
    send(cancel);
  }
  for (std::uint32_t irp = kFirst; irp < kFirst + kCount; ++irp) {
    const Answer answer = waitAnswer(irp);
    // Either side may win, so success and cancelled are both right; what must hold is one answer
    // for each IRP.
    EXPECT_TRUE(answer.urbStatus() == 0 || answer.urbStatus() == tilo::kUsbdCanceled) << irp;
  }
  // The counts follow only after the removal is answered, so a second answer from a lost race
  // would be included.
  EXPECT_EQ(request(pnpRecord(200, kRemoveDevice)).status(), tilo::kStatusSuccess);
  for (std::uint32_t irp = kFirst; irp < kFirst + kCount; ++irp) EXPECT_EQ(answersFor(irp), 1) << irp;
}

TEST_F(LinuxServerTest, HeldNodeDescriptorRequestIsAnsweredOnceOnRemoval) {
  start();
  // Endpoint 0x80 is the IN side of the control endpoint; held there, the descriptor read is still
  // outstanding when the removal arrives.
  kernel.hold(kDeviceNode, 0x80, true);
  Bytes descriptorRequest(12, 0);
  // The connection index, port 2, takes the first four bytes and an eight-byte setup packet
  // follows, with wValue at offset 6 and wLength at offset 10.
  tilo::le::put32(descriptorRequest.data(), 0, 2);
  tilo::le::put16(descriptorRequest.data(), 6, USB_DT_DEVICE << 8);
  tilo::le::put16(descriptorRequest.data(), 10, 18);
  auto held = record(10, WUNP_common::kMajorDeviceControl, descriptorRequest);
  // Works out to 0x220410: device type 0x22 in the upper half, function 260 shifted left by two
  // (0x410) below it.
  held->setIoControlCode((0x22u << 16) | (260u << 2));
  send(held);
  EXPECT_EQ(request(pnpRecord(11, kRemoveDevice)).status(), tilo::kStatusSuccess);
  const Answer answer = waitAnswer(10);
  EXPECT_EQ(answer.status(), tilo::kStatusCancelled);
  // Only the request header comes back, with no descriptor behind it, and the information field
  // agrees with that size.
  EXPECT_EQ(answer.data.size(), 12u);
  EXPECT_EQ(answer.record->information(), 12u);
  EXPECT_EQ(answersFor(10), 1);
}

TEST_F(LinuxServerTest, PortStatusComesFromTheParentHub) {
  start();
  constexpr std::uint32_t kGetPortStatus = 0x220013;
  // Filled with ones so that the zero expected below proves the server wrote all four bytes.
  auto status = record(40, WUNP_common::kMajorInternalDeviceControl, Bytes(4, 0xff));
  status->setIoControlCode(kGetPortStatus);
  const Answer answer = request(status);
  EXPECT_EQ(answer.status(), tilo::kStatusSuccess);
  ASSERT_EQ(answer.data.size(), 4u);
  // The simulated hub reports its ports powered, nothing connected.
  EXPECT_EQ(tilo::le::get32(answer.data.data(), 0), 0u);

  auto state = pnpRecord(41, kQueryPnpDeviceState);
  state->setInformation(0x100);
  const Answer pnp = request(state);
  EXPECT_EQ(pnp.status(), tilo::kStatusSuccess);
  // The flags are added to what the request already carried: 0x100 is kept and the result is
  // 0x109.
  EXPECT_EQ(pnp.record->information(), 0x100u | 0x8u | 0x1u);
  EXPECT_FALSE(log.Contains("[S] get hub"));

  // One byte short of the 32-bit status, so it is refused.
  auto wrong = record(42, WUNP_common::kMajorInternalDeviceControl, Bytes(3, 0));
  wrong->setIoControlCode(kGetPortStatus);
  EXPECT_EQ(request(wrong).status(), tilo::kStatusInvalidBufferSize);

  // A hub that cannot answer, then no device facts at all.
  kernel.failRequest(kRootHubNode, USBDEVFS_CONTROL, EIO, 1);
  auto failing = record(43, WUNP_common::kMajorInternalDeviceControl, Bytes(4, 0));
  failing->setIoControlCode(kGetPortStatus);
  EXPECT_EQ(request(failing).status(), tilo::kStatusUnsuccessful);
  EXPECT_TRUE(log.Contains("[S] get hub /dev/bus/usb/001/001 port #2 status error #5"));
  sysfs.removeAttribute("1-2", "devnum");
  // Removing the attribute has no effect until a start reads the facts again; the result of this
  // start does not matter here.
  request(pnpRecord(44, kStartDevice));
  auto gone = record(45, WUNP_common::kMajorInternalDeviceControl, Bytes(4, 0));
  gone->setIoControlCode(kGetPortStatus);
  EXPECT_EQ(request(gone).status(), tilo::kStatusNoSuchDevice);
  EXPECT_EQ(request(pnpRecord(46, kQueryPnpDeviceState)).status(), tilo::kStatusNoSuchDevice);
}

TEST_F(LinuxServerTest, BusTimeAndFrameNumberAreZero) {
  start();
  // The 0xab filling shows which bytes are written: the first four stay as they were and the next
  // eight become zero.
  auto call = record(50, WUNP_common::kMajorBusInterface, Bytes(48, 0xab));
  const auto answer = dispatcher().FI_QueryBusTime(call);
  EXPECT_EQ(static_cast<std::uint32_t>(answer->Status), tilo::kStatusSuccess);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->Data.data());
  EXPECT_EQ(tilo::le::get32(bytes, 0), 0xababababu);
  EXPECT_EQ(tilo::le::get32(bytes, 4), 0u);
  EXPECT_EQ(tilo::le::get32(bytes, 8), 0u);
  auto shortCall = record(51, WUNP_common::kMajorBusInterface, Bytes(40, 0));
  EXPECT_EQ(static_cast<std::uint32_t>(dispatcher().FI_QueryBusTimeEx(shortCall)->Status),
            tilo::kStatusInvalidBufferSize);

  Bytes frame(32, 0);
  tilo::le::put16(frame.data(), 0, 32);
  tilo::le::put16(frame.data(), 2, 7);
  // Preset to a non-zero value, so that the zero in the answer must come from the server.
  tilo::le::put32(frame.data(), 24, 0x1234);
  const Answer numbered = request(urbRecord(52, frame));
  EXPECT_EQ(numbered.status(), tilo::kStatusSuccess);
  EXPECT_EQ(tilo::le::get32(numbered.data.data(), 24), 0u);
  // The wrong size is still answered with success, the number left alone.
  Bytes longer(40, 0);
  tilo::le::put16(longer.data(), 0, 40);
  tilo::le::put16(longer.data(), 2, 7);
  tilo::le::put32(longer.data(), 24, 0x1234);
  const Answer kept = request(urbRecord(53, longer));
  EXPECT_EQ(kept.status(), tilo::kStatusSuccess);
  EXPECT_EQ(tilo::le::get32(kept.data.data(), 24), 0x1234u);
}

TEST_F(LinuxServerTest, ResetPortClaimsTheConfiguredInterfacesAgain) {
  start();
  ASSERT_EQ(selectConfiguration(10).urbStatus(), 0u);
  constexpr std::uint32_t kResetPort = 0x220007;
  auto reset = record(60, WUNP_common::kMajorInternalDeviceControl);
  reset->setIoControlCode(kResetPort);
  EXPECT_EQ(request(reset).status(), tilo::kStatusSuccess);
  // A reset must leave both interfaces of the selected configuration claimed, or later transfers
  // would find them unowned.
  EXPECT_EQ(kernel.claimedInterfaces(kDeviceNode), (std::set<int>{0, 1}));

  kernel.failRequest(kDeviceNode, USBDEVFS_RESET, ENODEV, 1);
  auto failing = record(61, WUNP_common::kMajorInternalDeviceControl);
  failing->setIoControlCode(kResetPort);
  EXPECT_EQ(request(failing).status(), tilo::kStatusUnsuccessful);
}

TEST_F(LinuxServerTest, HubDescriptorAndSynchronousControlTransfer) {
  start();
  tilo::UsbHubDescriptor hub;
  // Preset so that the zero expected below shows the mask was overwritten.
  hub.bRemoveAndPowerMask[0] = 0xff;
  ASSERT_EQ(dispatcher().get_hub_descriptor(hub), 0);
  // Length 12 and type 0x2a are those of a SuperSpeed hub descriptor.
  EXPECT_EQ(hub.bDescriptorLength, 12);
  EXPECT_EQ(hub.bDescriptorType, 0x2a);
  EXPECT_EQ(hub.bNumberOfPorts, 4);
  EXPECT_EQ(hub.wHubCharacteristics, 0x09u);
  EXPECT_EQ(hub.bPowerOnToPowerGood, 50);
  EXPECT_EQ(hub.bRemoveAndPowerMask[0], 0);

  const SimDevice sim(device);
  std::uint8_t bytes[64] = {};
  int transferred = -1;
  const auto setup = setupPacket(USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 64);
  ASSERT_EQ(dispatcher().do_sync_control_transfer(setup, bytes, transferred), 0);
  // The request allows 64 bytes but a device descriptor has 18; the short read counts as success.
  EXPECT_EQ(transferred, 18);
  EXPECT_EQ(Bytes(bytes, bytes + 18), Bytes(sim.rawDescriptors().begin(), sim.rawDescriptors().begin() + 18));
  const auto stall = setupPacket(USB_DIR_IN | USB_TYPE_VENDOR, kVendorStall, 0, 0, 4);
  // Errors come back as positive errno values; a stall is EPIPE.
  EXPECT_EQ(dispatcher().do_sync_control_transfer(stall, bytes, transferred), EPIPE);

  // Without device facts there is no hub to ask.
  sysfs.removeAttribute("1-2", "devnum");
  request(pnpRecord(2, kStartDevice));
  EXPECT_EQ(dispatcher().get_hub_descriptor(hub), ENODATA);
}

}  // namespace
}  // namespace corvane::testing::usb
