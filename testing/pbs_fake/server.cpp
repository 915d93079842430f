/*
 * Runs a TLS listener with one acceptor thread and one thread per connection. Start binds the
 * socket and launches AcceptLoop, which hands each accepted socket to Serve; Serve reads HTTP/1.1
 * requests in turn, passes them to the handler and moves to ServeH2 once an upgrade is accepted.
 * The connection list is shared under mu_, and finished entries are collected by Reap at the next
 * accept or by Stop. Descriptors are shut down first to wake blocked threads and closed only after
 * those threads are joined.
 */
#include "testing/pbs_fake/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/thread_start.h"
#include "pbs/socket.h"
#include "testing/fakeserver/server_cert.h"
#include "testing/pbs_fake/server_h2.h"
#include "testing/pbs_fake/server_http1.h"

namespace vellbrim::pbsfake {

struct Server::Tls {
  fakeserver::ServerIdentity id;
};

// The serving thread sets done as its last act. Its fd is closed by Reap or Stop after the join,
// so the number cannot be reused while the thread still works with it.
struct Server::Conn {
  int fd = -1;
  std::atomic<bool> done{false};
  std::jthread thread;
};

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kTlsReadBuffer = 256 * 1024;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Blocking reads and writes of one TLS connection.
class Stream {
 public:
  explicit Stream(SSL* ssl) : ssl_(ssl) {}
  // Appends what arrives next to *buf; false at the end of the stream.
  bool ReadMore(std::string* buf) {
    char tmp[kReadChunk];
    int n = SSL_read(ssl_, tmp, sizeof(tmp));
    // Zero or less covers an orderly close and a failure alike; callers end the connection in both
    // cases.
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so a larger body goes out in pieces of at most 1 GiB.
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  SSL* ssl_;
};

// Answers a request, honouring the reply's faults; false when the
// connection is to end.
bool Answer(Stream& s, int fd, const Response& resp, bool close, const std::stop_token& st) {
  // The delay comes first, so a reply with both faults waits and then drops the connection without
  // sending a byte.
  if (!DelayReply(fd, resp.delay) || st.stop_requested() || resp.drop_connection) return false;
  return s.WriteAll(FormatReply(resp, close)) && !close;
}

Response TextReply(int status, std::string text) {
  Response r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(text);
  return r;
}

// Only the header's value is lowered, so want must be lower case. "Close" matches "close", while
// "keep-alive, close" fails on its length.
bool HeaderIs(const Request& req, const std::string& name, std::string_view want) {
  auto it = req.headers.find(name);
  if (it == req.headers.end() || it->second.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(it->second[i])) != want[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(std::shared_ptr<Handler> handler, ServerOptions opts) {
  Result<fakeserver::ServerIdentity> id = fakeserver::ServerIdentity{};
  if (const Server* o = opts.identity_of) {
    // The extra reference is taken before reset() adopts the pointer, so each server releases its
    // own and either may be destroyed first.
    SSL_CTX_up_ref(o->tls_->id.ctx.get());
    id->ctx.reset(o->tls_->id.ctx.get());
    id->pem = o->cert_pem_;
    id->fingerprint = o->fingerprint_;
  } else {
    id = fakeserver::MakeServerIdentity();
  }
  if (!id) return Fail(id.error());
  // From here an early return destroys s, whose destructor calls Stop and closes any listener
  // already opened.
  std::unique_ptr<Server> s(new Server());
  s->handler_ = std::move(handler);
  s->tls_ = std::make_unique<Tls>();
  s->fingerprint_ = id->fingerprint;
  s->cert_pem_ = id->pem;
  s->tls_->id = std::move(*id);
  s->host_ = opts.host;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts.port);
  if (inet_pton(AF_INET, opts.host.c_str(), &addr.sin_addr) != 1) {
    return Fail(Errorf("fake server: listen address {} is not an IPv4 address", opts.host));
  }
  s->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Fail(Errorf("fake server: socket: {}", std::strerror(errno)));
  int one = 1;
  // Lets a restarted server bind a fixed port while old connections on it are still in TIME_WAIT.
  setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(s->listen_fd_, 128) != 0) {
    return Fail(Errorf("fake server: listen on {}:{}: {}", opts.host, opts.port, std::strerror(errno)));
  }
  socklen_t len = sizeof(addr);
  // With port 0 the kernel has chosen the port by now; this reads back the real one.
  getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // The thread captures the object's address because s itself is moved out on return; the Server
  // stays where it is.
  Server* raw = s.get();
  auto acceptor = StartThread("start fake server", [raw](std::stop_token st) { raw->AcceptLoop(st); });
  if (!acceptor) return Fail(acceptor.error());
  s->acceptor_ = std::move(*acceptor);
  return s;
}

Server::~Server() { Stop(); }

std::string Server::address() const { return host_ + ":" + std::to_string(port_); }

void Server::Stop() {
  // Later calls, such as the destructor's after an explicit Stop, return at once.
  if (stopping_.exchange(true)) return;
  // Wakes the acceptor from accept4. The descriptor is closed only at the end, when no thread uses
  // it.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  std::list<std::unique_ptr<Conn>> conns;
  {
    // The acceptor is joined, so no entry can be added after the swap. The joins below then run
    // without the lock.
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  // Every connection is told to stop before the first join, so they wind down together and not one
  // after another.
  for (auto& c : conns) {
    c->thread.request_stop();
    shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void Server::Reap() {
  std::lock_guard lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    // done is set at the very end of the thread, so the join under the lock is short.
    if ((*it)->done) {
      (*it)->thread.join();
      close((*it)->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::AcceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that gave up before being accepted is passed over; other errors,
      // including the listener's shutdown, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Must come before the lock below, because Reap takes mu_ itself and the mutex is not
    // recursive.
    Reap();
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    // The Conn lives on the heap, so this pointer stays valid when the unique_ptr moves into the
    // list.
    Conn* raw = conn.get();
    auto thread = StartThread("start fake connection", [this, raw](std::stop_token cst) {
      Serve(raw, cst);
      shutdown(raw->fd, SHUT_RDWR);
      raw->done = true;
    });
    if (!thread) {
      // Without a thread to serve it, the connection is closed unanswered.
      close(fd);
      continue;
    }
    raw->thread = std::move(*thread);
    conns_.push_back(std::move(conn));
  }
}

void Server::Serve(Conn* conn, std::stop_token st) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->id.ctx.get()));
  if (!ssl) return;
  BIO* bio = pbs::NewSocketBio(conn->fd);
  if (!bio) return;
  // Passing one BIO for both directions hands over a single reference, which SSL_free releases.
  SSL_set_bio(ssl.get(), bio, bio);
  // Reading ahead takes in many records per system call.
  SSL_set_read_ahead(ssl.get(), 1);
  SSL_set_default_read_buffer_len(ssl.get(), kTlsReadBuffer);
  if (SSL_accept(ssl.get()) != 1) return;
  Stream s(ssl.get());
  std::string in;
  while (!st.stop_requested()) {
    size_t end;
    // `in` carries over between rounds, so a request that arrived together with the previous one
    // is found without another read.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHead) {
        s.WriteAll(FormatReply(TextReply(400, "request head too large"), true));
        return;
      }
      if (!s.ReadMore(&in)) return;
    }
    Request req;
    int status = 0;
    std::string msg;
    bool ok = ParseHead(std::string_view(in).substr(0, end), &req, &status, &msg);
    in.erase(0, end + 4);
    if (!ok) {
      s.WriteAll(FormatReply(TextReply(status, msg), true));
      return;
    }
    // Checked once the head is parsed, before the body is awaited; input is then discarded until
    // the peer or Stop ends the connection.
    if (silent_) {
      while (s.ReadMore(&in)) in.clear();
      return;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), length);
      // The whole value must be digits: "12x" stops at the x and is refused, as is an empty value.
      if (ec != std::errc() || p != it->second.data() + it->second.size()) {
        s.WriteAll(FormatReply(TextReply(400, "bad content-length"), true));
        return;
      }
    } else if (req.headers.contains("transfer-encoding")) {
      s.WriteAll(FormatReply(TextReply(400, "chunked bodies are not supported"), true));
      return;
    }
    while (in.size() < length) {
      if (!s.ReadMore(&in)) return;
    }
    req.body = in.substr(0, length);
    in.erase(0, length);
    // Form fields join the query parameters, after those from the target.
    if (IsFormBody(req)) AppendForm(req.body, &req);
    bool close = HeaderIs(req, "connection", "close");

    if (auto up = req.headers.find("upgrade"); up != req.headers.end()) {
      Response refusal = TextReply(400, "upgrade refused");
      std::unique_ptr<Session> session = handler_->Upgrade(req, &refusal);
      if (!session) {
        Answer(s, conn->fd, refusal, true, st);
        return;
      }
      // What is left in `in` was read past the request and already belongs to HTTP/2, so it is
      // handed on.
      ServeH2(ssl.get(), conn->fd, session.get(), up->second, std::move(in), &silent_, st);
      return;
    }
    if (!Answer(s, conn->fd, handler_->Rest(req), close, st)) return;
  }
}

}  // namespace vellbrim::pbsfake
