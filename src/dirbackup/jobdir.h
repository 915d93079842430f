// Finding a job's folder under "dirjobs", and the one-time move of a folder
// from its legacy name (SafeName of the job's name, '-', the id) to the
// present one (SafeName of the id). Neither folder is created here.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "dirbackup/dest.h"

namespace vellbrim::dirbackup {

struct JobDirResult {
  std::string dir;
  // What happened to a legacy folder, for the caller's log: a note that
  // begins with "renamed" is news, any other one a warning. Empty for none.
  std::string note;
  Error err;
};

JobDirResult ResolveJobDir(const std::string& parent, const std::string& job,
                           const std::string& id);
JobDirResult ResolveJobDirOn(const Dest* d, const std::string& parent, const std::string& job,
                             const std::string& id);
JobDirResult resolveJobDir(const Dest* d, const std::string& parent, const std::string& job,
                           const std::string& id);

// Replaces the destination's rename in renameJobDir while set (tests).
extern std::function<Error(const Dest* d, const std::string& oldpath, const std::string& newpath)>
    jobDirRename;
Error renameJobDir(const Dest* d, const std::string& oldpath, const std::string& newpath);

// Whether anything exists at path; "does not exist" is no error.
Result<bool> dirPresentOn(const Dest* d, const std::string& path);

}  // namespace vellbrim::dirbackup
