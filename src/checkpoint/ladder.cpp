/*
 * Tries removal steps in order until the checkpoint is no longer listed, and words what remains.
 * Remove believes the presence check over a step's own result. Report::Error turns a report with
 * the checkpoint left into a LeftError, whose Text makes the message for the operator.
 */
#include "checkpoint/ladder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/gotext.h"

namespace vellbrim::checkpoint {

Report Remove(const vellbrim::Context& ctx, const std::vector<Step>& steps,
              const PresenceCheck& present, const Pause& pause) {
  Report r;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Breaking rather than returning leads to the last check below, so a stopped ladder still
    // reports whether the checkpoint is there.
    if (ctx.Done()) {
      r.Note = fmt::format("stopped before {}: {}", step.Name, ctx.Err());
      break;
    }
    vellbrim::Error err = step.Run(ctx);
    r.Attempts.push_back({step.Name, err});
    auto listed = present(ctx);
    // A failed listing proves nothing either way, so the next step still runs.
    if (!listed) {
      r.PresentErr = listed.error();
      r.Verified = false;
    } else {
      r.PresentErr = {};
      r.Verified = true;
      if (!*listed) {
        r.Left = false;
        if (err) r.Note = fmt::format("{} reported an error but the checkpoint is gone", step.Name);
        return r;
      }
    }
    if (i + 1 < steps.size() && pause) pause(ctx);
  }
  // Also covers an empty step list and an early stop; a listing that fails here counts as left.
  auto listed = present(ctx);
  if (!listed) {
    r.PresentErr = listed.error();
    r.Left = true;
    r.Verified = false;
  } else {
    r.PresentErr = {};
    r.Verified = true;
    r.Left = *listed;
  }
  return r;
}

vellbrim::Error Report::Error(std::string_view vm, const Checkpoint& cp) const {
  if (!Left) return {};
  LeftError e{.VM = std::string(vm),
              .InstanceID = cp.InstanceID,
              .WMIPath = cp.WMIPath,
              .Delta = Deltas(cp.DiskPaths),
              .Verified = Verified,
              .VerifyErr = PresentErr ? PresentErr.Message() : ""};
  for (const Attempt& a : Attempts) {
    e.Attempts.push_back(a.Err ? a.Name + ": " + a.Err.Message()
                               : a.Name + ": reported success, but the checkpoint is still listed");
  }
  return vellbrim::Error::Of(std::move(e));
}

std::string LeftError::Text() const {
  // Falls back from the instance id to the WMI path, then to a fixed text.
  std::string id = !InstanceID.empty() ? InstanceID : !WMIPath.empty() ? WMIPath : "(unknown id)";
  std::string out =
      fmt::format("vm {}: recovery checkpoint {} could not be removed", Quote(VM), id);
  if (!Attempts.empty()) out += fmt::format(" (tried {})", fmt::join(Attempts, "; "));
  // A delta outranks the listing result: with a_1.avhdx in Delta, the text names that file even if
  // Verified is false.
  if (!Delta.empty()) {
    out += fmt::format(": the VM is running on the delta {} and nothing will merge it",
                       fmt::join(Delta, ", "));
  } else if (Verified) {
    out += ": the checkpoint is still listed on the VM";
  } else {
    out += ": the VM's snapshots could not be listed to confirm it is gone";
  }
  if (!VerifyErr.empty()) out += fmt::format(" (list snapshots: {})", VerifyErr);
  out += " - remove it by hand with Remove-VMSnapshot and verify the disk chain";
  return out;
}

}  // namespace vellbrim::checkpoint
