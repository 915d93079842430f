// The status-report settings: the "report" section of the configuration.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace vellbrim::report {

inline constexpr const char* kDefaultPath = "/api/v1/agent/reports";
inline constexpr int kDefaultTimeoutSeconds = 20;
inline constexpr int kDefaultAttempts = 3;

struct Config {
  std::string URL;    // the backup manager's base URL
  std::string Path;   // kDefaultPath when empty
  std::string Token;  // the report token, clear text in memory only
  std::string Site;   // site label sent at registration and in run summaries
  // Reports are sent only when this is not false and URL is not blank.
  std::optional<bool> Enabled;
  int TimeoutSeconds = 0;  // kDefaultTimeoutSeconds when 0 or less
  int Attempts = 0;        // kDefaultAttempts when 0 or less
  bool InsecureSkipVerify = false;

  // Not stored in the configuration file.
  std::string SpoolDir{};  // the spool's folder; empty: nothing is spooled
  // Fetches the report token the manager holds now; unset: no refresh.
  std::function<Result<std::string>(const Context&)> RefreshToken{};
  // Keeps a refreshed token; unset: it is not kept.
  std::function<Error(const std::string&)> PersistToken{};
  Duration backoff{0};  // base of the back-off; 1 s when 0 or less

  // Enabled is not false and URL is not blank.
  bool Active() const;
  // The defaults of Path (when empty), TimeoutSeconds and Attempts.
  void ApplyDefaults();
  void SetEnabled(bool v) { Enabled = v; }
  // The report endpoint: URL with its trailing "/" removed and Path (or the
  // default) appended; query and fragment kept. The URL must be http or
  // https and name a host. Errors show the URL with its password hidden.
  Result<std::string> Endpoint() const;
};

}  // namespace vellbrim::report
