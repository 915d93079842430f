// The roots of a directory job: the directories it backs up, each with a
// stable index that every catalogue key of its files begins with. The
// catalogue side (planning, applying, resolving paths to keys, journal
// cursors) is on Catalog; the pure parts are here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::dirbackup {

struct Root {
  // 1 or more; 0 for the one root of a legacy single-root catalogue, whose
  // keys carry no index.
  int64_t Index = 0;
  // The directory in CleanRoot form.
  std::string Path;
  // Where the files are read from when that is not Path (a shadow copy);
  // never stored.
  std::string ReadPath;

  // ReadPath when it is not blank, else Path.
  std::string ReadRoot() const;
  bool Snapshotted() const;
};

struct RootPlan {
  // Every root of the job after the plan, with its index.
  std::vector<Root> Roots;
  // The roots new to this catalogue (also in Roots).
  std::vector<Root> Added;
  // The live roots the job no longer names, by ascending index.
  std::vector<Root> Removed;
  // A legacy single-root catalogue whose root the job names: its keys are
  // re-keyed to AdoptIndex.
  bool Adopt = false;
  int64_t AdoptIndex = 0;
  // The catalogue holds rows that belong to no planned root.
  bool Rebuild = false;

  // Whether root idx must be walked in full: the catalogue has nothing to
  // compare it with.
  bool NeedsFullWalk(int64_t idx) const;
};

// The plan for the job's directories given what the catalogue holds: its
// live roots, its file-row count, its legacy root ("" for none) and the
// highest index it ever gave out.
RootPlan planRoots(const std::vector<std::string>& job_paths, const std::vector<Root>& live,
                   int64_t file_rows, std::string_view legacy_root, int64_t high_water);

// The roots a tree restore covers: "" or "all" for every root, an index, or
// a root's path. A catalogue without roots gives its single index-0 root.
Result<std::vector<Root>> SelectRoots(const std::vector<Root>& roots, std::string_view sel);
// "root-<index>-<SafeName of the last element>".
std::string RootDirName(const Root& r);
// "1 C:/A, 2 D:/B", or "no roots".
std::string describeRoots(const std::vector<Root>& roots);

struct UnderRoot {
  std::string rel;
  bool ok = false;
};
// p's path below root, only when p lies strictly inside it.
UnderRoot underRootPath(std::string_view root, std::string_view p);

// "usn:" and the volume, trimmed and upper-cased.
std::string JournalCursorKey(std::string_view volume);

}  // namespace vellbrim::dirbackup
