/*
 * Takes select-configuration and select-interface URBs through the descriptor model and checks
 * what comes back. A model is created from the request, completed from the device's descriptor
 * bytes with updateFrom, and then written into a request with applyTo. That order matters: the
 * request brings the driver's sizes and flags, the descriptors bring addresses and types, and the
 * result needs both. Later tests swap an interface for another setting, look up endpoints by
 * handle, and turn the model back into bytes and text.
 */
#include "usb/engine/descriptors/descriptor_model.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "tests/usb/engine/descriptor_blocks.h"
#include "tests/usb/engine/select_urb_builder.h"
#include "usb/engine/core/le_bytes.h"

using corvane::testing::InterfaceSpec;
using corvane::testing::PipeSpec;
using corvane::testing::SelectConfiguration;
using corvane::testing::SelectInterface;
using tilo::ConfigurationDescr;
using tilo::InterfaceDescr;

namespace {

// A request record holding one URB, as the dispatcher receives it.
struct Request {
  // config() and iface() return views into this record, so applyTo on such a view changes what
  // bytes() returns afterwards. The Request must outlive those views, while bytes() hands out a
  // copy.
  WUNP_common record;
  Request(const std::vector<std::uint8_t>& urb, bool x64) {
    record.X64 = x64;
    record.Data = tilo::alloc_buffer_data();
    record.Data.assign(urb.data(), urb.size());
  }
  tilo::UrbSelectConfiguration config() { return tilo::asSelectConfiguration(tilo::getURB(record, "t")); }
  tilo::UrbSelectInterface iface() { return tilo::asSelectInterface(tilo::getURB(record, "t")); }
  std::vector<std::uint8_t> bytes() const {
    return {record.Data.bytes().begin(), record.Data.bytes().end()};
  }
};

tilo::usb_config_descriptor block(const std::vector<std::uint8_t>& bytes) {
  return tilo::usb_config_descriptor{DescriptorBytes(bytes.data(), bytes.size())};
}

const InterfaceSpec kMassStorageRequest{0, 0, {PipeSpec{}, PipeSpec{}}};

// Select configuration in the sharing side's order: create, complete from
// the block, write back.
ConfigurationDescr::Ptr selectConfiguration(Request& request, const std::vector<std::uint8_t>& cfg,
                                            usb_device_speed speed) {
  auto config = ConfigurationDescr::create(request.config(), block(cfg), speed);
  if (!config || !config->updateFrom(block(cfg))) return nullptr;
  // applyTo writes through this view into the request's own bytes. Failure at any of the three
  // steps gives a null pointer, which the callers assert on.
  auto urb = request.config();
  if (!config->applyTo(urb)) return nullptr;
  return config;
}

}  // namespace

TEST(SelectUrbSizes, RecordAndRequestLengths) {
  // On x64 a 40-byte header, 24 bytes for the interface and 24 per pipe make 40 + 24 + 48 = 112.
  // On x86 it is 24 + 16 + 2 * 20 = 80. A select-interface request has a header of 32 or 20 bytes
  // instead.
  EXPECT_EQ(SelectConfiguration({{0, 0, {{}, {}}}}, true).size(), 112u);
  EXPECT_EQ(SelectConfiguration({{0, 0, {{}, {}}}}, false).size(), 80u);
  EXPECT_EQ(SelectConfiguration({{0, 0, {{}}}}, true).size(), 88u);
  EXPECT_EQ(SelectConfiguration({{0, 0, {{}}}}, false).size(), 60u);
  EXPECT_EQ(SelectInterface({0, 0, {{}}}, 1, true).size(), 80u);
  EXPECT_EQ(SelectInterface({0, 0, {{}}}, 1, false).size(), 56u);

  for (const bool x64 : {true, false}) {
    Request none(SelectInterface({0, 0, {}}, 1, x64), x64);
    const auto urb = none.iface();
    // The flag asks for room for at least one pipe: with no pipes the x64 record measures 24
    // bytes, or 24 + 24 = 48 with the flag set.
    EXPECT_EQ(tilo::length(urb.interface(), false), x64 ? 24u : 16u);
    EXPECT_EQ(tilo::length(urb.interface(), true), x64 ? 48u : 36u);
    EXPECT_EQ(tilo::length(urb, 0, true), x64 ? 32u + 48 : 20u + 36);
    // A non-zero second argument stands in for the measured record length: 32 + 100 = 132 on x64.
    EXPECT_EQ(tilo::length(urb, 100, true), x64 ? 132u : 120u);
    EXPECT_EQ(tilo::length_interface(3, x64), x64 ? 24u + 72 : 16u + 60);

    Request two(SelectConfiguration({{0, 0, {{}}}, {1, 0, {{}, {}}}}, x64), x64);
    EXPECT_EQ(tilo::length(two.config(), 2), two.bytes().size());
    // Counting one record stops after the first interface, whose single pipe makes it 24 + 24 = 48
    // bytes on x64.
    EXPECT_EQ(tilo::length(two.config(), 1), x64 ? 40u + 48 : 24u + 36);
  }
  EXPECT_EQ(tilo::length(tilo::UsbdInterfaceInformation{}, true), 0u);
}

