#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "usb/engine/client/client.h"
#include "usb/engine/client/client_device_state.h"
#include "usb/engine/core/pooled_allocator.h"
#include "usb/engine/core/urb.h"
#include "usb/engine/core/wunp_out.h"

namespace tilo {

class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  using Request = std::shared_ptr<WUNP_out>;
  using Reply = std::shared_ptr<WUNP_in>;
  using SpeedCallback = std::function<void(usb_device_speed)>;
  // Requests waiting for their reply by IRP number; nodes come from a pool.
  struct PendingPoolTag {};
  using PendingMap =
      std::map<std::uint32_t, Request, std::less<std::uint32_t>,
               PooledAllocator<std::pair<const std::uint32_t, Request>, PendingPoolTag>>;

  explicit Impl(Net* net);
  ~Impl();

  Crypt createCrypt(const SpeedCallback& onSpeed);
  void startup();
  void shutdown();
  int enqueue(const vhci::urb::type& urb, const WUNP_out::Giveback& completion);
  int dequeue(unsigned long long handle);
  void commitExpiredIsochOut();
  void setLastIrp(std::uint32_t last) { irp_.store(last); }

  // The received-record callback.
  void wunp_received(Reply in);
  // The init-data callback: the start sequence; the send result of its
  // first request.
  int startDevice();
  void device_name_received(const buffer& text);

 private:
  std::uint32_t getNewIRP();
  int sendPacket(const Request& request, bool record);
  int sendPacket(const Request& request, const buffer& packet, bool record);
  Request makeRequest();
  Request make_urb_request(const vhci::urb::type& urb, const buffer& data,
                           const WUNP_out::Giveback& completion);
  // SELECT_CONFIGURATION or SELECT_INTERFACE for a standard request that
  // sets one; empty for every other control URB.
  buffer make_select_buffer(const vhci::urb::type& urb);

  Request onWunpReceived(Reply& in);
  void autoIn(Reply& in);
  // Completes the URBs waiting in this client's stream contexts as cancelled.
  void drainStreams();
  void onServerResponse(const Request& out, const Reply& in);
  int handleResponse(const Request& out, const Reply& in, std::uint32_t& usbdStatus);
  int CtrlToKernel(const Reply& in, const Urb& reply, std::uint32_t usbdStatus);
  int BulkIntToKernel(const Reply& in, const Urb& reply, std::uint32_t usbdStatus);
  int IsocToKernel(const Request& out, const Reply& in, const Urb& reply,
                   std::uint32_t usbdStatus);
  void giveback(const Request& out, const Reply& in, int error);
  void givebackIsoch(vhci::urb::type& urb, const Request& out, const Urb& reply);

  static bool isPendingIsochOut(const WUNP_out& request);
  // Under mutex_: every removal from pending_ goes through here.
  PendingMap::iterator erasePending(PendingMap::iterator it);
  std::vector<Request> getExpiredIsochOut();
  void commitIsochOut(const Request& request);
  void update_start_frame(std::uint32_t startFrame);

  void resetEndpoint(int endpointAddress);
  void resetPort();

  // Start sequence steps after startDevice.
  void onStartDevice(const Reply& in);
  void queryDeviceDescriptor();
  void onQueryDeviceDescriptor(const Reply& in);
  void sendPNPQueryIface();
  void onPNPQueryIface(const Reply& in);
  void sendIsDeviceHighSpeed();
  void onIsDeviceHighSpeed(const Reply& in);
  void finishStart(int speed);
  // A response callback that runs `step` with the reply.
  WUNP_out::Response step(void (Impl::*next)(const Reply&));

  Net* const net_;
  std::mutex speedMutex_;
  SpeedCallback onSpeed_;
  double startTime_ = 0;
  // Frame tracking; only the receiving thread and the expiry check move it.
  std::atomic<std::uint32_t> lastStartFrame_{0};
  std::atomic<std::uint32_t> frameDelta_{0};
  std::atomic<std::uint32_t> irp_{0};
  ClientDeviceState state_;
  // The start sequence's device-descriptor query; its address is the
  // query's URB handle, which no kernel URB uses.
  vhci::urb::type descriptorQuery_;

  std::mutex mutex_;
  PendingMap pending_;
  // Isochronous OUT requests in pending_: changed under mutex_, read without
  // it to skip the expiry scan.
  std::atomic<unsigned> isochOutPending_{0};
  std::unordered_set<std::uint32_t> ignored_;
};

}  // namespace tilo
