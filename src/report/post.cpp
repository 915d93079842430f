#include "report/post.h"

#include <fmt/format.h>

#include <limits>

#include "core/text.h"
#include "httpc/status.h"
#include "report/send.h"

namespace vellbrim::report {

std::string statusError::Text() const {
  std::string t = fmt::format("report: server returned {} {}", Code, httpc::StatusText(Code));
  if (!Body.empty()) t += ": " + Body;
  return t;
}

Duration retryDelay(Duration base, int n) {
  if (base.count() <= 0) base = std::chrono::seconds(1);
  if (n < 1 || n > 64) return Duration(0);
  const int shift = n - 1;
  const auto max = Duration::max().count();
  if (shift >= 63 || base.count() > (max >> shift)) return Duration::max();
  return Duration(base.count() << shift);
}

Duration windowFor(std::optional<Duration> left, int n, int attempts, Duration T, Duration base) {
  if (!left) return T;
  Duration waits(0);
  for (int i = n; i <= attempts - 1; ++i) {
    const Duration d = retryDelay(base, i);
    waits = d > Duration::max() - waits ? Duration::max() : waits + d;
  }
  Duration w;
  // *left may be negative: the difference cannot overflow while waits >= 0
  // unless left is near the lowest value, which a deadline never is.
  const Duration a = *left - waits;
  if (a.count() > 0) {
    w = a / std::max(attempts - n + 1, 1);
  } else {
    w = *left;
  }
  return std::min(std::max(w, Duration(minAttemptWindow)), T);
}

Duration attemptWindow(const Context& ctx, const Config& cfg, int n) {
  const Duration T =
      std::chrono::seconds(cfg.TimeoutSeconds > 0 ? cfg.TimeoutSeconds : kDefaultTimeoutSeconds);
  std::optional<Duration> left;
  if (auto d = ctx.Deadline()) left = *d - Clock::now();
  const int attempts = cfg.Attempts > 0 ? cfg.Attempts : kDefaultAttempts;
  return windowFor(left, n, attempts, T, cfg.backoff);
}

Result<httpc::Client> httpClient(const Config& cfg) {
  httpc::Options o;
  o.user_agent = "vellbrim-report/1";
  o.http2 = true;
  o.max_idle = 1;
  o.title_method = true;
  o.timeout =
      std::chrono::seconds(cfg.TimeoutSeconds > 0 ? cfg.TimeoutSeconds : kDefaultTimeoutSeconds);
  o.proxy = httpc::Proxy::kEnvironment;
  o.tls = httpc::SystemTrust(!cfg.InsecureSkipVerify);
  return httpc::NewClient(std::move(o));
}

PostResult post(const Context& ctx, const httpc::Client& client, const std::string& endpoint,
                const std::string& token, const std::string& body) {
  httpc::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.body = body;
  req.max_body = kMaxReplyBody;
  req.cut_body = true;
  auto res = client.Do(ctx, req);
  if (!res) return {!Is(ctx.Err(), ErrCanceled), res.error()};
  if (res->status >= 200 && res->status <= 299) return {};
  statusError se{res->status, std::string(TrimSpace(res->body)),
                 res->status == 408 || res->status == 429 || res->status >= 500};
  const bool retry = se.Retryable;
  return {retry, Error::Of(std::move(se))};
}

bool unauthorized(const Error& err) {
  const statusError* se = As<statusError>(err);
  return se && se->Code == 401;
}

bool spoolable(bool transient, const Error& send_err, const Error& ctx_err) {
  return transient || unauthorized(send_err) || (ctx_err && As<statusError>(send_err) == nullptr);
}

}  // namespace vellbrim::report
