/*
 * Brings share paths and account names into comparable forms and decides from them what happens to
 * a held logon session. shareRootOf is strict and can refuse a path, while ShareServer gives an
 * answer for whatever it gets. The session rules all compare accounts through sameLogin, so they
 * agree on when two names are the same login. Nothing here keeps state or opens a session; callers
 * act on the returned plan.
 */
#include "local/share_account.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/gotext.h"
#include "core/hash.h"
#include "core/text.h"
#include "platform/unicode.h"

namespace vellbrim::local {

std::string ShareSessionKey::String() const { return Share + " as " + accountLabel(Account); }

Result<std::string> shareRootOf(std::string_view path) {
  // "\\?\UNC\srv\share" is the long form of "\\srv\share".
  std::string long_form;
  // p may be pointed at long_form below, which is why that string is declared outside the if.
  // Errors then quote the shortened path.
  std::string_view p = path;
  if (p.starts_with("\\\\?\\UNC\\")) {
    long_form = "\\\\" + std::string(p.substr(8));
    p = long_form;
  }
  auto bad = [&] { return Fail(Errorf("local: {} is not a share path", Quote(p))); };
  if (!p.starts_with("\\\\")) return bad();
  std::string_view rest = p.substr(2);
  size_t sep = rest.find('\\');
  if (sep == std::string_view::npos) return bad();
  std::string_view server = rest.substr(0, sep);
  std::string_view share = rest.substr(sep + 1);
  // Without a further separator find gives npos, and substr then keeps the whole rest.
  share = share.substr(0, share.find('\\'));
  if (server.empty() || share.empty()) return bad();
  return "\\\\" + std::string(server) + "\\" + std::string(share);
}

std::string ShareServer(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string_view v = p;
  if (v.starts_with("\\\\?\\UNC\\")) v.remove_prefix(8);
  if (v.starts_with("\\\\")) v.remove_prefix(2);
  return "\\\\" + platform::ToLower(v.substr(0, v.find('\\')));
}

// Only the account is trimmed here. The root must arrive trimmed, as a leading space makes
// shareRootOf refuse it.
Result<ShareSessionKey> ShareSessionKeyFor(std::string_view root, std::string_view account) {
  Result<std::string> share = shareRootOf(root);
  if (!share) return Fail(share.error());
  return ShareSessionKey{platform::ToLower(*share), platform::ToLower(TrimSpace(account))};
}

UserDomain SplitAccount(std::string_view account) {
  std::string_view a = TrimSpace(account);
  // Splits at the first backslash, so "a\b\c" gives domain "a" and user "b\c".
  size_t sep = a.find('\\');
  if (sep == std::string_view::npos) return {std::string(a), ""};
  return {std::string(a.substr(sep + 1)), std::string(a.substr(0, sep))};
}

std::string SecretFingerprint(std::string_view secret) {
  if (secret.empty()) return {};
  Sha256Digest d = Sha256(secret);
  return HexEncode(std::span<const uint8_t>(d.data(), 8));
}

bool IsolatedLogin(std::string_view account) { return !TrimSpace(account).empty(); }

std::string accountLabel(std::string_view account) {
  return TrimSpace(account).empty() ? "the machine account" : std::string(account);
}

bool sameLogin(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  if (!a.empty() && !b.empty()) return platform::EqualFold(a, b);
  return a.empty() && b.empty();
}

// A null pointer means no session, whereas a blank account is a session as the machine account.
// Secrets are compared only once the accounts match, so when both have changed the account is
// given as the reason.
SessionPlan PlanSession(const SessionHeld* held, const SessionHeld* wanted) {
  if (held == nullptr) {
    if (wanted == nullptr) return {SessionIdle, ""};
    return {SessionCreate, "no session is held"};
  }
  if (wanted == nullptr) return {SessionClose, "the destination is gone"};
  if (sameLogin(held->Account, wanted->Account)) {
    if (held->Secret == wanted->Secret) return {SessionKeep, "the same account and secret"};
    return {SessionReplace, "the stored password changed"};
  }
  return {SessionReplace, fmt::format("the account changed from {} to {}", accountLabel(held->Account),
                                      accountLabel(wanted->Account))};
}

// A held account that some configured destination still uses is left alone, even if a different
// one is wanted here.
bool ShouldReplaceSession(std::string_view held, std::string_view wanted,
                          const std::vector<std::string>& configured) {
  if (sameLogin(held, wanted)) return false;
  for (const std::string& c : configured) {
    if (sameLogin(c, held)) return false;
  }
  return true;
}

std::vector<std::string> RetiredAccounts(const std::vector<std::string>& held,
                                         const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  // Without this, an empty configuration would retire each named account.
  if (configured.empty()) return out;
  for (const std::string& h : held) {
    // Passing a blank wanted account means a blank held one matches it and is never listed.
    if (ShouldReplaceSession(h, "", configured)) out.push_back(h);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vellbrim::local
