/*
 * Breaks paths into anchor and segments, decides whether one path lies inside another, and builds
 * and splits catalogue keys. splitAnchor normalises the separators and hands device and share
 * paths to splitExtended and splitShare; relInside then compares the anchors and the output of
 * pathSegments, and catalogueKey passes the result to Qualify. relPath and CleanRoot go through
 * the platform's lexical functions instead, so they can resolve a ".." that relInside refuses.
 */
#include "dirbackup/rootpath.h"

#include <charconv>

#include "core/text.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only s is folded, so prefix has to be given in lower case.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// A drive letter and ':' at the start of s: 1 when followed by the end or
// '/', 2 when followed by anything else (drive-relative), 0 when s starts
// otherwise.
int DriveForm(std::string_view s) {
  if (s.size() < 2 || !IsAsciiLetter(s[0]) || s[1] != ':') return 0;
  return s.size() == 2 || s[2] == '/' ? 1 : 2;
}

}  // namespace

std::string toSlashes(std::string_view p) {
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

Anchored splitShare(std::string_view s) {
  size_t first = s.find('/');
  std::string_view server = s.substr(0, first);
  // Three leading slashes end up here: "///x" arrives as "/x", whose server name is empty, so the
  // path does not count as absolute.
  if (server.empty()) return {.anchor = "", .rest = std::string(s), .absolute = false};
  if (first != std::string_view::npos) {
    std::string_view after = s.substr(first + 1);
    size_t second = after.find('/');
    std::string_view share = after.substr(0, second);
    if (!share.empty()) {
      // The '/' between share and rest is put back, so "srv/share/x/y" gives "//srv/share" and
      // "/x/y".
      std::string rest = second == std::string_view::npos
                             ? std::string()
                             : "/" + std::string(after.substr(second + 1));
      return {.anchor = "//" + std::string(server) + "/" + std::string(share),
              .rest = std::move(rest),
              .absolute = true};
    }
  }
  return {.anchor = "//" + std::string(server), .rest = "", .absolute = true};
}

Anchored splitExtended(std::string_view r, std::string_view prefix) {
  // An extended share gets the same anchor as the plain form, which lets "//?/UNC/srv/share" and
  // "//srv/share" compare as equal.
  if (StartsWithFold(r, "unc/")) return splitShare(r.substr(4));
  switch (DriveForm(r)) {
    // The device prefix is dropped before a full drive path, so "//?/C:/x" and "C:/x" share the
    // anchor "C:".
    case 1:
      return {.anchor = std::string(r.substr(0, 2)), .rest = std::string(r.substr(2)),
              .absolute = true};
    case 2:
      return {.anchor = "", .rest = std::string(prefix) + std::string(r), .absolute = false};
    default:
      // A device name such as "Volume{1}" is left as the first segment of rest. Here rest has no
      // leading '/', which pathSegments does not need.
      return {.anchor = std::string(prefix), .rest = std::string(r), .absolute = true};
  }
}

Anchored splitAnchor(std::string_view p) {
  const std::string s = toSlashes(TrimSpace(p));
  const std::string_view v = s;
  if (v.empty()) return {};
  // Both device prefixes must be tested before the plain "//", or "?" and "." would be taken for
  // server names.
  if (v.starts_with("//?/")) return splitExtended(v.substr(4), "//?/");
  if (v.starts_with("//./")) return splitExtended(v.substr(4), "//./");
  if (v.starts_with("//")) return splitShare(v.substr(2));
  switch (DriveForm(v)) {
    case 1:
      return {.anchor = s.substr(0, 2), .rest = s.substr(2), .absolute = true};
    // "C:x" depends on the drive's current directory, so it cannot be placed and gets no anchor.
    case 2:
      return {.anchor = "", .rest = s, .absolute = false};
    default:
      break;
  }
  if (v.starts_with('/')) return {.anchor = "/", .rest = s.substr(1), .absolute = true};
  return {.anchor = "", .rest = s, .absolute = false};
}

Segments pathSegments(std::string_view rest) {
  Segments out{.segments = {}, .ok = true};
  size_t i = 0;
  // The <= lets an empty rest, or the empty element after a final '/', take one more turn; i then
  // moves past the size and the loop ends.
  while (i <= rest.size()) {
    size_t end = rest.find('/', i);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view e = rest.substr(i, end - i);
    if (e == "..") return Segments{};
    if (!e.empty() && e != ".") out.segments.emplace_back(e);
    i = end + 1;
  }
  return out;
}

RelResult relInside(std::string_view root, std::string_view p) {
  const Anchored r = splitAnchor(root);
  const Anchored a = splitAnchor(p);
  if (!r.absolute || !a.absolute || r.anchor.empty() || a.anchor.empty() ||
      !platform::EqualFold(r.anchor, a.anchor)) {
    return {};
  }
  const Segments rs = pathSegments(r.rest);
  const Segments ps = pathSegments(a.rest);
  if (!rs.ok || !ps.ok || ps.segments.size() < rs.segments.size()) return {};
  // Whole segments are compared, not characters, so "C:/Database" is not inside "C:/Data".
  for (size_t i = 0; i < rs.segments.size(); ++i) {
    if (!platform::EqualFold(rs.segments[i], ps.segments[i])) return {};
  }
  if (ps.segments.size() == rs.segments.size()) return {.rel = ".", .ok = true};
  std::string rel;
  for (size_t i = rs.segments.size(); i < ps.segments.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += ps.segments[i];
  }
  return {.rel = std::move(rel), .ok = true};
}

bool isVolumeRoot(std::string_view root) {
  const Anchored a = splitAnchor(root);
  // Anchors starting with "//" cover shares as well as device names such as "//?/Volume{1}",
  // neither of which counts as a volume root here.
  if (!a.absolute || a.anchor.empty() || a.anchor.starts_with("//")) return false;
  const Segments s = pathSegments(a.rest);
  return s.ok && s.segments.empty();
}

RelResult catalogueKey(int64_t idx, std::string_view root, std::string_view p) {
  RelResult r = relInside(root, p);
  if (!r.ok || r.rel == ".") return {};
  return {.rel = Qualify(idx, r.rel), .ok = true};
}

Result<std::string> relPath(std::string_view root, std::string_view p) {
  Result<std::string> rel = platform::RelPath(root, p);
  if (!rel) return rel;
  // The separator is part of the test so that a name which merely begins with two dots, such as
  // "..a", is not refused. It runs before toSlashes, while the separator is still a backslash.
  if (*rel == ".." || rel->starts_with("..\\")) return Fail(Errorf("{} is outside {}", p, root));
  return toSlashes(*rel);
}

std::string CleanRoot(std::string_view p) {
  return toSlashes(platform::Clean(toSlashes(TrimSpace(p))));
}

std::string foldRoot(std::string_view p) {
  std::string c = CleanRoot(p);
  // "C:/" folds to "c:", but a bare "C:" cleans to "C:." and folds to "c:.", so the two are
  // different roots.
  if (c.ends_with('/')) c.pop_back();
  return platform::ToLower(c);
}

std::string Qualify(int64_t idx, std::string_view rel) {
  std::string s = toSlashes(rel);
  std::string_view v = s;
  // Only the front is tidied: "./x" becomes "x", while "a//b" and "a/./b" keep their inner
  // elements.
  if (v.starts_with("./")) v.remove_prefix(2);
  while (v.starts_with('/')) v.remove_prefix(1);
  if (v.empty() || v == ".") return "";
  for (size_t i = 0; i <= v.size();) {
    size_t end = v.find('/', i);
    if (end == std::string_view::npos) end = v.size();
    if (v.substr(i, end - i) == "..") return "";
    i = end + 1;
  }
  if (idx <= 0) return std::string(v);
  return std::to_string(idx) + "/" + std::string(v);
}

SplitKeyResult SplitKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  std::string_view digits = key.substr(0, slash);
  for (char c : digits) {
    // A byte of a multi-byte character is never an ASCII digit.
    if (c < '0' || c > '9') return {};
  }
  int64_t idx = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
  // Rejects index 0 and numbers too large for int64_t, but "007/a" passes as 7. An unprefixed path
  // such as "2024/report.pdf" also splits, so a caller must still check that the index belongs to
  // a root.
  if (ec != std::errc() || end != digits.data() + digits.size() || idx == 0) return {};
  return {.idx = idx, .rel = std::string(key.substr(slash + 1)), .ok = true};
}

}  // namespace vellbrim::dirbackup
