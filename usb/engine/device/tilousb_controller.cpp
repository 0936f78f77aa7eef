/*
 * Speaks a length-prefixed text protocol with the USB engine service over a Unix socket whose
 * bytes the owner's handler moves. Outgoing calls build a command word with optional arguments and
 * end in writeToDaemon, which frames and writes the text. Incoming bytes gather in onDataAvailable
 * over repeated calls, first a prefix and then a text, which parseMsg splits and dispatchMsg hands
 * to a table row that checks the arguments and raises a handler event. Both directions need the
 * handler, so set it before sending or reading. Nothing here matches a reply to the command that
 * caused it.
 */
#include "usb/engine/device/tilousb_controller.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/system_root.h"
#include "core/tools.h"
#include "usb/engine/core/text_helpers.h"
#include "usb/engine/device/lexical_number.h"

namespace quenmark {

namespace {

using Args = std::vector<std::string>;

// The reader collects exactly this many bytes before it asks decodeMsgLength how long the
// following text is.
constexpr int kPrefixSize = 3;
// The engine service's own directory under /var/tmp.
constexpr const char* kServiceDirectory = "tilousb";

std::string error_text(int number) { return corvane::Core::Tools::Compat::strerror(number); }

}  // namespace

// The reader has two stages: m_inHeader tells whether m_buffer is filling with a prefix or a text,
// and m_wanted how large it must grow. The three fields belong together, so a change to one has to
// keep the others in step.
class TilousbController::Impl {
 public:
  using Handler = bool (Impl::*)(const Args&);

  TilousbEventHandler* m_handler = nullptr;
  std::string m_buffer;
  // The full size the current stage must reach, not what is left: 3 for a prefix, then the decoded
  // length for a text.
  int m_wanted = kPrefixSize;
  bool m_inHeader = true;

  void clear() {
    m_buffer.clear();
    m_wanted = kPrefixSize;
    m_inHeader = true;
  }

  // The single blank is the separator between word and arguments, the same one parseMsg looks for
  // in incoming texts.
  int writeToDaemon(const std::string& word, const std::string& arguments) {
    return writeToDaemon(word + " " + arguments);
  }

  // Every command ends here. The trace comes before framing, so a text that is then refused for
  // its length, or fails to be written, has still been traced.
  int writeToDaemon(const std::string& text) {
    if (m_handler == nullptr) return EINVAL;
    m_handler->onTrace(text, false);
    std::string framed;
    // The clamp keeps the narrowing to unsigned honest: without it a size of 0x100000005 would be
    // passed on as 5.
    const int error = encodeMsgLength(framed, static_cast<unsigned>(
                                                  std::min<std::size_t>(text.size(), 0xFFFFFFFFu)));
    if (error != 0) {
      m_handler->onAlert("encodeMsgLength(" + text + "): " + error_text(error));
      return error;
    }
    framed += text;
    // Prefix and text go out in one call, and a count short of the whole frame is reported as EIO
    // rather than continued.
    const long written = m_handler->writeData(framed.data(), framed.size());
    if (written < 1 || static_cast<std::size_t>(written) != framed.size()) return EIO;
    return 0;
  }

  // The kind of record is checked before anything is traced or sent, so a remote record gives
  // EINVAL and the service sees nothing. The remote variant below mirrors this.
  int localCommand(const char* word, const Device& device, bool withPassword) {
    if (!device.isLocal()) return EINVAL;
    return writeToDaemon(word, device.asString(withPassword));
  }

  int remoteCommand(const char* word, const Device& device, bool withPassword) {
    if (!device.isRemote()) return EINVAL;
    return writeToDaemon(word, device.asString(withPassword));
  }

