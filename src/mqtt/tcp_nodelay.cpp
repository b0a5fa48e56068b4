// TCP_NODELAY on the process's connections to a port.
#include "mqtt/tcp_nodelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace pyx {

int disableNagleTowards(std::uint16_t port) {
  int set = 0;
  std::error_code ec;
  // Lists every open descriptor of the process; an error opening or advancing the listing ends the
  // scan and returns the count so far.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* rest = nullptr;
    const long fd = std::strtol(name.c_str(), &rest, 10);
    // Only names made entirely of digits are descriptors.
    if (rest == name.c_str() || *rest != '\0') continue;
    int type = 0;
    socklen_t typeLength = sizeof type;
    // getsockopt fails on anything that is not a socket, so files and pipes are skipped here too,
    // and only stream sockets pass.
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    std::uint16_t peerPort = 0;
    if (peer.ss_family == AF_INET) {
      peerPort = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peerPort = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    } else {
      // Unix-domain stream sockets and other families have no port to compare.
      continue;
    }
    if (peerPort != port) continue;
    const int on = 1;
    if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++set;
  }
  return set;
}

}  // namespace pyx
