/*
 * Holds logon tokens in one process-wide table and runs work while the calling thread impersonates
 * one of them. RunInShareSession has sessionFor keep, make or replace the session, then enters it,
 * runs the work and leaves again. A depth count per thread lets nested entries share the outermost
 * impersonation. The configured accounts sit in a second table under their own mutex, and
 * ReleaseRetiredShareSessions compares them with the held sessions to choose which to close.
 */
#include "local/share_session.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "core/text.h"
#include "platform/unicode.h"
#include "platform/wnet.h"
#include "platform/winerror.h"

namespace vellbrim::local {
namespace {

std::mutex sessionMu;
std::map<ShareSessionKey, std::shared_ptr<shareSession>> shareSessions;  // guarded by sessionMu

std::mutex accountsMu;
std::map<std::string, std::vector<std::string>> accounts;  // guarded by accountsMu

// The number of session levels each thread has entered.
struct impersonationDepth {
  std::mutex mu;
  std::unordered_map<uint32_t, int> depth;

  int Raise(uint32_t thread) {
    std::lock_guard lock(mu);
    return ++depth[thread];
  }
  // Whether the thread is back at depth zero.
  bool Lower(uint32_t thread) {
    std::lock_guard lock(mu);
    auto it = depth.find(thread);
    // A depth of 2 drops to 1 and gives false; a depth of 1, or a thread without an entry, gives
    // true. Erasing at zero keeps finished threads from piling up in the map.
    if (it == depth.end() || it->second < 2) {
      if (it != depth.end()) depth.erase(it);
      return true;
    }
    --it->second;
    return false;
  }
};
impersonationDepth impersonations;

// Closes a session and drops it from the table; sessionMu is held.
void closeSessionLocked(const ShareSessionKey& key, const std::shared_ptr<shareSession>& s) {
  if (!s) return;
  if (s->connected.load()) {
    // The connection was made under the session's identity, so it is cancelled from inside the
    // session, before the token is closed. If entering fails, the cancel is skipped but the token
    // and the table entry still go.
    shareSession::Entered in = s->enter();
    if (!in.err) {
      cancelSession(key.Share);
      (void)in.leave();
    }
  }
  (void)platform::CurrentLogonApi().CloseToken(s->token);
  // Erasing comes last because s can refer to the table's own element, as it does when
  // ReleaseShareSession passes it->second.
  shareSessions.erase(key);
}

uint32_t CodeOf(const Error& err) {
  std::optional<platform::WinError> w = platform::WinErrorOf(err);
  return w ? w->Code : 0;
}

}  // namespace

shareSession::Entered shareSession::enter() {
  platform::LogonApi& api = platform::CurrentLogonApi();
  const uint32_t thread = api.CurrentThreadId();
  // The level is counted before impersonating, so a failed Impersonate has to take it back;
  // otherwise the thread's next entry would look nested and skip impersonation.
  const bool outermost = impersonations.Raise(thread) == 1;
  if (outermost) {
    if (Error e = api.Impersonate(token)) {
      impersonations.Lower(thread);
      return {nullptr, e};
    }
  }
  auto leave = [thread, outermost, done = false]() mutable -> Error {
    platform::LogonApi& api = platform::CurrentLogonApi();
    if (done) return Error::New("leave a logon session: left twice");
    const uint32_t now = api.CurrentThreadId();
    // Checked before done is set, so a call from the wrong thread uses nothing up and the right
    // thread can still leave.
    if (now != thread) {
      return Errorf("leave a logon session: entered on thread {}, left on thread {}", thread, now);
    }
    done = true;
    // Lower stands first in the condition so that inner levels are counted down too, although they
    // revert nothing.
    if (impersonations.Lower(thread) && outermost) return api.RevertToSelf().Wrap("leave a logon session");
    return {};
  };
  return {leave, {}};
}

Result<platform::LogonToken> logonNewCredentials(std::string_view account, std::string_view password) {
  UserDomain ud = SplitAccount(account);
  if (ud.user.empty()) return Fail(Error::New("the account name is empty"));
  return platform::CurrentLogonApi().LogonUser(platform::ToLower(ud.user), platform::ToLower(ud.domain),
                                               password, platform::kLogon32LogonNewCredentials,
                                               platform::kLogon32ProviderWinnt50);
}

void cancelSession(std::string_view share) {
  (void)platform::CurrentWNetApi().CancelConnection(share, 0, true);
}

SessionLookup sessionFor(std::string_view root, const Credential& cred) {
  if (!IsolatedLogin(cred.Username)) return {};
  Result<ShareSessionKey> key = ShareSessionKeyFor(root, cred.Username);
  if (!key) return {nullptr, 0, key.error()};
  const SessionHeld wanted{key->Account, SecretFingerprint(cred.Password)};

  // Held through the logon, so two threads asking for the same new key share one session instead
  // of logging on twice; other lookups wait meanwhile.
  std::lock_guard lock(sessionMu);
  std::shared_ptr<shareSession> held;
  if (auto it = shareSessions.find(*key); it != shareSessions.end()) held = it->second;
  std::optional<SessionHeld> held_facts;
  if (held) held_facts = SessionHeld{held->key.Account, held->secret};
  SessionPlan plan = PlanSession(held_facts ? &*held_facts : nullptr, &wanted);
  if (plan.Action == SessionKeep) return {held, 0, {}};
  // The old session goes before the new logon is tried, so if that logon fails the table holds
  // nothing for this key and the next call tries afresh.
  if (plan.Action == SessionReplace || plan.Action == SessionClose) {
    closeSessionLocked(*key, held);
    if (plan.Action == SessionClose) return {};
  }
  Result<platform::LogonToken> token = logonNewCredentials(key->Account, cred.Password);
  if (!token) return {nullptr, CodeOf(token.error()), token.error()};
  auto s = std::make_shared<shareSession>();
  s->key = *key;
  s->secret = wanted.Secret;
  s->token = *token;
  shareSessions[*key] = s;
  return {s, 0, {}};
}

Error RunInShareSession(std::string_view root, const Credential& cred, const std::function<Error()>& op) {
  SessionLookup found = sessionFor(root, cred);
  if (found.err) return found.err;
  if (!found.session) return op();
  shareSession::Entered in = found.session->enter();
  if (in.err) return Errorf("cannot impersonate {}: {}", found.session->key.String(), in.err);
  Error result;
  Error left;
  {
    // Leaves however op ends.
    struct Guard {
      std::function<Error()>& leave;
      Error& left;
      ~Guard() { left = leave(); }
    } guard{in.leave, left};
    result = op();
  }
  // The operation's error wins; a failure to leave is reported when the operation itself
  // succeeded.
  return result ? result : left;
}

void ReleaseShareSession(std::string_view root, std::string_view account) {
  Result<ShareSessionKey> key = ShareSessionKeyFor(root, account);
  if (!key) return;
  std::lock_guard lock(sessionMu);
  if (auto it = shareSessions.find(*key); it != shareSessions.end()) closeSessionLocked(*key, it->second);
}

void ReleaseShareSessions(std::string_view root) {
  Result<std::string> share = shareRootOf(root);
  if (!share) return;
  const std::string wanted = platform::ToLower(*share);
  std::lock_guard lock(sessionMu);
  // Collected first, since closing erases from the map being walked.
  std::vector<std::pair<ShareSessionKey, std::shared_ptr<shareSession>>> doomed;
  for (const auto& [key, s] : shareSessions) {
    if (key.Share == wanted) doomed.emplace_back(key, s);
  }
  for (const auto& [key, s] : doomed) closeSessionLocked(key, s);
}

void SetConfiguredShares(const std::vector<ShareAccount>& shares) {
  std::map<std::string, std::vector<std::string>> next;
  for (const ShareAccount& a : shares) {
    Result<std::string> share = shareRootOf(a.Root);
    if (!share) continue;
    next[ShareServer(*share)].emplace_back(TrimSpace(a.Username));
  }
  std::lock_guard lock(accountsMu);
  // Built outside the lock and swapped in whole, so a reader sees either the old set or the new
  // one.
  accounts = std::move(next);
}

std::vector<std::string> configuredAccounts(std::string_view server) {
  std::lock_guard lock(accountsMu);
  auto it = accounts.find(std::string(server));
  return it == accounts.end() ? std::vector<std::string>() : it->second;
}

void ReleaseRetiredShareSessions() {
  std::lock_guard lock(sessionMu);
  std::map<std::string, std::vector<ShareSessionKey>> by_server;
  for (const auto& [key, s] : shareSessions) by_server[ShareServer(key.Share)].push_back(key);
  for (const auto& [server, keys] : by_server) {
    std::vector<std::string> held;
    for (const ShareSessionKey& k : keys) held.push_back(k.Account);
    for (const std::string& retired : RetiredAccounts(held, configuredAccounts(server))) {
      for (const ShareSessionKey& k : keys) {
        // Looked up again because closing for an earlier retired name may already have erased this
        // key.
        auto it = shareSessions.find(k);
        if (it != shareSessions.end() && sameLogin(k.Account, retired)) closeSessionLocked(k, it->second);
      }
    }
  }
}

size_t heldShareSessions() {
  std::lock_guard lock(sessionMu);
  return shareSessions.size();
}

}  // namespace vellbrim::local
