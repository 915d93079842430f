// The status-report settings: the "report" section of the configuration.
#pragma once

#include <optional>
#include <string>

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
};

}  // namespace vellbrim::report
