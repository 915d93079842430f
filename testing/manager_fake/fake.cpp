/*
 * Runs an HTTP or HTTPS server on its own thread and answers agents as a backup manager would.
 * Each request is turned into a record, matched to a route and stored; then a queued scripted
 * answer is used if there is one, else the route's own logic checks the token and builds a reply.
 * Test threads and serving threads share the tokens, scripts, releases and live-channel state, all
 * guarded by one mutex, whose condition variable also cuts delays short at shutdown.
 */
#include "testing/manager_fake/fake.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/encoding.h"
#include "testing/fakeserver/server_cert.h"

namespace vellbrim::managerfake {
namespace {

std::string Json(const nlohmann::json& j) { return j.dump(); }

// The scheme is matched with its exact case and seven characters are cut off, so "Bearer abc"
// gives "abc"; a missing or different header gives an empty token.
std::string Bearer(const Seen& s) {
  const std::string h = s.Header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

// Sixteen random bytes become 32 hex digits after the kind and a dash; if no random bytes can be
// had, the fixed text "<kind>-token" is used.
std::string FreshToken(const char* kind) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::string(kind) + "-token";
  return std::string(kind) + "-" + HexEncode(std::span<const uint8_t>(b, sizeof b));
}

}  // namespace

struct Fake::Server {
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
};

std::string Seen::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The sizes must be compared first, because this form of std::equal reads as many characters
    // from name as k holds. The casts keep tolower from getting a negative char, which is
    // undefined.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

Result<std::unique_ptr<Fake>> Fake::Start(Options opts) {
  // The constructor is private, so make_unique cannot be used. The object lives on the heap, which
  // keeps the self pointer held by the handlers valid after Start hands over ownership.
  std::unique_ptr<Fake> f(new Fake());
  f->opts_ = std::move(opts);
  f->agent_tokens_.insert(f->opts_.agent_tokens.begin(), f->opts_.agent_tokens.end());
  f->server_ = std::make_unique<Server>();
  if (f->opts_.http) {
    f->server_->http = std::make_unique<httplib::Server>();
  } else {
    auto id = fakeserver::MakeServerIdentity();
    if (!id) return Fail(id.error().Wrap("manager fake: certificate"));
    f->pem_ = id->pem;
    // The get0 calls lend the certificate and key without passing ownership, so id has to stay
    // alive while the server is constructed.
    f->server_->http = std::make_unique<httplib::SSLServer>(SSL_CTX_get0_certificate(id->ctx.get()),
                                                            SSL_CTX_get0_privatekey(id->ctx.get()));
    if (!f->opts_.pem_path.empty()) {
      std::ofstream out(f->opts_.pem_path, std::ios::trunc);
      out << f->pem_;
      // Flushing makes a failed write show up here, before the server is reachable, rather than as
      // a client that cannot verify the certificate.
      if (!out.flush()) return Fail(Errorf("manager fake: write {}", f->opts_.pem_path));
    }
  }
  httplib::Server& srv = *f->server_->http;
  Fake* self = f.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    Seen seen;
    seen.method = req.method;
    seen.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these four entries itself; the client did not send them, so they stay out of
      // the record.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
        seen.headers.emplace_back(k, v);
      }
    }
    seen.body = req.body;
    seen.at = Clock::now();
    seen.client_port = req.remote_port;
    Answer a = self->Handle(std::move(seen));
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    // A size of 3 gives "{" and two blanks: it starts like a JSON object but never closes. Any
    // scripted body text is replaced.
    if (a.body_bytes > 0) {
      a.body.assign(a.body_bytes, ' ');
      a.body[0] = '{';
    }
    if (a.drip_bytes == 0 && !a.close_early) {
      res.set_content(a.body, a.content_type);
      return;
    }
    // The provider runs after this handler has returned, so it shares ownership of the body and
    // holds its own copy of the answer.
    auto body = std::make_shared<std::string>(std::move(a.body));
    const size_t total = body->size();
    res.set_content_provider(
        total, a.content_type,
        [self, body, a](size_t offset, size_t, httplib::DataSink& sink) {
          // The full length is announced to the client, so stopping here leaves the body short.
          // With 10 bytes, drip_bytes 4 and close_after 6, the calls send 4 bytes at offset 0, 2
          // at offset 4, and end the connection at offset 6.
          if (a.close_early && offset >= a.close_after) return false;
          size_t piece = a.drip_bytes > 0 ? a.drip_bytes : body->size() - offset;
          if (a.close_early) piece = std::min(piece, a.close_after - offset);
          piece = std::min(piece, body->size() - offset);
          if (a.drip_every.count() > 0) {
            std::unique_lock lock(self->mu_);
            // The wait comes before each piece, the first included, and ends at once when the fake
            // is stopping. The lock is released before the write, so a slow client does not block
            // other requests.
            if (self->stop_cv_.wait_for(lock, a.drip_every, [self] { return self->stopping_; })) {
              return false;
            }
          }
          return sink.write(body->data() + offset, piece);
        });
  };
  srv.Get(".*", handler);
  srv.Post(".*", handler);
  srv.Put(".*", handler);
  srv.Delete(".*", handler);
  if (f->opts_.port > 0) {
    f->port_ = srv.bind_to_port(f->opts_.host, f->opts_.port) ? f->opts_.port : -1;
  } else {
    f->port_ = srv.bind_to_any_port(f->opts_.host);
  }
  if (f->port_ <= 0) {
    return Fail(Errorf("manager fake: cannot listen on {}:{}", f->opts_.host, f->opts_.port));
  }
  // listen_after_bind blocks until the server is stopped, hence the thread. Start then waits for
  // the loop to run, so that a Stop right afterwards has a running server to end.
  f->server_->thread = std::thread([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  return f;
}

Fake::~Fake() { Stop(); }

// The flag is set under the mutex so that a handler about to sleep cannot miss the wake-up.
// Sleeping handlers are woken before the join, which would otherwise wait out their delays. A
// second call finds no joinable thread, so calling this before the destructor does no harm.
void Fake::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_ && server_->http) server_->http->stop();
  if (server_ && server_->thread.joinable()) server_->thread.join();
}

