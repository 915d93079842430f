/*
 * Checks the session client against a fake server that the fixture owns: upgrade, concurrent
 * calls, body and reply limits, cancellation, keepalive and shutdown. A test sets the handler's
 * hooks first, then upgrades a connection through Open and issues calls on the session it gets.
 * Tests of a failing upgrade call upgrade directly, since no session comes out of it. Much of the
 * checking is on exact error text, because the text tells which stage or which bound ended the
 * call.
 */
#include "pbs/h2_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "httpc/net_error.h"
#include "pbs/api.h"
#include "pbs/test_server_test.h"
#include "pbs/upgrade.h"

namespace vellbrim::pbs {
namespace {

using testing::Request;
using testing::Response;
using testing::ServerTest;

// An absent key and a key with an empty value both come back as an empty string, so handlers
// cannot tell them apart.
std::string Param(const Request& req, std::string_view key) {
  for (auto& [k, v] : req.query) {
    if (k == key) return v;
  }
  return {};
}

class SessionTest : public ServerTest {
 protected:
  // On failure this records a test failure but still returns null, as EXPECT does not leave the
  // function. Callers therefore need their own ASSERT_TRUE before using the session.
  std::unique_ptr<h2session> Open(Client c) {
    auto s = c.upgrade(Context::Background(), "reader", kReaderProtocol,
                       c.snapshotQuery({"vm", "v1", 1700000000}));
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // successful result.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(SessionTest, UpgradeRequestCarriesQueryTokenAndProtocolHeaders) {
  Client c = MakeClient("c/h");
  auto s = Open(c);
  ASSERT_TRUE(s);
  auto reqs = handler_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& up = reqs[0];
  EXPECT_EQ(up.method, "GET");
  // Parameters are expected in name order, and the slash of the namespace "c/h" must arrive as
  // %2F.
  EXPECT_EQ(up.raw_target,
            "/api2/json/reader?backup-id=v1&backup-time=1700000000&backup-type=vm&debug=false&"
            "ns=c%2Fh&store=store1");
  EXPECT_EQ(up.headers.at("host"), c.addr());
  EXPECT_EQ(up.headers.at("upgrade"), "proxmox-backup-reader-protocol-v1");
  EXPECT_EQ(up.headers.at("connection"), "upgrade");
  EXPECT_EQ(up.headers.at("authorization"), c.authHeader());
  // Four headers are checked above; the exact count makes an additional header fail the test. The
  // fifth is User-Agent, as the literal request below shows.
  EXPECT_EQ(up.headers.size(), 5u);
  // The question mark ending the path stays in the request line even though no query follows it.
  EXPECT_EQ(upgradeRequest("/api2/json/backup?", "h:1", "A", "p"),
            "GET /api2/json/backup? HTTP/1.1\r\nHost: h:1\r\nUser-Agent: vellbrim/0.1\r\n"
            "Authorization: A\r\nConnection: upgrade\r\nUpgrade: p\r\n\r\n");
}

TEST_F(SessionTest, ConcurrentCallsEachGetTheirOwnReply) {
  // The server's 101 and its first frames reach the client in one write,
  // so they are handed to HTTP/2 from the upgrade's buffer.
  handler_->call = [](const Request& req) {
    // The reply echoes path, query number, body length and first byte, so a reply or body
    // delivered to the wrong stream shows up as a mismatch.
    nlohmann::json data = {{"path", req.path},
                           {"n", Param(req, "n")},
                           {"len", req.body.size()},
                           {"first", req.body.empty() ? 0 : static_cast<unsigned char>(req.body[0])}};
    return Response{.body = nlohmann::json{{"data", data}}.dump()};
  };
  auto s = Open(MakeClient());
  ASSERT_TRUE(s);
  constexpr int kWorkers = 6;
  constexpr int kCalls = 8;
  std::atomic<int> good{0};
  {
    // The jthreads join when this block ends, which is why good is final when it is compared
    // below.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // Length and fill both depend on the worker: worker 0 sends 4194304 bytes of 'a', worker 5
        // sends 4194299 bytes of 'f'. The string outlives the loop's calls, which read it in
        // place.
        std::string body((4 << 20) - w, static_cast<char>('a' + w));
        for (int i = 0; i < kCalls; ++i) {
          nlohmann::json out;
          // With fewer than 100 calls per worker the numbers cannot collide: worker 3 sends 300 to
          // 307.
          Query q{{"n", {std::to_string(w * 100 + i)}}};
          Error err = s->call(Context::Background(), "POST", "fixed_chunk", q,
                              std::string_view(body), "application/octet-stream", &out);
          // The error is tested first, so the members of out are looked at only after a successful
          // call. A failed or mixed-up call leaves good below the expected 48.
          if (!err && out["path"] == "/fixed_chunk" && out["n"] == std::to_string(w * 100 + i) &&
              out["len"] == body.size() && out["first"] == 'a' + w) {
            ++good;
          }
        }
      });
    }
  }
  EXPECT_EQ(good, kWorkers * kCalls);
}

