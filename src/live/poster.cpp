// The poster of the live channel: posts the state, the head of the result
// queue and the oldest tail lines to the manager, and applies the reply.
// mu_ is held only while a payload is built and while a reply is applied to
// the tail and the interval; never during the exchange or the hooks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

#include "agent/identity.h"
#include "core/text.h"
#include "live/channel.h"
#include "live/reporter.h"

namespace vellbrim::live {

namespace {

constexpr Duration kFailed{-1};

std::string trimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

void Reporter::Configure(std::string_view managerURL, std::string_view agentToken,
                         bool insecureSkipVerify) {
  const std::string_view url = TrimSpace(managerURL);
  const std::string token(TrimSpace(agentToken));
  std::string endpoint;
  if (!url.empty() && !token.empty()) endpoint = trimSlashes(url) + "/api/v1/agent/live";
  std::lock_guard lock(mu_);
  if (client_ && endpoint == url_ && token == token_ && insecureSkipVerify == insecure_) return;
  url_ = std::move(endpoint);
  token_ = token;
  insecure_ = insecureSkipVerify;
  httpc::Options opts;
  opts.user_agent = fmt::format("vellbrim/{}", agent::Version);
  opts.timeout = postTimeout;
  opts.proxy = httpc::Proxy::kEnvironment;
  opts.tls = httpc::SystemTrust(!insecureSkipVerify);
  auto client = httpc::NewClient(std::move(opts));
  // Without a client every post fails unsent and is retried.
  client_ = client ? std::make_shared<httpc::Client>(std::move(*client)) : nullptr;
}

Duration Reporter::post(const Context& ctx, Error* failed) {
  auto fail = [&](Error err) {
    if (failed) *failed = std::move(err);
    return kFailed;
  };
  Payload p;
  p.AgentID = agent::AgentID();
  p.AgentVersion = std::string(agent::Version);
  std::string url;
  std::string token;
  std::shared_ptr<httpc::Client> client;
  uint64_t carriedEnd = 0;  // the number after the last tail line carried
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (url_.empty()) return defaultIdle;
    p.SentAt = Now();
    p.State = state_;
    p.State.CommandResult = results_.Head();
    n = std::min(logs_.size(), maxLogPerPost);
    if (dropped_ > 0 && n > 0) {
      LogLine warn;
      warn.Time = logs_.front().Time;
      warn.Level = "WARN";
      warn.Msg = fmt::format("{} log lines dropped while the manager was unreachable", dropped_);
      p.Log.push_back(std::move(warn));
    }
    p.Log.insert(p.Log.end(), logs_.begin(), logs_.begin() + static_cast<ptrdiff_t>(n));
    carriedEnd = logSeq_ + n;
    url = url_;
    token = token_;
    client = client_;
  }
  if (!client) return fail(Error::New("no HTTP client for the manager"));
  JsonWriter w;
  p.WriteJson(w);
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + token},
                 {"User-Agent", fmt::format("vellbrim/{}", agent::Version)}};
  req.body = w.str();
  // One byte past the limit tells a cut body from one that fits exactly.
  req.max_body = maxReplyBytes + 1;
  req.cut_body = true;
  auto res = client->Do(ctx, req);
  if (!res) {
    log_.Debug("live post failed", {{"err", res.error()}});
    return fail(res.error());
  }
  const Reply reply = res->body.size() > maxReplyBytes ? Reply{} : DecodeReply(res->body);
  if (res->status < 200 || res->status > 299) {
    log_.Debug("live post rejected", {{"status", res->status}, {"err", reply.Error}});
    return fail(reply.Error.empty() ? Errorf("HTTP {}", res->status)
                                    : Errorf("HTTP {}: {}", res->status, reply.Error));
  }
  if (reply.Update && OnUpdate) OnUpdate(update::Command(*reply.Update));
  if (reply.Command && OnCommand) OnCommand(Command(*reply.Command));
  if (reply.Cancel) {
    cancel_.store(true);
    log_.Warn("the manager asked this run to stop");
  }
  if (p.State.CommandResult) results_.Settle(p.State.CommandResult->ID);
  std::lock_guard lock(mu_);
  if (n > 0 && carriedEnd > covered_) {
    // Only the carried lines still in the tail go; lines that overflowed
    // meanwhile were carried or reported, all but those past carriedEnd.
    covered_ = carriedEnd;
    if (covered_ > logSeq_) {
      const size_t gone = std::min<uint64_t>(covered_ - logSeq_, logs_.size());
      logs_.erase(logs_.begin(), logs_.begin() + static_cast<ptrdiff_t>(gone));
      logSeq_ += gone;
    }
    dropped_ = static_cast<int>(logSeq_ - covered_);
  }
  interval_ = ReplyInterval(reply.IntervalSeconds, state_.Status == "running");
  if (!logs_.empty() || results_.Len() > 0) return wakePause;
  return interval_;
}

void Reporter::Flush(const Context& ctx) { (void)post(ctx); }

void Reporter::Run(const Context& ctx) {
  Duration backoff = firstBackoff;
  // The first failure of the current run of failures, and whether it was
  // told: a failed post alone is logged at debug level only.
  std::optional<Clock::time_point> failingSince;
  bool told = false;
  while (true) {
    Error failed;
    Duration wait = post(ctx, &failed);
    if (wait >= Duration::zero()) {
      backoff = firstBackoff;
      if (told) {
        log_.Info("live posts to the manager succeed again",
                  {{"failed_for", std::chrono::round<std::chrono::seconds>(Now() - *failingSince)}});
      }
      failingSince.reset();
      told = false;
    } else {
      wait = backoff;
      backoff = std::min(backoff * 2, maxBackoff);
      const Clock::time_point now = Now();
      if (!failingSince) failingSince = now;
      if (!told && !ctx.Done() && now - *failingSince >= failingPostsWarnAfter) {
        told = true;
        log_.Warn("live posts to the manager keep failing; it sees nothing of this agent and its "
                  "commands wait",
                  {{"failing_for", std::chrono::round<std::chrono::seconds>(now - *failingSince)},
                   {"err", failed}});
      }
    }
    WaitEnd end = waitHook(ctx, wait, &wake_);
    if (end == WaitEnd::kWoken) end = waitHook(ctx, wakePause, nullptr);
    if (end == WaitEnd::kDone) break;
  }
  finalPosts();
}

void Reporter::finalPosts() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), finalBudget);
  for (int i = 0; i < finalPostLimit; i++) {
    (void)post(ctx);
    if (results_.Len() == 0) {
      cancel({});
      return;
    }
  }
  cancel({});
  std::vector<int64_t> ids = results_.IDs();
  if (ids.empty()) return;
  log_.Error("command results remain after the bounded final posts; delivery was not confirmed",
             {{"pending", static_cast<int64_t>(ids.size())},
              {"ids", fmt::format("[{}]", fmt::join(ids, " "))}});
}

}  // namespace vellbrim::live
