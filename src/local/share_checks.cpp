/*
 * Checks share settings and compares paths purely as text, without touching a disk or a server.
 * One part finds accounts that lack a password and the shares affected by changed credentials; the
 * other normalises two paths and tells whether one lies under the other.
 */
#include "local/share_checks.h"

#include <algorithm>

#include "core/text.h"
#include "local/path_text.h"
#include "local/share_account.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::local {

Error ShareLogonProblem(std::string_view name, std::string_view root, std::string_view username,
                        bool has_secret) {
  std::string_view user = TrimSpace(username);
  // A blank username means the host's own access, which needs no stored password.
  if (user.empty() || has_secret) return {};
  std::string_view trimmed = TrimRoot(root);
  Result<std::string> share = shareRootOf(trimmed);
  std::string text = fmt::format(
      "the account {} has no stored password, so the agent cannot log on to {}. Store its password, or clear "
      "the username to use the host's own access.",
      user, share ? *share : std::string(trimmed));
  std::string_view n = TrimSpace(name);
  if (!n.empty()) text = fmt::format("{}: {}", n, text);
  return Error::New(std::move(text));
}

std::vector<std::string> SharesToForget(const ShareSpec& prev, const ShareSpec& next) {
  std::vector<std::string> out;
  // With unchanged credentials nothing is forgotten, even if the root has moved.
  if (prev.Secret == next.Secret && platform::EqualFold(TrimSpace(prev.Username), TrimSpace(next.Username))) {
    return out;
  }
  for (const ShareSpec* s : {&prev, &next}) {
    Result<std::string> share = shareRootOf(TrimSpace(s->Root));
    if (!share) continue;
    // Roots that differ only in case are listed once, in the spelling of prev.
    bool seen = std::any_of(out.begin(), out.end(), [&](const std::string& o) { return platform::EqualFold(o, *share); });
    if (!seen) out.push_back(*share);
  }
  return out;
}

// Resolves "." and ".." by text alone: "C:/Data/./x/../y" becomes "c:\data\y".
std::string normalisePathForCompare(std::string_view path) {
  std::string text = platform::ToLower(TrimSpace(path));
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.empty()) return text;
  platform::PathRoot r = platform::SplitRoot(text);
  std::string_view rest = r.rest;
  const bool absolute = rest.starts_with('\\');
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    size_t sep = rest.find('\\');
    std::string_view c = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A path that climbs above its root has no valid form; PathUnder takes the empty result as
      // no match.
      if (parts.empty()) return {};
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  // "c:\" is three characters long, so the trimming below leaves its separator on.
  std::string out(r.root);
  if (absolute) out += '\\';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  while (out.size() > 3 && out.back() == '\\') out.pop_back();
  return out;
}

bool PathUnder(std::string_view path, std::string_view root) {
  std::string p = normalisePathForCompare(path);
  std::string r = normalisePathForCompare(root);
  if (p.empty() || r.empty()) return false;
  if (p == r) return true;
  // The separator keeps "c:\database" from counting as under "c:\data".
  if (!r.ends_with('\\')) r += '\\';
  return p.starts_with(r);
}

}  // namespace vellbrim::local
