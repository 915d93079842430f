// Where a job's files live and how they are named: the job folder under
// "dirjobs", the pack and catalogue names, the dated catalogue copies and
// the rule that a file job has at most one destination.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::dirbackup {

inline constexpr char kDirJobsFolder[] = "dirjobs";
inline constexpr char kPackFileName[] = "tree.pack";
inline constexpr char kCatalogueFileName[] = "tree.db";
inline constexpr char kCatalogueCopyFolder[] = "catalog";

// s with every character other than A-Z, a-z, 0-9, '-' and '_' (and every
// byte of invalid UTF-8) turned into one '-'; "files" for "".
std::string SafeName(std::string_view s);
// root\dirjobs\<SafeName(id)>.
std::string JobDir(std::string_view root, std::string_view id);
std::string PackPath(std::string_view job_dir);
std::string CatalogueDir(std::string_view job_dir);

// "tree-20260105T031500Z.db" for t in UTC.
std::string CatalogueName(Clock::time_point t);
// "tree-20260105T031500Z.partial.db".
std::string PartialCatalogueName(Clock::time_point t);
// The time a complete (or partial) copy's name carries; nothing for any
// other name.
std::optional<Clock::time_point> CatalogueTime(std::string_view name);
std::optional<Clock::time_point> PartialCatalogueTime(std::string_view name);

// The one destination the list names, "" for none; two different names
// fail.
Result<std::string> LocalDestination(const std::vector<std::string>& dests);

}  // namespace vellbrim::dirbackup
