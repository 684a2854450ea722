// A private network namespace for tests that need fixed ports or multicast
// routes: nothing in it can reach or be reached from the machine's own
// networks, and no port in it is taken by anyone else.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lmstest {

// Moves the calling thread into a new network namespace with `lo` up (and,
// when asked, 224.0.0.0/4 routed to it). Empty on success, else why not.
// Without the privilege a user namespace of our own grants it, which works
// only while the process has a single thread: call it before anything
// starts threads (a test suite's set-up, each case in its own process).
inline std::string EnterPrivateNetwork(bool multicastRoute) {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket in the new namespace";
  std::string why;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    why = "SIOCGIFFLAGS lo";
  } else {
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = "SIOCSIFFLAGS lo";
  }
  if (why.empty() && multicastRoute) {
    rtentry rt{};
    auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
    dst->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(0xE0000000u);  // 224.0.0.0
    auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = htonl(0xF0000000u);  // /4
    rt.rt_flags = RTF_UP;
    char dev[] = "lo";
    rt.rt_dev = dev;
    if (::ioctl(fd, SIOCADDRT, &rt) != 0) why = std::string("SIOCADDRT 224.0.0.0/4 dev lo: ") + std::strerror(errno);
  }
  ::close(fd);
  return why;
}

}  // namespace lmstest
