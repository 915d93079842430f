// A fake backup manager for tests: the agent API (registration,
// configuration, reports, release downloads) on 127.0.0.1, over HTTPS with a
// fresh certificate or over plain HTTP, with scripted answers and a record of
// every request.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::managerfake {

// The routes, as scripts and records name them.
inline constexpr const char* kRegister = "register";
inline constexpr const char* kConfig = "config";
inline constexpr const char* kReports = "reports";
inline constexpr const char* kReleases = "releases";
inline constexpr const char* kLive = "live";

struct Options {
  bool http = false;  // plain HTTP instead of HTTPS
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the OS picks one
  std::string enroll_token = "enroll-token";
  std::string report_token = "report-token";
  std::string reports_path = "/api/v1/agent/reports";
  bool assigned = true;
  // With assigned: the agent counts as assigned only once this many
  // configuration fetches have been answered.
  int assign_after = 0;
  // The "config" object handed to agents, as JSON; its report token is
  // always the current one. Empty: a config with only that token.
  std::string config = "";
  std::string pem_path;  // where the certificate's PEM is written, if set
  // Agent tokens accepted besides those issued by registration.
  std::vector<std::string> agent_tokens;
};

// A scripted answer: taken, in order, instead of the route's own.
struct Answer {
  int status = 200;
  std::string body;
  Duration delay{0};
  std::string content_type = "application/json";
  // A body of this many bytes ('{' then blanks) in place of body.
  size_t body_bytes = 0;
  // The body is sent in pieces of this many bytes, one per drip_every.
  size_t drip_bytes = 0;
  Duration drip_every{0};
  // The connection is closed after this many body bytes (0: after the
  // headers), when close_early is set.
  bool close_early = false;
  size_t close_after = 0;
  std::string location{};  // sent as Location, for redirects
};

// One post to the live endpoint, as the fake read it.
struct LivePost {
  std::string body;
  int64_t result_id = 0;  // the carried command_result's id; 0 when none
  size_t log_lines = 0;
};

struct Seen {
  std::string route;  // one of the route names, or "" for an unknown target
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Clock::time_point at;  // arrival
  int client_port = 0;

  std::string Header(const std::string& name) const;  // "" when absent
};

class Fake {
 public:
  static Result<std::unique_ptr<Fake>> Start(Options opts);
  ~Fake();
  // Ends every delayed answer and stops serving; called by the destructor.
  void Stop();

  std::string URL() const;  // "https://<host>:<port>"
  const std::string& CertPEM() const { return pem_; }

  void Script(const std::string& route, Answer a);
  void RotateReportToken(std::string token);
  std::string ReportToken() const;
  std::vector<std::string> AgentTokens() const;
  void AddRelease(const std::string& path, std::string bytes);

  // The manager's side of the live channel. A queued command rides on every
  // reply until a post carries its result; a cancel rides on one reply; an
  // update offer on every reply until cleared (empty text).
  void QueueCommand(std::string json);
  void QueueCancel();
  void OfferUpdate(std::string json);
  void SetLiveInterval(double seconds);  // 0: not sent
  std::vector<LivePost> LivePosts() const;
  // The indexes into LivePosts of the posts that carried result id.
  std::vector<size_t> Ledger(int64_t id) const;

  std::vector<Seen> Requests() const;
  std::vector<Seen> Requests(const std::string& route) const;
  // Called for each request as it arrives, on the serving thread.
  void OnRequest(std::function<void(const Seen&)> fn);

  struct Server;

 private:
  Fake() = default;
  Answer Handle(Seen seen);
  Answer Own(const Seen& seen);
  Answer Live(const Seen& seen);

  Options opts_;
  std::string pem_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Answer>> script_;
  std::vector<Seen> seen_;
  std::set<std::string> agent_tokens_;
  std::map<std::string, std::string> releases_;
  std::function<void(const Seen&)> on_request_;
  int registered_ = 0;
  int config_fetches_ = 0;
  std::deque<std::string> outbox_;
  bool cancel_ = false;
  std::string update_;
  double live_interval_ = 0;
  std::vector<LivePost> live_;
};

}  // namespace vellbrim::managerfake
