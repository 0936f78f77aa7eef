/*
 * Drives a simulated udev through text commands and checks what the device watcher makes of them.
 * The first test calls the command parser directly; the others write lines to the pipe and poll
 * the watcher's snapshot until it shows the result. Polling is needed because the watcher's map
 * follows a write with some delay.
 */
#include "testing/udev/command_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/usb/devices/watcher_fixture.h"
#include "usb/devices/linux_device.h"

namespace corvane::USB::test {
namespace {

bool Write(const std::filesystem::path& pipe, const std::string& text) {
  // Without O_CREAT a missing pipe makes the open fail instead of leaving a plain file in its
  // place.
  const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Waits (bounded) until the watcher's map satisfies `check`.
template <typename Check>
bool WaitForMap(Check check) {
  // 2000 rounds of 10 ms bound the wait at about 20 seconds plus the checks.
  for (int i = 0; i < 2000; ++i) {
    if (check(Notifications::SnapshotForTests())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(CommandPipeTest, RejectsWhatItDoesNotUnderstand) {
  corvane::testing::TempRoot root;
  udevsim::ScriptedUdev udev(root.Path(), nullptr);
  const char* bad[] = {"plug", "plug 1-1 1", "plug 1-1 x 2", "plug 1-1 1 0", "plug 1-1 1 2 novalue",
                       "plug 1-1 1 2 =v", "plug 1-1 1 2 ../x=1", "unplug", "unplug a b",
                       "event", "overflow now", "reboot"};
  // Each bad line must both fail and leave an error text.
  for (const char* line : bad) {
    std::string error;
    EXPECT_FALSE(udevsim::CommandPipe::Run(udev, line, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
  std::string error;
  EXPECT_TRUE(udevsim::CommandPipe::Run(udev, "", error));
  EXPECT_TRUE(udevsim::CommandPipe::Run(udev, "# a comment", error));
}

TEST_F(WatcherTest, CommandPipeDrivesTheWatcherFromOutside) {
  udevsim::CommandPipe pipe(udev_, root_.Path() / "udev-commands");
  StartQuiet();
  ASSERT_TRUE(Write(root_.Path() / "udev-commands",
                    "plug 1-1 1 2 product=Pipe\n"
                    "plug-hub 1-2 1 3\n"
                    "plug-vhci 2-1 2 2\n"
                    "plug 1-3 1 4\n"));
  // Four plugs leave two entries, as the hub and the vhci device are not listed. Asking for 1-3,
  // the last line sent, keeps the wait from ending before the batch is through.
  ASSERT_TRUE(WaitForMap([](const Devices& map) { return map.size() == 2 && map.count("1-3"); }));
  const auto device = std::dynamic_pointer_cast<LinuxDevice>(Notifications::SnapshotForTests().at("1-1"));
  EXPECT_EQ(device->product, "Pipe");
  ASSERT_TRUE(Write(root_.Path() / "udev-commands", "unplug 1-1\n"));
  ASSERT_TRUE(WaitForMap([](const Devices& map) { return map.size() == 1; }));
  ASSERT_TRUE(Write(root_.Path() / "udev-commands", "unplug 1-3\nplug 1-4 1 5\noverflow\n"));
  // The map already held one entry before this batch, so the size alone would not show that 1-3
  // gave way to 1-4.
  ASSERT_TRUE(WaitForMap([](const Devices& map) { return map.size() == 1 && map.count("1-4"); }));
}

// The whole-process form, as a simulated node uses it.
TEST(ProcessUdevTest, ServesTheWatcherOfAProcess) {
  corvane::testing::TempRoot root;
  {
    // The inner block ends this object before the last check, which expects its pipe to be gone.
    udevsim::ProcessUdev process(root.Path());
    EXPECT_TRUE(std::filesystem::exists(process.pipePath()));
    Notifications::Setup({});
    ASSERT_TRUE(Write(process.pipePath(), "plug 1-1 1 2\n"));
    ASSERT_TRUE(WaitForMap([](const Devices& map) { return map.count("1-1") == 1; }));
    EXPECT_EQ(process.usbfs().openFiles("/dev/bus/usb/001/002"), 0);
    // Stops the watcher while the simulated udev it uses still exists.
    Notifications::StopForTests();
  }
  EXPECT_FALSE(std::filesystem::exists(root.Path() / "udev-commands"));
}

}  // namespace
}  // namespace corvane::USB::test