  // Makes one readData call per invocation, so a message needs at least two: one for its prefix
  // and one for its text. A result of 0 means progress, not that a message was complete. A text
  // that fails to parse is also 0, because such errors go to onAlert.
  int onDataAvailable(long count) {
    if (m_handler == nullptr) return EINVAL;
    // With 1 of 3 prefix bytes held, need is 2: a count of 10 or -1 requests 2 bytes and a count
    // of 1 requests 1. Never asking for more keeps the start of the next message out of this
    // buffer.
    const std::size_t need = static_cast<std::size_t>(m_wanted) - m_buffer.size();
    const std::size_t request =
        count < 0 || static_cast<std::size_t>(count) >= need ? need : static_cast<std::size_t>(count);
    char chunk[4096];
    const long got = m_handler->readData(chunk, request);
    if (got == 0) return ENODATA;
    if (got < 0) return EIO;
    // A handler that claims more than was requested is refused before the append, which would
    // otherwise copy bytes beyond the requested part of chunk.
    if (static_cast<std::size_t>(got) > request) return EINVAL;
    m_buffer.append(chunk, static_cast<std::size_t>(got));
    if (m_buffer.size() < static_cast<std::size_t>(m_wanted)) return 0;

    if (m_inHeader) {
      const int length = decodeMsgLength(m_buffer.data(), static_cast<unsigned>(m_buffer.size()));
      if (length < 0) {
        // errno is saved first because building the alert or the handler itself may change it.
        const int error = errno;
        m_handler->onAlert("decodeMsgLength(" + m_buffer + "): " + error_text(error));
        return error;
      }
      m_buffer.clear();
      // A prefix announcing length 0 has no text to wait for, so the reader stays in the header
      // stage and the next byte starts another prefix.
      if (length > 0) {
        m_wanted = length;
        m_inHeader = false;
      }
      return 0;
    }
    // The reader is back at a prefix before the message is handled, so a
    // handler may read on.
    const std::string text = std::move(m_buffer);
    // A moved-from string has unspecified content, so this also makes m_buffer reliably empty.
    clear();
    m_handler->onTrace(text, true);
    parseMsg(text);
    return 0;
  }

  // Only the first blank separates, so later blanks stay inside the arguments. "version 1.2" gives
  // the word "version" and one argument; a text without a blank is all word, with an empty
  // argument list.
  void parseMsg(const std::string& text) {
    const std::size_t blank = text.find(' ');
    const std::string word = text.substr(0, blank);
    Args args;
    if (blank != std::string::npos) {
      const std::string rest = text.substr(blank + 1);
      if (!split_and_unescape(args, rest, ',')) {
        m_handler->onAlert("Malformed string: " + rest);
        return;
      }
    }
    dispatchMsg(text, word, args);
  }

  // A row returning false means its arguments were refused and no event was raised; the whole text
  // is then reported. An unknown word is reported and dropped, so the reader carries on with the
  // next message.
  void dispatchMsg(const std::string& text, const std::string& word, const Args& args) {
    const auto& table = messages();
    const auto row = table.find(word);
    if (row == table.end()) {
      m_handler->onAlert("Unexpected command: " + word);
      return;
    }
    if (!(this->*(row->second))(args)) m_handler->onAlert("Parse error: " + text);
  }

  // One row per message word.
  static const std::unordered_map<std::string, Handler>& messages() {
    // These are incoming words, and some also serve as commands with another sense: "offline" sent
    // asks for a disconnect, while "offline" received raises onDisconnected. A new message needs a
    // row here and a method of the Handler type.
    static const std::unordered_map<std::string, Handler> table = {
        {"online", &Impl::msg_connected},
        {"connecting", &Impl::msg_connecting},
        {"offline", &Impl::msg_disconnected},
        {"reconnect", &Impl::msg_reconnecting},
        {"disconnecting", &Impl::msg_disconnecting},
        {"delete", &Impl::msg_delete},
        {"loglevel", &Impl::msg_loglevel},
        {"device_info", &Impl::msg_device_info},
        {"device_added", &Impl::msg_device_added},
        {"device_removed", &Impl::msg_device_removed},
        {"shared", &Impl::msg_port_shared},
        {"shared_eol", &Impl::msg_shared_oel},
        {"unshared", &Impl::msg_port_unshared},
        {"acquired", &Impl::msg_device_acquired},
        {"released", &Impl::msg_device_released},
        {"plugged_eol", &Impl::msg_plugged_eol},
        {"server", &Impl::msg_server},
        {"server_device", &Impl::msg_server_device},
        {"server_device_eol", &Impl::msg_server_device_eol},
        {"remote_eol", &Impl::msg_remote_devices_eol},
        {"version", &Impl::msg_version},
        {"alert", &Impl::msg_alert},
        {"compress", &Impl::msg_compress},
    };
    return table;
  }

  // The event is a template argument, so each msg_ method built on this remains a plain member
  // that fits the table. Fields that do not yield a remote record raise no event and return false.
  template <void (TilousbEventHandler::*Call)(const Device&)>
  bool remoteRecord(const Args& args) {
    const Device device(args, false);
    if (!device.isRemote()) return false;
    (m_handler->*Call)(device);
    return true;
  }

