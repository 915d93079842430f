/*
 * Runs the client against a live TLS server on this machine whose certificate is self-signed. The
 * fixture registers its routes before it starts the server, and Pinned builds clients that accept
 * just that certificate, so that tests not about trust need no CA file. Server threads and the
 * test share the release flag and the set of seen client ports under one mutex. Tear-down frees a
 * handler still waiting before it stops the server.
 */
#include "httpc/client.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "httpc/net_error.h"
#include "httpc/status.h"
#include "httpc/test_server_test.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::httpc {
namespace {

using testing::TestServer;

// Gives a limit of 1 MiB by default, since a Request left at max_body 0 would fail on the first
// byte of a reply.
Request Get(std::string url, size_t max_body = 1 << 20) {
  Request r;
  r.url = std::move(url);
  r.max_body = max_body;
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get("/size", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    // Sends 1200 bytes with no declared length, so a limit of 1000 is first exceeded while the
    // body arrives, 400 bytes into the second piece.
    server_.http().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write(std::string(600, 'y').data(), 600);
        sink.write(std::string(600, 'y').data(), 600);
        sink.done();
        return true;
      });
    });
    // The wait gives up the lock, so other handlers and TearDown can take it. It lasts until the
    // tear-down or for 20 seconds, far beyond the 50 to 150 ms after which the tests end their
    // calls.
    server_.http().Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.http().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/echo");
    });
    // Notes the client's port, which stays the same as long as one connection is reused, so the
    // size of ports_ counts connections.
    server_.http().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ports_.insert(req.remote_port);
      }
      res.status = 201;
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
      res.set_content(req.get_header_value("X-Token") + ":" + req.body, "text/plain");
    });
    server_.Start();
  }
  // The flag must be set and announced before Stop, or a handler in /hang could hold its thread
  // for the rest of its 20 seconds. Setting it under the lock keeps a handler from missing the
  // notice between its test and its wait.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }

  // Replaces any check_leaf in o and keeps the other options. The expected SHA-256 digest is
  // copied into the check, which refuses a missing certificate, a failed digest and a different
  // one alike.
  Client Pinned(Options o = {}) {
    o.tls.check_leaf = [want = server_.leaf_sha256()](X509* leaf) -> Error {
      std::array<unsigned char, 32> got{};
      unsigned int len = 0;
      if (!leaf || X509_digest(leaf, EVP_sha256(), got.data(), &len) != 1 || got != want) {
        return Error::New("pin mismatch");
      }
      return {};
    };
    auto c = NewClient(std::move(o));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  TestServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::set<int> ports_;
};

TEST_F(ClientTest, SendsTheRequestAndReusesTheConnection) {
  Options o;
  o.user_agent = "vellbrim-test/1";
  Client c = Pinned(o);
  for (int i = 0; i < 3; ++i) {
    Request r = Get(server_.Url("/echo"));
    r.method = "POST";
    r.headers = {{"X-Token", "t"}};
    r.body = "b" + std::to_string(i);
    auto res = c.Do(Context::Background(), r);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "t:b" + std::to_string(i));
    bool agent = false;
    for (const auto& [k, v] : res->headers) agent |= k == "x-seen-agent" && v == "vellbrim-test/1";
    EXPECT_TRUE(agent);
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(ports_.size(), 1u);
}