TEST(DescriptorModel, MassStorageSelectConfigurationGoldenBytes) {
  const auto cfg = corvane::testing::MassStorageConfig();
  // x64: header, descriptor pointer, configuration handle, one interface of
  // two bulk pipes.
  {
    Request request(SelectConfiguration({kMassStorageRequest}, true), true);
    const auto config = selectConfiguration(request, cfg, USB_SPEED_HIGH);
    ASSERT_TRUE(config);
    const auto iface = config->getIfaceByIndex(0);
    ASSERT_TRUE(iface);
    // Handles are numbered at run time, so the test reads the configuration's own and expects the
    // interface and the pipes to follow it in order. The golden bytes hold zeros in those places
    // until they are patched.
    const std::uint64_t h = config->handle;
    EXPECT_EQ(iface->handle, h + 1);
    EXPECT_EQ(iface->endpoints[0]->handle, h + 2);
    EXPECT_EQ(iface->endpoints[1]->handle, h + 3);

    std::vector<std::uint8_t> golden = {
        0x70, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Length 112, Function 0, Status
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // device handle
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // flags, padding
        0xEE, 0xFF, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,  // ConfigurationDescriptor
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // ConfigurationHandle (32)
        0x48, 0x00, 0x00, 0x00, 0x08, 0x06, 0x50, 0x00,  // Length 72, #0 alt 0, class triple
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // InterfaceHandle (48)
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // NumberOfPipes, padding
        0x00, 0x02, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00,  // 512, EP 0x81, interval 0, bulk
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // PipeHandle (72)
        0x00, 0x40, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00,  // MaximumTransferSize, PipeFlags
        0x00, 0x02, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00,  // 512, EP 0x02, interval 0, bulk
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // PipeHandle (96)
        0x00, 0x40, 0x34, 0x00, 0x00, 0x00, 0x00, 0x00,  // MaximumTransferSize, PipeFlags
    };
    // The interface record starts at 40 and the pipes at 64 and 88. In each of them the handle
    // sits 8 bytes in, which gives 48, 72 and 96.
    tilo::le::put64(golden.data(), 32, h);
    tilo::le::put64(golden.data(), 48, h + 1);
    tilo::le::put64(golden.data(), 72, h + 2);
    tilo::le::put64(golden.data(), 96, h + 3);
    EXPECT_EQ(request.bytes(), golden);
  }
  // x86: the same request with 4-byte pointers.
  {
    Request request(SelectConfiguration({kMassStorageRequest}, false), false);
    const auto config = selectConfiguration(request, cfg, USB_SPEED_HIGH);
    ASSERT_TRUE(config);
    const std::uint64_t h = config->handle;
    std::vector<std::uint8_t> golden = {
        0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // Length 80, Function 0, Status
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // device handle, flags
        0xEE, 0xFF, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,  // ConfigurationDescriptor, handle (20)
        0x38, 0x00, 0x00, 0x00, 0x08, 0x06, 0x50, 0x00,  // Length 56, #0 alt 0, class triple
        0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // InterfaceHandle (32), NumberOfPipes
        0x00, 0x02, 0x81, 0x00, 0x02, 0x00, 0x00, 0x00,  // 512, EP 0x81, interval 0, bulk
        0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x34, 0x00,  // PipeHandle (48), MaximumTransferSize
        0x00, 0x00, 0x00, 0x00,                          // PipeFlags
        0x00, 0x02, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00,  // 512, EP 0x02, interval 0, bulk
        0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x34, 0x00,  // PipeHandle (68), MaximumTransferSize
        0x00, 0x00, 0x00, 0x00,                          // PipeFlags
    };
    // An x86 request has room for the low 32 bits of a handle. The interface record starts at 24
    // and the 20-byte pipes at 40 and 60, so the pipe handles are at 48 and 68.
    tilo::le::put32(golden.data(), 20, static_cast<std::uint32_t>(h));
    tilo::le::put32(golden.data(), 32, static_cast<std::uint32_t>(h + 1));
    tilo::le::put32(golden.data(), 48, static_cast<std::uint32_t>(h + 2));
    tilo::le::put32(golden.data(), 68, static_cast<std::uint32_t>(h + 3));
    EXPECT_EQ(request.bytes(), golden);

    // A pipe handle read from the request finds its endpoint.
    const auto ep = config->getEndpoint(tilo::le::get32(request.bytes().data(), 68));
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->endpointAddress, 0x02);
    EXPECT_EQ(ep->index, 1u);
  }
}

