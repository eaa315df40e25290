/*
 * Builds loopback addresses and listening sockets that other machines cannot reach.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wf::bench {

inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port and address go in network byte order; port 0 asks the system to pick a free one.
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A listening socket on a free loopback port, or -1; port gets the port.
inline int ListenOnLoopback(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Reached from any failed step, so the socket is closed only if it was opened.
    if (listener >= 0) ::close(listener);
    return -1;
  }
  // getsockname has replaced the 0 in address with the port that bind chose.
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace wf::bench