  bool msg_connected(const Args& a) { return remoteRecord<&TilousbEventHandler::onConnected>(a); }
  bool msg_connecting(const Args& a) { return remoteRecord<&TilousbEventHandler::onConnecting>(a); }
  bool msg_disconnected(const Args& a) {
    return remoteRecord<&TilousbEventHandler::onDisconnected>(a);
  }
  bool msg_reconnecting(const Args& a) {
    return remoteRecord<&TilousbEventHandler::onReconnecting>(a);
  }
  bool msg_disconnecting(const Args& a) {
    return remoteRecord<&TilousbEventHandler::onDisconnecting>(a);
  }
  bool msg_delete(const Args& a) { return remoteRecord<&TilousbEventHandler::onDeleted>(a); }
  bool msg_server_device(const Args& a) {
    return remoteRecord<&TilousbEventHandler::onServerDevice>(a);
  }

  // Exactly one argument is taken, and a name for which getLoglevelValue gives a negative number
  // is refused.
  bool msg_loglevel(const Args& args) {
    if (args.size() != 1) return false;
    const int level = getLoglevelValue(args[0]);
    if (level < 0) return false;
    m_handler->onLoglevel(level);
    return true;
  }

  // All thirteen fields must be present, and fields 1, 5 and 12 must be positive or the message is
  // refused. Field 1 goes through the 16-bit parser, so "-1" arrives as 65535. Field 0 is passed
  // beside the record as its id.
  bool msg_device_info(const Args& args) {
    if (args.size() != 13) return false;
    DeviceInfo info;
    if (!lexicalUShort(args[1], info.num1) || info.num1 == 0) return false;
    if (!lexicalInt(args[5], info.num5) || info.num5 <= 0) return false;
    if (!lexicalInt(args[12], info.num12) || info.num12 < 1) return false;
    // The others are taken as 0 when they are no number.
    const std::pair<int, int*> lenient[] = {{2, &info.num2}, {3, &info.num3}, {4, &info.num4},
                                           {6, &info.num6}, {7, &info.num7}, {8, &info.num8}};
    for (const auto& [index, field] : lenient) {
      if (!lexicalInt(args[static_cast<std::size_t>(index)], *field)) *field = 0;
    }
    info.text9 = args[9];
    info.text10 = args[10];
    info.text11 = args[11];
    m_handler->onDeviceInfo(args[0], info);
    return true;
  }

  // The number may be 0 but not negative, and the list must hold exactly three fields. The flag is
  // all that separates the two messages.
  bool do_msg_device_added_removed(const Args& args, bool added) {
    int number = 0;
    if (args.size() != 3 || !lexicalInt(args[1], number) || number < 0) return false;
    m_handler->onDeviceAddedRemoved(args[0], number, args[2], added);
    return true;
  }
  bool msg_device_added(const Args& a) { return do_msg_device_added_removed(a, true); }
  bool msg_device_removed(const Args& a) { return do_msg_device_added_removed(a, false); }

  // The fields are read as a local record here, unlike in remoteRecord, so a record with a remote
  // host is refused.
  bool do_msg_port_shared_unshared(const Args& args, bool shared) {
    const Device device(args, true);
    if (!device.isLocal()) return false;
    m_handler->onPortSharedUnshared(device, shared);
    return true;
  }
  bool msg_port_shared(const Args& a) { return do_msg_port_shared_unshared(a, true); }
  bool msg_port_unshared(const Args& a) { return do_msg_port_shared_unshared(a, false); }

  bool do_msg_device_acquired_released(const Args& args, bool acquired) {
    const Device device(args, true);
    if (!device.isLocal()) return false;
    m_handler->onDeviceAcquiredReleased(device, acquired);
    return true;
  }
  bool msg_device_acquired(const Args& a) { return do_msg_device_acquired_released(a, true); }
  bool msg_device_released(const Args& a) { return do_msg_device_acquired_released(a, false); }

  // The end markers ignore their arguments, so extra fields do not make them parse errors.
  bool msg_shared_oel(const Args&) {
    m_handler->onSharedDevicesEnd();
    return true;
  }
  bool msg_plugged_eol(const Args&) {
    m_handler->onPluggedDevicesEnd();
    return true;
  }
  bool msg_remote_devices_eol(const Args&) {
    m_handler->onRemoteDevicesEnd();
    return true;
  }

  // Exactly one argument is required: a comma left unescaped in an alert text would split it in
  // two and turn it into a parse error.
  template <void (TilousbEventHandler::*Call)(const std::string&)>
  bool oneArgument(const Args& args) {
    if (args.size() != 1) return false;
    (m_handler->*Call)(args[0]);
    return true;
  }
  bool msg_server(const Args& a) { return oneArgument<&TilousbEventHandler::onServer>(a); }
  bool msg_server_device_eol(const Args& a) {
    return oneArgument<&TilousbEventHandler::onServerDevicesEnd>(a);
  }
  bool msg_version(const Args& a) { return oneArgument<&TilousbEventHandler::onVersion>(a); }
  bool msg_alert(const Args& a) { return oneArgument<&TilousbEventHandler::onAlert>(a); }

