// Logon sessions and thread impersonation: LogonUserW, ImpersonateLoggedOnUser,
// RevertToSelf, closing a token, and the calling thread's id. On this host
// the stand-in keeps a thread-local identity that it can report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/api_slot.h"

namespace vellbrim::platform {

inline constexpr uint32_t kLogon32LogonNewCredentials = 9;
inline constexpr uint32_t kLogon32ProviderWinnt50 = 3;

using LogonToken = uint64_t;

class LogonApi {
 public:
  virtual ~LogonApi() = default;
  // LogonUserW; an empty domain is passed as none.
  virtual Result<LogonToken> LogonUser(std::string_view user, std::string_view domain,
                                       std::string_view password, uint32_t logon_type,
                                       uint32_t provider) = 0;
  // ImpersonateLoggedOnUser on the calling thread.
  [[nodiscard]] virtual Error Impersonate(LogonToken token) = 0;
  // RevertToSelf on the calling thread.
  [[nodiscard]] virtual Error RevertToSelf() = 0;
  [[nodiscard]] virtual Error CloseToken(LogonToken token) = 0;
  // GetCurrentThreadId.
  virtual uint32_t CurrentThreadId() = 0;
};

// The stand-in. A logon with new credentials always succeeds: on Windows
// that logon contacts no server either; other logon types are refused.
LogonApi& LogonStandIn();
ApiSlot<LogonApi>& LogonApiSlot();
inline LogonApi& CurrentLogonApi() { return LogonApiSlot().get(); }

// The identity the stand-in's impersonation put on the calling thread
// ("domain\user", or "user" without a domain); empty for the process's own.
std::string ImpersonatedIdentity();

}  // namespace vellbrim::platform
