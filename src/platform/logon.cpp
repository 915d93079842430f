/*
 * Imitates Windows logon tokens in memory: a logon hands out a number mapped to an identity,
 * impersonation copies that identity into a thread-local string, and reverting clears it. All
 * threads share the token map under one mutex, while the identity belongs to the calling thread
 * and needs no lock.
 */
#include "platform/logon.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/winerror.h"

namespace vellbrim::platform {
namespace {

thread_local std::string impersonated;

class StandIn : public LogonApi {
 public:
  Result<LogonToken> LogonUser(std::string_view user, std::string_view domain,
                               std::string_view /*password*/, uint32_t logon_type,
                               uint32_t /*provider*/) override {
    if (logon_type != kLogon32LogonNewCredentials) return Fail(Error::Of(WinError{kErrorLogonFailure}));
    std::lock_guard lock(mu_);
    // Incremented before use, so the first token is 1, and a closed token's number is not handed
    // out again.
    LogonToken t = ++last_;
    tokens_[t] = domain.empty() ? std::string(user) : std::string(domain) + "\\" + std::string(user);
    return t;
  }

  Error Impersonate(LogonToken token) override {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return Error::Of(WinError{kErrorInvalidHandle});
    // A copy, so closing the token later leaves the identity in place until RevertToSelf.
    impersonated = it->second;
    return {};
  }

  Error RevertToSelf() override {
    impersonated.clear();
    return {};
  }

  Error CloseToken(LogonToken token) override {
    std::lock_guard lock(mu_);
    if (tokens_.erase(token) == 0) return Error::Of(WinError{kErrorInvalidHandle});
    return {};
  }

  uint32_t CurrentThreadId() override { return static_cast<uint32_t>(::gettid()); }

 private:
  std::mutex mu_;
  LogonToken last_ = 0;
  std::map<LogonToken, std::string> tokens_;
};

}  // namespace

LogonApi& LogonStandIn() {
  static StandIn s;
  return s;
}

ApiSlot<LogonApi>& LogonApiSlot() {
  static ApiSlot<LogonApi> slot(LogonStandIn());
  return slot;
}

std::string ImpersonatedIdentity() { return impersonated; }

}  // namespace vellbrim::platform
