/*
 * Runs a TilousbController on one end of a Unix socket pair while the test plays the service on
 * the other end. Incoming bytes pass through the handler's readData into the controller, which
 * parses them and calls back into the same handler, where they are recorded as text to compare.
 * Commands go the other way: a controller method builds and frames the text, hands it to
 * writeData, and the test reads it from the peer. A frame is three upper-case hexadecimal digits
 * of length, then the text. The last test leaves the pair aside and connects to a listening socket
 * by its path.
 */
#include "usb/engine/device/tilousb_controller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace {

using quenmark::Device;
using quenmark::DeviceInfo;
using quenmark::TilousbController;

// Writes every event as one line of text so that a test compares one list.
class RecordingHandler : public quenmark::TilousbEventHandler {
 public:
  explicit RecordingHandler(int fd) : fd_(fd) {}

  // A writeLimit_ of 0 or more cuts the length first, so the controller sees a short count.
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test program.
  long writeData(const char* data, std::size_t length) override {
    if (writeLimit_ >= 0 && length > static_cast<std::size_t>(writeLimit_)) {
      length = static_cast<std::size_t>(writeLimit_);
    }
    return ::send(fd_, data, length, MSG_NOSIGNAL);
  }
  // The length is noted before the override or the limit applies, so requests holds what the
  // controller asked for, not what it got. An override touches neither the buffer nor the socket.
  // Otherwise recv blocks while nothing is waiting, so a test must have bytes queued, or the peer
  // shut down, before it calls onDataAvailable.
  long readData(char* buffer, std::size_t length) override {
    requests.push_back(length);
    if (readOverride_) return *readOverride_;
    if (readLimit_ > 0 && length > readLimit_) length = readLimit_;
    return ::recv(fd_, buffer, length, 0);
  }
  void onAlert(const std::string& t) override { events.push_back("alert:" + t); }
  // Traces go to a list of their own, so that events can be compared without the raw message texts
  // in between.
  void onTrace(const std::string& t, bool in) override {
    traces.push_back((in ? "in:" : "out:") + t);
  }
  void onVersion(const std::string& v) override { events.push_back("version:" + v); }
  void onLoglevel(int l) override { events.push_back("loglevel:" + std::to_string(l)); }
  void onPluggedDevicesEnd() override { events.push_back("plugged_eol"); }
  void onSharedDevicesEnd() override { events.push_back("shared_eol"); }
  void onRemoteDevicesEnd() override { events.push_back("remote_eol"); }
  void onServer(const std::string& s) override { events.push_back("server:" + s); }
  void onServerDevice(const Device& d) override { Dev("server_device", d); }
  void onServerDevicesEnd(const std::string& s) override {
    events.push_back("server_device_eol:" + s);
  }
  void onDeviceInfo(const std::string& id, const DeviceInfo& i) override {
    // All twelve values are written in order, so a number the parser replaced shows up: a third
    // value of x is seen here as 0.
    events.push_back("device_info:" + id + ":" + std::to_string(i.num1) + "," +
                     std::to_string(i.num2) + "," + std::to_string(i.num3) + "," +
                     std::to_string(i.num4) + "," + std::to_string(i.num5) + "," +
                     std::to_string(i.num6) + "," + std::to_string(i.num7) + "," +
                     std::to_string(i.num8) + "," + i.text9 + "," + i.text10 + "," + i.text11 +
                     "," + std::to_string(i.num12));
  }
  void onDeviceAddedRemoved(const std::string& a, int n, const std::string& b,
                            bool added) override {
    events.push_back(std::string(added ? "added:" : "removed:") + a + "," + std::to_string(n) +
                     "," + b);
  }
  void onPortSharedUnshared(const Device& d, bool s) override { Dev(s ? "shared" : "unshared", d); }
  void onDeviceAcquiredReleased(const Device& d, bool a) override {
    Dev(a ? "acquired" : "released", d);
  }
  void onConnecting(const Device& d) override { Dev("connecting", d); }
  void onConnected(const Device& d) override { Dev("online", d); }
  void onReconnecting(const Device& d) override { Dev("reconnect", d); }
  void onDisconnecting(const Device& d) override { Dev("disconnecting", d); }
  void onDisconnected(const Device& d) override { Dev("offline", d); }
  void onDeleted(const Device& d) override { Dev("delete", d); }
  void onCompressionHint(bool best) override { events.push_back(best ? "best" : "fast"); }