TEST(DescriptorModel, MalformedRequestsAreRefused) {
  const auto cfg = corvane::testing::MassStorageConfig();
  // Both helpers take the URB by value, so good64 stays intact from case to case. In an x64
  // select-configuration request the first record starts at 40 with its pipe count 16 bytes in. In
  // an x86 select-interface request the record starts at 20 with the count 12 bytes in.
  auto withLength = [](std::vector<std::uint8_t> urb, std::size_t at, std::uint16_t len) {
    tilo::le::put16(urb.data(), at, len);
    return urb;
  };
  auto withPipes = [](std::vector<std::uint8_t> urb, std::size_t at, std::uint32_t pipes) {
    tilo::le::put32(urb.data(), at, pipes);
    return urb;
  };
  const auto good64 = SelectConfiguration({kMassStorageRequest}, true);
  std::vector<InterfaceSpec> many(127, InterfaceSpec{});
  // Three pipes need 24 + 72 = 96 bytes, but the record has 72. With 0xFFFFFFFF pipes, 24 + 24 *
  // count wraps to 0 in 32-bit arithmetic and would seem to fit. A URB Length of 50 leaves 10
  // bytes after the 40-byte header for a 72-byte record.
  const struct {
    const char* what;
    std::vector<std::uint8_t> urb;
    bool x64;
  } cases[] = {
      {"two records for one interface",
       SelectConfiguration({kMassStorageRequest, {1, 0, {}}}, true), true},
      {"no records", SelectConfiguration({}, false), false},
      {"record Length 0 never ends the count", withLength(good64, 40, 0), true},
      {"pipes beyond the record", withPipes(good64, 40 + 16, 3), true},
      {"pipe count far beyond anything", withPipes(good64, 40 + 16, 0xFFFFFFFF), true},
      {"URB too short for its record", withLength(good64, 0, 50), true},
      {"127 records", SelectConfiguration(many, false), false},
  };
  for (const auto& c : cases) {
    Request request(c.urb, c.x64);
    EXPECT_FALSE(ConfigurationDescr::create(request.config(), block(cfg), USB_SPEED_HIGH))
        << c.what;
  }
  // An interface whose pipe count does not fit is refused on its own too.
  Request request(withPipes(SelectInterface({0, 0, {{}}}, 1, false), 20 + 12, 2), false);
  EXPECT_FALSE(InterfaceDescr::create(nullptr, request.iface().interface()));

  // A block whose configuration value or interfaces differ does not complete
  // the model; a request for another alternate setting does not either.
  Request ok(SelectConfiguration({kMassStorageRequest}, true), true);
  auto config = ConfigurationDescr::create(ok.config(), block(cfg), USB_SPEED_HIGH);
  ASSERT_TRUE(config);
  auto other = cfg;
  // Byte 5 of a configuration descriptor is bConfigurationValue.
  other[5] = 2;
  EXPECT_FALSE(config->updateFrom(block(other)));
  Request alt(SelectConfiguration({{0, 1, {{}, {}}}}, true), true);
  // create accepts this request although the block has no such setting. The mismatch comes out in
  // updateFrom, so both results have to be checked.
  auto altConfig = ConfigurationDescr::create(alt.config(), block(cfg), USB_SPEED_HIGH);
  ASSERT_TRUE(altConfig);
  EXPECT_FALSE(altConfig->updateFrom(block(cfg)));
}

