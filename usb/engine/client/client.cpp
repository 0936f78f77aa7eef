/*
 * Turns kernel URBs into request records, sends them, and matches incoming records to them by IRP
 * number. enqueue checks a URB and builds its packet, and sendPacket enters the request in
 * pending_ before sending; wunp_received takes the matching request out again and runs its
 * response callback. dequeue and shutdown take requests out as well and give their URBs back as
 * canceled. Whoever erases a request from pending_ under mutex_ is the one who completes it, and
 * give-backs run with that mutex released. Pushed stream data bypasses pending_ and goes through
 * autoIn to URBs waiting in a stream context.
 */
#include "usb/engine/client/client.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

#include "usb/engine/client/client_impl.h"
#include "usb/engine/client/client_stream_context.h"
#include "usb/engine/client/client_urbs.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/time_tools.h"

namespace tilo {

namespace {

constexpr std::uint32_t kIoctlSubmitUrb = 0x220003;
// Kernel URBs beyond this are refused; a record must stay well inside 2^31.
constexpr std::size_t kMaxUrbData = 2146483647;
// In seconds, added to the high timer when an OUT request is built.
constexpr double kOutDeadline = 0.1;

}  // namespace

// The Impl has to live in a shared_ptr, because createCrypt calls weak_from_this() on it.
Client::Client(Net* net) : impl_(std::make_shared<Impl>(net)) {
  Log::printf(7, "Client instance %p created", static_cast<void*>(impl_.get()));
}

Client::~Client() = default;

Crypt Client::createCrypt(const std::function<void(usb_device_speed)>& onSpeed) {
  return impl_->createCrypt(onSpeed);
}

int Client::startup() {
  impl_->startup();
  return 0;
}

void Client::shutdown() { impl_->shutdown(); }

int Client::enqueue(const vhci::urb::type& urb, const Giveback& giveback) {
  return impl_->enqueue(urb, giveback);
}

int Client::dequeue(unsigned long long urbHandle) { return impl_->dequeue(urbHandle); }

int Client::onReadTimeout() {
  // wunp_received does the same after each record, so this call matters when the link is quiet.
  impl_->commitExpiredIsochOut();
  return 0;
}

void Client::setLastIrp(std::uint32_t last) { impl_->setLastIrp(last); }

std::shared_ptr<NetTranslator> createClient(Net* net) { return std::make_shared<Client>(net); }

Client::Impl::Impl(Net* net) : net_(net) {}

Client::Impl::~Impl() {
  // Requests still pending here are dropped without a give-back; it is shutdown() that gives them
  // back.
  std::lock_guard<std::mutex> lock(mutex_);
  Log::printf(7, "Client instance %p destroyed: irps %zu, irps_ignore %zu",
              static_cast<void*>(this), pending_.size(), ignored_.size());
  ignored_.clear();
  pending_.clear();
}

Crypt Client::Impl::createCrypt(const SpeedCallback& onSpeed) {
  {
    std::lock_guard<std::mutex> lock(speedMutex_);
    onSpeed_ = onSpeed;
  }
  // The bundle may outlive the client; its callbacks then do nothing.
  std::weak_ptr<Impl> self = weak_from_this();
  return Crypt(
      net_,
      [self] {
        const auto impl = self.lock();
        return impl ? impl->startDevice() : -1;
      },
      [self](std::shared_ptr<WUNP_in> in) {
        if (const auto impl = self.lock()) impl->wunp_received(std::move(in));
      },
      [self](buffer text) {
        if (const auto impl = self.lock()) impl->device_name_received(text);
      },
      {});
}

void Client::Impl::startup() { startTime_ = Time::getHighTimer(); }

std::uint32_t Client::Impl::getNewIRP() {
  std::uint32_t irp = ++irp_;
  // When the counter wraps from 0xFFFFFFFF to 0, the 0 is skipped and the request gets 1. An IRP
  // of 0 has to stay unused because findIrp returns it for "not found".
  if (irp == 0) irp = ++irp_;
  return irp;
}

namespace {
struct RequestPoolTag {};
}  // namespace

// Count and request in one pooled block: a request costs no heap allocation
// once the pool has grown.
Client::Impl::Request Client::Impl::makeRequest() {
  return std::allocate_shared<WUNP_out>(PooledAllocator<WUNP_out, RequestPoolTag>());
}

bool Client::Impl::isPendingIsochOut(const WUNP_out& r) {
  return r.urb.handle != 0 && r.urb.transfer == vhci::urb::isoc && !vhci::urb::dir_in(r.urb);
}

Client::Impl::PendingMap::iterator Client::Impl::erasePending(PendingMap::iterator it) {
  // The counter moves together with the map, under mutex_, so a removal that called pending_.erase
  // directly would leave it too high. The test reads the request and so comes before the erase.
  if (isPendingIsochOut(*it->second)) isochOutPending_.fetch_sub(1, std::memory_order_relaxed);
  return pending_.erase(it);
}

// Builds the packet from the request's own data part. Requests whose URB was written straight into
// a packet use the other overload.
int Client::Impl::sendPacket(const Request& request, bool record) {
  unsigned uncompressed = 0;
  return sendPacket(request, make_network_packet(uncompressed, *request, net_->compress(), true),
                    record);
}

int Client::Impl::sendPacket(const Request& request, const buffer& packet, bool record) {
  bool entered = false;
  // The request is entered before it is sent, since the reply may be handled on another thread
  // before send() returns and would then find no match. `entered` stays false when the IRP is
  // already in the map; the older record is then kept, and a failed send removes nothing.
  if (record) {
    std::lock_guard<std::mutex> lock(mutex_);
    entered = pending_.emplace(request->Irp, request).second;
    if (entered && isPendingIsochOut(*request))
      isochOutPending_.fetch_add(1, std::memory_order_relaxed);
  }
  const int result = net_->send(packet, nullptr);
  if (result != 0 && entered) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(request->Irp);
    // Comparing the pointer as well as the number makes sure that the record about to be erased is
    // this very request.
    if (it == pending_.end() || it->second != request) {
      // Completed meanwhile (a shutdown on another thread): the caller, who
      // gives back what was not sent, must not give it back again.
      return 0;
    }
    erasePending(it);
  }
  return result;
}