std::string Fake::URL() const {
  return fmt::format("{}://{}:{}", opts_.http ? "http" : "https", opts_.host, port_);
}

// Answers for one route queue up, and each serves a single request.
void Fake::Script(const std::string& route, Answer a) {
  std::lock_guard lock(mu_);
  script_[route].push_back(std::move(a));
}

// From the next request on, reports with the old token get 401 and configurations carry the new
// one.
void Fake::RotateReportToken(std::string token) {
  std::lock_guard lock(mu_);
  opts_.report_token = std::move(token);
}

std::string Fake::ReportToken() const {
  std::lock_guard lock(mu_);
  return opts_.report_token;
}

std::vector<std::string> Fake::AgentTokens() const {
  std::lock_guard lock(mu_);
  return {agent_tokens_.begin(), agent_tokens_.end()};
}

void Fake::AddRelease(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  releases_[path] = std::move(bytes);
}

void Fake::QueueCommand(std::string json) {
  std::lock_guard lock(mu_);
  outbox_.push_back(std::move(json));
}

// This is a flag, not a count: two calls before the next live post lead to one cancel.
void Fake::QueueCancel() {
  std::lock_guard lock(mu_);
  cancel_ = true;
}

void Fake::OfferUpdate(std::string json) {
  std::lock_guard lock(mu_);
  update_ = std::move(json);
}

void Fake::SetLiveInterval(double seconds) {
  std::lock_guard lock(mu_);
  live_interval_ = seconds;
}

std::vector<LivePost> Fake::LivePosts() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::vector<size_t> Fake::Ledger(int64_t id) const {
  std::lock_guard lock(mu_);
  std::vector<size_t> out;
  for (size_t i = 0; i < live_.size(); i++) {
    // Posts without a result are stored with id 0, so asking for 0 lists those.
    if (live_[i].result_id == id) out.push_back(i);
  }
  return out;
}

// Called under mu_.
Answer Fake::Live(const Seen& seen) {
  LivePost post;
  post.body = seen.body;
  const nlohmann::json body = nlohmann::json::parse(seen.body, nullptr, false);
  if (body.is_object()) {
    if (auto st = body.find("state"); st != body.end() && st->is_object()) {
      auto res = st->find("command_result");
      // A missing id reads as null and fails the number test, leaving result_id at 0. A post with
      // {"state":{"command_result":{"id":7}},"log":["a","b"]} is stored with result_id 7 and
      // log_lines 2.
      if (res != st->end() && res->is_object() && res->value("id", nlohmann::json()).is_number()) {
        post.result_id = res->at("id").get<int64_t>();
      }
    }
    if (auto log = body.find("log"); log != body.end() && log->is_array()) {
      post.log_lines = log->size();
    }
  }
  live_.push_back(post);
  if (post.result_id != 0) {
    // Finished commands leave the outbox before the reply is built, so a post with the result of
    // command 7 already gets the next command in its answer. Every queued entry with that id goes.
    std::erase_if(outbox_, [&](const std::string& c) {
      const nlohmann::json j = nlohmann::json::parse(c, nullptr, false);
      return j.is_object() && j.value("id", nlohmann::json()) == post.result_id;
    });
  }
  nlohmann::json reply = {{"ok", true}};
  if (live_interval_ != 0) reply["interval_seconds"] = live_interval_;
  if (!outbox_.empty()) reply["command"] = nlohmann::json::parse(outbox_.front(), nullptr, false);
  if (!update_.empty()) reply["update"] = nlohmann::json::parse(update_, nullptr, false);
  if (cancel_) {
    reply["cancel"] = true;
    cancel_ = false;
  }
  return Answer{200, Json(reply)};
}

