// What a Windows code met while reaching a share means (Decide), whether a
// quick reconnect is allowed, and the one English sentence each failure
// reaches the user as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::local {

enum ShareStep : int {
  StepConnect = 0,   // adding the WNet connection
  StepDescribe = 1,  // reading the share after the connection
  StepLogon = 2,     // making the account's logon session
};

enum ShareDecision : int {
  ShareOK = 0,
  ShareReconnect = 1,
  ShareRefused = 2,
  ShareConflict = 3,
  ShareTransient = 4,
  ShareNotFound = 5,
  ShareOther = 6,
};

// The time after a transient failure during which a failed read is not
// reconnected at once. Set only while no share work runs (tests).
extern Duration ShareReconnectBackoff;

// The facts of one failed or finished step.
struct ShareAttempt {
  bool CachedHit = false;  // the connection was there before this attempt
  ShareStep Step = StepConnect;
  uint32_t Code = 0;
  Clock::time_point LastTransient{};  // zero when none was noted
  Clock::time_point Now{};            // zero means the current time
  Duration Backoff{0};                // 0 or less means ShareReconnectBackoff

  Duration backoff() const;
  bool inBackoff() const;
};

struct SharePlan {
  ShareDecision Decision = ShareOK;
  bool Retry = false;  // reconnect at once and try again
  bool operator==(const SharePlan&) const = default;
};

SharePlan Decide(const ShareAttempt& a);

std::string ShareErrorMessage(std::string_view share, std::string_view user, const ShareAttempt& a,
                              const SharePlan& plan, bool reconnected, const Error& detail);
std::string LogonFailureMessage(std::string_view share, std::string_view account, uint32_t code);

std::string shareAccountName(std::string_view user);
std::string shareStepText(std::string_view share, std::string_view user, ShareStep step, bool reconnected);
std::string shareCodeText(uint32_t code);

// The Windows code inside an error, 0 when none.
uint32_t errnoCode(const Error& err);
// The Windows error of a code.
Error syscallErr(uint32_t code);

}  // namespace vellbrim::local