  void Dev(const char* what, const Device& d) {
    // The text made with true includes the encoded password: a device received with S0hJ at its
    // end is expected back with it.
    events.push_back(std::string(what) + ":" + d.asString(true));
  }

  std::vector<std::string> events;
  std::vector<std::string> traces;
  std::vector<std::size_t> requests;
  // Upper bound on the bytes one read returns; 0 means no limit.
  std::size_t readLimit_ = 0;
  // Upper bound on the bytes one write takes; a negative value means no limit, because 0 is itself
  // a case under test.
  long writeLimit_ = -1;
  // Borrowed pointer to a result that readData returns instead of reading. The test keeps the
  // value alive and sets this back to null before normal reads.
  const long* readOverride_ = nullptr;

 private:
  // Borrowed: the fixture closes the descriptor in TearDown.
  int fd_;
};

// The controller is given a bare pointer to the handler. Members are destroyed in reverse order of
// declaration, so controller_ has to stay below handler_ to be destroyed first.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours_ = fds[0];
    peer_ = fds[1];
    handler_ = std::make_unique<RecordingHandler>(ours_);
    controller_.setEventHandler(handler_.get());
  }
  void TearDown() override {
    ::close(ours_);
    ::close(peer_);
  }

  // Pads the length to three digits: "version 1" has 9 bytes and becomes "009version 1", and 4095
  // bytes give the prefix FFF. A text of 4096 bytes would get four digits and no longer be a valid
  // frame.
  static std::string Frame(const std::string& text) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%03zX", text.size());
    return prefix + text;
  }
  void PeerSends(const std::string& bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the controller has written so far.
  std::string PeerReceives() {
    std::string all;
    char buffer[8192];
    for (;;) {
      // MSG_DONTWAIT ends the loop once the queue is empty. Nothing is missed, because the
      // controller has written its bytes before the call under test returns.
      const ssize_t n = ::recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }
  // MSG_PEEK leaves the byte in place for the controller. The check of errno tells an empty queue
  // from other failures, and a closed peer gives 0 and so counts as something to read.
  bool NothingWaiting() {
    char c;
    return ::recv(ours_, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }
  // Feeds one whole framed message and returns the events it caused.
  std::vector<std::string> Receive(const std::string& text) {
    handler_->events.clear();
    PeerSends(Frame(text));
    // One call takes the length and a second the text. The check before each call keeps an empty
    // message, which has no second stage, from blocking in recv. A text that cannot be parsed
    // still returns 0 here, since it is reported through onAlert.
    for (int stage = 0; stage < 2 && !NothingWaiting(); ++stage) {
      EXPECT_EQ(controller_.onDataAvailable(-1), 0);
    }
    return handler_->events;
  }

  int ours_ = -1;
  int peer_ = -1;
  std::unique_ptr<RecordingHandler> handler_;
  TilousbController controller_;
};

// The first field is the host, which makes this a remote device. The last is the password in
// encoded form, the same S0hJ that the command test gets from "abc".
const std::string kRemote = "node,,5000,usb1,port2,nick,name,A,,,,S0hJ";
// An empty host marks a local device; the port is given in sysfs form.
const std::string kLocal = ",,5000,usb1,1-2,nick,name,,,,,";

TEST_F(ControllerTest, MessagesReachTheirHandlers) {
  // Commas separate arguments, so "version a,b" has one too many while an escaped comma is part of
  // the value; a backslash at the very end is malformed. The end-of-list messages ignore
  // arguments. Connection messages refuse a local device, and sharing messages refuse a remote
  // one. In device_info the first, fifth and last numbers must not be 0, whereas unreadable text
  // in the third or sixth becomes 0 and is accepted, as is a negative seventh.
  const struct {
    std::string text;
    std::vector<std::string> events;
  } cases[] = {
      {"version 1.0", {"version:1.0"}},
      {"version", {"alert:Parse error: version"}},
      {"version a,b", {"alert:Parse error: version a,b"}},
      {"version a\\,b", {"version:a,b"}},
      {"compress best", {"best"}},
      {"compress fast", {"fast"}},
      {"compress other", {"alert:Parse error: compress other"}},
      {"loglevel debug", {"loglevel:7"}},
      {"loglevel emergency", {"loglevel:0"}},
      {"loglevel Debug", {"alert:Parse error: loglevel Debug"}},
      {"shared_eol", {"shared_eol"}},
      {"plugged_eol x,y", {"plugged_eol"}},
      {"remote_eol ,", {"remote_eol"}},
      {"server central", {"server:central"}},
      {"server_device_eol central", {"server_device_eol:central"}},
      {"alert look out", {"alert:look out"}},
      {"online " + kRemote, {"online:" + kRemote}},
      {"connecting " + kRemote, {"connecting:" + kRemote}},
      {"offline " + kRemote, {"offline:" + kRemote}},
      {"reconnect " + kRemote, {"reconnect:" + kRemote}},
      {"disconnecting " + kRemote, {"disconnecting:" + kRemote}},
      {"delete " + kRemote, {"delete:" + kRemote}},
      {"server_device " + kRemote, {"server_device:" + kRemote}},
      {"online " + kLocal, {"alert:Parse error: online " + kLocal}},
      {"shared " + kLocal, {"shared:" + kLocal}},
      {"unshared " + kLocal, {"unshared:" + kLocal}},
      {"acquired " + kLocal, {"acquired:" + kLocal}},
      {"released " + kLocal, {"released:" + kLocal}},
      {"shared " + kRemote, {"alert:Parse error: shared " + kRemote}},
      {"device_added a,3,b", {"added:a,3,b"}},
      {"device_removed a,0,b", {"removed:a,0,b"}},
      {"device_added a,-1,b", {"alert:Parse error: device_added a,-1,b"}},
      {"device_added a,x,b", {"alert:Parse error: device_added a,x,b"}},
      {"device_added a,1", {"alert:Parse error: device_added a,1"}},
      {"device_info id,7,2,x,4,5,zz,-7,8,t9,t10,t11,1", {"device_info:id:7,2,0,4,5,0,-7,8,t9,t10,t11,1"}},
      {"device_info id,0,2,3,4,5,6,7,8,t9,t10,t11,1",
       {"alert:Parse error: device_info id,0,2,3,4,5,6,7,8,t9,t10,t11,1"}},
      {"device_info id,7,2,3,4,0,6,7,8,t9,t10,t11,1",
       {"alert:Parse error: device_info id,7,2,3,4,0,6,7,8,t9,t10,t11,1"}},
      {"device_info id,7,2,3,4,5,6,7,8,t9,t10,t11,0",
       {"alert:Parse error: device_info id,7,2,3,4,5,6,7,8,t9,t10,t11,0"}},
      {"device_info id,7,2,3,4,5,6,7,8,t9,t10,t11",
       {"alert:Parse error: device_info id,7,2,3,4,5,6,7,8,t9,t10,t11"}},
      {"hello there", {"alert:Unexpected command: hello"}},
      {"version 1.0\\", {"alert:Malformed string: 1.0\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same controller serves the whole table, so a case that follows a parse error also shows
    // that the error left it ready for the next length prefix.
    EXPECT_EQ(Receive(c.text), c.events);
  }
}

TEST_F(ControllerTest, ReadsOnlyWhatTheCurrentStageNeeds) {
  // Three messages wait at once: each call takes one stage and leaves the
  // rest in the socket.
  PeerSends(Frame("version 1") + Frame("") + Frame("server s"));
  // Prefix and text alternate: 3 and 9 for "version 1", 3 alone for the empty message, then 3 and
  // 8 for "server s". Asking for more than the current stage needs would take bytes of the next
  // message.
  const std::vector<std::size_t> expected{3, 9, 3, 3, 8};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(controller_.onDataAvailable(-1), 0);
  }
  EXPECT_EQ(handler_->requests, expected);
  EXPECT_TRUE(NothingWaiting());
  EXPECT_EQ(handler_->events, (std::vector<std::string>{"version:1", "server:s"}));
  // The empty message was skipped without a trace.
  EXPECT_EQ(handler_->traces, (std::vector<std::string>{"in:version 1", "in:server s"}));
}

// "compress best" has 13 bytes, so its frame takes 16 calls. The check at the top of the loop
// shows that no event comes before the last byte, which means both the prefix and the text are
// collected across calls.
TEST_F(ControllerTest, BytesArrivingOneAtATime) {
  handler_->readLimit_ = 1;
  const std::string frame = Frame("compress best");
  for (std::size_t i = 0; i < frame.size(); ++i) {
    EXPECT_TRUE(handler_->events.empty());
    PeerSends(frame.substr(i, 1));
    ASSERT_EQ(controller_.onDataAvailable(-1), 0);
  }
  EXPECT_EQ(handler_->events, (std::vector<std::string>{"best"}));

  // A count below what the stage needs limits the request.
  handler_->readLimit_ = 0;
  handler_->requests.clear();
  PeerSends(Frame("version 2"));
  for (int i = 0; i < 7; ++i) ASSERT_EQ(controller_.onDataAvailable(2), 0);
  // The 3 prefix bytes are read as 2 and 1, the 9 text bytes as four times 2 and then 1. A request
  // shrinks to what is left of its stage, even when the caller allows more.
  EXPECT_EQ(handler_->requests, (std::vector<std::size_t>{2, 1, 2, 2, 2, 2, 1}));
  EXPECT_EQ(handler_->events.back(), "version:2");
}

TEST_F(ControllerTest, MalformedFramesAndReadFailures) {
  // G is not a hexadecimal digit, so the prefix fails as a whole and no text is read.
  PeerSends("1G0");
  EXPECT_EQ(controller_.onDataAvailable(-1), EINVAL);
  EXPECT_EQ(handler_->events,
            (std::vector<std::string>{"alert:decodeMsgLength(1G0): Invalid argument"}));
  controller_.clearDataAvailable();
  // A general number parser would accept the sign, so this checks that a prefix consists of digits
  // alone.
  PeerSends("-01");
  EXPECT_EQ(controller_.onDataAvailable(-1), EINVAL) << "-01 is no length";
  controller_.clearDataAvailable();
  handler_->events.clear();
  EXPECT_EQ(Receive("version 3"), (std::vector<std::string>{"version:3"}));

  // A partial message is dropped by clearDataAvailable.
  PeerSends(Frame("version 4").substr(0, 6));
  ASSERT_EQ(controller_.onDataAvailable(-1), 0);
  ASSERT_EQ(controller_.onDataAvailable(-1), 0);
  controller_.clearDataAvailable();
  EXPECT_EQ(Receive("version 5"), (std::vector<std::string>{"version:5"}));

  // The controller asks for 3 bytes of prefix, so a handler that reports 4 breaks its contract.
  // The count has to be refused, because no more than 3 bytes can have been validly stored.
  const long tooMany = 4;
  handler_->readOverride_ = &tooMany;
  EXPECT_EQ(controller_.onDataAvailable(-1), EINVAL) << "more than asked for";
  const long failed = -1;
  handler_->readOverride_ = &failed;
  EXPECT_EQ(controller_.onDataAvailable(-1), EIO);
  handler_->readOverride_ = nullptr;
  ::shutdown(peer_, SHUT_WR);
  // With the peer's sending side shut down, recv returns 0. End of stream thus has its own code,
  // ENODATA, apart from the EIO of a failed read. Using shutdown leaves the descriptor open for
  // TearDown to close.
  EXPECT_EQ(controller_.onDataAvailable(-1), ENODATA);

  // Without an event handler there is nothing to read from or write to, so both directions are
  // refused.
  TilousbController unattended;
  EXPECT_EQ(unattended.onDataAvailable(-1), EINVAL);
  EXPECT_EQ(unattended.getVersion(), EINVAL);
}

TEST_F(ControllerTest, CommandsAreFramedAndCheckedBeforeSending) {
  // No hub is passed here, yet the expected text has usb1 in front of 1-2.
  Device local("", 5000, "1-2");
  local.setPassword("abc");
  Device remote("node", "", 5000, "usb1", "port2");
  remote.setPassword("abc");
  // Both texts stop where the password would follow. Of the commands that carry a device, share,
  // online and online_persistent append it; the others leave it out although the device has one.
  const std::string localNoPw = ",,5000,usb1,1-2,,,A,,,,";
  const std::string remoteNoPw = "node,,5000,usb1,port2,,,A,,,,";

  // Sharing commands need a local device and connection commands a remote one; a null device, an
  // empty server name and a log level outside 0 to 7 are refused as well. A comma inside an
  // argument is escaped, so "a,b" stays one argument. Querying the log level or compression sends
  // the bare command word without a value.
  const struct {
    const char* name;
    // Captures by reference and runs inside the loop, after the traces of the previous case are
    // cleared.
    std::function<int()> call;
    std::string text;  // empty: refused
  } cases[] = {
      {"share", [&] { return controller_.localShare(local); }, "share " + localNoPw + "S0hJ"},
      {"unshare", [&] { return controller_.localUnshare(local); }, "unshare " + localNoPw},
      {"break", [&] { return controller_.localDisconnectClient(local); }, "break " + localNoPw},
      {"share remote", [&] { return controller_.localShare(remote); }, ""},
      {"share null", [&] { return controller_.localShare(Device()); }, ""},
      {"add", [&] { return controller_.remoteAdd(remote); }, "add " + remoteNoPw},
      {"online", [&] { return controller_.remoteConnect(remote, false); },
       "online " + remoteNoPw + "S0hJ"},
      {"online_persistent", [&] { return controller_.remoteConnect(remote, true); },
       "online_persistent " + remoteNoPw + "S0hJ"},
      {"offline", [&] { return controller_.remoteDisconnect(remote); }, "offline " + remoteNoPw},
      {"delete", [&] { return controller_.remoteDelete(remote); }, "delete " + remoteNoPw},
      {"add local", [&] { return controller_.remoteAdd(local); }, ""},
      {"server_devices", [&] { return controller_.findServerDevices("a,b"); },
       "server_devices a\\,b"},
      {"server_devices empty", [&] { return controller_.findServerDevices(""); }, ""},
      {"set loglevel", [&] { return controller_.setLoglevel(6); }, "loglevel info"},
      {"set loglevel 8", [&] { return controller_.setLoglevel(8); }, ""},
      {"set loglevel -1", [&] { return controller_.setLoglevel(-1); }, ""},
      {"get loglevel", [&] { return controller_.getLoglevel(); }, "loglevel"},
      {"compress", [&] { return controller_.setCompressionHint(false); }, "compress fast"},
      {"get compress", [&] { return controller_.getCompressionHint(); }, "compress"},
      {"plugged", [&] { return controller_.enumLocalDeviceTree(); }, "plugged_devices"},
      {"shared", [&] { return controller_.enumSharedDevices(); }, "shared_devices"},
      {"remote", [&] { return controller_.enumRemoteDevices(); }, "remote_devices"},
      {"servers", [&] { return controller_.findServers(); }, "servers"},
      {"unshare all", [&] { return controller_.localUnshareAll(); }, "unshare_all"},
      {"reload", [&] { return controller_.reloadDaemon(); }, "reload_daemon"},
      {"stop", [&] { return controller_.stopDaemon(); }, "stop_daemon"},
      {"version", [&] { return controller_.getVersion(); }, "version"},
      {"save", [&] { return controller_.saveDevices(); }, "save_devices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->traces.clear();
    const int result = c.call();
    if (c.text.empty()) {
      EXPECT_EQ(result, EINVAL);
      // A refused command must leave no bytes behind, since even part of a frame would shift the
      // service's reading of later ones. PeerReceives also drains the socket between cases.
      EXPECT_EQ(PeerReceives(), "");
      EXPECT_TRUE(handler_->traces.empty());
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(PeerReceives(), Frame(c.text));
      EXPECT_EQ(handler_->traces, std::vector<std::string>{"out:" + c.text});
    }
  }
}

TEST_F(ControllerTest, OverlongAndShortWrites) {
  // "server_devices " has 15 characters, so the server name gets 4081 and the whole text 4096, one
  // more than three hexadecimal digits can express.
  const std::string server(4095 - std::string("server_devices ").size() + 1, 's');
  EXPECT_EQ(controller_.findServerDevices(server), E2BIG);
  EXPECT_EQ(handler_->traces.size(), 1u) << "traced before the length check";
  ASSERT_EQ(handler_->events.size(), 1u);
  // Searching backwards from position 0 can match at the start alone, so this tests the prefix of
  // a very long alert.
  EXPECT_EQ(handler_->events[0].rfind("alert:encodeMsgLength(server_devices sss", 0), 0u);
  EXPECT_NE(handler_->events[0].find("): Argument list too long"), std::string::npos);
  EXPECT_EQ(PeerReceives(), "");

  // Dropping one character brings the text to 4095 bytes, length FFF, the largest that fits.
  EXPECT_EQ(controller_.findServerDevices(server.substr(1)), 0) << "4095 bytes still go";
  EXPECT_EQ(PeerReceives().size(), 3u + 4095u);

  // The frame "007version" has 10 bytes, of which 5 are taken. The controller reports EIO and does
  // not send the rest later, and a write that takes nothing fails in the same way.
  handler_->writeLimit_ = 5;
  EXPECT_EQ(controller_.getVersion(), EIO);
  handler_->writeLimit_ = 0;
  EXPECT_EQ(controller_.getVersion(), EIO);
}

TEST(TilousbControllerSocket, ConnectsToTheServiceSocket) {
  // Has to exist before the path is asked for, because the socket path is expected below this
  // root.
  corvane::testing::TempRoot root;
  const std::string path = TilousbController::getSocketPath();
  EXPECT_EQ(path, (root / "/var/tmp/tilousb/control").string());
  // sun_path is a small fixed array. Using >= keeps room for the terminating zero.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) GTEST_SKIP() << "temporary root too deep";

  EXPECT_EQ(TilousbController::connect(), -1) << "nobody listens yet";
  EXPECT_EQ(errno, ENOENT);

  std::filesystem::create_directories(root / "/var/tmp/tilousb");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the path copied without its terminator still ends in a zero byte.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // Succeeds before accept is called, because the listener's backlog queues the connection.
  const int fd = TilousbController::connect();
  ASSERT_GE(fd, 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::send(fd, "009version 1", 12, 0), 12);
  // Zeroed and larger than the 12 bytes received, so the comparison below finds a terminated
  // string.
  char buffer[16] = {};
  ASSERT_TRUE(corvane::testing::BoundReads(accepted));
  EXPECT_EQ(::recv(accepted, buffer, 12, MSG_WAITALL), 12);
  EXPECT_STREQ(buffer, "009version 1") << "the service reads what the client sends";
  ::close(accepted);
  ::close(fd);
  ::close(listener);
}

}  // namespace
