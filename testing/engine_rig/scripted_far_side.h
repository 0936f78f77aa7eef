#pragma once

// A far side for tests of the attaching side: it takes the request records
// that reach its end of a loopback link and answers them as the sharing side
// would, from a small model of a device, or holds them for the test to
// answer (or not) by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "testing/engine_net/loopback_net.h"
#include "usb/engine/core/wunp.h"

namespace tilo::testing {

// What the model device answers with.
struct ScriptedDevice {
  std::vector<std::uint8_t> deviceDescriptor;  // 18 bytes
  std::vector<std::uint8_t> configDescriptor;  // configuration 1, whole
  int windowsSpeed = 2;                        // USB_DEVICE_SPEED: 2 high
  std::uint64_t configurationHandle = 0xC0F1;
  // Pipe handles are this plus the endpoint address.
  std::uint64_t pipeHandleBase = 0x5000;
};

// A device with bcdUSB `bcd`, configuration 1 holding interface 0 with
// alternates 0 (bulk 0x81, 0x02) and 1 (bulk 0x81, 0x02, interrupt 0x83)
// and interface 1 with alternate 0 (isochronous 0x84).
ScriptedDevice makeScriptedDevice(unsigned bcd = 0x0200);

class ScriptedFarSide {
 public:
  using Record = std::shared_ptr<WUNP_in>;
  // The reply to a request, or null to hold the request.
  using Answer = std::function<Record(const Record& request)>;

  explicit ScriptedFarSide(LoopbackNet& end);
  ~ScriptedFarSide();
  ScriptedFarSide(const ScriptedFarSide&) = delete;
  ScriptedFarSide& operator=(const ScriptedFarSide&) = delete;

  // Every request is held until an answer is set.
  void setAnswer(Answer answer);

  // The next held request; null on time-out.
  Record next(std::chrono::milliseconds timeout);
  // Sends a record to the attaching side as a reply packet.
  void send(const WUNP_common& reply);
  // Every record received so far, held or answered.
  std::vector<Record> received() const;
  // Waits until `count` records were received.
  bool waitReceived(std::size_t count, std::chrono::milliseconds timeout) const;
  // Bytes of the OUT transfers answered by the model, by endpoint address.
  std::vector<std::uint8_t> outData(int endpoint) const;
  void noteOut(int endpoint, const std::uint8_t* bytes, std::size_t n);

  // A reply with the request's header and a copy of its data.
  static Record replyTo(const WUNP_in& request);
  // The model's answer to a request; null for cancel records.
  static Record answerFrom(const ScriptedDevice& device, const Record& request,
                           ScriptedFarSide* far);

 private:
  void received(Record record);

  LoopbackNet& end_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Answer answer_;
  std::deque<Record> held_;
  std::vector<Record> all_;
  std::map<int, std::vector<std::uint8_t>> out_;
};

// Byte `i` of the model's IN data for endpoint `ep`.
inline std::uint8_t scriptedInByte(int ep, std::size_t i) {
  return static_cast<std::uint8_t>(i * 7 + static_cast<unsigned>(ep));
}

}  // namespace tilo::testing
