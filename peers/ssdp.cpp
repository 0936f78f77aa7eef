/*
 * Sends one M-SEARCH datagram over an IPv4 UDP socket and reads answers until a deadline.
 * ResolveService parses the host literal and gives SendMSEARCH a callback that copies each usable
 * answer into the caller's Service. SendMSEARCH opens a socket for the one call, joins the group
 * for a multicast target, drops other senders for a unicast one, and takes the header fields apart
 * with HeaderValue. Everything runs on the calling thread, which blocks meanwhile.
 */
#include "peers/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <functional>

#include "core/logging.h"
#include "core/tools.h"
#include "peers/ssdp_text.h"

namespace corvane::Net::SSDP {

namespace {

using boost::asio::ip::address;

std::string ErrorText(int number) { return Core::Tools::Compat::strerror(number); }

bool IsMulticast(const address& target) {
  return target.is_v4() ? target.to_v4().is_multicast() : target.to_v6().is_multicast();
}

class Socket {
 public:
  // A failed open leaves a negative descriptor, which the caller must check through get() and the
  // destructor does not close.
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool SendMSEARCH(const char* st, const address& target, unsigned short port,
                 const std::function<void(Service&)>& callback, unsigned int mx) {
  const std::string target_text = target.to_string();
  Socket socket;
  if (socket.get() < 0) {
    // errno is saved first, because the logging calls may change it.
    const int e = errno;
    CV_LOGGER(0).Error("Failed to open M-SEARCH socket: %d: %s", e, ErrorText(e).c_str());
    return false;
  }
  // Zero address and port let the kernel pick a free port on all interfaces; answers come back to
  // that port.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    const int e = errno;
    CV_LOGGER(0).Error("Failed to bind M-SEARCH socket: %d: %s", e, ErrorText(e).c_str());
    return false;
  }
  const bool multicast = IsMulticast(target);
  if (multicast) {
    int rc = -1;
    int e = EAFNOSUPPORT;
    if (target.is_v4()) {
      ip_mreq membership{};
      membership.imr_multiaddr.s_addr = htonl(target.to_v4().to_uint());
      membership.imr_interface.s_addr = htonl(INADDR_ANY);
      rc = ::setsockopt(socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                        sizeof membership);
      e = errno;
    }
    if (rc != 0) {
      CV_LOGGER(0).Error("Failed to set join_group option on M-SEARCH socket: %d: %s", e,
                         ErrorText(e).c_str());
      return false;
    }
  }

  const std::string request = FormatRequest(st, mx);
  CV_LOGGER(0).Debug("Sending M-SEARCH with ST '%s' to '%s:%d'", st, target_text.c_str(), port);
  ssize_t sent = -1;
  // Preset for a target that is not IPv4: nothing is sent, sent stays -1 and this is the error
  // logged.
  int e = EAFNOSUPPORT;
  if (target.is_v4()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(target.to_v4().to_uint());
    sent = ::sendto(socket.get(), request.data(), request.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&to), sizeof to);
    e = errno;
  }
  if (sent != static_cast<ssize_t>(request.size())) {
    CV_LOGGER(0).Error("Failed to send M-SEARCH to %s: %d: %s", target_text.c_str(), e,
                       ErrorText(e).c_str());
    return false;
  }

  // One deadline covers all answers, so a stream of them cannot prolong the search; mx 3 gives
  // 3000 ms. The cast comes before the product to keep it in 64 bits.
  const int64_t deadline = Core::Tools::SteadyTime() + static_cast<int64_t>(mx) * 1000;
  char buffer[kAnswerSize];
  for (;;) {
    const int64_t left = deadline - Core::Tools::SteadyTime();
    pollfd entry{socket.get(), POLLIN, 0};
    // Once the time is up poll is skipped, since a negative timeout would make it wait forever.
    const int ready = left > 0 ? ::poll(&entry, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      CV_LOGGER(0).Verbose("Timed out while waiting for answer");
      break;
    }
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    // A datagram that poll announced can still be discarded by the kernel; MSG_DONTWAIT then
    // yields EAGAIN and a new poll rather than a block past the deadline.
    const ssize_t got = ::recvfrom(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN) continue;
      CV_LOGGER(0).Error("error: %d: %s", error, ErrorText(error).c_str());
      // No further receive; the search ends at the deadline.
      const int64_t rest = deadline - Core::Tools::SteadyTime();
      // Without descriptors poll is a plain sleep for the remaining time.
      if (rest > 0) ::poll(nullptr, 0, static_cast<int>(rest));
      break;
    }
    const address sender = boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr));
    // Only the address is compared, so the target may answer from another port.
    if (!multicast && sender != target) {
      CV_LOGGER(0).Verbose("Ignored answer from '%s'", sender.to_string().c_str());
      continue;
    }
    if (got == 0) {
      CV_LOGGER(0).Verbose("Waiting for another answer");
      continue;
    }
    const size_t length = static_cast<size_t>(got);
    Service service;
    service.address = sender.to_string();
    service.usn = HeaderValue(buffer, length, "usn");
    service.location = HeaderValue(buffer, length, "location");
    service.st = HeaderValue(buffer, length, "st");
    service.server = HeaderValue(buffer, length, "server");
    // An answer needs both usn and st to count; location and server may be empty.
    if (!service.usn.empty() && !service.st.empty()) {
      callback(service);
      // A multicast search goes on to the deadline, calling back for each usable answer.
      if (!multicast) {
        CV_LOGGER(0).Verbose("Got last packet");
        break;
      }
    }
    CV_LOGGER(0).Verbose("Waiting for another answer");
  }
  // True means the request went out, even when nobody answered; ResolveService therefore goes by
  // its own found flag.
  return true;
}

// An IPv6 literal with an optional "%scope" (name or number), else dotted IPv4.
bool ParseHost(const std::string& host, address& out) {
  boost::system::error_code error;
  // The error_code overload reports a bad literal without throwing.
  out = boost::asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

bool ResolveService(const std::string& st, const std::string& host, unsigned short port,
                    Service& service, unsigned int mx) {
  address target;
  if (!ParseHost(host, target)) {
    CV_LOGGER(0).Error("'%s' is not an IP address", host.c_str());
    return false;
  }
  bool found = false;
  SendMSEARCH(st.c_str(), target, port,
              [&](Service& answer) {
                found = true;
                // A later answer replaces an earlier one; with no answer the caller's service
                // stays untouched.
                service = answer;
              },
              mx);
  return found;
}

}  // namespace corvane::Net::SSDP
