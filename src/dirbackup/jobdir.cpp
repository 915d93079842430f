/*
 * Finds the folder of a job below a parent, moving a folder with the older "name-id" form to the
 * form made from the id alone. Both public entry points lead to resolveJobDir, which looks for the
 * two folders and renames at most once. The result carries the folder to use, a note when there is
 * something to tell, and an error only when a folder could not be looked up.
 */
#include "dirbackup/jobdir.h"

#include <fmt/format.h>

#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/layout.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {

// When set, it takes the place of the real rename; empty by default.
std::function<Error(const Dest*, const std::string&, const std::string&)> jobDirRename;

Error renameJobDir(const Dest* d, const std::string& oldpath, const std::string& newpath) {
  if (jobDirRename) return jobDirRename(d, oldpath, newpath);
  return rename(d, oldpath, newpath);
}

// Only ErrNotExist means absent. Other failures are returned, so an unreachable folder is not
// mistaken for a missing one.
Result<bool> dirPresentOn(const Dest* d, const std::string& path) {
  Result<FileInfo> st = stat(d, path);
  if (st) return true;
  if (Is(st.error(), ErrNotExist)) return false;
  return Fail(st.error());
}

JobDirResult ResolveJobDir(const std::string& parent, const std::string& job,
                           const std::string& id) {
  return resolveJobDir(nullptr, parent, job, id);
}

JobDirResult ResolveJobDirOn(const Dest* d, const std::string& parent, const std::string& job,
                             const std::string& id) {
  return resolveJobDir(d, parent, job, id);
}

JobDirResult resolveJobDir(const Dest* d, const std::string& parent, const std::string& job,
                           const std::string& id) {
  const std::string present = platform::JoinPath(parent, SafeName(id));
  Result<bool> present_exists = dirPresentOn(d, present);
  if (!present_exists) return {.dir = present, .note = "", .err = present_exists.error()};

  if (TrimSpace(job).empty()) return {.dir = present, .note = "", .err = {}};
  const std::string legacy = platform::JoinPath(parent, SafeName(job) + "-" + id);
  // Without this check one existing folder would be taken for two and reported as a conflict.
  if (legacy == present) return {.dir = present, .note = "", .err = {}};

  Result<bool> legacy_exists = dirPresentOn(d, legacy);
  if (!legacy_exists) return {.dir = present, .note = "", .err = legacy_exists.error()};
  if (!*legacy_exists) return {.dir = present, .note = "", .err = {}};
  // Renaming here would collide with the folder already in use, so the old one stays where it is.
  if (*present_exists) {
    return {.dir = present,
            .note = fmt::format("{}: {} and {}; this run uses the new folder and leaves the old "
                                "one alone",
                                "both folders exist", present, legacy),
            .err = {}};
  }
  // A failed rename is no error for the caller: the job's data is still in the old folder, so that
  // path is returned with a note.
  if (Error err = renameJobDir(d, legacy, present)) {
    return {.dir = legacy,
            .note = fmt::format("{}: {} to {}: {}; this run continues in the old folder",
                                "rename failed", legacy, present, err.Message()),
            .err = {}};
  }
  return {.dir = present, .note = fmt::format("{} {} to {}", "renamed", legacy, present),
          .err = {}};
}

}  // namespace vellbrim::dirbackup