Client::Impl::Request Client::Impl::make_urb_request(const vhci::urb::type& urb,
                                                     const buffer& data,
                                                     const WUNP_out::Giveback& completion) {
  Request request = makeRequest();
  request->X64 = true;
  request->MajorFunction = WUNP_common::kMajorInternalDeviceControl;
  request->setIoControlCode(kIoctlSubmitUrb);
  request->Data = data;
  request->urb = urb;
  // The bare `this` holds because wunp_received runs the callback while the Crypt callback keeps a
  // shared_ptr to the Impl.
  request->response = [this](const Request& out, const Reply& in) { onServerResponse(out, in); };
  request->giveback = completion;
  return request;
}

buffer Client::Impl::make_select_buffer(const vhci::urb::type& urb) {
  buffer data;
  // Bits 5 and 6 are zero for standard requests only: 0x21, a class request, gives 0x20 and is
  // left alone. An empty result tells enqueue to build an ordinary control URB.
  if ((urb.bRequestType & 0x60) == 0) {
    if (urb.bRequest == USB_REQ_SET_CONFIGURATION) {
      data = state_.makeSelectConfiguration(urb.wValue);
    } else if (urb.bRequest == USB_REQ_SET_INTERFACE) {
      data = state_.makeSelectInterface(urb.wIndex, urb.wValue);
    }
  }
  if (!data.empty()) client::appendOutData(data, urb);
  return data;
}

