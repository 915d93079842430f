#include "cmd/vellbrim/http_intake.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/vellbrim/http_request.h"
#include "core/syserror.h"

namespace vellbrim::cli {
namespace {

using Steady = std::chrono::steady_clock;

// How long a refused connection's further bytes are read and dropped, so
// that the client sees the answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
// How long one write of an answer may wait for the client to read.
constexpr int kWriteTimeoutMs = 5000;

// The text of the address a socket function gives.
void AddressText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// Sends all of data on the non-blocking socket, waiting up to timeout_ms
// each time it is full; false when that fails.
bool SendAll(int fd, const char* data, size_t size, int timeout_ms) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// One request read in full, as httplib reads it; answers go to the socket.
class bufferedStream : public httplib::Stream {
 public:
  bufferedStream(int fd, std::string request) : fd_(fd), request_(std::move(request)) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - pos_);
    std::copy_n(request_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    return SendAll(fd_, ptr, size, kWriteTimeoutMs) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressText(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressText(ss, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string request_;
  size_t pos_ = 0;
};

// A connection the poller still reads: its request, or, once refused, the
// bytes it drops until the client has seen the answer.
struct pending {
  int fd;
  Steady::time_point deadline;
  requestReader reader;
  bool draining = false;
};

// A complete request waiting for a worker.
struct job {
  int fd;
  std::string request;
};

// The whole answer to a refused request: status and a one-line reason.
std::string Answer(int status, const std::string& reason) {
  const char* phrase = status == 413   ? "Payload Too Large"
                       : status == 431 ? "Request Header Fields Too Large"
                                       : "Bad Request";
  const std::string body = reason + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, phrase, body.size(), body);
}

}  // namespace

void httpRoutes::ServeOne(httplib::Stream& strm) {
  bool closed = false;
  process_request(strm, true, closed, nullptr);
}

struct httpIntake::State {
  int listener = -1;
  int wake = -1;  // an eventfd that Stop signals
  int port = 0;
  httpIntakeLimits limits;
  std::atomic<bool> stopping = false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<job> jobs;  // guarded by mu
  bool done = false;     // guarded by mu: workers end once the queue is empty
  std::atomic<size_t> serving = 0;  // queued or being served

  ~State() {
    if (listener >= 0) close(listener);
    if (wake >= 0) close(wake);
  }

  Error poller();
  void worker(httpRoutes& routes);
  // Accepts what the listener holds, dropping the oldest connection still
  // being read when too many are open; false when the process is out of
  // descriptors and nothing could be dropped.
  bool accept(std::list<pending>& conns);
  // Reads what fd holds; false once the connection is finished with here.
  bool read(pending& c);
  void refuse(pending& c);
};

Result<std::unique_ptr<httpIntake>> httpIntake::Listen(const std::string& host, int port,
                                                       const httpIntakeLimits& limits) {
  auto st = std::make_unique<State>();
  st->limits = limits;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail(Errorf("listen: {}: {}", host, gai_strerror(rc)));
  }
  int err = 0;
  for (addrinfo* a = found; a != nullptr && st->listener < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      close(fd);
      continue;
    }
    st->listener = fd;
  }
  freeaddrinfo(found);
  if (st->listener < 0) return Fail(ErrnoError(err, "listen"));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string ip;
  if (getsockname(st->listener, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(ErrnoError(errno, "listen"));
  }
  AddressText(ss, ip, st->port);
  st->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake < 0) return Fail(ErrnoError(errno, "listen"));
  return std::make_unique<httpIntake>(std::move(st));
}

httpIntake::httpIntake(std::unique_ptr<State> state) : state_(std::move(state)) {}
httpIntake::~httpIntake() = default;

int httpIntake::Port() const { return state_->port; }

void httpIntake::Stop() {
  state_->stopping = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(state_->wake, &one, sizeof one);
}

