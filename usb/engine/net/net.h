#pragma once

#include <functional>
#include <string>

#include "usb/engine/core/buffer.h"
#include "usb/engine/core/packet.h"
#include "usb/engine/device/device.h"
#include "usb/engine/vhci/vhci.h"

// The engine's view of the transport of one device connection. The device
// layer implements it; the engine keeps raw pointers to it, and the transport
// outlives them all (it removes its virtual device and shuts its translator
// down before it goes).
class Net {
 public:
  using Giveback = std::function<void(const vhci::urb::type&)>;

  virtual ~Net();

  // The transport's device record, fixed for its life.
  virtual const quenmark::Device& getDevice() const = 0;
  // The number the transport is registered under, also its virtual device's.
  virtual unsigned getDeviceId() const = 0;
  virtual std::string getpeername() const = 0;
  // Compression the engine applies when it builds a packet.
  virtual tilo::ECompr compress() = 0;
  virtual void update(const quenmark::Device& device) = 0;
  virtual void updatePeerName(const std::string& name) = 0;
  // One complete engine packet (header and payload), written synchronously:
  // 0 when written (or, for types 4 and up, not meant for the link), else
  // non-zero. Callable from any thread. `size` is not used. A packet whose
  // storage nobody else holds is handed over: its bytes may become the wire
  // packet, so the caller reads nothing from it afterwards.
  virtual int send(const tilo::buffer& packet, unsigned* size) = 0;
  // Posts the translator's enqueue to the transport's loop: 0, or -2 when
  // there is no translator. `giveback` runs later, at most once.
  virtual int enqueue(const vhci::urb::type& urb, const Giveback& giveback) = 0;
  // Posts the translator's dequeue: false when there is no translator.
  virtual bool dequeue(unsigned long long urbHandle) = 0;

  // Process-wide registry from device id to transport.
  static Net* Get(unsigned deviceId);
  // Replaces an earlier entry of the same id.
  static void Store(unsigned deviceId, Net* net);
  // Removes the entry only while it still names `net`, so a transport that
  // goes late never takes out its successor under the same id.
  static void Remove(unsigned deviceId, Net* net);
};
