// Share paths and share accounts: the share root and server of a path, the
// key of a logon session, account names and password fingerprints, and the
// rules that decide whether a held session is kept, replaced or retired.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::local {

// A logon session's table key: the share root and the account, both
// trimmed and lower-cased.
struct ShareSessionKey {
  std::string Share;
  std::string Account;
  // "<share> as <account label>".
  std::string String() const;
  auto operator<=>(const ShareSessionKey&) const = default;
};

// The facts of a held or a wanted session.
struct SessionHeld {
  std::string Account;
  std::string Secret;  // a fingerprint
};

enum SessionAction : int {
  SessionIdle = 0,
  SessionCreate = 1,
  SessionKeep = 2,
  SessionReplace = 3,
  SessionClose = 4,
};

struct SessionPlan {
  SessionAction Action = SessionIdle;
  std::string Reason;
  bool operator==(const SessionPlan&) const = default;
};

// One configured share destination.
struct ShareAccount {
  std::string Root;
  std::string Username;
};

// "\\server\share" of a path, letter case kept. Only "\\?\UNC\" (in this
// case) and "\" are understood; callers trim first.
Result<std::string> shareRootOf(std::string_view path);
// "\\server" of a share path, lower-cased.
std::string ShareServer(std::string_view path);
Result<ShareSessionKey> ShareSessionKeyFor(std::string_view root, std::string_view account);

struct UserDomain {
  std::string user;
  std::string domain;
  bool operator==(const UserDomain&) const = default;
};
// "DOMAIN\user" into user and domain; "user@domain" stays whole.
UserDomain SplitAccount(std::string_view account);
// The first 8 bytes of the secret's SHA-256 in hex; empty for no secret.
std::string SecretFingerprint(std::string_view secret);
// Whether the account gets a session of its own (it is not blank).
bool IsolatedLogin(std::string_view account);
// The account, or "the machine account" when it is blank.
std::string accountLabel(std::string_view account);
// Equal without regard to case once trimmed; two blanks are equal, a blank
// and a name are not.
bool sameLogin(std::string_view a, std::string_view b);

// What to do with the session held (null for none) given the one wanted.
SessionPlan PlanSession(const SessionHeld* held, const SessionHeld* wanted);
bool ShouldReplaceSession(std::string_view held, std::string_view wanted,
                          const std::vector<std::string>& configured);
// The held accounts no configured account covers, sorted; nothing when
// nothing is configured.
std::vector<std::string> RetiredAccounts(const std::vector<std::string>& held,
                                         const std::vector<std::string>& configured);

}  // namespace vellbrim::local
