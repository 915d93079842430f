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
#include "core/gotext.h"
#include "core/syserror.h"

namespace vellbrim::cli {
namespace {

using Steady = std::chrono::steady_clock;

// How long and how much of a refused connection's further bytes are read
// and dropped, so that the client sees the answer instead of a reset; a
// client that sends on past either is closed.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 32 << 20;

// When every answer still being written must end: unset until Stop.
struct stopTime {
  static constexpr Steady::rep kUnset = Steady::time_point::max().time_since_epoch().count();
  int wake = -1;  // readable from Stop on
  std::atomic<Steady::rep> by{kUnset};

  bool Stopped() const { return by.load() != kUnset; }
  Steady::time_point By() const { return Steady::time_point(Steady::duration(by.load())); }
};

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

// Waits until fd can take more bytes; false once until (or, with a stop,
// the stop's time) has passed first.
bool WaitWritable(int fd, Steady::time_point until, const stopTime* stop) {
  for (;;) {
    const bool stopped = stop != nullptr && stop->Stopped();
    const Steady::time_point limit = stopped ? std::min(until, stop->By()) : until;
    const Steady::time_point now = Steady::now();
    if (now >= limit) return false;
    // Until Stop, its wake ends the wait, so that the stop's time applies
    // at once.
    pollfd p[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                   {.fd = stop != nullptr && !stopped ? stop->wake : -1, .events = POLLIN, .revents = 0}};
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now);
    const int n = poll(p, 2, static_cast<int>(std::min<int64_t>(wait.count(), 60000)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && p[0].revents != 0) return true;
  }
}

// Sends all of data on the non-blocking socket by until (and, with a stop,
// by its time); false when that fails.
bool SendAll(int fd, const char* data, size_t size, Steady::time_point until,
             const stopTime* stop = nullptr) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitWritable(fd, until, stop)) {
      continue;
    }
    return false;
  }
  return true;
}

// One request read in full, as httplib reads it; the answer goes to the
// socket, all of it within the write deadline from its first byte.
class bufferedStream : public httplib::Stream {
 public:
  bufferedStream(int fd, std::string request, Duration write_deadline, const stopTime& stop)
      : fd_(fd), request_(std::move(request)), write_deadline_(write_deadline), stop_(stop) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - pos_);
    std::copy_n(request_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!written_) {
      written_ = true;
      until_ = Steady::now() + std::chrono::duration_cast<Steady::duration>(write_deadline_);
    }
    return SendAll(fd_, ptr, size, until_, &stop_) ? static_cast<ssize_t>(size) : -1;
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
  Duration write_deadline_;
  const stopTime& stop_;
  bool written_ = false;
  Steady::time_point until_;
};

// A connection the poller still reads: its request, or, once refused, the
// bytes it drops until the client has seen the answer.
struct pending {
  int fd;
  Steady::time_point deadline;
  requestReader reader;
  Steady::time_point idle_since;  // accepted, or its last bytes came
  bool received = false;          // any byte of the request came
  bool draining = false;
  size_t drained = 0;  // bytes dropped since the refusal
};

// A complete request waiting for a worker.
struct job {
  int fd;
  std::string request;
};

// The reason phrase of the status lines this intake writes.
const char* Phrase(int status) {
  switch (status) {
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
  }
}

// The whole answer to a refused request: status and a one-line reason.
std::string Answer(int status, const std::string& reason) {
  const char* phrase = Phrase(status);
  const std::string body = reason + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, phrase, body.size(), body);
}

}  // namespace

httpRoutes::httpRoutes() {
  set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    res.set_content(fmt::format("the request was refused with status {}\n", res.status),
                    "text/plain; charset=utf-8");
    return HandlerResponse::Handled;
  }));
}

void httpRoutes::ServeOne(httplib::Stream& strm) {
  bool closed = false;
  process_request(strm, true, closed, nullptr);
}

struct httpIntake::State {
  int listener = -1;
  int port = 0;
  httpIntakeLimits limits;
  std::atomic<bool> stopping = false;
  stopTime stop;  // its wake is an eventfd that Stop signals