std::vector<Seen> Fake::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<Seen> Fake::Requests(const std::string& route) const {
  std::vector<Seen> out;
  // The other overload takes the lock, so this one must not: the mutex is not recursive. It
  // returns a copy, from which records can be moved.
  for (Seen& s : Requests()) {
    if (s.route == route) out.push_back(std::move(s));
  }
  return out;
}

void Fake::OnRequest(std::function<void(const Seen&)> fn) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(fn);
}

Answer Fake::Handle(Seen seen) {
  const std::string path = seen.target.substr(0, seen.target.find('?'));
  std::function<void(const Seen&)> notify;
  Answer scripted;
  bool has_script = false;
  {
    // Matching, recording and taking the script happen under one lock, so simultaneous requests
    // cannot take the same scripted answer. An unmatched path keeps an empty route.
    std::lock_guard lock(mu_);
    if (path == "/api/v1/agent/register") {
      seen.route = kRegister;
    } else if (path == "/api/v1/agent/config") {
      seen.route = kConfig;
    } else if (path == opts_.reports_path) {
      seen.route = kReports;
    } else if (path == "/api/v1/agent/live") {
      seen.route = kLive;
    } else if (releases_.contains(path)) {
      seen.route = kReleases;
    }
    seen_.push_back(seen);
    notify = on_request_;
    if (auto it = script_.find(seen.route); it != script_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
      has_script = true;
    }
  }
  // Called without the lock, because the callback may use methods that take it, such as
  // AgentTokens.
  if (notify) notify(seen);
  // Scripted answers skip Own altogether: no token is checked, and a scripted configuration fetch
  // does not count towards assign_after.
  if (!has_script) return Own(seen);
  if (scripted.delay.count() > 0) {
    std::unique_lock lock(mu_);
    stop_cv_.wait_for(lock, scripted.delay, [this] { return stopping_; });
  }
  return scripted;
}

Answer Fake::Own(const Seen& seen) {
  std::lock_guard lock(mu_);
  const std::string token = Bearer(seen);
  auto refused = [](const char* msg) { return Answer{401, Json({{"ok", false}, {"error", msg}})}; };
  auto config = [this] {
    nlohmann::json c = nlohmann::json::object();
    if (!opts_.config.empty()) {
      c = nlohmann::json::parse(opts_.config, nullptr, false);
      if (!c.is_object()) c = nlohmann::json::object();
    }
    // Indexing creates a missing "report" as null, which is then replaced by an object, as is any
    // other non-object value, so the token can be set.
    if (!c["report"].is_object()) c["report"] = nlohmann::json::object();
    c["report"]["token"] = opts_.report_token;
    return c;
  };
  // Worked out before this request is counted: with assign_after 2, fetches one and two answer
  // "pending" and the third "assigned".
  const bool assigned = opts_.assigned && config_fetches_ >= opts_.assign_after;
  if (seen.route == kRegister && seen.method == "POST") {
    if (token.empty() || token != opts_.enroll_token) return refused("invalid enrolment token");
    const std::string agent_token = FreshToken("agent");
    agent_tokens_.insert(agent_token);
    ++registered_;
    nlohmann::json j = {{"ok", true},
                        {"agent_id", fmt::format("agent-{}", registered_)},
                        {"agent_token", agent_token},
                        {"status", assigned ? "assigned" : "pending"},
                        {"assigned", assigned}};
    if (assigned) j["config"] = config();
    return Answer{200, Json(j)};
  }
  if (seen.route == kConfig && seen.method == "GET") {
    if (!agent_tokens_.contains(token)) return refused("unknown agent token");
    ++config_fetches_;
    nlohmann::json j = {{"ok", true},
                        {"status", assigned ? "assigned" : "pending"},
                        {"assigned", assigned}};
    if (assigned) j["config"] = config();
    return Answer{200, Json(j)};
  }
  if (seen.route == kReports && seen.method == "POST") {
    if (token.empty() || token != opts_.report_token) return refused("invalid report token");
    return Answer{200, Json({{"ok", true}})};
  }
  if (seen.route == kLive && seen.method == "POST") {
    if (token.empty() || !agent_tokens_.contains(token)) return refused("unknown agent token");
    return Live(seen);
  }
  if (seen.route == kReleases && seen.method == "GET") {
    if (!agent_tokens_.contains(token)) return refused("unknown agent token");
    // Handle chose this route because the path was in releases_, and nothing removes entries, so
    // at() finds it.
    return Answer{200,
                  releases_.at(seen.target.substr(0, seen.target.find('?'))),
                  {},
                  "application/octet-stream"};
  }
  return Answer{404, Json({{"ok", false}, {"error", "not found"}})};
}

}  // namespace vellbrim::managerfake
