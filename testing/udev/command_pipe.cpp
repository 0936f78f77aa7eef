/*
 * Turns text lines into calls on a ScriptedUdev and sets up the fake USB surroundings of a
 * process. Run splits a line into words, checks them and makes one call such as plug or queue; a
 * refused line leaves the udev untouched. CommandPipe feeds it lines on the pipe's thread, and
 * ProcessUdev builds usbfs, udev and pipe in that order, since the later ones use the earlier.
 */
#include "testing/udev/command_pipe.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace corvane::testing::udev {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Accepts 1 to 999 with nothing after the digits and gives -1 otherwise: "12" gives 12, while
// "12a", "0" and "1000" give -1.
int Number(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end && *end == '\0' && value > 0 && value < 1000 ? static_cast<int>(value) : -1;
}

}  // namespace

bool CommandPipe::Run(ScriptedUdev& udev, const std::string& line, std::string& error) {
  const std::vector<std::string> words = Words(line);
  // Words yields no empty word, so words[0][0] is there to read.
  if (words.empty() || words[0][0] == '#') return true;
  const std::string& command = words[0];
  if (command == "plug" || command == "plug-hub" || command == "plug-vhci") {
    if (words.size() < 4 || Number(words[2]) < 0 || Number(words[3]) < 0) {
      error = "usage: " + command + " <sysname> <busnum> <devnum> [attribute=value ...]";
      return false;
    }
    usb::SimOptions options;
    // Set before SimAttributes reads the options, as it decides whether maxchild is "0", and with
    // that whether Enumerate lists the device.
    options.hub = command == "plug-hub";
    Plug device{words[1], SimAttributes(options, Number(words[2]), Number(words[3])), options, ""};
    if (command == "plug-vhci") device.parentSerial = "tilousb_vhci_hcd";
    for (std::size_t i = 4; i < words.size(); ++i) {
      const auto equals = words[i].find('=');
      if (equals == std::string::npos || equals == 0) {
        error = "not attribute=value: " + words[i];
        return false;
      }
      // The name becomes a file in the device's directory, so it has to be a single path
      // component.
      const std::string name = words[i].substr(0, equals);
      if (name.find('/') != std::string::npos || name == "." || name == "..") {
        error = "bad attribute name: " + name;
        return false;
      }
      // Replaces a default from SimAttributes if there is one. The cut is at the first '=', so
      // a=b=c stores "b=c".
      device.attributes[name] = words[i].substr(equals + 1);
    }
    udev.plug(device);
    return true;
  }
  if (command == "unplug" && words.size() == 2) {
    udev.unplug(words[1]);
    return true;
  }
  if (command == "event" && (words.size() == 2 || words.size() == 3)) {
    // event <action|-> [sysname]: "-" sends an event without action.
    const std::string action = words[1] == "-" ? "" : words[1];
    const std::string name = words.size() == 3 ? words[2] : "";
    udev.queue({action, name.empty() ? "" : udev.syspath(name).string(), name, ""});
    return true;
  }
  if (command == "overflow" && words.size() == 1) {
    udev.overflow();
    return true;
  }
  if (command == "hold" && words.size() == 1) {
    udev.hold();
    return true;
  }
  if (command == "release" && words.size() == 1) {
    udev.release();
    return true;
  }
  error = "unknown command: " + line;
  return false;
}

CommandPipe::CommandPipe(ScriptedUdev& udev, std::filesystem::path path)
    : udev_(udev), server_(std::move(path), 65536, "udev command pipe", [this](const std::string& line) {
        std::string error;
        if (!Run(udev_, line, error)) std::fprintf(stderr, "udev command pipe: %s\n", error.c_str());
      }) {}

CommandPipe::~CommandPipe() = default;

ProcessUdev::ProcessUdev(const std::filesystem::path& root) {
  usbfs_.install();
  udev_ = std::make_unique<ScriptedUdev>(root, &usbfs_);
  udev_->install();
  pipe_ = std::make_unique<CommandPipe>(*udev_, pipePath());
}

ProcessUdev::~ProcessUdev() {
  // The pipe goes first, because its thread may be in the middle of a command on *udev_.
  pipe_.reset();
  udev_.reset();
}

std::filesystem::path ProcessUdev::pipePath() const { return udev_->root() / "udev-commands"; }

}  // namespace corvane::testing::udev
