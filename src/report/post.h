// The pieces the sender and the spool's flush share: the client, one post,
// and the rules for retrying and keeping a report.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "httpc/client.h"
#include "report/config.h"

namespace vellbrim::report {

inline constexpr size_t kMaxReplyBody = 4096;

// The base times 2^(n-1) for 1 <= n <= 64, else 0; saturates at the largest
// duration. A base of 0 or less means 1 second.
Duration retryDelay(Duration base, int n);

// The longest attempt n may take: T without a deadline (left unset);
// otherwise the time left, less the waits still to come, shared among the
// remaining attempts (the whole time left when the waits use it up), then
// held between minAttemptWindow and T.
Duration windowFor(std::optional<Duration> left, int n, int attempts, Duration T, Duration base);

// windowFor with the context's deadline and cfg's settings (defaults applied).
Duration attemptWindow(const Context& ctx, const Config& cfg, int n);

// The client of one Send or one flush.
Result<httpc::Client> httpClient(const Config& cfg);

struct PostResult {
  bool transient = false;
  Error err;  // success when delivered
};
// One POST of body to endpoint with cfg.Token.
PostResult post(const Context& ctx, const httpc::Client& client, const std::string& endpoint,
                const std::string& token, const std::string& body);

// err is, or wraps, a statusError with code 401.
bool unauthorized(const Error& err);
// Worth keeping for later: transient, a refused token, or the caller's
// context ended before any status arrived.
bool spoolable(bool transient, const Error& send_err, const Error& ctx_err);

}  // namespace vellbrim::report
