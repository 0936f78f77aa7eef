/*
 * Keeps the interface records current on Linux. A monitor thread drains netlink change notices and
 * calls ScheduleUpdate; the work loop of Common later runs Update, which turns getifaddrs entries
 * into records. For each record FillGateways asks the kernel for the default route, and
 * GetMacFromIp looks up that gateway's hardware address. The monitor shares the socket, the
 * eventfd and the stop flag with the threads that start and stop it, so the descriptors are opened
 * before it starts and closed only after it is joined.
 */
#include "peers/net_info_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/logging.h"
#include "core/netlink_socket.h"
#include "core/tools.h"
#include "net/socket_tools.h"
#include "peers/netlink_walker.h"

namespace corvane::Net::Info {

namespace {

// Link, IPv4 address and IPv4 route changes are reported to the monitor; changes of IPv6 addresses
// are not subscribed to.
constexpr uint32_t kMonitorGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
constexpr size_t kDatagramSize = 8192;
// Datagrams taken per monitor tick: a burst is drained, not read one per tick,
// so the socket's queue cannot overflow behind it.
constexpr int kDatagramsPerTick = 64;
constexpr int kTickMs = 250;
constexpr int kDumpWaitMs = 2000;

// Owns a descriptor for one scope, so the early exits of its users need no close of their own; a
// negative one is left alone.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Linux::Linux() = default;

// The stop belongs in this destructor, because the monitor thread uses members of this class that
// are gone by the time ~Common runs.
Linux::~Linux() {
  Shutdown();
  if (monitor_.joinable()) monitor_.join();
  CloseDescriptors();
}

void Linux::Startup() {
  Common::Startup();
  if (monitor_.joinable()) return;
  stop_ = false;
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last: the monitor reads both descriptors without a lock, so they must have their
  // values by now.
  monitor_ = std::thread([this] { ThreadNetworkMonitor(); });
}

void Linux::Shutdown() {
  // The flag is set before the wake, so a monitor that wakes up finds it set.
  stop_ = true;
  if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t rc = ::write(wake_, &one, sizeof one);
  }
  // The monitor calls this itself after a socket error and cannot join itself; the join and the
  // closing are then left to a later call from another thread.
  if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) {
    monitor_.join();
    // Closing earlier could let the same descriptor number be reused while the monitor still polls
    // it.
    CloseDescriptors();
  }
  Common::Shutdown();
}

void Linux::Terminate() { Shutdown(); }

// The reset to -1 makes a second call do nothing.
void Linux::CloseDescriptors() {
  if (socket_ >= 0) ::close(socket_);
  if (wake_ >= 0) ::close(wake_);
  socket_ = -1;
  wake_ = -1;
}

void Linux::ThreadNetworkMonitor() {
  Core::Tools::SetThreadName("net:monitor");
  if (socket_ < 0 || wake_ < 0) {
    std::printf("create netlink socket error: %s\n", std::strerror(errno));
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = kMonitorGroups;
  // Port id 0: the kernel picks a free one (several watchers may share a process).
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    CV_LOGGER(0).Error("Failed to bind netlink socket: %d", errno);
    Shutdown();
    return;
  }
  std::vector<uint8_t> buffer(kDatagramSize);
  while (!stop_) {
    bool changed = false;
    bool failed = false;
    for (int i = 0; i < kDatagramsPerTick; ++i) {
      sockaddr_nl sender{};
      iovec io{buffer.data(), buffer.size()};
      // Rebuilt for each read, because recvmsg overwrites msg_namelen with the length of the
      // sender's address.
      msghdr message{};
      message.msg_name = &sender;
      message.msg_namelen = sizeof sender;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      const ssize_t got = ::recvmsg(socket_, &message, MSG_DONTWAIT);
      if (got < 0) {
        // An empty queue is the normal end of the drain; an interrupted read ends it too, and the
        // socket is read again on the next pass.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Notifications were lost, but the next enumeration shows their result.
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        failed = true;
        break;
      }
      if (message.msg_namelen != sizeof(sockaddr_nl)) continue;
      if (Netlink::CountMessages(buffer.data(), static_cast<size_t>(got)) > 0) changed = true;
    }
    if (failed) {
      CV_LOGGER(0).Error("Netlink monitor failed: %d", errno);
      Shutdown();
      return;
    }
    // One call covers the whole drained burst, and a later one moves the update back: changes at
    // seconds 10 and 11 give an update no earlier than second 13.
    if (changed) ScheduleUpdate(2);
    // One tick of pause, then wait for the next datagram; the wake descriptor
    // ends either wait.
    pollfd entries[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
    ::poll(entries, 1, kTickMs);
    // The eventfd is never read, so once written it stays readable and neither poll can sleep
    // through a stop.
    if (stop_) break;
    ::poll(entries, 2, -1);
  }
}

bool Linux::Update(Interfaces& interfaces) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;

    ifreq request{};
    // IFNAMSIZ counts the final zero, so a longer name would be cut and could name another
    // interface.
    if (std::strlen(entry->ifa_name) >= IFNAMSIZ) continue;
    std::strncpy(request.ifr_name, entry->ifa_name, IFNAMSIZ - 1);
    {
      // The socket only carries the ioctl; an interface whose hardware address cannot be read
      // gives no record.
      Descriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (probe.get() < 0 || ::ioctl(probe.get(), SIOCGIFHWADDR, &request) != 0) continue;
    }
    Interface record;
    record.index = static_cast<int>(::if_nametoindex(entry->ifa_name));
    record.name = entry->ifa_name;
    record.mac = Net::Tools::MACFromBytes(
        reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data), 6);

    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const boost::asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
      if (address.is_unspecified() || (address.to_uint() >> 24) == 127) continue;
      record.addresses.insert(address);
      record.local_address = address;
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      const boost::asio::ip::address_v6 address(bytes, 0);
      if (address.is_unspecified() || address.is_loopback()) continue;
      record.addresses.insert(address);
    }
    FillGateways(record);
    interfaces.insert(record);
  }
  ::freeifaddrs(list);
  return true;
}