TEST(DescriptorModel, TransferAndPacketSizes) {
  // Control endpoints, interrupt and bulk by the driver's request.
  const std::vector<std::uint8_t> mixed = {
      0x09, 0x02, 0x2E, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // config, 46 bytes
      0x09, 0x04, 0x00, 0x00, 0x04, 0xFF, 0x00, 0x00, 0x00,  // interface 0, 4 EPs
      0x07, 0x05, 0x00, 0x00, 0x40, 0x00, 0x00,              // EP 0 control
      0x07, 0x05, 0x03, 0x00, 0x40, 0x00, 0x00,              // EP 3 OUT control
      0x07, 0x05, 0x84, 0x03, 0x40, 0x00, 0x04,              // EP 4 IN interrupt
      0x07, 0x05, 0x85, 0x02, 0x00, 0x02, 0x00,              // EP 5 IN bulk
  };
  {
    // The values of a pipe are its maximum packet size, maximum transfer size and flags. The {}
    // pipes get a default by endpoint type, and the fourth asks for 65536, which the bulk endpoint
    // keeps.
    Request request(SelectConfiguration({{0, 0, {{}, {}, {}, {0, 65536, 0}}}}, true), true);
    const auto config = selectConfiguration(request, mixed, USB_SPEED_HIGH);
    ASSERT_TRUE(config);
    const auto& eps = config->getIfaceByIndex(0)->endpoints;
    EXPECT_EQ(eps[0]->maximumTransferSize, 4096u) << "default control pipe";
    EXPECT_EQ(eps[1]->maximumTransferSize, 0x10000u) << "other control pipe";
    EXPECT_EQ(eps[2]->maximumTransferSize, 0x400000u) << "interrupt";
    EXPECT_EQ(eps[3]->maximumTransferSize, 65536u) << "the driver's own size stays";
  }
  {
    Request request(SelectConfiguration({{0, 0, {{}, {}, {}, {0, 0xFFFFFFFF, 0}}}}, false), false);
    const auto config = selectConfiguration(request, mixed, USB_SPEED_HIGH);
    ASSERT_TRUE(config);
    // A size of 0xFFFFFFFF is not kept: the bulk endpoint falls back to 3424256, which is
    // 0x344000.
    EXPECT_EQ(config->getIfaceByIndex(0)->endpoints[3]->maximumTransferSize, 3424256u);
  }

  // Isochronous 0x1400: three 1024-byte transactions at high speed.
  const auto camera = corvane::testing::AlternateSettingsConfig();
  // Bits 0 to 10 of 0x1400 give 1024 and bits 11 and 12 give 2 additional transactions, so the
  // high-speed packet size is 3 * 1024 = 3072. At full speed the raw value is kept. The default
  // transfer size is 1024 at high speed and 256 for the other two.
  const struct {
    usb_device_speed speed;
    std::uint16_t packet;
    std::uint32_t transfer;
  } iso[] = {
      {USB_SPEED_HIGH, 3072, 1024},
      {USB_SPEED_FULL, 0x1400, 256},
      {USB_SPEED_UNKNOWN, 3072, 256},  // packet size as high speed, transfer by the speed
  };
  for (const auto& c : iso) {
    Request request(SelectConfiguration({{0, 0, {{}}}, {1, 1, {{}}}}, true), true);
    const auto config = selectConfiguration(request, camera, c.speed);
    ASSERT_TRUE(config) << c.speed;
    const auto ep = config->findIface(1, 1)->endpoints[0];
    EXPECT_EQ(ep->wMaxPacketSize, 0x1400);
    EXPECT_EQ(ep->maximumPacketSize, c.packet) << c.speed;
    EXPECT_EQ(ep->maximumTransferSize, c.transfer) << c.speed;
    EXPECT_EQ(ep->pipeType, 1u);
  }
}

