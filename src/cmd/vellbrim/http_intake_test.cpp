// The intake over raw sockets on 127.0.0.1, in front of a few test routes:
// what a client that misbehaves on purpose gets, and what it cannot take
// from the others.
#include "cmd/vellbrim/http_intake.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vellbrim/http_raw_test.h"

namespace vellbrim::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using rawhttp::Body;
using rawhttp::Connect;
using rawhttp::Exchange;
using rawhttp::ManyRanges;
using rawhttp::Receive;
using rawhttp::Send;
using Steady = std::chrono::steady_clock;

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

constexpr char kHealthz[] = "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

class IntakeTest : public ::testing::Test {
 protected:
  void Start(const httpIntakeLimits& limits = {}) {
    routes_.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok\n", "text/plain");
    });
    routes_.Get("/page", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html");
    });
    routes_.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/octet-stream");
    });
    routes_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Host") + "\n" + req.get_header_value("Origin"),
                      "text/plain");
    });
    Result<std::unique_ptr<httpIntake>> intake = httpIntake::Listen("127.0.0.1", 0, limits);
    ASSERT_TRUE(intake) << intake.error().Message();
    intake_ = std::move(*intake);
    port_ = intake_->Port();
    served_ = std::async(std::launch::async, [this] { return intake_->Serve(routes_); });
  }
  void TearDown() override {
    quit_ = true;
    if (!intake_) return;
    intake_->Stop();
    for (int fd : held_) shutdown(fd, SHUT_RDWR);
    EXPECT_FALSE(served_.get());
    for (int fd : held_) close(fd);
  }
  // Connections that read their answers slowly, started one by one; each
  // has had the first bytes of a success when this returns.
  void SlowReaders(int n, const std::string& request) {
    for (int i = 0; i < n; ++i) {
      const int fd = Connect(port_);
      ASSERT_GE(fd, 0);
      held_.push_back(fd);
      Send(fd, request);
      ASSERT_EQ(Receive(fd, seconds(30), 10), "HTTP/1.1 2");
      // About 1 MiB/s: the answer keeps making progress, slowly.
      readers_.emplace_back([this, fd] {
        while (!quit_) {
          Receive(fd, milliseconds(50), 64 << 10);
          std::this_thread::sleep_for(milliseconds(50));
        }
      });
    }
  }
  void EndReaders() {
    quit_ = true;
    readers_.clear();
  }

  httpRoutes routes_;
  std::string page_ = std::string(16 << 10, 'p');
  std::string big_ = std::string(32 << 20, 'b');
  std::unique_ptr<httpIntake> intake_;
  std::future<Error> served_;
  int port_ = 0;
  std::vector<int> held_;
  std::atomic<bool> quit_ = false;
  std::vector<std::jthread> readers_;
};

// Each refusal is a status with a one-line reason, the library's own
// included.
TEST_F(IntakeTest, RefusalsCarryAReason) {
  Start();
  const std::string control = "400 Bad Request|the request head holds a control character\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\0.evil.example\r\n\r\n", 52), control},
      {std::string("GET /healthz HTTP/1.1\r\nHost: h\r\nOrigin: http://h\0.evil.example\r\n\r\n", 64),
       control},
      {"GET /healthz HTTP/1.1\rHost: h\r\r", "400 Bad Request|the request head has a CR that does not end a line\n"},
      {"BREW /healthz HTTP/1.1\r\n\r\n", "400 Bad Request|the request method is not supported\n"},
      {"GET /healthz HTTP/2.0\r\n\r\n",
       "400 Bad Request|the request's HTTP version is not supported; HTTP/1.1 is\n"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       "414 URI Too Long|the request URI is longer than 8 KiB\n"},
      {"TRACE /healthz HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request|the request was refused with status 400\n"},
      {"GET /healthz?a?b HTTP/1.1\r\nHost: h\r\n\r\n", "400 Bad Request|the request was refused with status 400\n"},
  };
  for (const auto& [request, want] : cases) {
    const std::string got = Exchange(port_, request);
    const std::string status = got.substr(0, got.find("\r\n"));
    EXPECT_EQ(status.substr(std::min<size_t>(9, status.size())) + "|" + Body(got), want)
        << request.substr(0, 40);
  }
  EXPECT_EQ(Body(Exchange(port_, kHealthz)), "ok\n");
}