TEST_F(ClientTest, CertificateChecks) {
  testsupport::TempDir dir;
  const std::string ca = dir / "ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // libcurl reads it.
  std::ofstream(ca) << server_.pem();

  // Pinned to the server's own certificate.
  EXPECT_TRUE(Pinned().Do(Context::Background(), Get(server_.Url("/size?n=1"))).has_value());

  // Pinned to another: the check's own error, nothing else.
  Options other;
  // This check refuses whatever certificate it is given, and its message must come through without
  // the method and URL prefix.
  other.tls.check_leaf = [](X509*) { return Error::New("pin mismatch"); };
  auto refused = NewClient(other)->Do(Context::Background(), Get(server_.Url("/size?n=1")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "pin mismatch");

  // Ordinary verification: the self-signed certificate is refused, and the
  // cause is there to read.
  auto untrusted = NewClient({})->Do(Context::Background(), Get(server_.Url("/size?n=1")));
  ASSERT_FALSE(untrusted.has_value());
  const NetError* net = As<NetError>(untrusted.error());
  ASSERT_NE(net, nullptr) << untrusted.error().Message();
  EXPECT_EQ(net->CertError, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_NE(untrusted.error().Message().find("SSL certificate problem: self-signed certificate"),
            std::string::npos)
      << untrusted.error().Message();

  // Trusted through a CA file, or not verified at all.
  Options trusted;
  // A self-signed certificate can serve as its own trust anchor. The host name is still checked
  // here, so the certificate has to cover the address in the URL.
  trusted.tls.ca_file = ca;
  EXPECT_TRUE(NewClient(trusted)->Do(Context::Background(), Get(server_.Url("/size?n=1"))));
  Options insecure;
  insecure.tls.verify = false;
  EXPECT_TRUE(NewClient(insecure)->Do(Context::Background(), Get(server_.Url("/size?n=1"))));
}

TEST_F(ClientTest, BodiesAreBounded) {
  Client c = Pinned();
  struct Case {
    std::string path;
    size_t max;
    bool cut;
    size_t want;  // body length; 0: the call fails
  };
  // The limit is inclusive: 1000 bytes pass under 1000 and 1001 do not. With cut set, replies over
  // the limit succeed with exactly 1000 bytes.
  const Case cases[] = {
      {"/size?n=1000", 1000, false, 1000},
      {"/size?n=1001", 1000, false, 0},  // refused by its declared length
      {"/size?n=1001", 1000, true, 1000},
      {"/chunked", 1000, false, 0},  // no length: refused as it arrives
      {"/chunked", 1000, true, 1000},
  };
  for (const Case& k : cases) {
    Request r = Get(server_.Url(k.path), k.max);
    r.cut_body = k.cut;
    auto res = c.Do(Context::Background(), r);
    if (k.want == 0) {
      ASSERT_FALSE(res.has_value()) << k.path;
      EXPECT_EQ(res.error().Message(), "GET \"" + server_.Url(k.path) +
                                           "\": reply body larger than the limit of 1000 bytes");
      // Going over the limit is not a network failure, and callers can tell by the type.
      EXPECT_EQ(As<NetError>(res.error()), nullptr);
    } else {
      ASSERT_TRUE(res.has_value()) << k.path << ": " << res.error().Message();
      EXPECT_EQ(res->body.size(), k.want) << k.path;
    }
  }
  // The client is still sound after a refused body.
  EXPECT_TRUE(c.Do(Context::Background(), Get(server_.Url("/size?n=5"))).has_value());
}

TEST_F(ClientTest, CancelAndTimeOut) {
  Client c = Pinned();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel({});
  });
  auto cancelled = c.Do(ctx, Get(server_.Url("/hang")));
  // Joined before the first ASSERT, whose early return would otherwise destroy a joinable thread
  // and end the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().Message();

  // The context's deadline is the only bound here, so running out gives ErrDeadlineExceeded, even
  // if libcurl's timer notices first.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  auto past_deadline = c.Do(dctx, Get(server_.Url("/hang")));
  dcancel({});
  ASSERT_FALSE(past_deadline.has_value());
  EXPECT_TRUE(Is(past_deadline.error(), ErrDeadlineExceeded)) << past_deadline.error().Message();

  Request r = Get(server_.Url("/hang"));
  // The same 150 ms as the request's own bound gives a NetError with Timeout set instead, which
  // must not pass for the context's deadline.
  r.timeout = std::chrono::milliseconds(150);
  auto timed_out = c.Do(Context::Background(), r);
  ASSERT_FALSE(timed_out.has_value());
  const NetError* net = As<NetError>(timed_out.error());
  ASSERT_NE(net, nullptr) << timed_out.error().Message();
  EXPECT_TRUE(net->Timeout);
  EXPECT_FALSE(Is(timed_out.error(), ErrDeadlineExceeded));
}