TEST(DescriptorModel, ChangeMaxPacketIsTheDriversChoice) {
  const auto cfg = corvane::testing::MassStorageConfig();
  {
    // The third value, 1, is the pipe flag that shows up as CHANGE_MAX_PACKET in the endpoint's
    // text.
    Request request(SelectConfiguration({{0, 0, {{0, 0, 1}, {64, 0, 1}}}}, true), true);
    const auto config = ConfigurationDescr::create(request.config(), block(cfg), USB_SPEED_HIGH);
    ASSERT_TRUE(config && config->updateFrom(block(cfg)));
    const auto& eps = config->getIfaceByIndex(0)->endpoints;
    EXPECT_EQ(eps[0]->maximumPacketSize, 512) << "0 asks for the computed size";
    EXPECT_EQ(eps[1]->maximumPacketSize, 64) << "the driver's size stays";
    EXPECT_NE(eps[0]->asString().find("CHANGE_MAX_PACKET"), std::string::npos);
  }
  // Written back into a record whose pipe asks for another size, it fails;
  // so does a record that disagrees on the flag.
  Request first(SelectConfiguration({{0, 0, {{64, 0, 1}, {}}}}, true), true);
  const auto config = ConfigurationDescr::create(first.config(), block(cfg), USB_SPEED_HIGH);
  ASSERT_TRUE(config && config->updateFrom(block(cfg)));
  // The model holds 64 with the flag set for the first pipe. One variant differs in the size, 128,
  // and the other in the flag, 0, so each mismatch is tried on its own.
  for (const auto& pipes : {std::vector<PipeSpec>{{128, 0, 1}, {}},
                            std::vector<PipeSpec>{{64, 0, 0}, {}}}) {
    Request other(SelectConfiguration({{0, 0, pipes}}, true), true);
    auto urb = other.config();
    EXPECT_FALSE(config->applyTo(urb));
  }
  // An empty vector is how asInterfaceInformation reports failure. The endpoint has the flag and
  // the new record does not, the same disagreement that applyTo refuses above.
  std::vector<std::uint8_t> info;
  config->getIfaceByIndex(0)->asInterfaceInformation(info, true);
  EXPECT_TRUE(info.empty()) << "a fresh record has PipeFlags 0";
}

