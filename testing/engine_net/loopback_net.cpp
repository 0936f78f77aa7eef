#include "testing/engine_net/loopback_net.h"

#include <pthread.h>

#include <cstring>
#include <shared_mutex>

#include "usb/engine/core/compression.h"
#include "usb/engine/core/rc4.h"

namespace tilo::testing {

struct LoopbackNet::Link {
  // Senders share it; an end leaving takes it alone. A sender may be
  // preempted by the receiver it has just woken while it still holds the
  // link: the other end's next send must not wait for it then.
  std::shared_mutex mutex;
  LoopbackNet* ends[2] = {nullptr, nullptr};

  LoopbackNet* other(const LoopbackNet* self) const {
    return ends[0] == self ? ends[1] : (ends[1] == self ? ends[0] : nullptr);
  }
};

namespace {

// Engine packet type (low four bits) to the type on the link.
int wireType(std::uint32_t engineType) {
  switch (engineType) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 0;
    case 3: return 5;
    default: return -1;
  }
}

// Enciphers `length` bytes at `in` into `out` (they may be the same).
void rc4(const std::string& key, const void* in, void* out, std::size_t length) {
  unsigned char state[kRc4StateSize];
  rc4_init(state, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  rc4_crypt(state, static_cast<const char*>(in), static_cast<char*>(out), static_cast<int>(length));
}

}  // namespace

LoopbackNet::LoopbackNet(Options options)
    : options_(std::move(options)),
      loop_(corvane::Core::WorkLoop::Create(
          ("conn_id:" + std::to_string(options_.deviceId)).c_str())),
      link_(std::make_shared<Link>()) {
  link_->ends[0] = this;
  wireLog_ = options_.wireLog;
  loop_->Launch(1);
  receiver_ = std::thread([this] { receiver(); });
  Net::Store(options_.deviceId, this);
}

LoopbackNet::~LoopbackNet() {
  terminate();
  Net::Remove(options_.deviceId, this);
  {
    std::unique_lock<std::shared_mutex> lock(link_->mutex);
    for (auto& end : link_->ends) {
      if (end == this) end = nullptr;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  inboxReady_.Signal();
  receiver_.join();
  loop_->Terminate(true);
}

void LoopbackNet::join(LoopbackNet& a, LoopbackNet& b) {
  auto link = std::make_shared<Link>();
  link->ends[0] = &a;
  link->ends[1] = &b;
  a.link_ = link;
  b.link_ = link;
}

int LoopbackNet::send(const buffer& packet, unsigned*) {
  if (hooked_.load()) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = onSend_;
    }
    if (hook) hook();
  }
  const auto header = is_network_packet(packet);
  if (!header) return 1;
  const std::uint32_t engineType = header->packetType();
  if (engineType >= 4) return 0;

  InFlight out;
  out.typeWord = header->type & ~DataHeader::kTypeMask;
  const std::size_t length = header->length;
  if (options_.compression != kComprNone && length >= kCompressionThreshold &&
      !header->compressed()) {
    DataHeader h = *header;
    buffer compressed = tilo::compress(options_.compression, h, packet.data() + DataHeader::kSize);
    if (!compressed.empty()) {
      out.typeWord |= kWireCompressed |
                      (options_.compression == kComprLz4 ? kWireLz4 : kWireZlib);
      out.bytes = std::move(compressed);
    }
  }
  if (!options_.key.empty()) {
    // Enciphered into bytes of its own: the sender's packet stays as it was.
    if (out.bytes.empty()) {
      out.bytes = alloc_buffer_data(length);
      out.bytes.resize_for_overwrite(length);
      rc4(options_.key, packet.data() + DataHeader::kSize, out.bytes.data(), length);
    } else {
      rc4(options_.key, out.bytes.data(), out.bytes.data(), out.bytes.size());
    }
    out.typeWord |= kWireEnciphered;
  }
  bool handOver = false;
  if (out.bytes.empty() && length != 0) {
    // Held by the sender alone, who hands it over (as the device layer's
    // transport takes such a packet).
    handOver = packet.use_count() == 1;
    out.bytes = packet;
    out.offset = DataHeader::kSize;
  }
  out.typeWord |= static_cast<std::uint32_t>(wireType(engineType));

  std::shared_lock<std::shared_mutex> linkLock(link_->mutex);
  LoopbackNet* peer = link_->other(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_ || peer == nullptr) return 1;
    if (sent_.size() < wireLog_) {
      const auto* from = reinterpret_cast<const std::uint8_t*>(out.bytes.data()) + out.offset;
      sent_.push_back(WirePacket{out.typeWord, std::vector<std::uint8_t>(
                                                   from, from + (out.bytes.size() - out.offset))});
    }
  }
  if (handOver) {
    // The far end gets the storage as its own, so its record takes it over
    // even while the sender's handle, given other storage, is still on its
    // way out. Only a packet that is sent: a refused one stays the sender's.
    out.bytes = out.bytes.take_storage();
  }
  {
    std::lock_guard<std::mutex> lock(peer->mutex_);
    peer->inbox_.push_back(std::move(out));
  }
  peer->inboxReady_.Signal();
  return 0;
}

int LoopbackNet::enqueue(const vhci::urb::type& urb, const Giveback& giveback) {
  std::shared_ptr<NetTranslator> translator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    translator = translator_;
  }
  if (!translator) return -2;
  loop_->Perform([translator, urb, giveback] { translator->enqueue(urb, giveback); });
  return 0;
}

