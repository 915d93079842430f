// The change list of one root: what to read again, what to forget and which
// directories moved, with the settings its applier needs. The journal
// reader or a reconcile fills the list; the caller adds the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "dirbackup/dest.h"
#include "dirbackup/exclude.h"

namespace vellbrim::dirbackup {

// One directory move that touches the root; never both flags false.
struct DirRename {
  std::string Old;  // absolute live path under the old name
  std::string New;  // the same under the new name
  bool OldInside = false;
  bool NewInside = false;
};

struct Changes {
  // Absolute live paths to read again; directories among them are passed
  // over.
  std::vector<std::string> Modified;
  // Absolute live paths whose rows go; a directory's own path removes
  // nothing.
  std::vector<std::string> Deleted;
  std::vector<DirRename> DirRenames;
  // The root's exclusion policy; set by the caller.
  dirbackup::Filter Filter;
  // Tested before each file; set by the caller.
  Context Ctx = Context::Background();
  std::function<void(int done, int total)> Progress;
  std::function<void(const std::string& path, int64_t size)> OnFile;
  // 0: there is no cursor to record.
  uint64_t JournalID = 0;
  // The cursor to record once the list is applied.
  int64_t NextUSN = 0;
  // The volume the cursor is recorded under ("D:").
  std::string Volume;
  // Journal records the list was built from, after bounding.
  int Records = 0;
  // Where the root's files are read; blank means the live path itself.
  std::string ReadRoot;
  bool Snapshot = false;
  // The caller records the cursor itself.
  bool DeferCursor = false;
  // 0 or less: the default seal size.
  int64_t SealBytes = 0;
  const dirbackup::Dest* Dest = nullptr;
};

}  // namespace vellbrim::dirbackup
