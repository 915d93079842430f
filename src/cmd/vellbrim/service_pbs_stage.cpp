#include "cmd/vellbrim/backup_run.h"
#include "cmd/vellbrim/service_chain.h"

namespace vellbrim::cli {

Error runPBSStage(const Context& ctx, const std::string& cfgPath,
                  const std::vector<std::string>& vms, const runsummary::Stage& stage) {
  // Every name is the value of its own -vm, so nothing a name says is taken
  // as a flag.
  Args args = {"-config", cfgPath};
  for (const std::string& vm : vms) {
    args.push_back("-vm");
    args.push_back(vm);
  }
  auto flags = parseBackupFlags(args);
  if (!flags) return flags.error();
  flags->c->stage = stage;
  return backupOnce(ctx, *flags->c, {}, flags->vms->values, false);
}

}  // namespace vellbrim::cli