  std::mutex mu;
  std::condition_variable cv;
  std::deque<job> jobs;  // guarded by mu
  bool done = false;     // guarded by mu: workers end once the queue is empty
  std::atomic<size_t> serving = 0;  // queued or being served

  ~State() {
    if (listener >= 0) close(listener);
    if (stop.wake >= 0) close(stop.wake);
  }

  Error poller();
  void worker(httpRoutes& routes);
  // Accepts what the listener holds and reads each new connection at once,
  // dropping one (dropIdlest) when too many are open; false when the
  // process is out of descriptors and nothing could be dropped.
  bool accept(std::list<pending>& conns);
  // Reads what fd holds; false once the connection is finished with here.
  bool read(pending& c);
  // Answers status with reason, then drops what the client still sends.
  void refuse(pending& c, int status, const std::string& reason);
};

namespace {

// Closes the connection that has been idle longest among those without a
// complete head (refused ones included), or else among all.
void dropIdlest(std::list<pending>& conns) {
  auto rank = [](const pending& c) {
    return std::pair(c.reader.HeadRead() && !c.draining, c.idle_since);
  };
  auto victim = std::min_element(conns.begin(), conns.end(), [&](const pending& a, const pending& b) {
    return rank(a) < rank(b);
  });
  close(victim->fd);
  conns.erase(victim);
}

}  // namespace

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
  st->stop.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->stop.wake < 0) return Fail(ErrnoError(errno, "listen"));
  return std::make_unique<httpIntake>(std::move(st));
}

httpIntake::httpIntake(std::unique_ptr<State> state) : state_(std::move(state)) {}
httpIntake::~httpIntake() = default;

int httpIntake::Port() const { return state_->port; }

void httpIntake::Stop() {
  const auto by = Steady::now() + std::chrono::duration_cast<Steady::duration>(state_->limits.stop_grace);
  Steady::rep unset = stopTime::kUnset;
  state_->stop.by.compare_exchange_strong(unset, by.time_since_epoch().count());
  state_->stopping = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(state_->stop.wake, &one, sizeof one);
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
    bufferedStream strm(j.fd, std::move(j.request), limits.write_deadline, stop);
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
      } else if (!it->draining && it->received) {
        refuse(*it, 408, fmt::format("the request was not complete within {}",
                                     FormatDuration(limits.deadline)));
        ++it;
      } else {
        // A connection that never sent a byte (a browser's spare one) is
        // closed without an answer.
        close(it->fd);
        it = conns.erase(it);
      }
    }
    Steady::time_point next = now + std::chrono::hours(1);
    if (listen_again > now) next = listen_again;
    fds.clear();
    fds.push_back({.fd = stop.wake, .events = POLLIN, .revents = 0});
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
        dropIdlest(conns);
        continue;
      }
      return errno != EMFILE && errno != ENFILE;
    }
    if (conns.size() + serving >= limits.max_connections) {
      if (conns.empty()) {
        close(fd);
        continue;
      }
      dropIdlest(conns);
    }
    const Steady::time_point now = Steady::now();
    conns.push_back({.fd = fd, .deadline = now + limits.deadline,
                     .reader = requestReader(limits.max_head, limits.max_body), .idle_since = now});
    // Most requests come in their first packet, often before the accept.
    if (!read(conns.back())) conns.pop_back();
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
    c.idle_since = Steady::now();
    c.received = true;
    if (c.draining) {
      c.drained += static_cast<size_t>(n);
      if (c.drained <= kDrainBytes) continue;
      close(c.fd);
      return false;
    }
    requestReader::Step step = c.reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
    if (step == requestReader::Step::Continue) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      SendAll(c.fd, kContinue, sizeof kContinue - 1, Steady::now());
      step = c.reader.Feed("");
    }
    if (step == requestReader::Step::Refused) {
      refuse(c, c.reader.Status(), c.reader.Reason());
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

void httpIntake::State::refuse(pending& c, int status, const std::string& reason) {
  const std::string answer = Answer(status, reason);
  SendAll(c.fd, answer.data(), answer.size(), Steady::now());
  shutdown(c.fd, SHUT_WR);
  c.draining = true;
  // From the answer on, also for one given at the deadline.
  c.deadline = Steady::now() + kDrainTime;
}

}  // namespace vellbrim::cli
