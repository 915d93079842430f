// The repack run's order: the refusals that create nothing, the staging
// folder, the build of the new set inside it, and the publishing rename; a
// failure after the staging folder exists removes it.
#include "dirbackup/repack_run.h"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "core/syserror.h"
#include "dirbackup/appender.h"
#include "dirbackup/space.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// Each attempt reads the clock again, so a name already taken is normally passed by on the next
// try. The bound ends the loop when it keeps giving the same name, as a fixed clock does.
constexpr int kStageAttempts = 8;

// A create or rename refused because the name is taken, however the
// destination says so.
bool AlreadyExists(const Error& err) {
  // The two forms of the same refusal are both accepted: the core sentinel, and a Windows error
  // code carried inside the error.
  if (Is(err, ErrFileExists)) return true;
  std::optional<platform::WinError> w = platform::WinErrorOf(err);
  return w && (w->Code == platform::kErrorAlreadyExists || w->Code == platform::kErrorFileExists);
}

// Shared by both checks in publish, so an output folder found beforehand and one that appears just
// before the rename give the same message.
Error OutputTaken(const std::string& out) {
  return Errorf("the output directory {} already exists: a repack never replaces an existing set, "
                "so choose a name that is free",
                out);
}

// Turns the clock into a plain integer that can stand in a folder name; a time 7 ns after the
// epoch gives 7.
int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::function<int()> repackPid = [] { return static_cast<int>(::getpid()); };

// Only builds the message; the decision is plan.Fits, which run tests before it creates the
// staging folder.
Error repackSpaceRefusal(const RepackPlan& plan) {
  // Free space is unsigned and HumanBytes is given a signed count here, so it is clamped first. A
  // value of 2^64-1 becomes 2^63-1, where a bare cast would turn it into -1.
  const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const int64_t free = static_cast<int64_t>(std::min(plan.FreeBytes, cap));
  return Errorf("a repack needs a whole second set ({} of pack plus {} of catalogues, {} with the "
                "{}% / {} headroom) and only {} is free{}: nothing was created",
                HumanBytes(plan.Total),
                HumanBytes(addSaturating(plan.CatalogueBytes, plan.WorkingCatalogueBytes)),
                HumanBytes(plan.RequiredBytes), 10, HumanBytes(int64_t{10} << 30), HumanBytes(free),
                plan.FreeWhere.empty() ? "" : " on " + plan.FreeWhere);
}

void repackState::progress(const std::string& phase, int64_t done, int64_t total,
                           const std::string& file) {
  // The callback is optional, and calling an empty std::function would throw.
  if (opt.Progress) opt.Progress(RepackProgress{.Phase = phase, .Done = done, .Total = total, .File = file});
}

// The early exits are ordered: a plan-only request wins over all others, a pack already laid out
// succeeds even under a cancelled context, and cancellation is reported before lack of space.
// Whatever fails once makeStage has succeeded must pass through the one cleanup branch, so a new
// step belongs in build or publish and not in a return of its own.
Error repackState::run(RepackStats& st) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<vellbrim::Duration>(std::chrono::steady_clock::now() - start);
  };
  // Set before the first exit, so a plan-only run, a run with nothing to do and a refusal all
  // still report the plan.
  st.Plan = plan;
  st.WorkingCopy = kRepackWorkingCopy;
  // Tested ahead of plan.Fits, so a plan that does not fit comes back without an error and the
  // caller reads that from st.Plan.
  if (opt.PlanOnly) {
    st.Duration = elapsed();
    return {};
  }
  if (plan.AlreadyLaidOut) {
    st.Duration = elapsed();
    log.Info("the pack already has the requested layout, so there is nothing to do",
             {{"pack", plan.PackPath},
              {"segments", plan.Source.Segments},
              {"tail_bytes", plan.Source.Tail},
              {"seal_bytes", plan.SealBytes}});
    return {};
  }
  if (ctx.Done()) {
    // The context's text goes into the message but only ErrRepackCancelled is attached as the
    // cause, so callers match the repack's own sentinel and not the context's.
    return Error::WithCause(fmt::format("{}: {}", ErrRepackCancelled.Message(), ctx.Err().Message()),
                            ErrRepackCancelled);
  }
  if (!plan.Fits) return repackSpaceRefusal(plan);
  Result<std::string> stage = makeStage();
  if (!stage) return stage.error();
  // Recorded as soon as the folder exists; it is cleared again on success, and on failure replaced
  // by what abandonStage returns.
  st.Stage = *stage;
  crashPoint("repack-stage-created");
  log.Info("repacking the pack into a new set", {{"source", plan.PackPath},
                                                 {"out", plan.OutDir},
                                                 {"stage", *stage},
                                                 {"bytes", plan.Total},
                                                 {"segments", plan.Segments},
                                                 {"tail_bytes", plan.TailBytes},
                                                 {"seal_bytes", plan.SealBytes}});
  Error err = build(*stage, st);
  // Publishing is tried only after a complete build, so the output name never refers to a set that
  // failed a check.
  if (!err) err = publish(*stage);
  if (err) {
    // Taken before the cleanup, so the time spent removing the staging folder is not counted.
    st.Duration = elapsed();
    st.Stage = abandonStage(*stage, err);
    return err;
  }
  crashPoint("repack-published");
  // The rename has moved the staging folder to its final name, so the old path no longer points at
  // anything.
  st.Stage.clear();
  st.Published = true;
  st.OutputBytes = plan.Total;
  st.Duration = elapsed();
  log.Info("published the repacked set",
           {{"out", plan.OutDir},
            {"bytes", plan.Total},
            {"segments", plan.Segments},
            {"tail_bytes", plan.TailBytes},
            {"sha256", st.SHA256},
            {"catalogues", st.Catalogues},
            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(st.Duration).count()}});
  return {};
}

