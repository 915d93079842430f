/*
 * Decides from file attributes already gathered, without touching the disk itself, which files a
 * configuration copy takes.
 */
#include "hypervcfg/plan.h"

#include <fmt/format.h>

#include "core/syserror.h"

namespace vellbrim::hypervcfg {

std::vector<std::string> Bundle::Paths() const {
  std::vector<std::string> out{Vmcx};
  if (HasVmgs) out.push_back(Vmgs);
  return out;
}

Error checkFile(const std::string& path, const FileStat& st) {
  // The error is tested first, because a failed read can leave Size at 0 and would be reported as
  // an empty file.
  if (st.Err) return st.Err.Wrapf("configuration file {}", path);
  if (st.Size == 0) return Errorf("configuration file {} is empty", path);
  return {};
}

Result<Bundle> Plan(const std::string& vmcxPath, const FileStat& vmcx, const std::string& vmgsPath,
                    const FileStat& vmgs) {
  if (Error err = checkFile(vmcxPath, vmcx)) return Fail(err);
  if (!vmgs.Err) {
    if (Error err = checkFile(vmgsPath, vmgs)) return Fail(err);
    return Bundle{vmcxPath, vmgsPath, true};
  }
  // Only absence is forgiven; an unreadable .vmgs fails the plan.
  if (Is(vmgs.Err, ErrNotExist)) return Bundle{vmcxPath, "", false};
  return Fail(vmgs.Err.Wrapf("configuration file {}", vmgsPath));
}

}  // namespace vellbrim::hypervcfg
