/*
 * Opens a TCP connection with TLS on top and reads and writes through it on a non-blocking socket.
 * When OpenSSL needs the socket to become readable or writable, the call waits in poll and then
 * repeats the same step. That poll also watches an eventfd, which is signalled when the context
 * ends or Shutdown is called, so a waiting call wakes. Reads and writes need the connection that
 * Dial returns after a finished handshake.
 */
#include "pbs/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vellbrim::pbs {
namespace {

// A TLS record carries at most 16 KiB of data, so this takes in about fifteen full records at
// once.
constexpr size_t kTlsReadBuffer = 256 * 1024;

// The descriptor is stored as the pointer value itself, so there is no memory behind it to free.
int FdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE; the default action of SIGPIPE would
// end the process. The retry flag is what makes OpenSSL ask for a wait instead of reporting a
// failure, so a flag left from an earlier call has to be cleared first.
int BioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = send(FdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int BioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = recv(FdOf(b), buf, static_cast<size_t>(len), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

// OpenSSL flushes during the handshake and takes 0 as failure, so flush answers 1 although nothing
// is buffered here.
long BioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = FdOf(b);
      return FdOf(b);
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built on first use and shared by all connections; C++ runs the initialiser once even when
  // threads race for it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "nosigpipe socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon means an IPv6 address, which needs brackets to keep its last group apart from the
  // port: "::1" and "8007" give "[::1]:8007".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Error NetFail(std::string op, std::string_view addr, std::string cause, bool timeout = false) {
  return httpc::NetErr(httpc::NetError{.Op = std::move(op),
                                       .Addr = std::string(addr),
                                       .Cause = std::move(cause),
                                       .Timeout = timeout,
                                       .CertError = 0});
}

}  // namespace

// The BIO does not own fd; whoever opened the descriptor closes it. Null when OpenSSL cannot
// create one.
BIO* NewSocketBio(int fd) {
  BIO* b = BIO_new(SocketMethod());
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

// Drains this thread's error queue, oldest first, so a second call finds nothing and gives
// "unknown error".
std::string SslErrorText() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
// The eventfd stays readable until Clear, so a signal sent just before poll starts is not lost.
void Waker::Signal() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof(one));
}
// One read sets the counter back to zero however many signals came; being non-blocking, it returns
// at once when there were none.
void Waker::Clear() {
  uint64_t v;
  [[maybe_unused]] ssize_t n = read(fd_, &v, sizeof(v));
}

Error WaitFd(const Context& ctx, int fd, short events, Waker& waker,
             std::optional<Clock::time_point> deadline, std::string_view step,
             std::string_view addr) {
  for (;;) {
    // A wake only ends the poll; this check on the next turn makes it the context's error.
    if (ctx.Done()) return ctx.Err().Wrap(step);
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as run out.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return NetFail(std::string(step), addr, "i/o timeout", true);
      // poll takes an int; the cap is about twelve days, and a longer wait just goes round again.
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) {
      return NetFail(std::string(step), addr, fmt::format("poll: {}", std::strerror(errno)));
    }
    // Errors and hang-ups count as ready too; the caller's next call on the socket finds out which
    // it was.
    if (n > 0 && p[0].revents) return {};
    // Without the clear, the eventfd would stay readable and poll would return at once on every
    // turn.
    if (n > 0 && p[1].revents && !ctx.Done()) {
      // Woken for a context that has not ended: nothing to do but look again.
      waker.Clear();
    }
  }
}

