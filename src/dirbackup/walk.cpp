/*
 * Turns a directory tree into a list of entries for its regular files, sorted by relative path.
 * The public walks differ in root and filter and all go through walkFrom, which takes the
 * directory walk as a parameter and makes its decisions in the callback it passes in. An error
 * from that callback ends the walk, so callers get either the full list or the error.
 */
#include "dirbackup/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "platform/fileid.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// A share or device root in CleanRoot form ("//srv/share/x") is written
// back in Windows form, which the platform reaches through the volume map;
// "//" is otherwise a host path.
std::string OsPath(const std::string& p) {
  if (!p.starts_with("//")) return p;
  std::string out = p;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

Result<std::vector<Entry>> WalkRoot(const Root& root, const Filter& filter) {
  return walkFrom(root.ReadRoot(), filter, platform::WalkDir);
}

Result<std::vector<Entry>> Walk(const std::string& dir) {
  return walkFrom(dir, Filter(), platform::WalkDir);
}

Result<SourceStats> SourceStatsFiltered(const std::string& dir, const Filter& filter) {
  // Uses the same walk as the listing, so the totals match what a listing with this filter would
  // hold.
  Result<std::vector<Entry>> entries = walkFrom(dir, filter, platform::WalkDir);
  if (!entries) return Fail(entries.error());
  SourceStats s;
  for (const Entry& e : *entries) {
    ++s.files;
    s.bytes += e.Size;
  }
  return s;
}

Result<std::vector<Entry>> walkFrom(const std::string& read_root, const Filter& filter,
                                    const dirWalkFunc& walk) {
  // The walk and RelPath must get the same spelling of the root, as the relative path is worked
  // out from both.
  const std::string root = OsPath(read_root);
  std::vector<Entry> entries;
  Error err = walk(root, [&](const platform::WalkEntry& w) -> Error {
    if (w.err) return w.err.Wrapf("walk {}", w.path);
    Result<std::string> rel = platform::RelPath(root, w.path);
    if (!rel) return rel.error().Wrapf("relative path for {} under {}", w.path, root);
    std::replace(rel->begin(), rel->end(), '\\', '/');
    if (w.kind == platform::EntryKind::kDir) {
      // The root arrives as "." and is not put to the filter, so a rule that names it cannot empty
      // the walk.
      if (*rel != "." && filter.ExcludesRel(*rel)) return platform::SkipDir;
      return {};
    }
    // Tested before the stat, so an excluded file or a link that cannot be read does not fail the
    // walk.
    if (filter.ExcludesRel(*rel) || w.kind == platform::EntryKind::kLink) return {};
    Result<platform::EntryStat> st = platform::StatEntry(w.path);
    if (!st) return st.error().Wrapf("stat {}", w.path);
    if (st->kind != platform::EntryKind::kRegular) return {};
    Entry e;
    e.Path = std::move(*rel);
    e.Size = st->size;
    e.ModTime = st->mod_time;
    e.Mode = st->Mode();
    e.FullPath = w.path;
    // Failure here leaves the two fields empty and keeps the entry, whereas a failed stat above
    // ends the walk.
    fillPlatform(e, w.path);
    entries.push_back(std::move(e));
    return {};
  });
  if (err) return Fail(err);
  sortEntries(entries);
  return entries;
}

void sortEntries(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
}

// Climbs from each file through its parents and stops at the first folder already in the set,
// whose ancestors went in with it. "a/b/c.txt" adds "a/b" and "a"; "a/d.txt" then finds "a"
// present, so the count is 2.
int countDirs(const std::vector<Entry>& entries) {
  std::set<std::string> dirs;
  for (const Entry& e : entries) {
    std::string_view p = e.Path;
    while (true) {
      size_t slash = p.rfind('/');
      p = slash == std::string_view::npos ? std::string_view(".") : p.substr(0, slash);
      if (p == "." || p.empty() || !dirs.emplace(p).second) break;
    }
  }
  return static_cast<int>(dirs.size());
}

void fillPlatform(Entry& e, const std::string& full_path) {
  Result<platform::FileIdInformation> info = platform::FileInformation(full_path);
  if (!info) return;
  // Each part is padded to eight digits, so the fields cannot run together: an index of
  // 0x100000002 ends the string as 0000000100000002.
  e.FileID = fmt::format("{:08x}{:08x}{:08x}", info->volume_serial,
                         static_cast<uint32_t>(info->file_index >> 32),
                         static_cast<uint32_t>(info->file_index));
  e.Attrs = fmt::format("0x{:x}", info->attributes);
}

}  // namespace vellbrim::dirbackup