// A file: URL would read a local file as a reply, an ftp: one would log in
// somewhere: only http and https are spoken.
TEST_F(ClientTest, OnlyHttpAndHttpsAreSpoken) {
  Client c = Pinned();
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/", "dict://127.0.0.1:1/"}) {
    auto r = c.Do(Context::Background(), Get(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_NE(r.error().Message().find("not supported"), std::string::npos) << r.error().Message();
  }
}

TEST_F(ClientTest, ManagerOptions) {
  Options o;
  // Limits both the idle handles and the connections each one keeps, which still suffices for
  // calls made one after another.
  o.max_idle = 1;
  o.http2 = true;
  o.title_method = true;
  Client c = Pinned(o);
  Request post = Get(server_.Url("/moved"));
  post.method = "POST";
  post.body = "{}";
  // A redirect is a plain status; nothing follows it.
  auto moved = c.Do(Context::Background(), post);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->status, 302);
  for (int i = 0; i < 3; ++i) {
    post.url = server_.Url("/echo");
    ASSERT_TRUE(c.Do(Context::Background(), post).has_value());
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(ports_.size(), 1u);
  }

  // A header value that would split the request is refused unsent.
  Request bad = post;
  // The CR LF in the value would make X-Evil a header of its own. The message names the header but
  // not its value, and title_method makes it start with Post.
  bad.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
  auto refused = c.Do(Context::Background(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "Post \"" + server_.Url("/echo") +
                                           "\": invalid header field value for \"Authorization\"");

  // The password of the URL never shows in a failure.
  TestServer gone;
  gone.Start();
  const std::string url = gone.Url("/x");
  gone.Stop();
  const std::string with_password = "https://agent:hunter2@" + url.substr(8);
  post.url = with_password;
  auto failed = c.Do(Context::Background(), post);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with(
      "Post \"https://agent:xxxxx@" + url.substr(8) + "\": "))
      << failed.error().Message();
  EXPECT_EQ(failed.error().Message().find("hunter2"), std::string::npos);
}

TEST_F(ClientTest, CancelEndsAWaitingCallAtOnce) {
  Client c = Pinned();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&cancel, &cancelled] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Written before the cancel and read after the join, so the two threads need no lock for it.
    cancelled = std::chrono::steady_clock::now();
    cancel({});
  });
  auto res = c.Do(ctx, Get(server_.Url("/hang")));
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), ErrCanceled));
  // Far below libcurl's once-a-second progress tick, counted from the cancel
  // so that a slow connection set-up on a loaded machine does not count.
  EXPECT_LT(ended - cancelled, std::chrono::milliseconds(600));
}

TEST(StatusTextTest, Phrases) {
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(422), "Unprocessable Entity");
  EXPECT_EQ(StatusText(299), "");
}

TEST(ClientNetTest, ConnectionFailureIsANetError) {
  // A port that was free a moment ago: nothing listens there.
  TestServer gone;
  gone.Start();
  const std::string url = gone.Url("/x");
  gone.Stop();
  // No pin is needed, as the connection fails before any TLS handshake.
  auto c = NewClient({});
  auto res = c->Do(Context::Background(), Get(url));
  ASSERT_FALSE(res.has_value());
  const NetError* net = As<NetError>(res.error());
  ASSERT_NE(net, nullptr) << res.error().Message();
  EXPECT_TRUE(net->Addr.starts_with("127.0.0.1:"));
  EXPECT_FALSE(net->Timeout);
  EXPECT_TRUE(res.error().Message().starts_with("GET \"" + url + "\": ")) << res.error().Message();
}

}  // namespace
}  // namespace vellbrim::httpc