Result<std::unique_ptr<TlsConn>> TlsConn::Dial(const Context& ctx, const DialOptions& opts,
                                               SSL_CTX* ssl_ctx, const Error* handshake_failure) {
  std::string where = JoinHostPort(opts.host, opts.port);
  const std::string dial = "dial tcp " + where;
  std::unique_ptr<TlsConn> c(new TlsConn());
  c->addr_ = where;
  // Declared after c and so destroyed before it, while the waker still exists.
  DoneRegistration reg = ctx.OnDone([w = &c->waker_] { w->Signal(); });

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(opts.host.c_str(), opts.port.c_str(), &hints, &res); rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return Fail(NetFail(dial, where, fmt::format("lookup {}: {}", opts.host, why)));
  }
  // One limit shared by all addresses: time spent on the first is gone for the next.
  Clock::time_point connect_by = Clock::now() + opts.connect_timeout;
  if (opts.deadline && *opts.deadline < connect_by) connect_by = *opts.deadline;
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = NetFail(dial, where, fmt::format("socket: {}", std::strerror(errno)));
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      Error werr = WaitFd(ctx, fd, POLLOUT, c->waker_, connect_by, dial, where);
      if (werr) {
        close(fd);
        last = werr;
        // An ended context stops the search, while other failures move on to the next address.
        if (ctx.Done()) break;
        continue;
      }
      // Becoming writable only says that the connect has finished; SO_ERROR says how. Its value
      // goes into errno so that the check below handles both a delayed and an immediate failure.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      // The text is made before close, which may change errno.
      last = NetFail(dial, where, fmt::format("connect: {}", std::strerror(errno)));
      close(fd);
      continue;
    }
    c->fd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (c->fd_ < 0) return Fail(last ? last : NetFail(dial, where, "no address"));

  int one = 1;
  if (opts.keepalive_seconds > 0) {
    int secs = opts.keepalive_seconds;
    setsockopt(c->fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(c->fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    setsockopt(c->fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  }
  if (opts.no_delay) setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  c->ssl_ = SSL_new(ssl_ctx);
  BIO* bio = c->ssl_ ? NewSocketBio(c->fd_) : nullptr;
  if (!bio) return Fail(Errorf("tls: new connection: {}", SslErrorText()));
  // One BIO serves both directions, and the SSL object now owns it and frees it.
  SSL_set_bio(c->ssl_, bio, bio);
  // Reading ahead takes in many records per system call.
  SSL_set_read_ahead(c->ssl_, 1);
  SSL_set_default_read_buffer_len(c->ssl_, kTlsReadBuffer);
  // Lets SSL_write return after part of the data, and allows a repeated write to pass the same
  // bytes from another address.
  SSL_set_mode(c->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The server name extension carries host names only, not IP addresses.
  if (!opts.server_name.empty() && !IsIPLiteral(opts.server_name)) {
    SSL_set_tlsext_host_name(c->ssl_, opts.server_name.c_str());
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so leftovers from earlier calls would
    // distort its answer.
    ERR_clear_error();
    int rc = SSL_connect(c->ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(c->ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error werr = c->Wait(ctx, err, opts.deadline, "tls: handshake with " + where)) {
        return Fail(werr);
      }
      continue;
    }
    // Read only after a failure, so an error stored there during the handshake takes the place of
    // OpenSSL's text.
    if (handshake_failure && *handshake_failure) return Fail(*handshake_failure);
    std::string text = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                           ? "connection closed during the handshake"
                           : SslErrorText();
    long verify = SSL_get_verify_result(c->ssl_);
    if (verify != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    return Fail(httpc::NetErr(httpc::NetError{.Op = "tls: handshake with " + where,
                                              .Addr = where,
                                              .Cause = std::move(text),
                                              .Timeout = false,
                                              .CertError = verify}));
  }
  return c;
}

TlsConn::~TlsConn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

// Leaves the descriptor open, so its number cannot be reused while another call still waits on it;
// the destructor closes it.
void TlsConn::Shutdown() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  waker_.Signal();
}

Error TlsConn::Wait(const Context& ctx, int ssl_err, std::optional<Clock::time_point> deadline,
                    std::string_view step) {
  // The event follows what OpenSSL asks for, not the caller's direction, since a TLS read may need
  // to write and a write to read.
  short events = ssl_err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  return WaitFd(ctx, fd_, events, waker_, deadline, step, addr_);
}

Result<size_t> TlsConn::Read(const Context& ctx, char* buf, size_t n,
                             std::optional<Clock::time_point> deadline) {
  DoneRegistration reg = ctx.OnDone([w = &waker_] { w->Signal(); });
  for (;;) {
    ERR_clear_error();
    // The length is an int, hence the cap. Fewer bytes than asked may come back; 0 stands for the
    // end of the stream.
    int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (rc > 0) return static_cast<size_t>(rc);
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error werr = Wait(ctx, err, deadline, "read")) return Fail(werr);
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (errno == 0) return 0;
      return Fail(NetFail("read", addr_, std::strerror(errno)));
    }
    return Fail(NetFail("tls: read", addr_, SslErrorText()));
  }
}

Error TlsConn::WriteAll(const Context& ctx, std::string_view data,
                        std::optional<Clock::time_point> deadline) {
  DoneRegistration reg = ctx.OnDone([w = &waker_] { w->Signal(); });
  while (!data.empty()) {
    ERR_clear_error();
    // After a wait, data is unchanged, so the call is repeated with the same arguments, as OpenSSL
    // requires.
    int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
    if (rc > 0) {
      data.remove_prefix(static_cast<size_t>(rc));
      continue;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (Error werr = Wait(ctx, err, deadline, "write")) return werr;
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      // With errno at 0 the text would read "Success", so EPIPE stands in for it.
      return NetFail("write", addr_, std::strerror(errno ? errno : EPIPE));
    }
    return NetFail("tls: write", addr_, SslErrorText());
  }
  return {};
}

}  // namespace vellbrim::pbs