// Header values reach the routes as they came, escapes and all, and a
// range list gets the whole answer once.
TEST_F(IntakeTest, HeadersAsReceivedAndWholeAnswers) {
  Start();
  const std::string echo = Exchange(
      port_, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1%3a8881\r\nOrigin: http://h%00.evil%u0041%25\r\n\r\n");
  EXPECT_EQ(Body(echo), "127.0.0.1%3a8881\nhttp://h%00.evil%u0041%25");
  for (const std::string& range : {ManyRanges(), std::string("bytes=5-9"), std::string("bytes=x")}) {
    const std::string got = Exchange(
        port_, "GET /page HTTP/1.1\r\nHost: h\r\nRange: " + range + "\r\nIf-Range: \"x\"\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << range.substr(0, 20);
    EXPECT_EQ(got.find("multipart"), std::string::npos) << range.substr(0, 20);
    EXPECT_TRUE(Body(got) == page_) << range.substr(0, 20) << ": " << Body(got).size() << " bytes";
  }
}

// A head or body not in by the deadline is answered 408; a connection that
// never sent a byte is closed without an answer.
TEST_F(IntakeTest, UnfinishedRequestsTimeOut) {
  Start({.deadline = seconds(1)});
  const std::string timeout = "HTTP/1.1 408 Request Timeout\r\n";
  for (const std::string request :
       {"GET /healthz HTTP/1.1\r\nHost: h\r\n", "POST /healthz HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
    const std::string got = Exchange(port_, request);
    EXPECT_TRUE(got.starts_with(timeout)) << got;
    EXPECT_EQ(Body(got), "the request was not complete within 1s\n");
  }
  EXPECT_EQ(Exchange(port_, ""), "");
}

// Slow readers of range requests hold neither the workers nor memory, and
// the stop does not wait for them.
TEST_F(IntakeTest, SlowReaders) {
  Start();
  const size_t before = ResidentBytes();
  SlowReaders(8, "GET /page HTTP/1.1\r\nHost: h\r\nRange: " + ManyRanges() + "\r\n\r\n");
  const size_t during = ResidentBytes();
  const auto asked = Steady::now();
  EXPECT_EQ(Body(Exchange(port_, kHealthz)), "ok\n");
  EXPECT_LT(Steady::now() - asked, seconds(1));
  EXPECT_LT(during, before + (100 << 20));
  const auto stop = Steady::now();
  intake_->Stop();
  EXPECT_EQ(served_.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_LT(Steady::now() - stop, seconds(10));
  EndReaders();
}

// An answer has its write deadline in all: a client reading it slowly
// keeps the only worker only that long.
TEST_F(IntakeTest, AnswersHaveAWriteDeadline) {
  Start({.workers = 1, .write_deadline = seconds(1)});
  SlowReaders(1, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  Send(fd, kHealthz);
  EXPECT_EQ(Body(Receive(fd, seconds(10))), "ok\n");
  close(fd);
  EndReaders();
}

// The stop ends answers still being written within its grace.
TEST_F(IntakeTest, StopEndsAnswersBeingWritten) {
  Start({.write_deadline = std::chrono::minutes(10), .stop_grace = seconds(2)});
  SlowReaders(2, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  intake_->Stop();
  EXPECT_EQ(served_.wait_for(seconds(10)), std::future_status::ready);
  EndReaders();
}

// Idle connections opened as fast as they are dropped do not push out a
// fresh request: each new connection is read at once, and the one dropped
// for room is the one idle longest.
TEST_F(IntakeTest, FloodOverTheCap) {
  Start({.max_connections = 64});
  std::atomic<bool> flooding = true;
  std::vector<std::jthread> flood;
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] {
      std::vector<pollfd> open(250);
      for (pollfd& p : open) p = {.fd = Connect(port_), .events = POLLIN, .revents = 0};
      while (flooding) {
        if (poll(open.data(), open.size(), 10) <= 0) continue;
        for (pollfd& p : open) {
          if (p.revents == 0) continue;
          close(p.fd);
          p.fd = Connect(port_);
        }
      }
      for (const pollfd& p : open) close(p.fd);
    });
  }
  std::this_thread::sleep_for(milliseconds(200));
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += Body(Exchange(port_, kHealthz)) == "ok\n";
  flooding = false;
  flood.clear();
  EXPECT_EQ(answered, 20);
}

}  // namespace
}  // namespace vellbrim::cli