Error httpIntake::Serve(httpRoutes& routes) {
  std::vector<std::jthread> workers;
  for (int i = 0; i < std::max(1, state_->limits.workers); ++i) {
    workers.emplace_back([this, &routes] { state_->worker(routes); });
  }
  Error err = state_->poller();
  {
    std::lock_guard lock(state_->mu);
    state_->done = true;
    // Requests no worker has started are not served.
    for (const job& j : state_->jobs) close(j.fd);
    state_->jobs.clear();
  }
  state_->cv.notify_all();
  workers.clear();
  return err;
}

void httpIntake::State::worker(httpRoutes& routes) {
  for (;;) {
    job j;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done || !jobs.empty(); });
      if (jobs.empty()) return;
      j = std::move(jobs.front());
      jobs.pop_front();
    }
    bufferedStream strm(j.fd, std::move(j.request));
    routes.ServeOne(strm);
    close(j.fd);
    --serving;
  }
}

Error httpIntake::State::poller() {
  std::list<pending> conns;  // in the order accepted
  std::vector<pollfd> fds;
  Error err;
  // While out of descriptors the listener is left alone for a moment, so
  // that a full backlog does not spin the loop.
  Steady::time_point listen_again{};
  while (!stopping) {
    const Steady::time_point now = Steady::now();
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      close(it->fd);
      it = conns.erase(it);
    }
    Steady::time_point next = now + std::chrono::hours(1);
    if (listen_again > now) next = listen_again;
    fds.clear();
    fds.push_back({.fd = wake, .events = POLLIN, .revents = 0});
    fds.push_back({.fd = listen_again > now ? -1 : listener, .events = POLLIN, .revents = 0});
    for (const pending& c : conns) {
      fds.push_back({.fd = c.fd, .events = POLLIN, .revents = 0});
      next = std::min(next, c.deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      err = ErrnoError(errno, "poll");
      break;
    }
    if (stopping) break;
    auto c = conns.begin();
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !read(*c)) {
        c = conns.erase(c);
      } else {
        ++c;
      }
    }
    if (fds[1].revents != 0 && !accept(conns)) {
      listen_again = Steady::now() + std::chrono::milliseconds(100);
    }
  }
  for (const pending& p : conns) close(p.fd);
  return err;
}

bool httpIntake::State::accept(std::list<pending>& conns) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && !conns.empty()) {
        close(conns.front().fd);
        conns.pop_front();
        continue;
      }
      return errno != EMFILE && errno != ENFILE;
    }
    if (conns.size() + serving >= limits.max_connections) {
      if (conns.empty()) {
        close(fd);
        continue;
      }
      close(conns.front().fd);
      conns.pop_front();
    }
    conns.push_back({.fd = fd, .deadline = Steady::now() + limits.deadline,
                     .reader = requestReader(limits.max_head, limits.max_body)});
  }
}

bool httpIntake::State::read(pending& c) {
  char buf[16 << 10];
  // A few reads at a time, so that one fast sender cannot keep the others
  // and the deadlines waiting.
  for (int round = 0; round < 8; ++round) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      close(c.fd);
      return false;
    }
    if (c.draining) continue;
    requestReader::Step step = c.reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
    if (step == requestReader::Step::Continue) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      SendAll(c.fd, kContinue, sizeof kContinue - 1, 0);
      step = c.reader.Feed("");
    }
    if (step == requestReader::Step::Refused) {
      refuse(c);
      continue;
    }
    if (step == requestReader::Step::Done) {
      ++serving;
      {
        std::lock_guard lock(mu);
        jobs.push_back({.fd = c.fd, .request = c.reader.Request()});
      }
      cv.notify_one();
      return false;
    }
  }
  return true;
}

void httpIntake::State::refuse(pending& c) {
  const std::string answer = Answer(c.reader.Status(), c.reader.Reason());
  SendAll(c.fd, answer.data(), answer.size(), 0);
  shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.deadline = std::min(c.deadline, Steady::now() + kDrainTime);
}

}  // namespace vellbrim::cli
