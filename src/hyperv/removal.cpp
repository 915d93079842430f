/*
 * Removes a Hyper-V checkpoint by offering two PowerShell scripts, a WMI one and then a
 * Remove-VMSnapshot one, as ordered steps to checkpoint::Remove. DeleteCheckpoint checks the ids
 * and settles the mode, then removeCheckpoint builds the steps and passes along a presence query
 * and a pause. Each step that succeeds leaves its decoded result in an optional of its own. Once
 * the ladder has returned, its report is read first, and only if the checkpoint is not left behind
 * do the optionals decide which result the caller gets.
 */
#include "hyperv/removal.h"

#include <chrono>

#include "checkpoint/ladder.h"
#include "checkpoint/registry.h"
#include "core/json_read.h"
#include "core/text.h"
#include "hyperv/runner.h"
#include "hyperv/scripts.h"

namespace vellbrim::hyperv {

Duration removalPause = std::chrono::seconds(2);

namespace {

constexpr std::string_view kCmdletName = "Remove-VMSnapshot";
constexpr std::string_view kNoReferencePointNote =
    "checkpoint removed with Remove-VMSnapshot, so no reference point was created and the next run "
    "reads every block";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether s starts with an 8-4-4-4-12 hex GUID.
bool GUIDAt(std::string_view s) {
  // The groups add up to 32 hex digits, and with four hyphens to the 36 characters that SnapshotID
  // cuts out.
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (size_t i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= s.size() || !IsHex(s[at])) return false;
    }
  }
  // A further hex digit would make the last group longer than 12, so the text is then no GUID.
  return at == s.size() || !IsHex(s[at]);
}

// The scripts get whole seconds, and duration_cast drops the fraction: 90900 ms becomes "90", and
// 900 ms becomes "0".
std::string WaitSeconds(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The name only labels the step in reports. Any mode other than the two reference point modes is
// labelled DestroySnapshot, while the mode itself goes to the script unchanged.
std::string_view removalMethodName(std::string_view mode) {
  if (mode == kModeReferencePoint) return "WMI ConvertToReferencePoint";
  if (mode == kModeReferencePointKeep) return "WMI ConvertToReferencePoint (keep)";
  return "WMI DestroySnapshot";
}

Result<MergeResult> RunRemoval(const Context& ctx, const Vars& vars, std::string_view script) {
  MergeResult res;
  // The decoder writes into res by reference, which holds because runPS calls it before returning.
  // If it fails, the partly filled res is dropped and only the error is returned.
  Decoder out = [&](const nlohmann::json& v) { return decodeMergeResult(v, res); };
  if (Error err = runPS(ctx, vars, script, out)) return Fail(err);
  return res;
}

Result<MergeResult> deleteViaWMI(const Context& ctx, const Checkpoint& cp, std::string_view mode,
                                 Duration mergeWait) {
  return RunRemoval(
      ctx, {{"p", cp.WMIPath}, {"mode", std::string(mode)}, {"wait", WaitSeconds(mergeWait)}},
      scripts::kDeleteViaWMI);
}

// The cmdlets know a snapshot by its bare GUID.
Result<std::string> CmdletSnapshotID(const Checkpoint& cp) {
  std::optional<std::string> id = SnapshotID(cp.InstanceID);
  if (!id) return Fail(Errorf("checkpoint instance id {} names no snapshot id", cp.InstanceID));
  return *id;
}

Result<MergeResult> deleteViaCmdlet(const Context& ctx, const Checkpoint& cp, Duration mergeWait) {
  Result<std::string> snap = CmdletSnapshotID(cp);
  if (!snap) return Fail(snap.error());
  return RunRemoval(ctx, {{"vmId", cp.VMID}, {"snapId", *snap}, {"wait", WaitSeconds(mergeWait)}},
                    scripts::kDeleteViaCmdlet);
}

Result<bool> snapshotListed(const Context& ctx, const Checkpoint& cp) {
  // A blank id has to be an error and not false, because false would tell the ladder that the
  // checkpoint is gone.
  if (TrimSpace(cp.VMID).empty() || TrimSpace(cp.InstanceID).empty()) {
    return Fail(Error::New("checkpoint has no VM id and instance id, so it cannot be listed"));
  }
  Result<std::string> snap = CmdletSnapshotID(cp);
  if (!snap) return Fail(snap.error());
  bool found = false;
  Decoder out = [&](const nlohmann::json& v) -> Error {
    if (!v.is_object()) return Errorf("json: cannot read {} as the presence", v.type_name());
    return ReadMember(v, "Found", found);
  };
  if (Error err =
          runPS(ctx, {{"vmId", cp.VMID}, {"snapId", *snap}}, scripts::kSnapshotListed, out)) {
    return Fail(err);
  }
  return found;
}

void sleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return;
  (void)Sleep(ctx, d);
}

