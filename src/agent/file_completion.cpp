/*
 * Closes a file run in a fixed order: catalogue records first, then the catalogue copy and the
 * push, then the reports per directory, the hook and the scrub. completeFileRun drives the steps,
 * and whether every directory had succeeded on entry decides which of them run. A failed push
 * fails the run, while a failed exclusion record, catalogue copy or scrub is only logged. The
 * shared state is the results list, into which the push writes its byte count or its error before
 * the reports read it.
 */
#include "agent/file_completion.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/jobid.h"
#include "core/text.h"
#include "dirbackup/copies.h"
#include "dirbackup/push.h"
#include "dirbackup/scrub.h"
#include "platform/winpath.h"
#include "vmresult/result.h"

namespace vellbrim::agent {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Gives the part that was saved, not the part that is left: 25 of 100 bytes gives (1 - 0.25) *
// 100, so "75.0%". A whole of 0 gives "0.0%" instead of a division by zero, and a part larger than
// the whole gives a negative figure.
std::string percent(int64_t part, int64_t whole) {
  const double p = whole == 0 ? 0.0 : (1.0 - static_cast<double>(part) / static_cast<double>(whole)) * 100.0;
  return fmt::format("{:.1f}%", p);
}

void writeCatalogueCopy(const fileRunEnd& end) {
  const dirbackup::Dest* d = end.hooks;
  // Old copies are pruned only after a new one was written, so a failed write leaves the earlier
  // copies in place. The caller must have checked end.dest, because Keep is read through it.
  Result<std::string> copy = dirbackup::WriteCatalogueCopyOn(d, end.copies, end.catalogue, Now());
  if (!copy) {
    end.log.Warn(
        "the catalogue copy beside the pack could not be written, so the copy on the target is not "
        "restorable on its own",
        {{"dir", end.copies}, {"err", copy.error()}});
    return;
  }
  end.log.Info("wrote a catalogue copy beside the pack", {{"file", platform::Base(*copy)}});
  dirbackup::RemovedCopies removed = dirbackup::PruneCatalogueCopiesOn(d, end.copies, end.dest->Keep);
  if (removed.err) {
    end.log.Warn("could not prune the old catalogue copies", {{"dir", end.copies}, {"err", removed.err}});
  }
  // Checked even after a prune error, so names that came back along with the error are still
  // logged.
  if (!removed.names.empty()) {
    end.log.Info("pruned old catalogue copies",
                 {{"removed", fmt::format("{}", fmt::join(removed.names, ", "))}, {"keeping", end.dest->Keep}});
  }
}

// The request's commit step; a text that gives no positive size takes the
// push's default, which the log names.
int64_t commitStep(std::string_view text, const Logger& log) {
  // parseSize gives 0 both for no text and for a text it refuses, so the trimmed text tells them
  // apart: "" stays silent, "2GB" draws the warning.
  const int64_t step = parseSize(text);
  if (step <= 0 && !TrimSpace(text).empty()) {
    log.Warn("the commit step is not a positive size, so the push commits every 2 GiB",
             {{"commit_every", text}});
  }
  return step;
}

// The one pack holds every root, so a failed push fails them all.
Error pushPack(const fileRunEnd& end, std::vector<FileBackupResult>& results) {
  for (const FileBackupResult& r : results) end.obs.Phase(r.Path, "upload");
  dirbackup::PushOptions opt;
  opt.Type = "host";
  opt.ID = FilePushID(end.id);
  opt.CommitEvery = commitStep(end.commit_every, end.log);
  opt.Log = &end.log;
  opt.Dest = end.hooks;
  dirbackup::PushOutcome pushed = dirbackup::Push(end.ctx, *end.client, end.tail, end.catalogue, opt);
  if (pushed.err) {
    for (FileBackupResult& r : results) r.Error = pushed.err.Message();
    return pushed.err;
  }
  // Every root gets the size of the whole push, so adding up Uploaded over the roots would count
  // the same bytes several times.
  for (FileBackupResult& r : results) r.Uploaded = pushed.stats.TotalBytes;
  end.log.Info("uploaded the job's pack once for every directory in it",
               {{"roots", static_cast<int64_t>(results.size())},
                {"bytes", pushed.stats.TotalBytes},
                {"resumed_from", pushed.stats.ResumedFrom},
                {"generation", pushed.stats.Generation}});
  return {};
}

// Reports what the scrub found; it never changes the run's outcome.
void scrubPack(const fileRunEnd& end) {
  dirbackup::ScrubOptions opt;
  opt.Ctx = end.ctx;
  opt.Log = &end.log;
  opt.Dest = end.hooks;
  dirbackup::ScrubOutcome out = dirbackup::ScrubPack(end.tail, end.cat, opt);
  const dirbackup::ScrubStats& st = out.stats;
  if (out.err) {
    end.log.Warn("the pack's sealed segments could not be scrubbed", {{"err", out.err}});
    return;
  }
  if (!st.Mismatches.empty()) {
    end.log.Warn("the scrub found bytes that do not match the catalogue",
                 {{"mismatches", static_cast<int64_t>(st.Mismatches.size())},
                  {"segments", st.Segments},
                  {"in_progress", st.InProgress},
                  {"blocks", st.Blocks},
                  {"files", st.Files}});
    for (const dirbackup::ScrubMismatch& m : st.Mismatches) {
      end.log.Warn("a sealed segment holds bytes that do not match the catalogue",
                   {{"path", m.Path}, {"segment", m.Segment}, {"offset", m.Offset}, {"why", m.Reason}});
    }
    return;
  }
  // A pack with nothing sealed yet has zero in both counts and leaves no record.
  if (st.Segments > 0 || st.InProgress > 0) {
    end.log.Info("scrubbed sealed segments", {{"segments", st.Segments},
                                              {"in_progress", st.InProgress},
                                              {"blocks", st.Blocks},
                                              {"files", st.Files},
                                              {"mib", st.Bytes / kMiB}});
  }
}

void logRootFinished(const Logger& log, const FileBackupResult& r) {
  log.Info("file backup finished", {{"root", r.Path},
                                    {"mode", r.Mode},
                                    {"files", r.Files},
                                    {"snapshot", r.Snapshot},
                                    {"changed", r.Changed},
                                    {"forgotten", r.Forgotten},
                                    {"excluded", r.Excluded},
                                    {"pack_format", r.PackFormat},
                                    {"dedup", dedupPercent(r)},
                                    {"compression", compressionPercent(r)},
                                    {"logical_mib", r.LogicalBytes / kMiB},
                                    {"unique_mib", r.UniqueBytes / kMiB},
                                    {"stored_mib", r.StoredBytes / kMiB},
                                    {"blocks_new", r.BlocksNew},
                                    {"blocks_reused", r.BlocksReused},
                                    {"appended_mib", r.Appended / kMiB},
                                    {"uploaded_mib", r.Uploaded / kMiB},
                                    {"err", r.Error}});
}

}  // namespace

