// Delivery of one JSON document to the backup manager's report endpoint:
// bounded attempts, each with its share of the caller's budget, exponential
// back-off, one token refresh on a refusal, and the spool for reports that
// may be delivered later.
#pragma once

#include <functional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "report/config.h"

namespace vellbrim::report {

// A refusal by HTTP status.
struct statusError {
  int Code = 0;
  std::string Body;        // at most the first 4096 bytes, trimmed
  bool Retryable = false;  // 408, 429 and every status from 500

  // "report: server returned <code> <reason>[: <body>]".
  std::string Text() const;
};

inline const Error ErrDisabled = Error::Sentinel("report: no manager endpoint configured");

inline constexpr Duration minAttemptWindow = std::chrono::seconds(1);
// The period of the service's idle spool flush.
inline constexpr Duration IdleFlushEvery = std::chrono::minutes(10);

// A document that encodes itself as compact JSON, or fails.
using Payload = std::function<Result<std::string>()>;

// Posts payload within ctx (whose deadline, if any, is the budget). A
// refreshed token reaches the caller only through cfg.PersistToken. log may
// be a discarding logger.
[[nodiscard]] Error Send(const Context& ctx, Config cfg, const Payload& payload, const Logger& log);

// pending > 0 and now is not before last + interval.
bool FlushDue(Clock::time_point last, Clock::time_point now, Duration interval, int pending);

}  // namespace vellbrim::report
