/*
 * Turns a job's exclusion texts into rules per root and answers whether a path falls under one of
 * them. CompileExclusions passes each non-blank text through cleanExcludeRule, pairs the surviving
 * rules with the roots that strictly hold them and keeps the rest as ignored. Exclusions::Filter
 * later picks out one root's lower-cased relative rules, and that Filter tests paths against them.
 * Canonical writes the same sorted list as text, so two policies can be compared as strings
 * whatever the order or letter case of their rules.
 */
#include "dirbackup/exclude.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/gotext.h"
#include "core/text.h"
#include "dirbackup/catalog.h"
#include "dirbackup/rootpath.h"
#include "platform/unicode.h"
#include "platform/volumes.h"

namespace vellbrim::dirbackup {
namespace {

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Whether the path exists and is something other than a directory. Only
// the volume map leads to host files: a path it does not reach, like one
// that cannot be asked about, is not known to be a file.
bool IsExistingFile(const std::string& cleaned) {
  std::string windows = cleaned;
  std::replace(windows.begin(), windows.end(), '/', '\\');
  Result<std::string> host = platform::HostPath(windows);
  if (!host) return false;
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// Compares whole elements, so "a/../b" is caught and "a..b" passes. The last element has no slash
// after it: end becomes the size, and i = size + 1 then ends the loop.
bool HasDotDot(std::string_view p) {
  for (size_t i = 0; i <= p.size();) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

}  // namespace

// The order of the checks decides which message a rule gets: "\\?\D:\Shares" is reported as a
// pattern because of its '?', and "E:" as not absolute, not as a whole volume. The file system is
// asked last, about well-formed rules only. Messages quote the raw text, outer blanks included.
Result<std::string> cleanExcludeRule(std::string_view raw) {
  const std::string p = toSlashes(TrimSpace(raw));
  const std::string q = Quote(raw);
  // As unsigned char, the bytes of non-ASCII UTF-8 names are 128 or more and pass; a signed char
  // would make them negative and so below 32.
  for (unsigned char c : p) {
    if (c < 32 || c == 127) return Fail(Errorf("exclusion {} holds a control character", q));
  }
  if (p.find_first_of("*?") != std::string::npos) {
    return Fail(Errorf(
        "exclusion {} is a pattern, and a job can only leave out a whole directory: name the "
        "directory itself",
        q));
  }
  if (!isAbsoluteRule(p)) {
    return Fail(Errorf(
        "exclusion {} is not an absolute path: it has to start with a drive letter or a share, "
        "like E:\\Shared\\Shared\\Video",
        q));
  }
  if (HasDotDot(p)) {
    return Fail(Errorf(
        "exclusion {} climbs out of itself with ..; give the directory as it is spelled on the "
        "host",
        q));
  }
  std::string cleaned = CleanRoot(p);
  if (isBareRoot(cleaned)) {
    return Fail(
        Errorf("exclusion {} is a whole volume or share, not a directory beneath one of the job's: "
               "untick the root itself instead",
               q));
  }
  if (IsExistingFile(cleaned)) return Fail(Errorf("exclusion {} is a file, not a directory", q));
  return cleaned;
}

bool isAbsoluteRule(std::string_view p) {
  if (p.starts_with("//")) {
    std::string_view rest = p.substr(2);
    // The slash may be neither the first nor the last character of rest. "//srv/s" leaves "rv/" to
    // search and passes; "//srv/" leaves "rv" and fails.
    return rest.size() > 2 && rest.substr(1, rest.size() - 2).find('/') != std::string_view::npos;
  }
  if (p.starts_with('/')) return p.size() > 1;
  return p.size() > 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         p[2] == '/';
}

bool isBareRoot(std::string_view p) {
  if (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (p == "/") return true;
  if (p.size() == 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return true;
  // Counts the slashes after the leading two: "//srv/share" has one and is bare, "//srv/share/dir"
  // has two and is not. A trailing slash is already gone here.
  if (p.starts_with("//")) return std::count(p.begin() + 2, p.end(), '/') <= 1;
  return false;
}

std::string foldAbs(std::string_view p) { return foldRoot(p); }

Result<Exclusions> CompileExclusions(const std::vector<std::string>& paths,
                                     const std::vector<std::string>& roots) {
  Exclusions out;
  std::vector<std::string> rules;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (TrimSpace(p).empty()) continue;
    Result<std::string> rule = cleanExcludeRule(p);
    if (!rule) return Fail(rule.error());
    // Of rules that differ only in letter case, the spelling met first is kept.
    if (seen.insert(platform::ToLower(*rule)).second) rules.push_back(std::move(*rule));
  }
  // Sorting here also puts ignored_ in byte order, as it is filled by walking rules.
  std::sort(rules.begin(), rules.end());

  std::vector<std::string> cleaned_roots;
  std::set<std::string> folded;
  for (const std::string& r : roots) {
    if (folded.insert(foldAbs(r)).second) cleaned_roots.push_back(CleanRoot(r));
  }

  std::vector<bool> used(rules.size(), false);
  for (const std::string& root : cleaned_roots) {
    for (size_t i = 0; i < rules.size(); ++i) {
      RelResult rel = relInside(root, rules[i]);
      // A rule equal to the root would leave out the root itself, so it does not attach here. With
      // nested roots one rule can attach twice: D:/Shares/Team/Tmp becomes "team/tmp" under
      // D:/Shares and "tmp" under D:/Shares/Team.
      if (!rel.ok || rel.rel.empty() || rel.rel == ".") continue;
      out.rules_.push_back(
          ExcludeRule{.Root = root, .Rel = platform::ToLower(rel.rel), .Path = rules[i]});
      used[i] = true;
    }
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!used[i]) out.ignored_.push_back(rules[i]);
  }
  std::stable_sort(out.rules_.begin(), out.rules_.end(),
                   [](const ExcludeRule& a, const ExcludeRule& b) {
                     return std::tie(a.Root, a.Path, a.Rel) < std::tie(b.Root, b.Path, b.Rel);
                   });
  return out;
}

std::vector<std::string> Exclusions::Paths() const {
  std::set<std::string> paths;
  for (const ExcludeRule& r : rules_) paths.insert(r.Path);
  return {paths.begin(), paths.end()};
}

std::string Exclusions::String() const {
  std::vector<std::string> paths = Paths();
  if (paths.empty()) return "nothing excluded";
  if (paths.size() == 1) return paths[0];
  return fmt::format("{} and {} more", paths[0], paths.size() - 1);
}

std::string Exclusions::Canonical(std::string_view root) const {
  return Joined(Filter(root).rel_, "\n");
}

Filter Exclusions::Filter(std::string_view root) const {
  // The qualified name is needed because the member function Filter hides the class inside
  // Exclusions.
  dirbackup::Filter f;
  f.root_ = CleanRoot(root);
  if (TrimSpace(root).empty()) return f;
  const std::string fold = foldAbs(root);
  // The set makes the rels distinct and byte-ordered, which Canonical needs for a stable text.
  std::set<std::string> rels;
  for (const ExcludeRule& r : rules_) {
    if (foldAbs(r.Root) == fold) rels.insert(r.Rel);
  }
  f.rel_.assign(rels.begin(), rels.end());
  return f;
}

bool Filter::ExcludesRel(std::string_view rel) const {
  if (Empty()) return false;
  std::string r = toSlashes(rel);
  // v points into r, so r has to stay alive and unchanged while v is trimmed.
  std::string_view v = r;
  while (v.starts_with('/')) v.remove_prefix(1);
  while (v.ends_with('/')) v.remove_suffix(1);
  if (v.empty() || v == ".") return false;
  const std::string lower = platform::ToLower(v);
  for (const std::string& x : rel_) {
    // The character after the prefix must be a slash, so "team/tmp" covers "team/tmp/x.doc" but
    // not "team/tmpfile".
    if (lower == x || (lower.starts_with(x) && lower.size() > x.size() && lower[x.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool Filter::ExcludesPath(std::string_view abs) const {
  if (Empty()) return false;
  RelResult rel = relInside(root_, abs);
  return rel.ok && ExcludesRel(rel.rel);
}

std::string ExclusionMetaKey(int64_t idx) {
  return fmt::format("{}{}", kMetaExcludeRootPrefix, idx);
}

}  // namespace vellbrim::dirbackup
