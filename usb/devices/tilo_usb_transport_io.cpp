// The link side of the USB transport: sending, the receive loop, and the
// byte transport's replacement.

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/logging.h"
#include "core/transport_errors.h"
#include "usb/devices/link_packet.h"
#include "usb/devices/tilo_usb_transport.h"
#include "usb/devices/transport_timings.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/vhci/vhci.h"

namespace corvane::USB {

#define UT_LOG() CV_LOGGER(5).Tag(tag_)

namespace {

// A short write or a refusal by a shut-down byte transport leaves no code.
constexpr int kWriteFailed = IO::kIncomplete;
// Bodies up to this size are read straight into storage taken when their
// header arrives. A larger length is only the peer's word until its bytes
// come: it is read through the byte transport's buffer, which grows with
// what arrives, and copied.
constexpr std::size_t kDirectBodyLimit = 4 * 1024 * 1024;

// The sent store reached its ceiling.
constexpr int kStoreFull = ENOBUFS;

}  // namespace

TiloUSBTransport::IoPtr TiloUSBTransport::CurrentIo() const {
  std::lock_guard<std::mutex> lock(ioMutex_);
  return io_;
}

bool TiloUSBTransport::CurrentIs(const IO::Transport* t) const {
  std::lock_guard<std::mutex> lock(ioMutex_);
  return io_.get() == t;
}

std::shared_ptr<NetTranslator> TiloUSBTransport::CurrentTranslator() const {
  std::lock_guard<std::mutex> lock(translatorMutex_);
  return translator_;
}

tilo::Crypt TiloUSBTransport::CurrentCrypt() const {
  std::lock_guard<std::mutex> lock(translatorMutex_);
  return crypt_;
}

bool TiloUSBTransport::online() const {
  IoPtr t = CurrentIo();
  return t && t->IsOpen();
}

bool TiloUSBTransport::IsWaitingReconnect() const {
  std::lock_guard<std::mutex> lock(ioMutex_);
  return waiting_;
}

bool TiloUSBTransport::GetReconnectTimeout(boost::posix_time::ptime& start, long& seconds) const {
  std::lock_guard<std::mutex> lock(ioMutex_);
  if (!waiting_) return false;
  start = reconnectStart_;
  seconds = reconnectSeconds_;
  return true;
}

// Sending ------------------------------------------------------------------

int TiloUSBTransport::send(const tilo::buffer& packet, unsigned*) {
  std::shared_ptr<const std::vector<unsigned char>> key;
  if (cipherOn_) {
    std::lock_guard<std::mutex> lock(keyMutex_);
    key = key_;
  }
  static const std::vector<unsigned char> kNoKey;
  // On keep-device the packet is framed behind room for its number, so
  // numbering copies nothing.
  const std::size_t room = keepdev_ ? Link::kNumberedOverhead : 0;
  // Held by the caller alone, who hands it over: the wire packet is built in
  // its storage.
  std::optional<tilo::buffer> wire =
      packet.use_count() == 1
          ? Link::TakeEnginePacket(packet, compression_, key ? *key : kNoKey, room)
          : Link::FromEnginePacket(packet, compression_, key ? *key : kNoKey, room);
  if (!wire) return 0;
  const int result = SendWire(std::move(*wire), room);
  if (result != 0 && !storeFull_) PostMaybeReconnect(CurrentIo());
  return result;
}

int TiloUSBTransport::sendReset() { return sendTcpPacket(Link::Header(Link::kReset, 0)); }

unsigned long long TiloUSBTransport::NextNumber() {
  unsigned long long number = counter_.fetch_add(1) + 1;
  while (number == 0) number = counter_.fetch_add(1) + 1;
  return number;
}

int TiloUSBTransport::Write(const IoPtr& t, const tilo::buffer& packet) {
  int error = 0;
  const int written = t->Send(packet.data(), packet.size(), error);
  if (error != 0) return error;
  if (written < 0 || static_cast<std::size_t>(written) != packet.size()) return kWriteFailed;
  return 0;
}

int TiloUSBTransport::sendTcpPacket(const tilo::buffer& packet) { return SendWire(packet, 0); }

int TiloUSBTransport::SendWire(tilo::buffer packet, std::size_t room) {
  if (packet.size() <= room || terminating_) return 0;
  if (keepdev_) {
    // Numbered packets go out asynchronously: the store keeps them for a
    // replay anyway, and a sender (the receive loop among them) never waits
    // on a full socket while the peer's loops wait on ours.
    std::lock_guard<std::mutex> order(orderMutex_);
    if (storeFull_) return kStoreFull;
    const unsigned long long number = NextNumber();
    tilo::buffer numbered;
    if (room == Link::kNumberedOverhead) {
      numbered = std::move(packet);
      Link::NumberInPlace(numbered, number);
    } else {
      numbered = Link::Numbered(number, packet.data() + room, packet.size() - room);
    }
    const std::size_t ceiling = GetTransportTimings().sentStoreCeiling;
    if (!sent_.AddPacket(number, numbered, ceiling)) {
      storeFull_ = true;
      UT_LOG().Error("#UT unacknowledged parcels reached the limit: %zu parcels, %zu bytes",
                     sent_.Count(), sent_.Bytes());
      if (auto self = weak_from_this().lock()) loop_->Perform([self] { self->OnDisconnected(); });
      return kStoreFull;
    }
    IoPtr t = replaying_ ? nullptr : CurrentIo();
    if (!t) {
      UT_LOG().Verbose("no transport to send parcel, pretend it's ok");
      return 0;
    }
    WriteAsync(t, numbered);
    return 0;
  }
  IoPtr t = CurrentIo();
  if (!t) return IO::kNotConnected;
  // Keep-device was turned off after the packet was framed.
  packet.drop_front(room);
  // Either this write sees the end asked for and is dropped, or Terminate
  // sees it under way and cuts the link under it.
  writing_.fetch_add(1);
  const int result = endAsked_.load() ? 0 : Write(t, packet);
  writing_.fetch_sub(1);
  return result;
}

void TiloUSBTransport::WriteAsync(const IoPtr& t, const tilo::buffer& packet) {
  std::weak_ptr<TiloUSBTransport> self = weak_from_this();
  std::weak_ptr<IO::Transport> weak = t;
  // The stored packet is shared, not copied, until the write is done; the
  // store never changes a packet's bytes.
  auto owner = std::make_shared<const tilo::buffer>(packet);
  const char* bytes = owner->data();
  const std::size_t length = owner->size();
  const bool queued = t->SendShared(std::move(owner), bytes, length, [self, weak](std::size_t, int error) {
    if (error == 0) return;
    auto transport = self.lock();
    IoPtr failed = weak.lock();
    if (!transport || !failed || !transport->CurrentIs(failed.get())) return;
    CV_LOGGER(5).Tag(transport->tag_).Error("socket error %d while sending", error);
    transport->PostMaybeReconnect(failed);
  });
  if (!queued && CurrentIs(t.get())) PostMaybeReconnect(t);
}

int TiloUSBTransport::enqueue(const vhci::urb::type& urb, const Giveback& giveback) {
  std::shared_ptr<NetTranslator> translator = CurrentTranslator();
  if (!translator) return -2;
  if (!loop_->Perform([translator, urb = urb, giveback]() mutable {
        const int result = translator->enqueue(urb, giveback);
        if (result == 0 || !giveback) return;
        // The translator neither keeps nor completes a URB it refuses or
        // cannot send: the kernel gets it back failed instead of waiting
        // for it for good.
        CV_LOGGER(5).Error("URB %#llx not sent, error %d: given back failed",
                           static_cast<unsigned long long>(urb.handle), result);
        urb.status = vhci::urb::error;
        vhci::urb::drop_unfilled_data(urb);
        giveback(urb);
      })) {
    return -2;
  }
  return 0;
}

bool TiloUSBTransport::dequeue(unsigned long long urbHandle) {
  std::shared_ptr<NetTranslator> translator = CurrentTranslator();
  if (!translator) return false;
  return loop_->Perform([translator, urbHandle] { translator->dequeue(urbHandle); });
}

// Receiving ----------------------------------------------------------------

bool TiloUSBTransport::LaunchReadFromTransport() {
  IoPtr t = CurrentIo();
  if (!t) {
    UT_LOG().Error("there is no transport to read from");
    return false;
  }
  ReadHeader(t);
  return true;
}

void TiloUSBTransport::ReadHeader(const IoPtr& t) {
  // A pending read does not keep the transport alive: whoever drops the last
  // reference ends it, and a read that completes later finds nobody.
  std::weak_ptr<TiloUSBTransport> self = weak_from_this();
  std::weak_ptr<IO::Transport> weak = t;
  const bool queued = t->RecvExact(
      Link::kHeaderSize, [self, weak](const std::uint8_t* data, std::size_t length, int error) {
        IoPtr t = weak.lock();
        auto transport = self.lock();
        if (t && transport) transport->OnHeader(t, data, length, error);
      });
  if (!queued) ReadRefused(t);
}

// A byte transport that takes no more reads would leave the link silent for
// ever: it counts as a read error.
void TiloUSBTransport::ReadRefused(const IoPtr& t) {
  if (!CurrentIs(t.get())) return;
  UT_LOG().Error("socket error %d or no data (%d)", IO::kNotConnected, 0);
  PostMaybeReconnect(t);
}

void TiloUSBTransport::OnHeader(const IoPtr& t, const std::uint8_t* data, std::size_t length,
                                int error) {
  if (!CurrentIs(t.get())) return;
  if (error != 0 || length < Link::kHeaderSize) {
    UT_LOG().Error("socket error %d or no data (%d)", error, static_cast<int>(length));
    PostMaybeReconnect(t);
    return;
  }
  bool idle;
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    idle = idleSeconds_ != 0;
  }
  if (idle) RestartTimeout();
  const std::uint32_t typeWord = tilo::le::get32(data, 0);
  const std::int32_t bodyLength = static_cast<std::int32_t>(tilo::le::get32(data, 4));
  if (!receiver_.CheckHeader(typeWord, bodyLength)) {
    OnDisconnected();
    return;
  }
  if (bodyLength > 0) {
    const auto length = static_cast<std::size_t>(bodyLength);
    std::weak_ptr<TiloUSBTransport> self = weak_from_this();
    std::weak_ptr<IO::Transport> weak = t;
    bool queued;
    if (length <= kDirectBodyLimit) {
      tilo::buffer body = tilo::alloc_buffer_with_room(Link::kFramingRoom, length);
      char* into = body.data();
      queued = t->RecvExactInto(
          into, length,
          [self, weak, typeWord, body = std::move(body)](const std::uint8_t*, std::size_t count,
                                                          int err) mutable {
            IoPtr t = weak.lock();
            auto transport = self.lock();
            if (t && transport) transport->OnBody(t, typeWord, std::move(body), count, err);
          });
    } else {
      queued = t->RecvExact(
          length, [self, weak, typeWord](const std::uint8_t* data, std::size_t count, int err) {
            IoPtr t = weak.lock();
            auto transport = self.lock();
            if (!t || !transport) return;
            tilo::buffer body = tilo::alloc_buffer_with_room(Link::kFramingRoom, count);
            if (count != 0) std::memcpy(body.data(), data, count);
            transport->OnBody(t, typeWord, std::move(body), count, err);
          });
    }
    if (!queued) ReadRefused(t);
    return;
  }
  if (receiver_.Handle(typeWord, bodyLength, tilo::buffer())) {
    ReadHeader(t);
  } else {
    OnDisconnected();
  }
}

