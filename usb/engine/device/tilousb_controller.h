#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "usb/engine/device/device.h"

namespace quenmark {

// The record of a "device_info" message; the controller checks the numbers
// and passes the fields on without giving them meaning.
struct DeviceInfo {
  unsigned short num1 = 0;
  int num2 = 0;
  int num3 = 0;
  int num4 = 0;
  int num5 = 0;
  int num6 = 0;
  int num7 = 0;
  int num8 = 0;
  std::string text9;
  std::string text10;
  std::string text11;
  int num12 = 0;
};

// Implemented by the owner of a controller: moves the bytes of the control
// socket and receives the service's messages.
class TilousbEventHandler {
 public:
  virtual ~TilousbEventHandler() = default;
  // Bytes written, or a negative number on failure.
  virtual long writeData(const char* data, std::size_t length) = 0;
  // Up to `length` bytes read; 0 at end of stream, negative on error.
  virtual long readData(char* buffer, std::size_t length) = 0;
  virtual void onAlert(const std::string& text) = 0;
  // Every message text: about to be sent (false) or received whole (true).
  virtual void onTrace(const std::string& text, bool incoming) = 0;
  virtual void onVersion(const std::string& version) = 0;
  virtual void onLoglevel(int level) = 0;
  virtual void onPluggedDevicesEnd() = 0;
  virtual void onSharedDevicesEnd() = 0;
  virtual void onRemoteDevicesEnd() = 0;
  virtual void onServer(const std::string& server) = 0;
  virtual void onServerDevice(const Device& device) = 0;
  virtual void onServerDevicesEnd(const std::string& server) = 0;
  virtual void onDeviceInfo(const std::string& id, const DeviceInfo& info) = 0;
  virtual void onDeviceAddedRemoved(const std::string& first, int number, const std::string& third,
                                    bool added) = 0;
  virtual void onPortSharedUnshared(const Device& device, bool shared) = 0;
  virtual void onDeviceAcquiredReleased(const Device& device, bool acquired) = 0;
  virtual void onConnecting(const Device& device) = 0;
  virtual void onConnected(const Device& device) = 0;
  virtual void onReconnecting(const Device& device) = 0;
  virtual void onDisconnecting(const Device& device) = 0;
  virtual void onDisconnected(const Device& device) = 0;
  virtual void onDeleted(const Device& device) = 0;
  virtual void onCompressionHint(bool best) = 0;
};

// Client of the control socket of a separate USB engine service. It frames
// commands and parses the service's messages; the owner does the I/O through
// its handler and calls `onDataAvailable` when the socket is readable.
// Commands answer 0 (sent), 22 (no handler or a refused argument, nothing
// sent), 7 (text longer than 4095 bytes) or 5 (short or failed write).
class TilousbController {
 public:
  class Impl;

  TilousbController();
  ~TilousbController();
  TilousbController(const TilousbController&) = delete;
  TilousbController& operator=(const TilousbController&) = delete;

  // Not owned; must outlive its use. Null is allowed.
  void setEventHandler(TilousbEventHandler* handler);

  static std::string getSocketPath();
  // A connected Unix stream socket to the service, or -1 with errno set.
  static int connect();

  // Reads at most what the current stage (length prefix or message text)
  // still needs, and at most `count` bytes when `count` is not negative.
  // 0, or an error number: 61 at end of stream, 5 on a read error, 22 for
  // no handler or a read beyond the request, EINVAL for a bad prefix.
  int onDataAvailable(long count);
  // Drops a partly read message; the next byte starts a length prefix.
  void clearDataAvailable();

  int localShare(const Device& device);
  int localUnshare(const Device& device);
  int localDisconnectClient(const Device& device);
  int remoteAdd(const Device& device);
  int remoteConnect(const Device& device, bool persistent);
  int remoteDisconnect(const Device& device);
  int remoteDelete(const Device& device);
  int findServerDevices(const std::string& server);
  int setLoglevel(int level);
  int getLoglevel();
  int setCompressionHint(bool best);
  int getCompressionHint();
  int enumLocalDeviceTree();
  int enumSharedDevices();
  int enumRemoteDevices();
  int findServers();
  int localUnshareAll();
  int reloadDaemon();
  int stopDaemon();
  int getVersion();
  int saveDevices();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenmark
