#pragma once

// Drives a scripted udev from outside the process: one command per line
// written to a named pipe (see README.md).

#include <filesystem>
#include <memory>
#include <string>

#include "testing/support/line_pipe_server.h"
#include "testing/udev/scripted_udev.h"
#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"

namespace corvane::testing::udev {

class CommandPipe {
 public:
  // Makes the pipe at `path` and serves it until destruction.
  CommandPipe(ScriptedUdev& udev, std::filesystem::path path);
  ~CommandPipe();
  CommandPipe(const CommandPipe&) = delete;
  CommandPipe& operator=(const CommandPipe&) = delete;

  // Runs one command line; false (with the reason in `error`) when it is
  // not understood.
  static bool Run(ScriptedUdev& udev, const std::string& line, std::string& error);

 private:
  ScriptedUdev& udev_;
  LinePipeServer server_;  // last: stops before what its handler uses
};

// Everything a process without USB needs for the hot-plug watcher: the fake
// usbfs, instant host pauses, the scripted udev and its command pipe at
// "<root>/udev-commands", installed while the object lives. The watcher's
// monitor thread uses it until the watcher stops (which a program never
// does), so a program makes it once and keeps it for its whole life.
class ProcessUdev {
 public:
  explicit ProcessUdev(const std::filesystem::path& root);
  ~ProcessUdev();

  ScriptedUdev& udev() { return *udev_; }
  usb::FakeUsbfs& usbfs() { return usbfs_; }
  std::filesystem::path pipePath() const;

 private:
  usb::FakeHost host_;
  usb::FakeUsbfs usbfs_;
  std::unique_ptr<ScriptedUdev> udev_;
  std::unique_ptr<CommandPipe> pipe_;
};

}  // namespace corvane::testing::udev
