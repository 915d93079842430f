// The JSON client of the backup manager's agent API: registration with the
// enrolment token and the configuration fetch with the agent token. It
// always verifies the manager's certificate, and holds no mutable state, so
// one client may serve concurrent calls.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "enroll/records.h"
#include "httpc/client.h"

namespace vellbrim::enroll {

inline constexpr Duration defaultTimeout = std::chrono::seconds(20);
inline constexpr size_t maxBody = 65536;

inline constexpr const char* kRegisterPath = "/api/v1/agent/register";
inline constexpr const char* kConfigPath = "/api/v1/agent/config";

// HTTP 401: the token was refused.
struct AuthError {
  std::string Path;
  std::string Msg;  // the manager's "error", possibly empty

  std::string Text() const;
};

inline const Error ErrNoManager = Error::Sentinel("enroll: no manager URL configured");
inline const Error ErrNoReportToken =
    Error::Sentinel("enroll: the manager holds no report token for this agent");

class Client {
 public:
  std::string BaseURL;  // without trailing slashes
  httpc::Client HTTP;

  Result<Status> Register(const Context& ctx, const std::string& enroll_token,
                          const Request& req) const;
  Result<Status> FetchConfig(const Context& ctx, const std::string& agent_token) const;
  // The report token of the manager's configuration, trimmed; ErrNoReportToken
  // when there is none.
  Result<std::string> FetchReportToken(const Context& ctx, const std::string& agent_token) const;

  // The one request routine: body absent for none.
  Result<Status> Do(const Context& ctx, const std::string& method, const std::string& path,
                    const std::string& token, const std::optional<std::string>& body) const;
};

// base_url loses every trailing "/"; the client has a 20-second time-out,
// the environment's proxies and full certificate verification.
Result<Client> New(std::string base_url);

}  // namespace vellbrim::enroll
