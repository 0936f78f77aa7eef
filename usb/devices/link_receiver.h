#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "usb/devices/rcvd_packets.h"
#include "usb/engine/core/buffer.h"
#include "usb/engine/core/packet.h"
#include "usb/engine/core/wunp.h"

namespace corvane::USB {

// The receiving half of a USB device link: takes each packet as read from the
// stream, deciphers and decompresses its body, applies every check of the
// link format and hands what survives to its sink. It does no I/O, so the
// transport and the fuzz target drive it alike.
class LinkReceiver {
 public:
  // Called on the thread that calls Handle.
  class Sink {
   public:
    virtual ~Sink();
    virtual void DeliverIrp(std::shared_ptr<WUNP_in> record) = 0;
    virtual void HandleReset() = 0;
    virtual void HandleSetCompression(tilo::ECompr kind) = 0;
    // Written for every numbered packet read, new or seen before.
    virtual void WriteAck(unsigned long long number) = 0;
    virtual void Acknowledged(unsigned long long number) = 0;
  };

  // `tag` names the link in log lines ("conn_id:" and the id).
  LinkReceiver(std::string tag, Sink& sink);

  void SetKey(const std::vector<unsigned char>& key);
  bool HasKey() const;

  // A header read from the stream. False, after logging the forced
  // disconnect, when its length is beyond what the link accepts.
  bool CheckHeader(std::uint32_t typeWord, std::int32_t length);
  // A packet read from the stream: `length` as the header gave it, `body`
  // holding max(length, 0) bytes (changed in place, and its storage may
  // become a record's data). False after a protocol
  // violation, once the forced disconnect was logged: reading stops.
  bool Handle(std::uint32_t typeWord, std::int32_t length, tilo::buffer body);

  // The largest IRP body received so far, after decompression.
  unsigned LargestIrpBody() const;
  const RcvdPackets& Received() const { return received_; }

 private:
  // The packet's body lies `offset` bytes into `body`, which holds at least
  // max(length, 0) bytes from there.
  bool HandlePacket(std::uint32_t typeWord, std::int32_t length, tilo::buffer& body,
                    std::size_t offset, bool inner);
  bool HandleNumbered(std::int32_t length, tilo::buffer& body);
  bool HandleAck(std::int32_t length, const char* body);
  // The record is read from the body's own storage, which it takes over
  // when nobody else holds it.
  bool HandleIrp(std::uint32_t typeWord, tilo::buffer body, std::size_t offset,
                 std::size_t length);
  // Deciphers in place and decompresses into `plain`; false on failure.
  bool Open(std::uint32_t typeWord, tilo::buffer& body, std::size_t offset, std::size_t length,
            tilo::buffer& plain);
  bool ForceDisconnect();

  const std::string tag_;
  Sink& sink_;
  mutable std::mutex keyMutex_;
  std::shared_ptr<const std::vector<unsigned char>> key_;
  std::atomic<unsigned> largestIrpBody_{0};
  RcvdPackets received_;
};

}  // namespace corvane::USB