TEST(DescriptorModel, SelectInterfaceReplacesHandles) {
  const auto camera = corvane::testing::AlternateSettingsConfig();
  Request request(SelectConfiguration({{0, 0, {{}}}, {1, 0, {}}}, true), true);
  const auto config = selectConfiguration(request, camera, USB_SPEED_HIGH);
  ASSERT_TRUE(config);
  // 0xFF as the alternate setting matches whichever setting interface 1 currently has, while an
  // exact 1 is not found as long as setting 0 is selected. findIfaceImpl returns interfaces.size()
  // when nothing matches, so its result must be checked before it is used as an index.
  EXPECT_EQ(config->findIface(1, 0xFF), config->getIfaceByIndex(1));
  EXPECT_FALSE(config->findIface(1, 1));
  EXPECT_EQ(config->findIfaceImpl(7, 0xFF), config->interfaces.size());
  const auto interruptEp = config->getIfaceByIndex(0)->endpoints[0];
  const std::uint64_t oldIface = config->getIfaceByIndex(1)->handle;

  // Both passes work on the same config. The second replaces the setting 1 that the first put in,
  // so by then there is an old endpoint whose handle must no longer resolve.
  for (const bool x64 : {true, false}) {
    Request select(SelectInterface({1, 1, {{}}}, config->handle, x64), x64);
    const auto urb = select.iface();
    EXPECT_EQ(urb.ConfigurationHandle(), x64 ? config->handle : (config->handle & 0xFFFFFFFF));
    const auto iface = InterfaceDescr::create(config, urb.interface());
    ASSERT_TRUE(iface);
    // The block that config kept from its own updateFrom completes the new interface too.
    ASSERT_TRUE(iface->updateFrom(tilo::usb_config_descriptor{config->getRealConfigDescr()}));
    // The match is on the interface number alone: setting 1 takes the place of setting 0, and the
    // old interface is handed back. getEndpoint then stops finding the old pipes, so a stale
    // handle resolves to nothing.
    const auto replaced = config->replaceIface(iface);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(config->findIface(1, 0xFF), iface);
    const auto ep = iface->endpoints[0];
    EXPECT_EQ(config->getEndpoint(ep->handle), ep);
    for (const auto& old : replaced->endpoints) EXPECT_FALSE(config->getEndpoint(old->handle));
    EXPECT_EQ(config->getEndpoint(interruptEp->handle), interruptEp) << "other interfaces stay";
    EXPECT_NE(iface->handle, oldIface);

    std::vector<std::uint8_t> info;
    iface->asInterfaceInformation(info, x64);
    ASSERT_EQ(info.size(), x64 ? 48u : 36u);
    // asInterfaceInformation writes a bare interface record with no URB header, so the view is
    // laid straight over info by assigning its base part. info must not be resized while the view
    // is in use.
    tilo::UsbdInterfaceInformation view;
    static_cast<tilo::LayoutView&>(view) = tilo::LayoutView::over(info.data(), info.size(), x64);
    EXPECT_EQ(view.Length(), info.size());
    EXPECT_EQ(view.InterfaceNumber(), 1);
    EXPECT_EQ(view.AlternateSetting(), 1);
    EXPECT_EQ(view.Class(), 0xFF);
    EXPECT_EQ(view.InterfaceHandle(), x64 ? iface->handle : (iface->handle & 0xFFFFFFFF));
    EXPECT_EQ(view.pipe(0).EndpointAddress(), 0x81);
    EXPECT_EQ(view.pipe(0).MaximumPacketSize(), 3072);
  }
  // An interface number the configuration does not have changes nothing.
  Request stray(SelectInterface({5, 0, {}}, config->handle, true), true);
  // create does not look the number up in config, so 5 passes here. replaceIface finds no match
  // and returns null.
  const auto strayIface = InterfaceDescr::create(config, stray.iface().interface());
  ASSERT_TRUE(strayIface);
  EXPECT_FALSE(config->replaceIface(strayIface));
}

TEST(DescriptorModel, PipesOfAnAlternateSettingTheDriverDidNotList) {
  const std::vector<std::uint8_t> cfg = {
      0x09, 0x02, 0x2E, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // config, 46 bytes
      0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  // interface 0 alt 0, no EPs
      0x09, 0x04, 0x00, 0x01, 0x02, 0xFF, 0x01, 0x02, 0x00,  // interface 0 alt 1, 2 EPs
      0x07, 0x05, 0x81, 0x01, 0x00, 0x02, 0x01,              // EP 1 IN isoch 512
      0x05, 0x24, 0x01, 0x02, 0x03,                          // class-specific, passed over
      0x07, 0x05, 0x02, 0x01, 0x00, 0x02, 0x01,              // EP 2 OUT isoch 512
  };
  Request request(SelectConfiguration({{0, 0, {}}}, true), true);
  const auto config = selectConfiguration(request, cfg, USB_SPEED_FULL);
  ASSERT_TRUE(config);

  Request select(SelectInterface({0, 1, {}}, config->handle, true), true);
  // The request lists no pipes, so the endpoints checked below are built by updateFrom from the
  // block.
  const auto iface = InterfaceDescr::create(config, select.iface().interface());
  ASSERT_TRUE(iface);
  ASSERT_TRUE(iface->updateFrom(block(cfg)));
  ASSERT_EQ(iface->endpoints.size(), 2u);
  // The index counts endpoint descriptors, so the 5-byte class-specific one between them leaves no
  // gap.
  EXPECT_EQ(iface->endpoints[0]->index, 0u);
  EXPECT_EQ(iface->endpoints[1]->index, 1u);
  EXPECT_EQ(iface->endpoints[1]->endpointAddress, 0x02);
  EXPECT_EQ(iface->endpoints[0]->maximumTransferSize, 256u) << "full-speed isochronous default";
  EXPECT_EQ(iface->interfaceProtocol, 0x02);
  EXPECT_EQ(iface->getEndpointByHandle(iface->endpoints[1]->handle), iface->endpoints[1]);
  EXPECT_FALSE(iface->getEndpointByIndex(2));

  // Once it has endpoints, a different count is refused.
  Request twoPipes(SelectInterface({0, 1, {{}}}, config->handle, true), true);
  const auto listed = InterfaceDescr::create(config, twoPipes.iface().interface());
  ASSERT_TRUE(listed);
  // One listed pipe stands against the two endpoints of setting 1, and the model is not stretched
  // to fit.
  EXPECT_FALSE(listed->updateFrom(block(cfg)));
}