int Client::Impl::enqueue(const vhci::urb::type& urb, const WUNP_out::Giveback& completion) {
  const std::size_t size = urb.buffer.size();
  const std::size_t packets = vhci::urb::iso_packet_count(urb);
  // Handle 0 is refused; isPendingIsochOut takes it to mean that a record has no kernel URB behind
  // it.
  if (urb.handle == 0 || size > kMaxUrbData) return EINVAL;
  switch (urb.transfer) {
    case vhci::urb::isoc:
      if (packets == 0 || size == 0 || packets > client::kMaxIsochPackets) return EINVAL;
      break;
    case vhci::urb::ctrl:
      if (size != urb.wLength || !urb.iso_packets.empty()) return EINVAL;
      break;
    case vhci::urb::intr:
    case vhci::urb::bulk:
      // An OUT transfer of zero bytes is allowed, as USB uses zero-length packets; an IN transfer
      // with no room for data is not.
      if ((size == 0 && (urb.epadr & 0x80) != 0) || !urb.iso_packets.empty()) return EINVAL;
      break;
    default:
      Log::printf(3, "%s: unexpected endpoint %#x type %d", "enqueue", unsigned{urb.epadr},
                  static_cast<int>(urb.transfer));
      return EPROTONOSUPPORT;
  }

  // Replies to isochronous and selection requests read the request's own
  // URB, so those keep it as their data part; every other URB is written
  // once, straight into the packet.
  buffer data;
  std::size_t directSize = 0;
  using Writer = void (*)(std::uint8_t*, const vhci::urb::type&, std::uint64_t);
  Writer write = nullptr;
  Writer writeHead = nullptr;
  switch (urb.transfer) {
    case vhci::urb::isoc: data = client::makeIsochUrb(urb, state_.getPipeHandle(urb.epadr)); break;
    case vhci::urb::ctrl:
      data = make_select_buffer(urb);
      // No selection buffer was made, so this is a plain control transfer and is written directly.
      // `write` staying null is what later marks a request that carries its own data part.
      if (data.empty()) {
        directSize = client::controlUrbSize(urb);
        write = client::writeControlUrb;
        writeHead = client::writeControlUrbHead;
      }
      break;
    default:
      directSize = client::bulkIntUrbSize(urb);
      write = client::writeBulkIntUrb;
      writeHead = client::writeBulkIntUrbHead;
      break;
  }
  Request request = make_urb_request(urb, data, completion);
  if (!vhci::urb::dir_in(urb)) request->expires = Time::getHighTimer() + kOutDeadline;
  request->Irp = getNewIRP();

  buffer packet;
  const std::uint8_t* urbBytes = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t urbSize = data.size();
  if (write != nullptr) {
    const std::size_t outSize = client::outDataSize(urb);
    // `head` is the part of the URB in front of the OUT data: with a directSize of 640 and 512
    // bytes of data it is 128. The headroom must hold these bytes and the packet overhead too.
    const std::size_t head = directSize - outSize;
    if (outSize != 0 && urb.buffer.headroom() >= WUNP_common::kPacketOverhead + head) {
      // The OUT data stays where the controller fetched it: the packet is
      // written around it, in room left in front. The request keeps a
      // buffer of the data's size, which is all its give-back reads.
      buffer fetched = request->urb.buffer.take_storage();
      packet = wrap_network_packet(fetched, *request, head, true);
      if (packet.empty()) {
        // Wrapping failed, so the storage goes back to the request. The full writer used below
        // copies the OUT data from there.
        request->urb.buffer = std::move(fetched);
      } else {
        // The data already sits behind the head, so only the head is written.
        write = writeHead;
      }
    }
    if (packet.empty()) packet = start_network_packet(*request, directSize, true);
    auto* to = reinterpret_cast<std::uint8_t*>(packet.data()) + WUNP_common::kPacketOverhead;
    // Reads the request's URB and not the caller's, because only the request's buffer reflects
    // whether its storage was taken or put back.
    write(to, request->urb, state_.getPipeHandle(urb.epadr));
    urbBytes = to;
    urbSize = directSize;
  }

  if (impl::trace_urb()) {
    std::string setup;
    if (urb.transfer == vhci::urb::ctrl) {
      usb_ctrlrequest r{};
      setup = " " + toString(vhci::urb::init(r, urb));
    }
    const bool control = urb.transfer == vhci::urb::ctrl;
    const auto* u = urbBytes;
    // Each size test covers the end of the field it guards: 8 bytes at 24 end at 32, and 4 bytes
    // at 36 end at 40. A shorter URB is traced with zeros.
    const std::uint64_t pipe = urbSize >= 32 ? le::get64(u, 24) : 0;
    const std::uint32_t flags = urbSize >= 40 ? le::get32(u, 32) : 0;
    const std::uint32_t length = urbSize >= 40 ? le::get32(u, 36) : 0;
    Log::printf(7, "[C] %s%s PipeHandle %#llx, %s, Buffer[%u], IsoPacket[%zu], buf %zu, irp %u",
                vhci::urb::asString(urb.transfer), setup.c_str(),
                static_cast<unsigned long long>(pipe), formatTransferFlags(flags, control).c_str(),
                length, packets, urbSize, request->Irp);
  }
  // Isochronous and selection requests are serialized from request->Data. For the others the URB
  // is already in `packet`, which only has to be finished.
  if (write == nullptr) return sendPacket(request, true);
  unsigned uncompressed = 0;
  return sendPacket(request, finish_network_packet(uncompressed, std::move(packet), net_->compress()),
                    true);
}

// The map is keyed by IRP, so a search by URB handle is linear. The caller must hold mutex_.
static std::uint32_t findIrp(const Client::Impl::PendingMap& pending,
                      unsigned long long handle) {
  for (const auto& [irp, request] : pending)
    if (request->urb.handle == handle) return irp;
  return 0;
}