void TiloUSBTransport::OnBody(const IoPtr& t, std::uint32_t typeWord, tilo::buffer body,
                              std::size_t length, int error) {
  if (!CurrentIs(t.get())) return;
  if (error != 0 || length == 0 || length != body.size()) {
    UT_LOG().Error("socket error %d or no data", error);
    PostMaybeReconnect(t);
    return;
  }
  if (receiver_.Handle(typeWord, static_cast<std::int32_t>(length), std::move(body))) {
    ReadHeader(t);
  } else {
    OnDisconnected();
  }
}

void TiloUSBTransport::DeliverIrp(std::shared_ptr<WUNP_in> record) {
  tilo::Crypt crypt = CurrentCrypt();
  if (crypt.valid() && crypt.GetWunpReceived()) crypt.GetWunpReceived()(std::move(record));
}

void TiloUSBTransport::HandleSetCompression(tilo::ECompr kind) { ChangeCompression(kind, false); }

void TiloUSBTransport::WriteAck(unsigned long long number) {
  // Asynchronous: the receive loop never waits on a full socket.
  if (IoPtr t = CurrentIo()) {
    tilo::buffer ack = Link::Ack(number);
    t->Send(ack.data(), ack.size(), [](std::size_t, int) {});
  }
}

void TiloUSBTransport::Acknowledged(unsigned long long number) { sent_.RemovePacket(number); }

