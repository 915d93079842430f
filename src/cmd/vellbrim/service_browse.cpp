/*
 * Lists folders for a tree that is browsed from elsewhere. An empty path gives the volumes,
 * another path its subfolders, and BrowseDirectory can add the listings of deeper levels so that
 * opening them needs no further request. Failures travel inside the listing as text, and entry
 * counts and encoded size are bounded. A separate check tells whether Hyper-V's service is
 * installed.
 */
#include "cmd/vellbrim/service_browse.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/json_writer.h"
#include "core/syserror.h"
#include "core/text.h"
#include "local/volume.h"
#include "platform/dirwalk.h"
#include "platform/service_control.h"
#include "platform/unicode.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::cli {

namespace {

// The result points into the argument, so the caller's string has to outlive it.
std::string_view trimSeparators(std::string_view p) {
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  return p;
}

bool isFolder(const std::string& path) {
  // An entry that cannot be read counts as no folder and drops out of the listing.
  Result<platform::FileAttributes> a = browseStat(path);
  return a && a->folder;
}

// The volumes as the first level of the tree, sorted by mount point.
live::Browse volumeList(Clock::time_point at) {
  live::Browse b;
  b.At = at;
  for (const local::VolumeInfo& v : local::Volumes()) {
    if (v.MountPoint.empty()) continue;
    std::string name = v.MountPoint;
    if (!v.Label.empty()) name += " " + v.Label;
    // Claimed without a look, so that listing the volumes does not have to read each of them.
    b.Entries.push_back({.Name = std::move(name), .Path = v.MountPoint, .HasDirs = true});
  }
  std::sort(b.Entries.begin(), b.Entries.end(),
            [](const live::BrowseEntry& x, const live::BrowseEntry& y) { return x.Path < y.Path; });
  return b;
}

template <class T>
size_t encodedSize(const T& v) {
  JsonWriter w;
  v.WriteJson(w);
  return w.str().size();
}

// Keeps the longest run of b's first entries whose listing encodes within
// limit bytes, with truncated set, when the whole listing does not.
void capEntries(live::Browse& b, size_t limit) {
  if (encodedSize(b) <= limit) return;
  std::vector<live::BrowseEntry> entries = std::move(b.Entries);
  b.Entries.clear();
  // Set before measuring, since the flag is part of the encoded form.
  b.Truncated = true;
  size_t used = encodedSize(b);
  size_t keep = 0;
  for (; keep < entries.size(); ++keep) {
    // Each entry adds its own form and a separator.
    const size_t add = encodedSize(entries[keep]) + 1;
    // With a limit of 100, 60 used and entries of 20 bytes, the first makes 81 and the second
    // would make 102, so one is kept.
    if (used + add > limit) break;
    used += add;
  }
  entries.resize(keep);
  b.Entries = std::move(entries);
}

}  // namespace

std::string cleanBrowsePath(std::string_view p) {
  std::string c = platform::Clean(p);
  if (c.size() < 4) return c;
  return std::string(trimSeparators(c));
}

std::string browseParent(std::string_view p) {
  std::string dir = platform::Dir(p);
  std::string_view bare = trimSeparators(dir);
  // A share root's Dir keeps its separator, so roots compare without it.
  if (bare == trimSeparators(p) || bare.size() < 2) return "";
  return dir;
}

bool containsDir(const std::string& dir) {
  // The scan is bounded, so a folder can be reported without subfolders when they come after the
  // names that were read.
  Result<std::vector<std::string>> names = browseReadDir(dir, hasDirsScan);
  if (!names) return false;
  for (const std::string& n : *names) {
    if (!platform::UnaddressableName(n) && isFolder(platform::Join({dir, n}))) return true;
  }
  return false;
}

std::string browseReason(const Error& err) {
  std::optional<platform::WinError> w = platform::WinErrorOf(err);
  if (w && w->Code == platform::kErrorAccessDenied) return "this account cannot read that folder";
  if (Is(err, ErrNotExist)) return "that folder is not there any more";
  return err.Message();
}

live::Browse browseOne(const std::string& path) {
  const Clock::time_point at = Now();
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return volumeList(at);

  live::Browse b;
  b.At = at;
  b.Path = cleanBrowsePath(trimmed);
  b.Parent = browseParent(b.Path);
  // Only a path on a drive or a share names a folder; anything else would
  // be read relative to this process.
  const platform::RootKind kind = platform::SplitRoot(b.Path).kind;
  if (kind != platform::RootKind::kDrive && kind != platform::RootKind::kShare) {
    b.Error = platform::WinError{platform::kErrorInvalidName}.Text();
    return b;
  }
  // Reads all names, because cutting before the sort would keep an arbitrary part instead of the
  // first ones in order.
  Result<std::vector<std::string>> names = browseReadDir(b.Path, SIZE_MAX);
  if (!names) {
    b.Error = browseReason(names.error());
    return b;
  }
  std::vector<std::pair<std::string, std::string>> folders;  // lower-case name, name
  for (std::string& n : *names) {
    if (platform::UnaddressableName(n) || !isFolder(platform::Join({b.Path, n}))) continue;
    folders.emplace_back(platform::ToLower(n), std::move(n));
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  // Cut before the loop below, which opens every remaining folder to look for subfolders.
  if (folders.size() > browseLimit) {
    folders.resize(browseLimit);
    b.Truncated = true;
  }
  for (auto& [lower, name] : folders) {
    std::string p = platform::Join({b.Path, name});
    const bool has_dirs = containsDir(p);
    b.Entries.push_back({.Name = std::move(name), .Path = std::move(p), .HasDirs = has_dirs});
  }
  return b;
}

live::Browse BrowseDirectory(const std::string& path, int depth) {
  live::Browse root = browseOne(path);
  capEntries(root, browseBytes);
  if (depth < 2 || !root.Error.empty()) return root;
  // The listings below are counted as they are added: each adds its form
  // and a separator, and the first one the member itself.
  size_t used = encodedSize(root) + std::string_view(R"(,"prefetch":[])").size();
  bool full = false;
  std::vector<live::BrowseEntry> level = root.Entries;
  // Goes level by level, so nearer folders get the space first. Depth 1 is the root alone; depth 3
  // adds its folders and theirs.
  while (!full && depth > 1 && !level.empty() && root.Prefetch.size() < browsePrefetchListings) {
    std::vector<live::BrowseEntry> next;
    for (const live::BrowseEntry& e : level) {
      if (root.Prefetch.size() >= browsePrefetchListings) break;
      live::Browse sub = browseOne(e.Path);
      if (!sub.Error.empty()) continue;
      sub.Prefetch.clear();
      const size_t add = encodedSize(sub) + 1;
      // A listing that does not fit is left out whole and ends the prefetch.
      if (used + add > browseBytes) {
        full = true;
        break;
      }
      used += add;
      // Copied before sub is moved away, as its entries form the next level.
      next.insert(next.end(), sub.Entries.begin(), sub.Entries.end());
      root.Prefetch.push_back(std::move(sub));
    }
    --depth;
    level = std::move(next);
  }
  return root;
}

bool hypervPresent() {
  auto manager = platform::connectServiceManager(platform::kScManagerAllAccess);
  if (!manager) return false;
  // Asks for full access, so an account without these rights gets false even where the service
  // exists.
  auto vmms = (*manager)->Open("vmms", platform::kServiceAllAccess);
  return vmms.has_value();
}

}  // namespace vellbrim::cli
