// TCP and TLS plumbing for the connections this package opens itself: a
// non-blocking socket driven by poll, woken when the caller's context ends.
// Failures of the connection are httpc::NetError; the context's end is its
// own error.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "httpc/net_error.h"

namespace vellbrim::pbs {

// A socket BIO that never raises SIGPIPE; it does not own the descriptor.
BIO* NewSocketBio(int fd);

// An eventfd that interrupts poll from another thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Signal();
  void Clear();

 private:
  int fd_ = -1;
};

struct DialOptions {
  std::string host;  // without brackets
  std::string port;
  std::string server_name;  // SNI; empty sends none
  std::chrono::milliseconds connect_timeout{15000};
  // Bounds connect and handshake together when set.
  std::optional<Clock::time_point> deadline;
  int keepalive_seconds = 0;  // 0: no keep-alive probes
  bool no_delay = false;
};

class TlsConn {
 public:
  // Connects and runs the TLS handshake with ssl_ctx (which the connection
  // keeps a reference to). Cancelling ctx interrupts both steps.
  // `handshake_failure` is consulted first when the handshake fails (the
  // certificate check leaves its own error there).
  static Result<std::unique_ptr<TlsConn>> Dial(const Context& ctx, const DialOptions& opts,
                                               SSL_CTX* ssl_ctx, const Error* handshake_failure);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Reads what is available, waiting until something arrives; 0 at the end
  // of the stream.
  Result<size_t> Read(const Context& ctx, char* buf, size_t n,
                      std::optional<Clock::time_point> deadline);
  Error WriteAll(const Context& ctx, std::string_view data,
                 std::optional<Clock::time_point> deadline);

  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  // Ends the connection for both directions; safe from any thread.
  void Shutdown();

 private:
  TlsConn() = default;
  // Waits until the socket is ready for what the last SSL call wanted.
  Error Wait(const Context& ctx, int ssl_err, std::optional<Clock::time_point> deadline,
             std::string_view step);
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  Waker waker_;
  std::string addr_;  // the peer, host:port
};

// Waits for events on fd, or for the waker; fails when ctx ends or the
// deadline passes ("<step>: i/o timeout"). addr names the peer.
Error WaitFd(const Context& ctx, int fd, short events, Waker& waker,
             std::optional<Clock::time_point> deadline, std::string_view step,
             std::string_view addr);

// The last OpenSSL error as text, clearing the queue.
std::string SslErrorText();

}  // namespace vellbrim::pbs