// Returns 1 when the URB was canceled here and 0 when no pending request has the handle, for
// instance because its reply was matched first. Taking the request out under the lock settles that
// race, so the URB is not given back by both sides.
int Client::Impl::dequeue(unsigned long long handle) {
  Request canceled;
  std::uint32_t irp = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    irp = findIrp(pending_, handle);
    if (irp == 0) return 0;
    const auto it = pending_.find(irp);
    canceled = it->second;
    erasePending(it);
  }
  Log::printf(6, "[C] canceling irp #%d", static_cast<int>(irp));
  if (canceled->giveback) {
    canceled->urb.status = vhci::urb::canceled;
    vhci::urb::drop_unfilled_data(canceled->urb);
    canceled->giveback(canceled->urb);
  }
  Log::printf(7, "[C] %s handle %#llx, irp %u", "dequeue", handle, irp);
  // The cancel record carries the IRP of the request it cancels and is not entered in pending_.
  // Its send result is not used, since the URB has already been given back.
  Request cancel = makeRequest();
  cancel->Cancel = 1;
  cancel->Irp = irp;
  sendPacket(cancel, false);
  return 1;
}

void Client::Impl::shutdown() {
  // Takes a number just to read the counter, so the count is one less than that number.
  const long count = static_cast<long>(getNewIRP()) - 1;
  const long seconds = startTime_ > 0 ? static_cast<long>(Time::getHighTimer() - startTime_) : 0;
  const long rate = seconds > 0 ? count / seconds : 0;
  Log::printf(6, "[C] Client instance %p shutdown. irps sent %ld, session duration %ld secs, %ld irp/sec",
              static_cast<void*>(this), count, seconds, rate);
  std::unique_lock<std::mutex> lock(mutex_);
  // The lock is dropped around each give-back, during which the map may change. The loop therefore
  // starts again from begin() each time instead of keeping an iterator.
  while (!pending_.empty()) {
    const auto it = pending_.begin();
    const std::uint32_t irp = it->first;
    Request request = it->second;
    erasePending(it);
    lock.unlock();
    Log::printf(6, "[C] canceling irp #%d", static_cast<int>(irp));
    // Kernel URBs only; most requests sent their URB in the packet alone, so
    // the record's kind tells, not its data part.
    if (request->MajorFunction == WUNP_common::kMajorInternalDeviceControl &&
        (request->IoControlCode() & 0xFFFCu) == 0 && request->giveback) {
      request->urb.status = vhci::urb::canceled;
      vhci::urb::drop_unfilled_data(request->urb);
      request->giveback(request->urb);
    }
    lock.lock();
  }
  lock.unlock();
  // Runs with mutex_ released, because it calls give-backs too.
  drainStreams();
  shrink_buffer_cache();
}

void Client::Impl::wunp_received(Reply in) {
  if (!in) return;
  const Request out = onWunpReceived(in);
  // The request has already left pending_ and the lock is free, so the callback may enqueue or
  // dequeue.
  if (out && out->response) out->response(out, in);
  commitExpiredIsochOut();
}

Client::Impl::Request Client::Impl::onWunpReceived(Reply& in) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint32_t irp = in->Irp;
  // A reply marked to be ignored is swallowed once: its mark goes, and so does a request still
  // pending under the same number, without its callback being run.
  if (ignored_.erase(irp) != 0) {
    if (const auto it = pending_.find(irp); it != pending_.end()) erasePending(it);
    Log::printf(7, "[C] Response ignored, Cancel(%d), irp %u", static_cast<int>(in->Cancel), irp);
    return nullptr;
  }
  // Tested before the lookup in pending_, so pushed data is not taken for the reply to a request
  // whose IRP happens to match. The lock is released first because autoIn calls give-backs.
  if (in->Stream && isURB(*in)) {
    lock.unlock();
    autoIn(in);
    return nullptr;
  }
  if (const auto it = pending_.find(irp); it != pending_.end()) {
    Request out = it->second;
    erasePending(it);
    return out;
  }
  lock.unlock();
  if (in->MajorFunction == WUNP_common::kMajorBusInterface) {
    const std::uint8_t* call = getFuncInterface(*in);
    constexpr std::uint32_t kIsochOutTimer = 18;
    if (call != nullptr && le::get32(call, 0) == kIsochOutTimer) {
      Log::printf(7, "IsochOutTimer => %d", static_cast<int>(in->Information[0]));
      return nullptr;
    }
    Log::printf(4, "Unexpected IRP_MJ_PNP_CALLBACK, irp %u", irp);
  }
  // A record that matches nothing is dropped in either case; one with a pending status is not
  // logged as unexpected.
  if (static_cast<std::uint32_t>(in->Status) != kStatusPending) {
    Log::printf(3, "%s: unexpected irp %u", "onWunpReceived", irp);
  }
  return nullptr;
}