// Link failures and replacement --------------------------------------------

void TiloUSBTransport::PostMaybeReconnect(std::weak_ptr<IO::Transport> failed) {
  // The engine's threads send through a plain pointer: a failed send may come
  // while the last owner lets go, and a transport being destroyed reconnects
  // nothing.
  if (auto self = weak_from_this().lock()) {
    loop_->Perform([self, failed = std::move(failed)] { self->MaybeReconnect(failed); });
  }
}

void TiloUSBTransport::Retire(const IoPtr& t) {
  t->Shutdown();
  std::uint64_t received = 0, sent = 0;
  t->GetStatistics(received, sent);
  std::lock_guard<std::mutex> lock(ioMutex_);
  earlierReceived_ += received;
  earlierSent_ += sent;
}

void TiloUSBTransport::MaybeReconnect(const std::weak_ptr<IO::Transport>& failed) {
  UT_LOG().Debug("#UT maybe reconnect?");
  if (!keepdev_ || terminating_) {
    UT_LOG().Debug("#UT no reconnect enabled - force disconnect");
    OnDisconnected();
    return;
  }
  UT_LOG().Debug("#UT reconnect attempt");
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    if (idleTimer_ != 0) {
      loop_->Cancel(idleTimer_);
      UT_LOG().Debug("#UT suspend inactivity timeout");
    }
  }
  IoPtr old;
  {
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (waiting_) {
      UT_LOG().Debug("#UT reconnect already in progress");
      return;
    }
    // The failure was seen on a byte transport that a new one has replaced
    // since: the new one stays. Expired means retired and gone.
    if (failed.lock() != io_) {
      UT_LOG().Debug("#UT failure of a replaced transport: the new one stays");
      return;
    }
    waiting_ = true;
    old.swap(io_);
    reconnectStart_ = boost::posix_time::microsec_clock::universal_time();
    reconnectSeconds_ = static_cast<long>(GetTransportTimings().reconnectGiveUpMs / 1000);
  }
  UT_LOG().Debug("#UT about to reconnect - transport is cleared");
  if (old) Retire(old);
  auto self = shared_from_this();
  loop_->Perform([self] {
    // A new link may have come between the failure and this step (the other
    // node asked first): asking for another one now would make the server
    // broker a second channel, whose arrival cuts the link just made.
    if (!self->IsWaitingReconnect()) {
      CV_LOGGER(5).Tag(self->tag_).Debug("#UT a new link came before the reconnect was asked");
      return;
    }
    if (!self->delegate_ || !self->delegate_->UTReconnecting(self->id_)) {
      CV_LOGGER(5).Tag(self->tag_).Debug("#UT Failed to start reconnect of conn #%d",
                                           static_cast<int>(self->id_));
      self->OnDisconnected();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self->ioMutex_);
      if (self->waiting_) {
        CV_LOGGER(5).Tag(self->tag_).Debug("#UT start timeout for reconnect");
        self->giveUpTimer_ = self->loop_->PerformAfter(
            GetTransportTimings().reconnectGiveUpMs, [self] { self->OnDisconnected(); });
      }
    }
    CV_LOGGER(5).Tag(self->tag_).Debug("#UT reconnect was initialized");
  });
}

