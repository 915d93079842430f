#include "agent/file_completion.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dirbackup/copies.h"
#include "platform/winpath.h"
#include "vmresult/result.h"

namespace vellbrim::agent {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

std::string percent(int64_t part, int64_t whole) {
  const double p = whole == 0 ? 0.0 : (1.0 - static_cast<double>(part) / static_cast<double>(whole)) * 100.0;
  return fmt::format("{:.1f}%", p);
}

void writeCatalogueCopy(const fileRunEnd& end) {
  std::shared_ptr<dirbackup::Dest> hooks = end.dest->Dest();
  const dirbackup::Dest* d = hooks.get();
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
  if (!removed.names.empty()) {
    end.log.Info("pruned old catalogue copies",
                 {{"removed", fmt::format("{}", fmt::join(removed.names, ", "))}, {"keeping", end.dest->Keep}});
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

void completeFileRun(const fileRunEnd& end, std::vector<FileBackupResult>& results,
                     const Error& run_err) {
  const bool all_ok = !run_err;
  if (all_ok) {
    if (Error err = end.cat.RecordExclusions(end.excl, end.roots)) {
      end.log.Warn("the exclusion policy could not be recorded in the catalogue, so the next run will reconcile again",
                   {{"err", err}});
    }
  }
  recordSuccessfulJobJournals(end.cat, end.marks, results, end.log);
  if (all_ok && end.dest) writeCatalogueCopy(end);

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
  if (end.on_complete) end.on_complete(FileBackupDone{results, Now(), run_err});
}

}  // namespace vellbrim::agent