// The handler replies with the content-length it saw, which makes the difference between no body
// and an empty one visible to the client.
TEST_F(SessionTest, BodiesPresentEmptyOrAbsent) {
  handler_->call = [](const Request& req) {
    auto it = req.headers.find("content-length");
    return Response{.body = nlohmann::json{{"data", it == req.headers.end() ? "none" : it->second}}.dump()};
  };
  auto s = Open(MakeClient());
  ASSERT_TRUE(s);
  nlohmann::json out;
  ASSERT_FALSE(s->call(Context::Background(), "POST", "finish", {}, std::nullopt, "", &out));
  EXPECT_EQ(out, "none");
  // An engaged optional holding an empty view is a body of zero bytes and announces length 0,
  // while nullopt above sends no length at all.
  ASSERT_FALSE(s->call(Context::Background(), "POST", "x", {}, std::string_view(), "", &out));
  EXPECT_EQ(out, "0");
}

TEST_F(SessionTest, DownloadsAreWholeUpToTheirBound) {
  // This is 83886083 bytes, below the explicit bound of 96 << 20 (100663296) and above the default
  // one. Raising kMaxDownloadBytes past this size would break the capped case below.
  const std::string big((80 << 20) + 3, 'z');
  handler_->call = [&big](const Request& req) {
    if (Param(req, "file-name") == "missing.blob") {
      return Response{.status = 404, .content_type = "text/plain", .body = "file not found\n"};
    }
    return Response{.content_type = "application/octet-stream", .body = big};
  };
  auto s = Open(MakeClient());
  ASSERT_TRUE(s);
  auto whole = s->download(Context::Background(), "download", {{"file-name", {"d.fidx"}}}, 96 << 20);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->size(), big.size());
  EXPECT_EQ(*whole, big);

  auto capped = s->download(Context::Background(), "download", {{"file-name", {"d.fidx"}}});
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().Message(), fmt::format("pbs: reply larger than {} bytes", kMaxDownloadBytes));

  // The error status takes precedence here: a plain text body becomes the APIError's message, with
  // its final newline removed.
  auto missing = s->download(Context::Background(), "download", {{"file-name", {"missing.blob"}}});
  ASSERT_FALSE(missing.has_value());
  const APIError* api = As<APIError>(missing.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Msg, "file not found");

  // A call reads at most its bound, so this reply no longer decodes; the
  // session stays usable afterwards.
  nlohmann::json out;
  EXPECT_TRUE(s->call(Context::Background(), "GET", "download", {}, std::nullopt, "", &out)
                  .Message()
                  .starts_with("pbs: bad response: "));
  // Without a file-name parameter the handler serves the big body again, so this is a full
  // transfer on the same session after three failed calls.
  EXPECT_TRUE(s->download(Context::Background(), "download", {}, 96 << 20).has_value());
}

