/*
 * Plays the sharing side of a loopback link for tests of the attaching side. Each arriving record
 * is logged and passed to the installed answer callback; a null reply leaves it queued for the
 * test to take and answer by hand. The model's answer starts as a copy of the request, whose URB
 * is then rewritten in place according to its function code. One mutex guards the log, the queue,
 * the callback and the captured OUT bytes, and it is released while the callback runs, because the
 * model records OUT data under that same mutex.
 */
#include "testing/engine_rig/scripted_far_side.h"

#include <algorithm>
#include <cstring>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/urb.h"

namespace tilo::testing {

namespace {

// Byte offsets into a URB as it travels in a record: the eight setup bytes at 128 end where
// control data begins, at 136.
constexpr std::size_t kSetup = 128;
constexpr std::size_t kControlUrb = 136;
constexpr std::size_t kBulkUrb = 128;
// Packet entries of 12 bytes follow this header, so a URB with 3 packets is 176 bytes long and its
// data starts there.
constexpr std::size_t kIsochHeader = 140;
constexpr std::uint16_t kIsochStartFrame = 100;

using Endpoints = std::map<std::pair<int, int>, std::vector<int>>;

// Maps (interface, alternate) to endpoint addresses in descriptor order, which fillInterface needs
// to pair pipe i with endpoint i. In the model's configuration {0, 1} gives 0x81, 0x02, 0x83.
Endpoints endpointsOf(const std::vector<std::uint8_t>& config) {
  Endpoints out;
  std::pair<int, int> current{0, 0};
  // The step is the descriptor's own length byte, so a length below 2 has to end the walk: zero
  // would never advance.
  for (std::size_t at = 0; at + 2 <= config.size() && config[at] >= 2;) {
    const std::uint8_t* d = config.data() + at;
    if (d[1] == 4 && d[0] >= 9) {
      current = {d[2], d[3]};
      // Naming the key creates an empty list, so an alternate without endpoints is present too.
      out[current];
    } else if (d[1] == 5 && d[0] >= 7) {
      out[current].push_back(d[2]);
    }
    at += d[0];
  }
  return out;
}

std::uint8_t* bytes(buffer& b) { return reinterpret_cast<std::uint8_t*>(b.data()); }

// Fills the pipe records of one 64-bit interface entry.
void fillInterface(std::uint8_t* entry, std::size_t room, const ScriptedDevice& device,
                   const Endpoints& endpoints) {
  const std::pair<int, int> key{entry[2], entry[3]};
  const auto it = endpoints.find(key);
  if (it == endpoints.end()) return;
  const std::size_t pipes = le::get32(entry, 16);
  // Pipe records are 24 bytes each after a 24-byte head: the second starts at 48 and needs 72
  // bytes of room. The request's pipe count, the known endpoints and the room all bound the loop.
  for (std::size_t i = 0; i < pipes && i < it->second.size(); ++i) {
    const std::size_t at = 24 + 24 * i;
    if (at + 24 > room) break;
    entry[at + 2] = static_cast<std::uint8_t>(it->second[i]);
    // Endpoint 0x81 gets handle 0x5081 with the default base; answerFrom subtracts the base to get
    // the address back.
    le::put64(entry, at + 8, device.pipeHandleBase + static_cast<unsigned>(it->second[i]));
  }
}

}  // namespace

ScriptedDevice makeScriptedDevice(unsigned bcd) {
  ScriptedDevice d;
  d.deviceDescriptor = {18, 1, static_cast<std::uint8_t>(bcd), static_cast<std::uint8_t>(bcd >> 8),
                        0xFF, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
  // The third byte is the total length and has to follow each edit: 9 for the header, 27 for three
  // interfaces and 42 for six endpoints make 78.
  d.configDescriptor = {
      9, 2, 78, 0, 2, 1, 0, 0x80, 50,            //
      9, 4, 0, 0, 2, 0xFF, 0, 0, 0,              // interface 0.0
      7, 5, 0x81, 2, 0x00, 0x02, 0,              //
      7, 5, 0x02, 2, 0x00, 0x02, 0,              //
      9, 4, 0, 1, 3, 0xFF, 0, 0, 0,              // interface 0.1
      7, 5, 0x81, 2, 0x00, 0x02, 0,              //
      7, 5, 0x02, 2, 0x00, 0x02, 0,              //
      7, 5, 0x83, 3, 0x40, 0x00, 1,              //
      9, 4, 1, 0, 1, 0xFF, 0, 0, 0,              // interface 1.0
      7, 5, 0x84, 1, 0x00, 0x01, 1,              //
  };
  return d;
}

ScriptedFarSide::ScriptedFarSide(LoopbackNet& end) : end_(end) {
  end_.setRecordSink([this](Record record) { received(std::move(record)); });
}

// The sink captures this object, so it is removed here; the link is held by reference and must
// still exist at this point.
ScriptedFarSide::~ScriptedFarSide() { end_.setRecordSink({}); }

void ScriptedFarSide::setAnswer(Answer answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = std::move(answer);
  }
}

void ScriptedFarSide::received(Record record) {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.push_back(record);
    // Copied so that it can run unlocked: answerFrom may call noteOut, which takes this
    // non-recursive mutex.
    answer = answer_;
  }
  Record reply = answer ? answer(record) : nullptr;
  if (reply) {
    send(*reply);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(record);
  }
  // Wakes both kinds of waiter: next() watches the held queue, waitReceived() the full log.
  changed_.notify_all();
}