TEST(DescriptorModel, BackToDescriptorBytesAndDumps) {
  const auto cfg = corvane::testing::MassStorageConfig();
  Request request(SelectConfiguration({kMassStorageRequest}, true), true);
  const auto config = selectConfiguration(request, cfg, USB_SPEED_HIGH);
  ASSERT_TRUE(config);
  // The kept block comes back byte for byte. asConfigDescriptor below rebuilds the bytes from the
  // model and writes zero for attributes and power, so it is no substitute for the original.
  EXPECT_EQ(std::vector<std::uint8_t>(config->getRealConfigDescr().begin(),
                                      config->getRealConfigDescr().end()),
            cfg);

  std::vector<std::uint8_t> out;
  config->asConfigDescriptor(out);
  const std::vector<std::uint8_t> expected = {
      0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00,  // attributes and power 0
      0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,
      0x07, 0x05, 0x81, 0x00, 0x00, 0x02, 0x00,  // bmAttributes 0
      0x07, 0x05, 0x02, 0x00, 0x00, 0x02, 0x00,
  };
  EXPECT_EQ(out, expected);

  const auto ep = config->getIfaceByIndex(0)->endpoints[0];
  // The handle is not a fixed number, so the expected text formats it the way the dump does, in
  // hexadecimal with a 0x prefix.
  std::ostringstream handle;
  handle << std::showbase << std::hex << ep->handle;
  EXPECT_EQ(ep->asString(), "ENDPOINT(Handle " + handle.str() +
                                ", EndpointAddress 0x81(#0x1), BULK IN, MaxTransferSize 0x344000, "
                                "MaxPacketSize 0x200(wMaxPacketSize 0x200), Interval 0) ");
  const std::string text = config->asString();
  // rfind with position 0 is a prefix test. The checks after it show that the interface text
  // follows the configuration's and the endpoint text follows the interface's.
  EXPECT_EQ(text.rfind("CONFIGURATION #1(Handle ", 0), 0u) << text;
  EXPECT_NE(text.find(", Interfaces 0x1) INTERFACE #0(Handle "), std::string::npos) << text;
  EXPECT_NE(text.find(", Class 0x8, SubClass 0x6, Protocol 0x50, Endpoints 0x2) ENDPOINT("),
            std::string::npos)
      << text;
}

TEST(DescriptorModel, HandlesAreUniqueAndNeverZero) {
  const auto cfg = corvane::testing::MassStorageConfig();
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    Request request(SelectConfiguration({kMassStorageRequest}, true), true);
    const auto config = selectConfiguration(request, cfg, USB_SPEED_HIGH);
    ASSERT_TRUE(config);
    seen.push_back(config->handle);
    for (const auto& iface : config->interfaces) {
      seen.push_back(iface->handle);
      for (const auto& ep : iface->endpoints) seen.push_back(ep->handle);
    }
  }
  // Each round collects four handles in the order they were given: configuration, interface, two
  // endpoints. Strictly rising values make all of them unique, even after earlier models went out
  // of scope, and with a non-zero first one none can be zero.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_NE(seen.front(), 0u);
}
