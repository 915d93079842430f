// A fake server with a scripted handler, for the client's tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "pbs/client.h"
#include "testing/support/fake_pbs.h"

namespace vellbrim::pbs::testing {

using pbsfake::Request;
using pbsfake::Response;

// The status stays at the default that Response gives it; body and delay are the parts set here.
inline Response Delayed(std::chrono::milliseconds d, std::string body = {}) {
  Response r;
  r.body = std::move(body);
  r.delay = d;
  return r;
}

inline Response Dropped() {
  Response r;
  r.drop_connection = true;
  return r;
}

// Hands each call on an upgraded connection to the function it was built with, so that a test can
// answer session requests from a lambda.
class ScriptedSession : public pbsfake::Session {
 public:
  explicit ScriptedSession(std::function<Response(const Request&)> fn) : fn_(std::move(fn)) {}
  Response Call(const Request& req) override { return fn_(req); }
  void Closed() override {}

 private:
  std::function<Response(const Request&)> fn_;
};

class ScriptedHandler : public pbsfake::Handler {
 public:
  // REST requests and session calls are answered with status 200 and a null data field until a
  // test assigns its own function.
  std::function<Response(const Request&)> rest = [](const Request&) {
    return Response{.status = 200, .body = R"({"data":null})"};
  };
  std::function<Response(const Request&)> call = [](const Request&) {
    return Response{.status = 200, .body = R"({"data":null})"};
  };
  // Empty: every upgrade is accepted.
  std::function<bool(const Request&, Response*)> refuse;

  Response Rest(const Request& req) override {
    Record(req);
    return rest(req);
  }
  // When refuse returns true it has filled the refusal, and the null session reports that. An
  // accepted session looks up call at the moment of each request, so assigning call later also
  // changes sessions already open; the handler must outlive them.
  std::unique_ptr<pbsfake::Session> Upgrade(const Request& req, Response* refusal) override {
    Record(req);
    if (refuse && refuse(req, refusal)) return nullptr;
    return std::make_unique<ScriptedSession>([this](const Request& r) { return call(r); });
  }
  // Returns a copy made under the lock, so a test can look through it while more requests are
  // being recorded.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Both entry points record before they run the script, so requests() also lists an upgrade that
  // was refused.
  void Record(const Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  std::mutex mu_;
  std::vector<Request> requests_;
};

// Starts a server answering through the scripted handler and builds a client
// pinned to its certificate.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pbsfake::FakeOptions opts;
    // The handler passed in is ignored, so the scripted one answers everything instead of wrapping
    // it.
    opts.wrap_handler = [this](std::shared_ptr<pbsfake::PbsHandler>) { return handler_; };
    fake_ = testsupport::StartFake(std::move(opts));
    // Stops here on a failed start, before the pointer is dereferenced.
    ASSERT_NE(fake_, nullptr);
    server_ = &fake_->server();
  }
  Config MakeConfig(std::string ns = "") {
    return Config{.Server = server_->address(),
                  .Datastore = "store1",
                  .Namespace = std::move(ns),
                  .AuthID = "user@pbs!tok",
                  .Secret = "s3cret/+ x",
                  .Fingerprint = server_->fingerprint()};
  }
  Client MakeClient(std::string ns = "", ClientOptions opts = {}) {
    auto c = NewClient(MakeConfig(std::move(ns)), opts);
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  std::shared_ptr<ScriptedHandler> handler_ = std::make_shared<ScriptedHandler>();
  std::unique_ptr<pbsfake::Fake> fake_;
  // Points into fake_ and is valid as long as that lives.
  pbsfake::Server* server_ = nullptr;
};

}  // namespace vellbrim::pbs::testing