std::string dedupPercent(const FileBackupResult& r) { return percent(r.UniqueBytes, r.LogicalBytes); }
std::string compressionPercent(const FileBackupResult& r) { return percent(r.StoredBytes, r.UniqueBytes); }

// The reason for a refusal is dropped here; commitStep is what tells the user.
int64_t parseSize(std::string_view text) {
  Result<int64_t> step = dirbackup::ParseSize(text);
  return step ? *step : 0;
}

Error completeFileRun(const fileRunEnd& end, std::vector<FileBackupResult>& results, Error run_err) {
  // Taken once, before the push can set run_err: a run whose push fails still gets its scrub,
  // while a run with a failed root skips the exclusion record, the copy, the push and the scrub.
  const bool all_ok = !run_err;
  if (all_ok) {
    if (Error err = end.cat.RecordExclusions(end.excl, end.roots)) {
      end.log.Warn("the exclusion policy could not be recorded in the catalogue, so the next run will reconcile again",
                   {{"err", err}});
    }
  }
  // Called for failed runs too, with the results as they stand before the push, so a push failure
  // cannot hold the cursors back.
  recordSuccessfulJobJournals(end.cat, end.marks, results, end.log);
  if (all_ok && end.dest) writeCatalogueCopy(end);
  if (all_ok && end.client) run_err = pushPack(end, results);

  // One duration for the whole run, which every root then reports as its own.
  const Duration took = Now() - end.started;
  for (const FileBackupResult& r : results) {
    vmresult::VMResult vr;
    vr.VM = r.Path;
    if (!r.Error.empty()) vr.Err = Error::New(r.Error);
    vr.Duration = took;
    end.obs.VMFinished(r.Path, std::move(vr));
    logRootFinished(end.log, r);
  }
  end.obs.RunFinished(run_err);
  // The hook gets its own copy of the results, so it cannot change what the caller returns.
  if (end.on_complete) end.on_complete(FileBackupDone{results, Now(), run_err});
  if (all_ok) scrubPack(end);
  return run_err;
}

}  // namespace vellbrim::agent
