#pragma once

#include <linux/usb/ch9.h>

#include <functional>
#include <memory>

#include "usb/engine/core/buffer.h"
#include "usb/engine/core/wunp.h"
#include "usb/engine/net/net.h"

namespace tilo {

// The callback bundle through which a transport reaches its translator.
// Copies share one set of callbacks; it is read-only after construction.
class Crypt {
 public:
  using InitData = std::function<int()>;
  using WunpReceived = std::function<void(std::shared_ptr<WUNP_in>)>;
  using NameReceived = std::function<void(tilo::buffer)>;

  Crypt() = default;
  Crypt(Net* net, const InitData& initData, const WunpReceived& wunpReceived,
        const NameReceived& deviceNameReceived, const NameReceived& peerNameReceived);

  bool valid() const { return impl_ != nullptr; }
  Net* net() const;
  // Empty functions when the bundle is empty.
  const InitData& GetInitData() const;
  const WunpReceived& GetWunpReceived() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tilo

// The translator a transport owns: the sharing side's server or the attaching
// side's client. The transport calls createCrypt, then startup on its loop,
// the init-data callback once, the received-record callback for every
// record (on its receive thread), enqueue and dequeue on its loop, and
// shutdown at the end.
class NetTranslator {
 public:
  using Giveback = Net::Giveback;

  virtual ~NetTranslator();

  virtual tilo::Crypt createCrypt(const std::function<void(usb_device_speed)>& onSpeed) = 0;
  // 0 on success, else an errno.
  virtual int startup() = 0;
  virtual void shutdown() = 0;
  // Called when the local device goes; nothing by default.
  virtual void closeDevice();
  virtual int enqueue(const vhci::urb::type& urb, const Giveback& giveback) = 0;
  virtual int dequeue(unsigned long long urbHandle) = 0;
  // For a transport that polls with a read time-out (none in this system).
  virtual double getReadTimeout() const = 0;
  virtual int onReadTimeout() = 0;
};

namespace tilo {

class Client;
class Server;

// The attaching-side and sharing-side translators for a transport.
std::shared_ptr<NetTranslator> createClient(Net* net);
std::shared_ptr<NetTranslator> createServer(Net* net);

}  // namespace tilo
