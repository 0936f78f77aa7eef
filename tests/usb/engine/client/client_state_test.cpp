/*
 * Exercises the stored descriptor and pipe handles directly, with neither a client nor a link. A
 * configuration is parsed first, because select URBs are built from it, and select replies then
 * fill in the handles looked up by endpoint address. Faulty input is made by changing or cutting a
 * sound descriptor or reply, and the outcome is read from URB lengths, handles, log lines and the
 * dump text.
 */
#include "usb/engine/client/client_device_state.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/usb/engine/core/engine_log_capture.h"
#include "usb/engine/core/le_bytes.h"

namespace tilo {
namespace {

using testing::EngineLogCapture;

// Interface 0 starts at byte 9 with endpoints 0x81 at 18 and 0x02 at 25; interface 1 starts at 32
// with endpoint 0x83 at 41. The tests patch and cut by these offsets, and the total of 48 is also
// stored in bytes 2 and 3.
const std::vector<std::uint8_t> kConfig = {
    9, 2, 48, 0, 2, 1, 0, 0x80, 50,  //
    9, 4, 0, 0, 2, 0xFF, 0, 0, 0,    //
    7, 5, 0x81, 2, 0, 2, 0,          //
    7, 5, 0x02, 2, 0, 2, 0,          //
    9, 4, 1, 0, 1, 0xFF, 0, 0, 0,    //
    7, 5, 0x83, 3, 8, 0, 1,          //
};

// The length of the select-configuration URB built for value 1, 0 when
// none was built.
std::size_t selectLength(ClientDeviceState& state) {
  const buffer urb = state.makeSelectConfiguration(1);
  // Reads the URB's own length field, which does not count the configuration descriptor appended
  // behind it.
  return urb.size() >= 2 ? le::get16(urb.data(), 0) : 0;
}

TEST(ClientDeviceState, ConfigurationWalkStopsAtBrokenDescriptors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t length;  // of the select URB for configuration 1
  };
  auto withAt = [](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> b = kConfig;
    b[at] = value;
    return b;
  };
  auto cut = [](std::size_t n) { return std::vector<std::uint8_t>(kConfig.begin(), kConfig.begin() + n); };
  std::vector<std::uint8_t> shortInterface(kConfig.begin(), kConfig.begin() + 32);
  // A three-byte interface descriptor followed by a sound endpoint. The walk steps over the first
  // and adds the endpoint to interface 0, giving 24 + 3 * 24 = 96.
  for (std::uint8_t b : {3, 4, 1, 7, 5, 0x83, 3, 8, 0, 1}) shortInterface.push_back(b);
  // The header takes 40 bytes, each interface 24, and each pipe 24 more. The whole descriptor
  // gives 40 + (24 + 2 * 24) + (24 + 24) = 160, and a walk that stops early keeps what it had
  // counted until then.
  const Case cases[] = {
      {"whole", kConfig, 40 + 72 + 48},
      {"zero length endpoint", withAt(18, 0), 40 + 24},         // interface 0, no pipes yet
      {"one-byte endpoint", withAt(18, 1), 40 + 24},
      {"endpoint past the end", withAt(41, 40), 40 + 72 + 24},  // last endpoint not counted
      {"cut inside an endpoint", cut(45), 40 + 72 + 24},
      {"short interface is skipped", shortInterface, 40 + 96},  // 0x83 counts on interface 0
      {"nine bytes only", cut(9), 40},
  };
  for (const Case& c : cases) {
    ClientDeviceState state;
    state.parseConfig(c.bytes.data(), c.bytes.size(), c.bytes.size());
    EXPECT_EQ(selectLength(state), c.length) << c.what;
  }
}

TEST(ClientDeviceState, SelectionReplyKeepsTheEntriesBeforeAFault) {
  ClientDeviceState state;
  state.parseConfig(kConfig.data(), kConfig.size(), kConfig.size());
  buffer request = state.makeSelectConfiguration(1);
  // Cuts off the appended descriptor and leaves the 160 bytes of the URB itself.
  request.resize(160);
  auto* u = reinterpret_cast<std::uint8_t*>(request.data());
  le::put64(u, 32, 0xC0F1);
  const std::uint8_t eps[] = {0x81, 0x02};
  for (int i = 0; i < 2; ++i) {
    // Pipe i of interface 0 starts at 40 + 24 + 24 * i, with its address at +2 and its handle at
    // +8. Interface 1 starts at 112, so its only pipe is at 136.
    u[64 + 24 * i + 2] = eps[i];
    le::put64(u, 64 + 24 * i + 8, 0x100 + i);
  }
  u[136 + 2] = 0x83;
  le::put64(u, 136 + 8, 0x200);

  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    int width;
    const char* line;
    std::uint64_t handle83;
  };
  // The first case rewrites the length already there. In the others, entry 1 at 112 really has 48
  // bytes: 20 is less than its 24-byte head, 60 runs past the end at 160, and 7 pipes at 128 do
  // not fit its length.
  const Case cases[] = {
      {"sound", 0, 160, 2, nullptr, 0x200},
      {"second entry too short", 112, 20, 2, "Too short interface descriptor received", 0},
      {"second entry too long", 112, 60, 2, "Too long interface descriptor received", 0},
      {"second entry pipes disagree", 128, 7, 4, "Broken interface descriptor received", 0},
  };
  // All cases share one state. The sound one sets 0x83 to 0x200, so the 0 expected afterwards also
  // shows that a new reply clears old handles.
  for (const Case& c : cases) {
    EngineLogCapture::Get().Clear();
    buffer reply;
    reply.assign(request.data(), request.size());
    if (c.width == 2) {
      le::put16(reply.data(), c.at, static_cast<std::uint16_t>(c.value));
    } else {
      le::put32(reply.data(), c.at, c.value);
    }
    Urb urb;
    static_cast<LayoutView&>(urb) =
        LayoutView::over(reinterpret_cast<std::uint8_t*>(reply.data()), reply.size(), true);
    state.selectConfigurationCompleted(urb);
    EXPECT_EQ(state.getPipeHandle(0x81), 0x100u) << c.what;
    EXPECT_EQ(state.getPipeHandle(0x02), 0x101u) << c.what;
    EXPECT_EQ(state.getPipeHandle(0x83), c.handle83) << c.what;
    EXPECT_EQ(state.endpointAddress(0x101).value_or(-1), 0x02) << c.what;
    if (c.line) {
      EXPECT_TRUE(EngineLogCapture::Get().Contains(c.line)) << c.what;
    }
  }
}

TEST(ClientDeviceState, InterfaceReplyTakesOnlyThePipesThatFit) {
  ClientDeviceState state;
  state.parseConfig(kConfig.data(), kConfig.size(), kConfig.size());
  // An interface entry claiming a million pipes with room for one.
  std::vector<std::uint8_t> entry(48);
  // 24 bytes of head and 24 for one pipe, whatever the count at 16 claims.
  le::put16(entry.data(), 0, 48);
  le::put32(entry.data(), 16, 1000000);
  entry[24 + 2] = 0x83;
  le::put64(entry.data(), 24 + 8, 0x77);
  UsbdInterfaceInformation view;
  static_cast<LayoutView&>(view) = LayoutView::over(entry.data(), entry.size(), true);
  state.selectInterfaceCompleted(view);
  EXPECT_EQ(state.getPipeHandle(0x83), 0x77u);
  // The count stored is what fitted, so the next selection stays small.
  const buffer urb = state.makeSelectInterface(0, 0);
  // 32 bytes of header, 24 for the interface and 24 for the single pipe kept; the claimed million
  // would not fit a 16-bit length.
  EXPECT_EQ(le::get16(urb.data(), 0), 32 + 24 + 24);
}

TEST(ClientDeviceState, DumpShowsConfigurationAndHandles) {
  ClientDeviceState state;
  EXPECT_EQ(state.dump(), "[C] config #0, ifnum #0, altnum #0");
  state.parseConfig(kConfig.data(), kConfig.size(), 0x30);
  // Called for its side effect: it makes configuration 1 the current one, which the dump then
  // names.
  state.makeSelectConfiguration(1);
  std::vector<std::uint8_t> entry(48);
  le::put16(entry.data(), 0, 48);
  le::put32(entry.data(), 16, 1);
  entry[24 + 2] = 0x81;
  le::put64(entry.data(), 24 + 8, 0xABC);
  UsbdInterfaceInformation view;
  static_cast<LayoutView&>(view) = LayoutView::over(entry.data(), entry.size(), true);
  state.selectInterfaceCompleted(view);
  // The configuration handle is still 0 because only an interface reply was handled. 0x30 is the
  // total length passed to parseConfig.
  EXPECT_EQ(state.dump(), "[C] CONFIG #1, handle 0, descr 0x30, #2[0.0] => 1 pipes, epaddr:handle { 0x81:0xabc }");
}

}  // namespace
}  // namespace tilo