// A declared length is no promise: nothing is set aside for it before the
// data comes, and one over the call's bound fails the call at once.
TEST_F(SessionTest, DeclaredLengthSetsNothingAside) {
  handler_->call = [](const Request&) {
    Response r{.content_type = "application/octet-stream", .body = "0123456789"};
    // The reply announces 2^61 bytes but carries ten, so an allocation sized from the header would
    // fail or throw.
    r.declared_length = uint64_t{1} << 61;
    return r;
  };
  auto s = Open(MakeClient());
  ASSERT_TRUE(s);
  // No bound the memory could hold: the call fails only because the data
  // falls short of the declared length.
  auto unbounded = s->Do(Context::Background(), "GET", "download", {}, std::nullopt, "",
                         std::numeric_limits<size_t>::max(), true);
  ASSERT_FALSE(unbounded.has_value());
  // nghttp2 itself compares the received bytes with content-length when the stream ends, and
  // treats the mismatch as a stream error. Only that stream ends; the next call uses the same
  // session.
  EXPECT_EQ(unbounded.error().Message(), "http2: stream closed before its reply (PROTOCOL_ERROR)");

  // The ten bytes sent would fit in 1000, so this error can only come from the declared length.
  auto bounded = s->download(Context::Background(), "download", {}, 1000);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().Message(), "pbs: reply larger than 1000 bytes");
}