void Linux::FillGateways(Interface& record) {
  const Core::Netlink::Socket nl(NETLINK_ROUTE);
  if (!nl.Open()) return;

  // The route header stays zero, so its family is unspecified and the dump may hold other families
  // too; ReadIPv4MainRoute filters them out.
  uint8_t request[Netlink::kHeaderSize + Netlink::kRouteHeaderSize] = {};
  Netlink::Header header;
  header.length = sizeof request;
  header.type = RTM_GETROUTE;
  header.flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.sequence = 1;
  header.port_id = nl.PortId();
  Core::Netlink::WriteHeader(request, header);
  if (!nl.Send(request, sizeof request)) return;

  Netlink::DefaultRouteSearch search;
  // The reply carries the request's sequence and port id, by which WalkRouteDump knows its
  // messages.
  search.sequence = header.sequence;
  search.port_id = header.port_id;
  search.interface_index = record.index;
  std::vector<uint8_t> buffer(32768);
  // Set once for the whole dump, so a slow run of datagrams cannot extend the wait.
  const int64_t deadline = Core::Tools::SteadyTime() + kDumpWaitMs;
  for (;;) {
    const ssize_t got = nl.Receive(buffer.data(), buffer.size(), deadline);
    if (got <= 0) return;
    const auto step = Netlink::WalkRouteDump(buffer.data(), static_cast<size_t>(got), search);
    if (step == Netlink::DumpStep::kFailed) return;
    if (step == Netlink::DumpStep::kDone) break;
  }
  // kDone also stands for the end of the dump without a match, so only `found` tells whether there
  // is a route.
  if (!search.found) return;
  // The search keeps network order while address_v4 takes a host-order number: bytes C0 A8 01 01
  // become 0xC0A80101, which is 192.168.1.1.
  record.gateway = boost::asio::ip::address_v4(ntohl(search.gateway));
  if (record.gateway_mac == "00-00-00-00-00-00")
    record.gateway_mac = GetMacFromIp(record.name, record.gateway.to_string());
}

// Asks the kernel's ARP table and sends nothing on the network; each failure gives an empty
// string, distinct from the all-zero text of a record not yet looked up.
std::string Linux::GetMacFromIp(const std::string& name, const std::string& ip) {
  Descriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return {};
  arpreq request{};
  auto* address = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
  address->sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &address->sin_addr) != 1) return {};
  if (name.size() >= sizeof request.arp_dev) return {};
  // The request was zeroed and the name is shorter than the field, so the copy ends in a zero.
  std::strncpy(request.arp_dev, name.c_str(), sizeof request.arp_dev - 1);
  if (::ioctl(probe.get(), SIOCGARP, &request) != 0) return {};
  // An incomplete entry has no hardware address yet.
  if (!(request.arp_flags & ATF_COM)) return {};
  return Net::Tools::MACFromBytes(reinterpret_cast<const unsigned char*>(request.arp_ha.sa_data),
                                  6);
}

}  // namespace corvane::Net::Info