Result<MergeResult> removeCheckpoint(const Context& ctx, const std::string& vmName,
                                     const Checkpoint& cp, std::string_view mode,
                                     Duration mergeWait) {
  std::optional<MergeResult> wmi, cmdlet;
  // WMI comes first because it is the step that receives the mode; the cmdlet script is not told
  // of it.
  std::vector<checkpoint::Step> steps = {{std::string(removalMethodName(mode)),
                                          [&](const Context& c) -> Error {
                                            auto r = deleteViaWMI(c, cp, mode, mergeWait);
                                            if (!r) return r.error();
                                            // This is kept even if the presence query afterwards
                                            // still finds the checkpoint, so a filled optional
                                            // alone does not prove the removal.
                                            wmi = std::move(*r);
                                            return {};
                                          }},
                                         {std::string(kCmdletName), [&](const Context& c) -> Error {
                                            auto r = deleteViaCmdlet(c, cp, mergeWait);
                                            if (!r) return r.error();
                                            cmdlet = std::move(*r);
                                            return {};
                                          }}};
  checkpoint::Report report = checkpoint::Remove(
      ctx, steps, [&](const Context& c) { return snapshotListed(c, cp); },
      [](const Context& c) { sleepCtx(c, removalPause); });
  // This must come before the optionals are read, since a method can report success while the
  // checkpoint is still listed.
  if (report.Left) {
    checkpoint::Checkpoint left{.VMID = cp.VMID,
                                .InstanceID = cp.InstanceID,
                                .WMIPath = cp.WMIPath,
                                .Kind = checkpoint::KindRecovery,
                                .DiskPaths = cp.DiskPaths};
    return Fail(report.Error(vmName, left));
  }
  MergeResult res;
  // If both methods returned a result, the cmdlet's is used, because it was the later step.
  if (cmdlet) {
    res = std::move(*cmdlet);
    if (mode != kModeDestroy) {
      res.Note = res.Note.empty() ? std::string(kNoReferencePointNote)
                                  : res.Note + "; " + std::string(kNoReferencePointNote);
    }
  } else if (wmi) {
    res = std::move(*wmi);
  } else {
    // Neither method returned a result, yet the ladder does not count the checkpoint as left. The
    // other fields keep their defaults.
    res.Note = report.Note;
  }
  return res;
}

}  // namespace

std::optional<std::string> SnapshotID(std::string_view instanceID) {
  for (size_t i = 0; i < instanceID.size(); ++i) {
    // A GUID may not begin inside a longer run of hex digits. With an extra "0" in front of one,
    // index 0 fails at the first hyphen and index 1 is skipped here, so the answer is none.
    if (i > 0 && IsHex(instanceID[i - 1])) continue;
    if (!GUIDAt(instanceID.substr(i))) continue;
    std::string id(instanceID.substr(i, 36));
    for (char& c : id) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return id;
  }
  return std::nullopt;
}

Result<MergeResult> DeleteCheckpoint(const Context& ctx, const std::string& vmName,
                                     const Checkpoint& cp, std::string_view mode,
                                     Duration mergeWait) {
  // One of the two ids is enough to go on, but with a WMI path alone the presence query cannot
  // run.
  if (TrimSpace(cp.WMIPath).empty() && TrimSpace(cp.InstanceID).empty()) {
    return Fail(
        Error::New("remove checkpoint: the checkpoint has neither a WMI path nor an instance id"));
  }
  // The default is set here so that the label, the script variable and the note check further down
  // all see the same mode.
  if (mode.empty()) mode = kModeDestroy;
  return removeCheckpoint(ctx, vmName, cp, mode, mergeWait);
}

}  // namespace vellbrim::hyperv