// The refusal must surface as an APIError carrying the server's status and text, so that callers
// can tell it from a transport failure.
TEST_F(SessionTest, RefusedUpgradeGivesAPIError) {
  handler_->refuse = [](const Request&, Response* r) {
    *r = Response{.status = 401, .content_type = "text/plain", .body = "authentication failed\n"};
    return true;
  };
  Client c = MakeClient();
  auto s = c.upgrade(Context::Background(), "backup", kBackupProtocol, {});
  ASSERT_FALSE(s.has_value());
  const APIError* api = As<APIError>(s.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(s.error().Message(), "pbs: HTTP 401: authentication failed");
  // An empty query still leaves the bare question mark on the target.
  EXPECT_EQ(handler_->requests()[0].raw_target, "/api2/json/backup?");
}

TEST_F(SessionTest, SuccessOtherThan101FailsTheUpgrade) {
  handler_->refuse = [](const Request&, Response* r) {
    *r = Response{.status = 200, .body = "{}"};
    return true;
  };
  auto s = MakeClient().upgrade(Context::Background(), "backup", kBackupProtocol, {});
  ASSERT_FALSE(s.has_value());
  // A 200 is no refusal by the server, so the error must not be found as an APIError.
  EXPECT_EQ(As<APIError>(s.error()), nullptr);
  EXPECT_EQ(s.error().Message(), "pbs: upgrade answered with HTTP 200 instead of 101");
}

TEST_F(SessionTest, SilentServerFailsWithinTheReplyBound) {
  server_->set_silent(true);
  Client c = MakeClient("", ClientOptions{.upgrade_reply_timeout = std::chrono::milliseconds(200)});
  auto s = c.upgrade(Context::Background(), "backup", kBackupProtocol, {});
  ASSERT_FALSE(s.has_value());
  // The prefix shows that the handshake and the request went through and that the wait for the
  // reply ran out.
  EXPECT_EQ(s.error().Message(), "read upgrade reply: read: i/o timeout");
}

// A peer that takes the connection and never answers the TLS handshake: the
// reply bound covers the handshake too.
TEST_F(SessionTest, SilentHandshakeFailsWithinTheReplyBound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname reads back after the bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // the kernel completes the connection; nobody reads
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Config cfg = MakeConfig();
  cfg.Server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto c = NewClient(cfg, ClientOptions{.upgrade_reply_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(c.has_value());
  // Only a safety net for the test: the bound above must end the call first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto s = c->upgrade(ctx, "backup", kBackupProtocol, {});
  // Cancelling and closing come before the assertions, because a failing ASSERT returns from the
  // test at once.
  cancel({});
  close(fd);
  ASSERT_FALSE(s.has_value());
  // The context's own deadline would give ErrDeadlineExceeded after 20 seconds. A NetError with
  // Timeout set shows that the 200 ms bound ended the handshake instead.
  EXPECT_FALSE(Is(s.error(), ErrDeadlineExceeded)) << s.error().Message();
  const httpc::NetError* net = As<httpc::NetError>(s.error());
  ASSERT_NE(net, nullptr) << s.error().Message();
  EXPECT_TRUE(net->Timeout);
  EXPECT_EQ(s.error().Message(), "tls: handshake with " + cfg.Server + ": i/o timeout");
}

TEST_F(SessionTest, CancellingACallReturnsAndKeepsTheSession) {
  handler_->call = [](const Request& req) {
    if (req.path == "/slow") return testing::Delayed(std::chrono::milliseconds(500));
    return Response{.body = R"({"data":1})"};
  };
  auto s = Open(MakeClient());
  ASSERT_TRUE(s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The call below blocks this thread, so the cancel has to come from another one. It fires after
  // 50 ms, well before the delayed answer at 500 ms.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel({});
  });
  Error err = s->call(ctx, "GET", "slow", {}, std::nullopt, "", nullptr);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  // The cancelled stream was reset; the session carries later calls.
  nlohmann::json out;
  EXPECT_FALSE(s->call(Context::Background(), "GET", "fast", {}, std::nullopt, "", &out));
  EXPECT_EQ(out, 1);
}

TEST_F(SessionTest, UnansweredPingEndsTheSession) {
  // The answer window is wide enough for a loaded machine to answer in.
  ClientOptions opts{.upgrade_reply_timeout = std::chrono::seconds(60),
                     .ping_after = std::chrono::milliseconds(50),
                     .ping_timeout = std::chrono::milliseconds(1500)};
  auto s = Open(MakeClient("", opts));
  // With a PING due after 50 ms of quiet, the sleep of 300 ms leaves room for several rounds, and
  // the call after it shows the session still works.
  ASSERT_TRUE(s);
  // An answering server keeps an idle session alive across several PINGs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(s->call(Context::Background(), "GET", "fast", {}, std::nullopt, "", nullptr));
  // A silent server answers neither the call nor the PING the waiting
  // client sends.
  server_->set_silent(true);
  // No deadline is set on this call. It ends because a PING goes out after 50 ms of silence and
  // stays unanswered for 1500 ms, so about 1.55 seconds in.
  Error err = s->call(Context::Background(), "GET", "slow", {}, std::nullopt, "", nullptr);
  EXPECT_EQ(err.Message(), "http2: client connection lost (no answer to PING)");
  // The session keeps the error that ended it, and later calls fail with the same text.
  EXPECT_EQ(s->call(Context::Background(), "GET", "fast", {}, std::nullopt, "", nullptr).Message(),
            err.Message());
}

TEST_F(SessionTest, DroppedOrClosedSessionFailsEveryCall) {
  handler_->call = [](const Request& req) {
    return req.path == "/drop" ? testing::Dropped() : Response{};
  };
  auto s = Open(MakeClient());
  ASSERT_TRUE(s);
  Error err = s->call(Context::Background(), "POST", "drop", {}, std::nullopt, "", nullptr);
  // Just the prefix is checked, as the rest depends on how the loss of the connection is noticed.
  EXPECT_TRUE(err.Message().starts_with("http2: ")) << err.Message();
  // The handler would answer this path normally, so the failure comes from the dead session.
  EXPECT_TRUE(s->call(Context::Background(), "GET", "x", {}, std::nullopt, "", nullptr));
  // Closing must be harmless on a session that is already dead, and when repeated.
  s->close();
  s->close();

  auto s2 = Open(MakeClient());
  ASSERT_TRUE(s2);
  // Here the connection was still healthy, so the later call must report the local close and not a
  // lost connection.
  s2->close();
  EXPECT_EQ(s2->call(Context::Background(), "GET", "x", {}, std::nullopt, "", nullptr).Message(),
            "http2: client connection closed");
}

}  // namespace
}  // namespace vellbrim::pbs