ScriptedFarSide::Record ScriptedFarSide::next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !held_.empty(); })) return nullptr;
  Record r = held_.front();
  held_.pop_front();
  return r;
}

void ScriptedFarSide::send(const WUNP_common& reply) {
  unsigned uncompressed = 0;
  end_.send(make_network_packet(uncompressed, reply, kComprNone, false), nullptr);
}

std::vector<ScriptedFarSide::Record> ScriptedFarSide::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return all_;
}

bool ScriptedFarSide::waitReceived(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return all_.size() >= count; });
}

std::vector<std::uint8_t> ScriptedFarSide::outData(int endpoint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = out_.find(endpoint);
  return it == out_.end() ? std::vector<std::uint8_t>{} : it->second;
}

void ScriptedFarSide::noteOut(int endpoint, const std::uint8_t* data, std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& v = out_[endpoint];
  v.insert(v.end(), data, data + n);
}

ScriptedFarSide::Record ScriptedFarSide::replyTo(const WUNP_in& request) {
  Record reply(new WUNP_in());
  // Only the common header is assigned here; the data gets its own buffer below, so rewriting the
  // reply leaves the logged request as it arrived.
  static_cast<WUNP_common&>(*reply) = static_cast<const WUNP_common&>(request);
  reply->Data = buffer();
  reply->Data.assign(request.Data.data(), request.Data.size());
  return reply;
}