  // Only the two exact words are accepted, so the flag passed on is false for "fast" alone and not
  // for any unknown word.
  bool msg_compress(const Args& args) {
    if (args.size() != 1 || (args[0] != "best" && args[0] != "fast")) return false;
    m_handler->onCompressionHint(args[0] == "best");
    return true;
  }
};

TilousbController::TilousbController() : impl_(std::make_shared<Impl>()) {
  Impl::messages();  // the table is built once, before any message arrives
}

TilousbController::~TilousbController() = default;

void TilousbController::setEventHandler(TilousbEventHandler* handler) {
  impl_->m_handler = handler;
}

std::string TilousbController::getSocketPath() {
  return corvane::Core::SystemPath(get_writeable_rootfs() + "/var/tmp/" + kServiceDirectory +
                                   "/control");
}

// The descriptor belongs to the caller. The controller does not keep it; the handler has to read
// and write through it.
int TilousbController::connect() {
  const std::string path = getSocketPath();
  sockaddr_un address{};
  // Refusing a path that fills sun_path leaves room for a zero byte after it, which the zeroed
  // address supplies.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The length counts the family and the path bytes without the closing zero: a path of 20 bytes
  // gives 22 with a two-byte family.
  const auto length = static_cast<socklen_t>(path.size() + sizeof address.sun_family);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // close may overwrite errno, so the reason connect failed is put back for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int TilousbController::onDataAvailable(long count) { return impl_->onDataAvailable(count); }
void TilousbController::clearDataAvailable() { impl_->clear(); }

// Only this command and remoteConnect ask for the password field in the service form; the other
// device commands leave it out.
int TilousbController::localShare(const Device& d) { return impl_->localCommand("share", d, true); }
int TilousbController::localUnshare(const Device& d) {
  return impl_->localCommand("unshare", d, false);
}
int TilousbController::localDisconnectClient(const Device& d) {
  return impl_->localCommand("break", d, false);
}
int TilousbController::remoteAdd(const Device& d) { return impl_->remoteCommand("add", d, false); }
int TilousbController::remoteConnect(const Device& d, bool persistent) {
  return impl_->remoteCommand(persistent ? "online_persistent" : "online", d, true);
}
int TilousbController::remoteDisconnect(const Device& d) {
  return impl_->remoteCommand("offline", d, false);
}
int TilousbController::remoteDelete(const Device& d) {
  return impl_->remoteCommand("delete", d, false);
}

int TilousbController::findServerDevices(const std::string& server) {
  if (server.empty()) return EINVAL;
  // Escaping the comma keeps a server name that contains one a single argument.
  return impl_->writeToDaemon("server_devices", escape(server, ","));
}

// A level without a name gives EINVAL and nothing is sent.
int TilousbController::setLoglevel(int level) {
  const char* name = getLoglevelStr(level);
  if (name == nullptr) return EINVAL;
  return impl_->writeToDaemon("loglevel", name);
}

// The result is the send status, not the level, which reaches the handler through onLoglevel when
// a "loglevel" message is read. The other queries below work alike: their answers come as events,
// so the owner must keep calling onDataAvailable.
int TilousbController::getLoglevel() { return impl_->writeToDaemon("loglevel"); }
int TilousbController::setCompressionHint(bool best) {
  return impl_->writeToDaemon("compress", best ? "best" : "fast");
}
int TilousbController::getCompressionHint() { return impl_->writeToDaemon("compress"); }
int TilousbController::enumLocalDeviceTree() { return impl_->writeToDaemon("plugged_devices"); }
int TilousbController::enumSharedDevices() { return impl_->writeToDaemon("shared_devices"); }
int TilousbController::enumRemoteDevices() { return impl_->writeToDaemon("remote_devices"); }
int TilousbController::findServers() { return impl_->writeToDaemon("servers"); }
int TilousbController::localUnshareAll() { return impl_->writeToDaemon("unshare_all"); }
int TilousbController::reloadDaemon() { return impl_->writeToDaemon("reload_daemon"); }
int TilousbController::stopDaemon() { return impl_->writeToDaemon("stop_daemon"); }
int TilousbController::getVersion() { return impl_->writeToDaemon("version"); }
int TilousbController::saveDevices() { return impl_->writeToDaemon("save_devices"); }

}  // namespace quenmark
