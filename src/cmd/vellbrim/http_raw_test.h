// Raw HTTP over a plain socket on 127.0.0.1, for tests that send what no
// client library would: bytes as they stand, answers as they come.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace vellbrim::cli::rawhttp {

using Steady = std::chrono::steady_clock;

// A client socket to 127.0.0.1:port; -1 when the connect failed.
inline int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void Send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Up to max bytes, or what came before the server closed or within wait.
inline std::string Receive(int fd, Duration wait, size_t max = size_t(1) << 30) {
  std::string got;
  const auto until = Steady::now() + wait;
  char buf[16 << 10];
  while (got.size() < max) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count();
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, max - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The whole answer to request on a connection of its own.
inline std::string Exchange(int port, std::string_view request) {
  const int fd = Connect(port);
  if (fd < 0) return "no connection";
  Send(fd, request);
  std::string got = Receive(fd, std::chrono::seconds(30));
  close(fd);
  return got;
}

inline std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A Range value of 2,500 ranges in 7.5 KiB, each the whole answer.
inline std::string ManyRanges() {
  std::string r = "bytes=0-";
  for (int i = 0; i < 2500; ++i) r += ",0-";
  return r;
}

}  // namespace vellbrim::cli::rawhttp