bool TiloUSBTransport::SetIoTransport(std::shared_ptr<IO::Transport> transport,
                                      const std::vector<unsigned char>& key) {
  UT_LOG().Debug("#UT new transport for connection!");
  IoPtr previous;
  {
    std::lock_guard<std::mutex> order(orderMutex_);
    std::lock_guard<std::mutex> lock(ioMutex_);
    if (key.empty()) {
      bool held;
      {
        std::lock_guard<std::mutex> keyLock(keyMutex_);
        held = key_ != nullptr;
      }
      // The peer deciphers by the packet's flag, so keeping the key is
      // safe; dropping it would send the device's data in the clear.
      if (held) {
        UT_LOG().Warning("#UT new transport without a key: keeping encryption on");
      } else {
        cipherOn_ = false;
        UT_LOG().Debug("#UT disable encryption for new transport");
      }
    } else {
      if (!receiver_.HasKey()) {
        UT_LOG().Debug("#UT set encryption key");
        {
          std::lock_guard<std::mutex> keyLock(keyMutex_);
          key_ = std::make_shared<const std::vector<unsigned char>>(key);
        }
        receiver_.SetKey(key);
      }
      cipherOn_ = true;
      UT_LOG().Debug("#UT enable encryption for new transport");
    }
    previous = std::move(io_);
    io_ = transport;
    replaying_ = transport != nullptr;
    if (waiting_) {
      waiting_ = false;
      if (giveUpTimer_ != 0) loop_->Cancel(giveUpTimer_);
      giveUpTimer_ = 0;
    }
  }
  if (previous) Retire(previous);
  bool idle;
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    idle = idleSeconds_ != 0;
  }
  if (idle) RestartTimeout();
  // The receive loop first: the peer replays too, and its packets and
  // acknowledgements must be read while ours are written.
  const bool reading = LaunchReadFromTransport();
  if (transport) {
    auto self = shared_from_this();
    loop_->Perform([self, transport] { self->Replay(transport); });
  }
  return reading;
}

void TiloUSBTransport::Replay(const IoPtr& t) {
  UT_LOG().Debug("#UT resend parcels: %s", sent_.GetStat().c_str());
  unsigned long long last = 0;
  std::size_t count = 0;
  for (;;) {
    // Copied under the store's lock only; queued without it.
    auto batch = sent_.After(last);
    if (batch.empty()) {
      // Whatever was stored meanwhile goes out before any newer packet.
      std::lock_guard<std::mutex> order(orderMutex_);
      if (!CurrentIs(t.get())) return;
      for (const auto& entry : sent_.After(last)) {
        WriteAsync(t, entry.second);
        ++count;
      }
      replaying_ = false;
      break;
    }
    // A newer byte transport replays by itself.
    if (!CurrentIs(t.get())) return;
    for (const auto& entry : batch) {
      WriteAsync(t, entry.second);
      last = entry.first;
      ++count;
    }
  }
  UT_LOG().Debug("#UT resent %zu parcels", count);
  UT_LOG().Debug("#UT already received parcels: %s", receiver_.Received().GetStat().c_str());
}

}  // namespace corvane::USB
