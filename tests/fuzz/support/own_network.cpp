/*
 * Isolates the process by unsharing its network namespace, with a new user namespace as the
 * fallback when that is not permitted. The user and group are then mapped, and last the loopback
 * interface is brought up, as a new namespace starts with it down. A failed step aborts with the
 * text of errno.
 */
#include "tests/fuzz/support/own_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace corvane::fuzz {

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A map file in /proc takes its text in a single write, so a short write counts as failure and
  // is not continued.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// As the same user and group inside the new user namespace, so that the
// files the target makes stay its own.
void MapOwnUser(uid_t uid, gid_t gid) {
  // Without privileges the kernel refuses gid_map until setgroups is denied, hence the order. A
  // map line such as "1000 1000 1" maps one id to itself.
  if (!WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    Fail("mapping the user into the new namespace");
}

}  // namespace

void EnterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) Fail("unshare(CLONE_NEWNET)");
    // Read before the unshare: until the maps are written, the new namespace shows the overflow
    // ids instead.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) Fail("unshare(CLONE_NEWUSER|CLONE_NEWNET)");
    MapOwnUser(uid, gid);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) Fail("reading the flags of lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) Fail("bringing lo up");
  ::close(fd);
}

}  // namespace corvane::fuzz
