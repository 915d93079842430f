// Logon sessions for share accounts. Each share and account gets one logon
// session with new credentials (the process keeps its local identity; the
// account is used only towards the network), made on first use and kept
// until released. Work on a share runs while its thread impersonates the
// session; impersonation belongs to the thread, so one session level is
// entered, worked in and left on one thread.
//
// Lock order: sessionMu, then accountsMu or the per-thread depth mutex
// (always innermost). No lock is held while work runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "local/share_account.h"
#include "local/target.h"
#include "platform/logon.h"

namespace vellbrim::local {

// Runs op inside the logon session of the share and account; directly when
// the username is blank. The session's own failure, or op's error.
[[nodiscard]] Error RunInShareSession(std::string_view root, const Credential& cred,
                                      const std::function<Error()>& op);

void ReleaseShareSession(std::string_view root, std::string_view account);
// Every session of the share, whatever its account.
void ReleaseShareSessions(std::string_view root);
// Closes the sessions of accounts no configured destination of their server
// names any more; a server with nothing configured keeps its sessions.
void ReleaseRetiredShareSessions();
void SetConfiguredShares(const std::vector<ShareAccount>& shares);

// One held logon session.
struct shareSession {
  ShareSessionKey key;
  std::string secret;  // fingerprint of the password it was made with
  platform::LogonToken token = 0;
  std::atomic<bool> connected{false};  // a WNet connection was made inside it

  // Enters the session on the calling thread: only the outermost level of
  // a thread impersonates. The leave function must run once, on the same
  // thread, after the work; it reports a call from another thread.
  struct Entered {
    std::function<Error()> leave;
    Error err;
  };
  Entered enter();
};

struct SessionLookup {
  std::shared_ptr<shareSession> session;  // null for a blank username
  uint32_t code = 0;                      // the Windows code of a failed logon
  Error err;
};
// The session of the share and account: kept, made, or replaced when the
// password changed.
SessionLookup sessionFor(std::string_view root, const Credential& cred);

// LogonUserW with new credentials for the account.
Result<platform::LogonToken> logonNewCredentials(std::string_view account, std::string_view password);
// Drops the share's WNet connection of the calling thread's identity.
void cancelSession(std::string_view share);
// The usernames configured for a server ("\\server", lower-cased).
std::vector<std::string> configuredAccounts(std::string_view server);
// The number of sessions held (tests).
size_t heldShareSessions();

}  // namespace vellbrim::local