// Works in two steps: the pushed bytes are added to the endpoint's stream context, then waiting
// URBs are filled from it until data or URBs run out. Data left over stays in the context for
// later URBs.
void Client::Impl::autoIn(Reply& in) {
  const Urb urb = getURB(*in, "autoIn");
  const std::uint64_t handle = urb.PipeHandle();
  const std::span<std::uint8_t> pushed = getTransferBytes(urb);
  // Never more than the record carries.
  const std::size_t length = std::min<std::size_t>(getTransferBufferLength(urb), pushed.size());
  int endpoint = 0;
  if (const auto found = state_.endpointAddress(handle)) {
    endpoint = *found;
  } else {
    Log::printf(3, "%s(%#" PRIx64 "): no endpoint for pipe handle", "getEndpointAddress", handle);
  }
  const auto context = std::dynamic_pointer_cast<client::LinuxStreamContext>(
      getStreamContext(net_->getDeviceId(), 0, static_cast<unsigned char>(endpoint)));
  if (!context) {
    Log::printf(3, "[C] auto-in: failed to complete irp %u (no context)", in->Irp);
    return;
  }
  if (length > 0) {
    std::uint8_t* to = context->Prepare(static_cast<unsigned>(length));
    std::memcpy(to, pushed.data(), length);
    context->Commit(static_cast<unsigned>(length));
  }
  while (context->InAvail() != 0) {
    client::LinuxStreamContext::Entry entry;
    if (!context->TakeUrb(entry)) break;
    vhci::urb::type& kernelUrb = entry.first;
    unsigned available = 0;
    const std::uint8_t* data = context->LockData(available);
    // With 700 bytes available and 512-byte URBs waiting, the first URB takes 512 and the next one
    // 188.
    const std::size_t size = std::min<std::size_t>(available, kernelUrb.buffer.size());
    if (size == 0) {
      // Each non-null LockData is matched by a Consume, here of 0 bytes because nothing was taken.
      if (data != nullptr) context->Consume(0);
      Log::printf(7, "[C] auto-in: empty urb buffer or no data available");
      // It waits for data it can take; it keeps its place.
      context->ReturnUrb(std::move(entry));
      break;
    }
    std::memcpy(kernelUrb.buffer.data(), data, size);
    context->Consume(static_cast<unsigned>(size));
    if (impl::trace_urb()) Log::printf(7, "[C] auto-in: completing urb with %lu bytes", static_cast<unsigned long>(size));
    // The buffer shrinks to the bytes received, which is how the give-back learns the actual
    // length.
    kernelUrb.buffer.resize(size);
    kernelUrb.status = vhci::urb::success;
    if (entry.second) entry.second(kernelUrb);
  }
}

void Client::Impl::drainStreams() {
  std::vector<std::shared_ptr<StreamContext>> contexts;
  collectStreamContexts(contexts, this);
  for (const auto& context : contexts) {
    const auto ours = std::dynamic_pointer_cast<client::LinuxStreamContext>(context);
    // Contexts of another type are skipped, as they hold no kernel URBs of this kind.
    if (!ours) continue;
    client::LinuxStreamContext::Entry entry;
    while (ours->TakeUrb(entry)) {
      entry.first.status = vhci::urb::canceled;
      vhci::urb::drop_unfilled_data(entry.first);
      if (entry.second) entry.second(entry.first);
    }
  }
}

void Client::Impl::device_name_received(const buffer& text) {
  // A std::string must not be built from a null pointer, hence the empty literal for a buffer
  // without storage.
  const std::string description(text.data() != nullptr ? text.data() : "", text.size());
  const std::string peer = net_->getpeername();
  if (peer.empty()) {
    Log::printf(3, "%s(%s): getpeername() failed, connection closed?", "device_name_received",
                description.c_str());
    return;
  }
  const quenmark::Device device = quenmark::deviceFromNetwork(peer, description);
  if (!device.isRemote()) {
    Log::printf(3, "Bad syntax: %s", description.c_str());
    return;
  }
  Log::printf(7, "%s: %s", "device_name_received", device.asString(false).c_str());
  net_->update(device);
}

}  // namespace tilo
