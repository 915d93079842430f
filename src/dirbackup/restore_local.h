// Restores from a file job's own copy on its destination: the job folder
// with its pack set and, in "catalog", the dated catalogue copies, each the
// tree as it was at the end of one run. One file, the whole tree or a root,
// or the listing of a copy; each operation runs whole inside the
// destination's session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/restore_tree.h"

namespace vellbrim::dirbackup {

// A job folder as the caller names it.
struct LocalSet {
  std::string JobDir;
  // The tail, "tree.pack"; sealed segments lie beside it.
  std::string Pack;
  // The folder of catalogue copies, "catalog".
  std::string Catalogues;

  // The copy to read: the newest full copy for a blank want, else want as
  // a path, else the copy of want's last element in Catalogues.
  Result<std::string> CatalogueCopyOn(const Dest* d, std::string_view want) const;
};

struct LocalFileOptions {
  // Write a file without a stored descriptor with inherited permissions.
  bool AllowMissingACL = false;
  // Null for the default logger.
  const Logger* Log = nullptr;
};

// What a local restore did, filled as far as it got.
struct LocalRestore {
  std::string Path;  // the key (single file only)
  int64_t Bytes = 0;
  std::string SHA256;
  std::string Pack;
  std::string Catalogue;
  // The time in the copy's name; zero when it carries none.
  Clock::time_point At{};
  // The copy's incomplete-restore-point sentence; empty when complete.
  std::string Incomplete;
  // The file got inherited permissions (single file only).
  bool ACLMissing = false;
};

struct LocalOutcome {
  LocalRestore result;
  Error err;
};

struct LocalTreeOutcome {
  TreeStats stats;
  LocalRestore result;
  Error err;
};

// An open catalogue copy for listing; the caller closes it.
struct LocalListing {
  Catalog cat;
  std::string path;
};

// The job folder, once it holds a non-empty pack set.
Result<LocalSet> OpenLocalSetOn(const Dest* d, const std::string& jobDir);

// In these, d null means plain file access, catalogue is a copy's name or
// path ("" for the newest), and an error of d's session is returned only
// when the body reported none.
LocalOutcome RestoreFileFromLocalWithOptionsOn(const Dest* d, const std::string& jobDir,
                                               const std::string& catalogue,
                                               const std::string& path,
                                               const std::string& outPath,
                                               const LocalFileOptions& opt);
LocalTreeOutcome RestoreTreeFromLocalOn(const Dest* d, const std::string& jobDir,
                                        const std::string& catalogue, const std::string& outDir,
                                        const TreeOptions& opt);
// log null logs nothing.
Result<LocalListing> ListLocalOn(const Dest* d, const std::string& jobDir,
                                 const std::string& catalogue, const Logger* log);

}  // namespace vellbrim::dirbackup