// Makes the folder in the output folder's own parent, which lets publish put the set in place with
// a single rename. For an output named new, pid 42 and clock 7 the name is new.incomplete-42-7.
Result<std::string> repackState::makeStage() {
  const std::string parent = platform::Dir(plan.OutDir);
  const std::string base = platform::Base(plan.OutDir);
  Error last;
  for (int i = 0; i < kStageAttempts; ++i) {
    const std::string name =
        fmt::format("{}{}-{}-{}", base, ".incomplete", repackPid(), UnixNanos(now()));
    const std::string path = platform::JoinPath(parent, name);
    Error err = mkdir(dest, path, kDirPerm);
    if (!err) return path;
    // Only a taken name is worth another try; any other failure, such as a missing parent, would
    // repeat and is returned at once.
    if (!AlreadyExists(err)) return Fail(err.Wrapf("create the staging directory {}", path));
    last = err;
  }
  return Fail(Errorf("could not create a staging directory beside {}: {}", plan.OutDir, last.Message()));
}

// The digest taken while copying is what verifyPack compares the stored bytes with, so the copy
// comes first. Catalogues are written only beside a pack that passed, and the folders are flushed
// last, when all their entries exist.
Error repackState::build(const std::string& stage, RepackStats& st) {
  Result<std::string> digest = copyPack(stage, st);
  if (!digest) return digest.error();
  if (Error err = verifyPack(stage, *digest, st)) return err;
  crashPoint("repack-set-verified");
  CataloguesWritten written = writeCatalogues(stage, st);
  if (written.err) return written.err;
  st.Catalogues = written.count;
  return flushStage(stage);
}

// The staged files' folders flushed, so that the rename publishes a set
// whose every name is on the disk.
Error repackState::flushStage(const std::string& stage) {
  for (const std::string& sub : {std::string("catalog"), std::string("working")}) {
    const std::string dir = platform::JoinPath(stage, sub);
    Result<FileInfo> fi = stat(dest, dir);
    // A set without restore points has no catalog folder, so a missing subfolder is skipped and
    // not treated as a failure.
    if (!fi && Is(fi.error(), ErrNotExist)) continue;
    if (!fi) return fi.error().Wrapf("flush {}", dir);
    if (Error err = flushFolder(dest, dir)) return err.Wrapf("flush {}", dir);
  }
  // The stage itself comes after its subfolders, and unlike them it must exist.
  if (Error err = flushFolder(dest, stage)) return err.Wrapf("flush {}", stage);
  crashPoint("repack-folders-flushed");
  return {};
}

Error repackState::publish(const std::string& stage) {
  // An early look that gives the clear refusal; success of stat means the name is taken, and only
  // a definite absence lets the rename go ahead. The rename's own refusal still counts, since the
  // folder can appear between the two calls.
  Result<FileInfo> fi = stat(dest, plan.OutDir);
  if (fi) return OutputTaken(plan.OutDir);
  if (!Is(fi.error(), ErrNotExist)) {
    return fi.error().Wrapf("inspect the output directory {}", plan.OutDir);
  }
  Error err = repackRename(dest, stage, plan.OutDir);
  if (!err) return {};
  if (AlreadyExists(err)) return OutputTaken(plan.OutDir);
  return err.Wrapf("publish the new set as {}", plan.OutDir);
}

// Returns what belongs in st.Stage: nothing once the folder is gone, or its path when it could not
// be removed and the user has to deal with it. The removal error is only logged, so the repack's
// own failure stays the one reported.
std::string repackState::abandonStage(const std::string& stage, const Error& cause) {
  if (Error err = removeTree(stage)) {
    log.Error("the staging directory could not be removed and is left in place; it is not a "
              "usable set",
              {{"stage", stage}, {"cause", cause}, {"error", err}});
    return stage;
  }
  log.Info("removed the staging directory a failed repack left", {{"stage", stage}});
  return "";
}

// Each entry is judged by its own type: a link is removed as an entry and
// never followed.
Error repackState::removeTree(const std::string& dir) {
  Result<std::vector<FileInfo>> entries = readDir(dest, dir);
  // A folder that is already gone counts as removed, here and for each entry below, so cleanup can
  // be repeated or overlap with another removal.
  if (!entries) return Is(entries.error(), ErrNotExist) ? Error() : entries.error();
  for (const FileInfo& e : *entries) {
    const std::string path = platform::JoinPath(dir, e.Name);
    // Depth first, because a folder can be removed only once it is empty. The first real error
    // stops the walk and leaves the rest in place.
    Error err = e.IsDir() ? removeTree(path) : remove(dest, path);
    if (err && !Is(err, ErrNotExist)) return err;
  }
  Error err = removeDir(dest, dir);
  return err && !Is(err, ErrNotExist) ? err : Error();
}

RepackOutcome RepackPack(const RepackOptions& opt) {
  RepackOutcome out;
  Result<std::unique_ptr<repackState>> s = repackPrepare(opt);
  if (!s) {
    out.err = s.error();
    return out;
  }
  // The result is stored and not returned early, so close runs after a failed run as well as after
  // a good one.
  out.err = (*s)->run(out.stats);
  (*s)->close();
  return out;
}

}  // namespace vellbrim::dirbackup
