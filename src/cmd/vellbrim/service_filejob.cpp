/*
 * Runs a file backup job, reports it and keeps a history of past runs. runFileJob loads the
 * configuration, calls the backup through fileJobBackup and hands the results to recordFileRun and
 * recordFileVolumes, which update the live reporter. The summary goes through reportFileRun,
 * either from the backup's completion hook or at the end of runFileJob. The history is a JSON file
 * beside the configuration, newest run first and cut to fileRunsKeep entries.
 */
#include "cmd/vellbrim/service_filejob.h"

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "agent/job_schedule.h"
#include "agent/jobid.h"
#include "agent/summary.h"
#include "cancelwatch/cancelwatch.h"
#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/run_summary.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "dirbackup/layout.h"
#include "platform/winpath.h"
#include "runreport/once.h"
#include "runsummary/summary.h"

namespace vellbrim::cli {

// Held in a variable so that the backup can be replaced without changing runFileJob.
std::function<agent::FileBackupOutcome(const Context&, config::Config, const std::string&,
                                       agent::FileBackupRequest, std::optional<Logger>)>
    fileJobBackup = agent::RunFileBackup;

namespace {

bool hasBlankTarget(const std::vector<std::string>& targets) {
  for (const std::string& t : targets) {
    if (TrimSpace(t).empty()) return true;
  }
  return false;
}

}  // namespace

// Adds up the results of all directories, so two with 10 and 5 files give 15. The totals are
// filled in for a failed run too; only err decides OK.
live::FileRun fileRunRecord(const std::string& job, const std::string& id, int64_t requested,
                            const std::vector<agent::FileBackupResult>& results, const Error& err) {
  live::FileRun r;
  r.Job = job;
  r.ID = id;
  r.At = Now();
  r.OK = !err;
  std::vector<int> formats;
  for (const agent::FileBackupResult& res : results) {
    r.Files += res.Files;
    r.Bytes += res.Appended;
    r.Skipped += res.Skipped;
    formats.push_back(res.PackFormat);
  }
  r.PackFormat = runsummary::RunPackFormat(formats);
  r.PackFormatRequested = requested;
  if (err) r.Error = err.Message();
  return r;
}

// runCtx governs the backup, while the report gets a context made from service with a time limit,
// so a run that was cancelled can still be reported.
Error runFileJob(const Context& runCtx, const Context& service, const std::string& cfgPath,
                 config::Job job, const Logger& log) {
  const Clock::time_point started = Now();
  const std::string id = agent::FileJobID(job.Name);
  const std::vector<std::string> targets = agent::Targets(job);
  // Stays empty when the configuration cannot be loaded, and the report then gets a null pointer
  // in its place.
  std::optional<config::Config> cfg;

  // The summary goes out once: from the backup's completion hook, before
  // its scrub, or on the way out, whichever comes first.
  runreport::Once once;
  auto report = [&](const std::vector<agent::FileBackupResult>& results, Clock::time_point finished,
                    const Error& err) {
    once.Do([&] {
      auto [ctx, release] = cancelwatch::ReportContext(service, cancelwatch::DefaultReportTimeout);
      reportFileRun(ctx, cfgPath, log, cfg ? &*cfg : nullptr, job.Name, id, job.PackFormat,
                    targets, started, finished, results, err);
      release();
    });
  };

  std::vector<agent::FileBackupResult> results;
  // Called on the spot, so that each early return inside still reaches the report below.
  Error err = [&]() -> Error {
    auto loaded = config::LoadConfig(cfgPath);
    if (!loaded) return loaded.error().Wrap("cannot read the config");
    cfg = std::move(*loaded);

    agent::FileBackupRequest req;
    req.Job = job.Name;
    req.ID = id;
    req.Paths = job.Paths;
    req.Mode = job.Mode;
    req.CommitEvery = "2G";
    req.Destinations = targets;
    req.ExcludePaths = job.ExcludePaths;
    req.PackFormat = job.PackFormat;
    req.SealGiB = job.SealGiB;
    // The hook refers to locals of this function, so it must not be called after fileJobBackup has
    // returned.
    req.OnBackupComplete = [&](const agent::FileBackupDone& done) {
      report(done.Results, done.Finished, cancelwatch::Outcome(runCtx, done.Err));
    };
    agent::FileBackupOutcome out = fileJobBackup(runCtx, *cfg, cfgPath, std::move(req), log);
    // Taken before the error is looked at, so what a failed or stopped run did manage is still
    // logged and recorded.
    results = std::move(out.results);

    for (const agent::FileBackupResult& r : results) {
      log.Info("file backup result", {{"path", r.Path},
                                      {"mode", r.Mode},
                                      {"files", r.Files},
                                      {"changed", r.Changed},
                                      {"forgotten", r.Forgotten},
                                      {"appended", r.Appended},
                                      {"pack", r.Pack}});
    }
    Error run_err = cancelwatch::Outcome(runCtx, out.err);
    if (run_err && runCtx.Done()) {
      log.Warn("file job stopped before it finished", {{"job", job.Name}, {"why", run_err}});
    }
    // Without this, a job whose folders could not be read at all would be recorded as a success.
    if (!run_err && results.empty()) run_err = Error::New("the job covered no readable directory");

    live::FileRun rec = fileRunRecord(job.Name, id, job.PackFormat, results, run_err);
    // The warning reads rec, so it has to come before rec is moved into the history.
    const std::string warning =
        runsummary::PackFormatWarning(job.Name, job.PackFormat, static_cast<int>(rec.PackFormat));
    if (!warning.empty()) log.Warn(warning);
    recordFileRun(cfgPath, std::move(rec), log);
    recordFileVolumes(results);
    return run_err;
  }();
  // Does nothing when the hook has already reported. It covers the runs that never got that far,
  // such as one without a readable configuration.
  report(results, Now(), err);
  return err;
}

std::string fileRunsPath(const std::string& cfgPath) {
  return platform::JoinPath(platform::AbsoluteFolder(cfgPath), "file_runs.json");
}

// Whatever goes wrong gives an empty history, not an error, and one entry that cannot be decoded
// discards the whole list. The next recorded run then starts the file afresh.
std::vector<live::FileRun> loadFileRuns(const std::string& cfgPath) {
  auto host = platform::HostFile(fileRunsPath(cfgPath));
  if (!host) return {};
  std::error_code ec;
  const auto size = std::filesystem::file_size(*host, ec);
  if (ec || size > fileRunsMaxBytes) return {};
  auto text = ReadFile(*host);
  // The size is checked again because the file may have grown since it was measured; the first
  // check avoids reading a huge file at all.
  if (!text || text->size() > fileRunsMaxBytes) return {};
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<live::FileRun> runs;
  for (const nlohmann::json& e : *doc) {
    auto r = live::DecodeFileRun(e);
    if (!r) return {};
    runs.push_back(std::move(*r));
  }
  if (runs.size() > fileRunsKeep) runs.resize(fileRunsKeep);
  return runs;
}

void recordFileRun(const std::string& cfgPath, live::FileRun run, const Logger& log) {
  if (run.At == Clock::time_point{}) run.At = Now();
  std::vector<live::FileRun> runs = loadFileRuns(cfgPath);
  runs.insert(runs.begin(), std::move(run));
  // The new run went in at the front, so shortening the list drops the oldest one.
  if (runs.size() > fileRunsKeep) runs.resize(fileRunsKeep);

  JsonWriter w(true);
  w.BeginArray();
  for (const live::FileRun& r : runs) r.WriteJson(w);
  w.EndArray();
  // Through a temporary file and a rename: a write cut short by a crash or a
  // full disk leaves the previous history whole.
  auto host = platform::HostFile(fileRunsPath(cfgPath));
  Error err = host ? WriteFileAtomic(*host, w.str(), 0644) : host.error();
  if (err) log.Warn("could not save the file run history", {{"err", err}});

  // A failed save is only logged, and the live state still gets the new list. This comes last
  // because it moves runs away.
  if (auto rep = liveReporter.load()) rep->SetFileRuns(std::move(runs));
}

void recordFileVolumes(const std::vector<agent::FileBackupResult>& results) {
  auto rep = liveReporter.load();
  if (!rep) return;
  std::vector<live::FileVolume> vols;
  std::set<std::string> seen;
  for (const agent::FileBackupResult& r : results) {
    // A volume that holds several of the job's directories is listed once, with the values of its
    // first result.
    if (r.Volume.empty() || !seen.insert(r.Volume).second) continue;
    vols.push_back({.Volume = r.Volume, .Journal = r.Journal, .JournalMaxBytes = r.JournalMaxBytes});
  }
  // With no volume to show, the list published earlier stays.
  if (!vols.empty()) rep->SetFileVolumes(std::move(vols));
}

void reportFileRun(const Context& ctx, const std::string& cfgPath, const Logger& log,
                   config::Config* cfg, const std::string& job, const std::string& id,
                   int requested, const std::vector<std::string>& targets,
                   Clock::time_point started, Clock::time_point finished,
                   const std::vector<agent::FileBackupResult>& results, const Error& runErr) {
  runsummary::Stage stage;
  stage.Command = "file-backup";
  stage.Destination = fileRunDestination(cfg, targets);
  if (runErr) stage.Err = runErr.Message();
  // No targets, or a blank one among them, counts as pushed: {} and {"usb", ""} do, {"usb"} alone
  // does not.
  const bool pushed = targets.empty() || hasBlankTarget(targets);
  const runsummary::Summary s = agent::BuildFileSummary(stage, cfg, job, id, requested, pushed,
                                                        started, finished, results);
  // The file is written before the summary is posted, so a slow or failed post does not delay or
  // lose the local copy.
  writeSummaryFile(summaryDir(cfg, cfgPath), log, s);
  postSummary(ctx, cfg, log, cfgPath, false, s);

  std::vector<Attr> attrs = {{"command", s.command},
                             {"job", job},
                             {"id", id},
                             {"ok", s.ok},
                             {"directories", static_cast<int64_t>(results.size())},
                             {"warnings", s.warning_count}};
  if (s.file) {
    attrs.push_back({"pack_format", s.file->pack_format});
    attrs.push_back({"pack_format_requested", s.file->pack_format_requested});
    attrs.push_back({"files", s.file->files});
  }
  // Logged at info level for failed runs too; the attribute ok tells them apart.
  log.Log(Level::kInfo, "file run reported", attrs);
}

std::optional<runsummary::DestinationInfo> fileRunDestination(
    const config::Config* cfg, const std::vector<std::string>& targets) {
  auto name = dirbackup::LocalDestination(targets);
  if (!name || name->empty()) {
    // Without a configuration the datastore is unknown, so no destination is given. A local target
    // further down keeps its name and only lacks its type.
    if (cfg == nullptr) return std::nullopt;
    return runsummary::PBSDestination(TrimSpace(cfg->PBS.Datastore));
  }
  std::string type;
  if (cfg != nullptr) {
    if (auto t = cfg->Target(*name)) type = t->Type;
  }
  return runsummary::LocalDestination(*name, type);
}

}  // namespace vellbrim::cli