bool LoopbackNet::dequeue(unsigned long long urbHandle) {
  std::shared_ptr<NetTranslator> translator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    translator = translator_;
  }
  if (!translator) return false;
  loop_->Perform([translator, urbHandle] { translator->dequeue(urbHandle); });
  return true;
}

int LoopbackNet::launch(std::shared_ptr<NetTranslator> translator,
                        const std::function<void(usb_device_speed)>& onSpeed) {
  Crypt crypt = translator->createCrypt(onSpeed);
  int result = -1;
  loop_->PerformSync([&] { result = translator->startup(); });
  if (result != 0) return result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    translator_ = translator;
    crypt_ = crypt;
  }
  if (crypt.GetInitData()) loop_->PerformSync([&] { crypt.GetInitData()(); });
  return 0;
}

void LoopbackNet::terminate() {
  std::shared_ptr<NetTranslator> translator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    translator.swap(translator_);
    crypt_ = Crypt();
  }
  if (translator) loop_->PerformSync([&] { translator->shutdown(); });
}

void LoopbackNet::setRecordSink(Sink sink) {
  auto shared = std::make_shared<const Sink>(std::move(sink));
  // Once replaced, the old sink neither runs nor is still running: its owner
  // may go right after.
  std::lock_guard<std::mutex> calling(sinkCall_);
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(shared);
}

void LoopbackNet::breakLink(bool broken) {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = broken;
}

void LoopbackNet::onSend(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hooked_ = static_cast<bool>(hook);
  onSend_ = std::move(hook);
}

void LoopbackNet::receiveWire(std::uint32_t typeWord, std::vector<std::uint8_t> payload) {
  InFlight packet;
  packet.typeWord = typeWord;
  packet.bytes.assign(payload.data(), payload.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.push_back(std::move(packet));
  }
  inboxReady_.Signal();
}

std::vector<LoopbackNet::WirePacket> LoopbackNet::wire() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

void LoopbackNet::keepWire(std::size_t packets) {
  std::lock_guard<std::mutex> lock(mutex_);
  wireLog_ = packets;
}

unsigned LoopbackNet::delivered() const { return delivered_.load(); }

unsigned LoopbackNet::dropped() const { return dropped_.load(); }

bool LoopbackNet::waitDelivered(unsigned count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  ++countWaiters_;
  const bool reached = changed_.wait_for(lock, timeout, [&] { return delivered_.load() >= count; });
  --countWaiters_;
  return reached;
}

// The receive thread counts without the mutex, which the sender of the
// next packet may want at that moment; it takes it only for a waiter.
void LoopbackNet::counted(std::atomic<unsigned>& count) {
  ++count;
  if (countWaiters_.load() == 0) return;
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

void LoopbackNet::drainLoop() {
  loop_->PerformSync([] {});
}

void LoopbackNet::receiver() {
  // The link's receive side, as thread listings and profiles show it.
  const std::string name = "rx:" + std::to_string(options_.deviceId);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  for (;;) {
    InFlight packet;
    inboxReady_.Wait();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Every packet is in the inbox before its unit is given, so only
      // stopping leaves a unit that finds it empty.
      if (inbox_.empty()) return;
      packet = std::move(inbox_.front());
      inbox_.pop_front();
    }
    handle(std::move(packet));
  }
}

void LoopbackNet::handle(InFlight packet) {
  const std::uint32_t type = packet.typeWord & DataHeader::kTypeMask;
  auto drop = [this] { counted(dropped_); };
  if (type != 2 && type != 3) return drop();

  if (packet.typeWord & kWireEnciphered) {
    if (options_.key.empty()) return drop();
    // Only a packet that travels plain shares the sender's buffer.
    rc4(options_.key, packet.bytes.data() + packet.offset, packet.bytes.data() + packet.offset,
        packet.bytes.size() - packet.offset);
  }
  buffer plain = std::move(packet.bytes);
  std::size_t offset = packet.offset;
  if (packet.typeWord & kWireCompressed) {
    const ECompr kind = (packet.typeWord & kWireLz4)    ? kComprLz4
                        : (packet.typeWord & kWireZlib) ? kComprZlib
                                                        : kComprNone;
    if (offset != 0) plain.assign(plain.data() + offset, plain.size() - offset);
    unsigned hint;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hint = largestPayload_;
    }
    unsigned retries = 0;
    plain = uncompress(kind, plain, hint, retries);
    offset = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    retries_ += retries;
  }

  const std::size_t length = plain.size() > offset ? plain.size() - offset : 0;
  std::shared_ptr<WUNP_in> record = read_network_record(std::move(plain), offset);
  if (!record) return drop();

  // The translator's bundle or the sink is shared, not copied: a copied
  // callback would cost an allocation per packet.
  Crypt crypt;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length > largestPayload_) largestPayload_ = static_cast<unsigned>(length);
    if (crypt_.valid()) {
      crypt = crypt_;
    } else {
      sink = sink_;
    }
  }
  if (crypt.valid()) {
    if (const auto& deliver = crypt.GetWunpReceived()) deliver(std::move(record));
  } else if (sink) {
    // Read again under the call lock: a sink replaced meanwhile is not called.
    std::lock_guard<std::mutex> calling(sinkCall_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sink = sink_;
    }
    if (sink && *sink) (*sink)(std::move(record));
  }
  counted(delivered_);
}

}  // namespace tilo::testing