ScriptedFarSide::Record ScriptedFarSide::answerFrom(const ScriptedDevice& device,
                                                    const Record& request, ScriptedFarSide* far) {
  // Used as the answer callback, null makes received() queue the cancel record, where next() can
  // fetch it.
  if (request->Cancel != 0) return nullptr;
  Record reply = replyTo(*request);
  reply->Status = 0;
  if (request->MajorFunction == WUNP_common::kMajorPnp) {
    if (request->MinorFunction == 8) {
      reply->Data = buffer();
      reply->Data.resize(72);
      le::put16(reply->Data.data(), 0, 72);
    } else {
      reply->Data = buffer();
    }
    return reply;
  }
  if (request->MajorFunction == WUNP_common::kMajorBusInterface) {
    // Only code 7 with at least 48 bytes is filled in: speed 2 stores 1 at offset 4 and 2 at
    // offset 8. Other requests go back with their data unchanged.
    if (reply->Data.size() >= 48 && le::get32(reply->Data.data(), 0) == 7) {
      le::put32(reply->Data.data(), 4, device.windowsSpeed >= 2 ? 1 : 0);
      le::put32(reply->Data.data(), 8, static_cast<std::uint32_t>(device.windowsSpeed));
    }
    return reply;
  }
  if (!isURB(*reply)) return reply;

  buffer& data = reply->Data;
  const std::size_t length = le::get16(data.data(), 0);
  const std::uint16_t function = le::get16(data.data(), 2);
  const Endpoints endpoints = endpointsOf(device.configDescriptor);
  // Handle 0 stands for the default control pipe, endpoint 0.
  auto endpointOf = [&](std::uint64_t handle) {
    return handle == 0 ? 0 : static_cast<int>(handle - device.pipeHandleBase);
  };
  switch (function) {
    case 0: {  // select configuration
      // A null descriptor pointer asks to unconfigure the device, so the handle returned is then
      // 0.
      const bool described = le::get64(data.data(), 24) != 0;
      data.resize(length);
      le::put64(data.data(), 32, described ? device.configurationHandle : 0);
      // Interface entries start at 40 and each leads with its length; one shorter than 24 or
      // reaching past the URB stops the walk.
      for (std::size_t at = 40; at + 24 <= length;) {
        const std::size_t l = le::get16(data.data(), at);
        if (l < 24 || at + l > length) break;
        fillInterface(bytes(data) + at, l, device, endpoints);
        at += l;
      }
      break;
    }
    case 1:  // select interface
      if (length > 32) fillInterface(bytes(data) + 32, length - 32, device, endpoints);
      data.resize(length);
      break;
    case 8: {  // control transfer
      const std::uint8_t* s = bytes(data) + kSetup;
      const bool in = (s[0] & 0x80) != 0;
      const std::uint16_t wValue = le::get16(s, 2);
      const std::uint16_t wLength = le::get16(s, 6);
      std::vector<std::uint8_t> content;
      // Request 6 is GET_DESCRIPTOR with the type in the high byte of wValue. Asking for 9 bytes
      // of the configuration yields the first 9 of its 78.
      if (in && s[1] == 6 && (wValue >> 8) == 1) {
        content = device.deviceDescriptor;
      } else if (in && s[1] == 6 && (wValue >> 8) == 2) {
        content = device.configDescriptor;
      } else if (in) {
        for (std::size_t i = 0; i < wLength; ++i) content.push_back(scriptedInByte(0, i));
      }
      if (content.size() > wLength) content.resize(wLength);
      // OUT data has to be noted before the resize below cuts it off.
      if (!in && far != nullptr) far->noteOut(0, bytes(data) + kControlUrb, data.size() - kControlUrb);
      data.resize(kControlUrb);
      if (in) {
        data.append(content.data(), content.size());
        // Reports the actual count: a device descriptor asked for with wLength 64 returns 18.
        le::put32(data.data(), 36, static_cast<std::uint32_t>(content.size()));
      }
      break;
    }
    case 9: {  // bulk or interrupt
      const int ep = endpointOf(le::get64(data.data(), 24));
      const bool in = (le::get32(data.data(), 32) & 1) != 0;
      const std::uint32_t n = le::get32(data.data(), 36);
      if (!in && far != nullptr) far->noteOut(ep, bytes(data) + kBulkUrb, data.size() - kBulkUrb);
      data.resize(kBulkUrb);
      if (in) {
        // IN transfers are filled to the full requested length, so the model gives no short reads
        // here.
        std::vector<std::uint8_t> content(n);
        for (std::size_t i = 0; i < n; ++i) content[i] = scriptedInByte(ep, i);
        data.append(content.data(), content.size());
      }
      break;
    }
    case 10: {  // isochronous: every packet full, IN data packed
      const int ep = endpointOf(le::get64(data.data(), 24));
      const bool in = (le::get32(data.data(), 32) & 1) != 0;
      const std::uint32_t packets = le::get32(data.data(), 132);
      const std::size_t urbLength = kIsochHeader + 12 * static_cast<std::size_t>(packets);
      if (!in && far != nullptr && data.size() > urbLength) {
        far->noteOut(ep, bytes(data) + urbLength, data.size() - urbLength);
      }
      data.resize(urbLength);
      std::vector<std::uint8_t> content;
      for (std::uint32_t i = 0; i < packets; ++i) {
        const std::uint32_t n = le::get32(data.data(), kIsochHeader + 12 * i + 4);
        // The pattern index runs over the whole transfer instead of restarting per packet: with
        // 256-byte packets the second one begins at index 256.
        if (in)
          for (std::uint32_t k = 0; k < n; ++k) content.push_back(scriptedInByte(ep, content.size()));
      }
      le::put32(data.data(), 128, kIsochStartFrame);
      if (in) {
        le::put32(data.data(), 36, static_cast<std::uint32_t>(content.size()));
        data.append(content.data(), content.size());
      }
      break;
    }
    default: data.resize(length); break;
  }
  setUrbStatus(reply, 0);
  return reply;
}

}  // namespace tilo::testing
