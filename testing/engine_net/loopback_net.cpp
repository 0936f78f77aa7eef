#include "testing/engine_net/loopback_net.h"

#include <cstring>

#include "usb/engine/core/compression.h"
#include "usb/engine/core/rc4.h"

namespace tilo::testing {

struct LoopbackNet::Link {
  std::mutex mutex;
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

void rc4(const std::string& key, std::vector<std::uint8_t>& bytes) {
  unsigned char state[kRc4StateSize];
  rc4_init(state, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
  rc4_crypt(state, reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(bytes.data()),
            static_cast<int>(bytes.size()));
}

}  // namespace

LoopbackNet::LoopbackNet(Options options)
    : options_(std::move(options)),
      loop_(corvane::Core::WorkLoop::Create(
          ("conn_id:" + std::to_string(options_.deviceId)).c_str())),
      link_(std::make_shared<Link>()) {
  link_->ends[0] = this;
  loop_->Launch(1);
  receiver_ = std::thread([this] { receiver(); });
  Net::Store(options_.deviceId, this);
}

LoopbackNet::~LoopbackNet() {
  terminate();
  Net::Remove(options_.deviceId, this);
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    for (auto& end : link_->ends) {
      if (end == this) end = nullptr;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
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
  const auto header = is_network_packet(packet);
  if (!header) return 1;
  const std::uint32_t engineType = header->packetType();
  if (engineType >= 4) return 0;

  WirePacket out;
  out.typeWord = header->type & ~DataHeader::kTypeMask;
  const char* payload = packet.data() + DataHeader::kSize;
  std::size_t length = header->length;
  buffer compressed;
  if (options_.compression != kComprNone && length >= kCompressionThreshold &&
      !header->compressed()) {
    DataHeader h = *header;
    compressed = tilo::compress(options_.compression, h, payload);
    if (!compressed.empty()) {
      out.typeWord |= kWireCompressed |
                      (options_.compression == kComprLz4 ? kWireLz4 : kWireZlib);
      payload = compressed.data();
      length = compressed.size();
    }
  }
  out.payload.assign(payload, payload + length);
  if (!options_.key.empty()) {
    rc4(options_.key, out.payload);
    out.typeWord |= kWireEnciphered;
  }
  out.typeWord |= static_cast<std::uint32_t>(wireType(engineType));

  std::lock_guard<std::mutex> linkLock(link_->mutex);
  LoopbackNet* peer = link_->other(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_ || peer == nullptr) return 1;
    sent_.push_back(out);
  }
  {
    std::lock_guard<std::mutex> lock(peer->mutex_);
    peer->inbox_.push_back(std::move(out));
  }
  peer->changed_.notify_all();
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

void LoopbackNet::setRecordSink(std::function<void(std::shared_ptr<WUNP_in>)> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink_ = std::move(sink);
}

void LoopbackNet::breakLink(bool broken) {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = broken;
}

void LoopbackNet::receiveWire(std::uint32_t typeWord, std::vector<std::uint8_t> payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.push_back(WirePacket{typeWord, std::move(payload)});
  }
  changed_.notify_all();
}

std::vector<LoopbackNet::WirePacket> LoopbackNet::wire() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

unsigned LoopbackNet::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

unsigned LoopbackNet::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

bool LoopbackNet::waitDelivered(unsigned count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return delivered_ >= count; });
}

void LoopbackNet::drainLoop() {
  loop_->PerformSync([] {});
}

void LoopbackNet::receiver() {
  for (;;) {
    WirePacket packet;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !inbox_.empty(); });
      if (inbox_.empty()) return;
      packet = std::move(inbox_.front());
      inbox_.pop_front();
    }
    handle(std::move(packet));
  }
}

void LoopbackNet::handle(WirePacket packet) {
  const std::uint32_t type = packet.typeWord & DataHeader::kTypeMask;
  auto drop = [this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++dropped_;
    }
    changed_.notify_all();
  };
  if (type != 2 && type != 3) return drop();

  if (packet.typeWord & kWireEnciphered) {
    if (options_.key.empty()) return drop();
    rc4(options_.key, packet.payload);
  }
  buffer plain = alloc_buffer_data();
  if (packet.typeWord & kWireCompressed) {
    const ECompr kind = (packet.typeWord & kWireLz4)    ? kComprLz4
                        : (packet.typeWord & kWireZlib) ? kComprZlib
                                                        : kComprNone;
    buffer body = alloc_buffer_data();
    body.assign(packet.payload.data(), packet.payload.size());
    unsigned hint;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hint = largestPayload_;
    }
    unsigned retries = 0;
    plain = uncompress(kind, body, hint, retries);
    std::lock_guard<std::mutex> lock(mutex_);
    retries_ += retries;
  } else {
    plain.assign(packet.payload.data(), packet.payload.size());
  }

  std::shared_ptr<WUNP_in> record = read_network_record(plain.data(), plain.size());
  if (!record) return drop();

  std::function<void(std::shared_ptr<WUNP_in>)> deliver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plain.size() > largestPayload_) largestPayload_ = static_cast<unsigned>(plain.size());
    deliver = crypt_.valid() ? crypt_.GetWunpReceived() : sink_;
  }
  if (deliver) deliver(std::move(record));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
  }
  changed_.notify_all();
}

}  // namespace tilo::testing
