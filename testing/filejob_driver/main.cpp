// vb-filejob-driver: one file-job run as the service runs it, for the
// end-to-end tests until the service itself drives file jobs. It loads the
// configuration, holds the data directory's backup-running marker, records
// every observer call in -observer-log, runs RunFileBackup, and sends the
// run's report once: from the completion hook, or on the way out when the
// hook never ran. The results go to standard output as one JSON array; an
// error is printed as "error: ..." with exit code 1.
//
// Test switches: -test-seal-bytes lowers the pack's seal size, and
// -crash-point/-crash-count kill the process with SIGKILL at the k-th time
// the engine reaches the named durable step.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/file_run.h"
#include "agent/jobid.h"
#include "agent/observer.h"
#include "agent/summary.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/run_summary.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/flags.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "dirbackup/appender.h"
#include "platform/winpath.h"
#include "testing/recording_observer/recorder.h"
#include "update/marker.h"

namespace vellbrim::filejobdriver {
namespace {

struct Flags {
  std::string config, job, id, mode, commit_every, observer_log, crash_point;
  cli::multi paths, excludes, dests;
  int format = 0, seal_gib = 0, crash_count = 0;
  int64_t seal_bytes = 0;
};

// The run's report, sent at most once.
class Report {
 public:
  Report(config::Config* cfg, std::string config_path, const Flags& f, std::string id,
         Clock::time_point started, Logger log)
      : cfg_(cfg), config_path_(std::move(config_path)), f_(f), id_(std::move(id)), started_(started),
        log_(std::move(log)) {}

  void Send(const std::vector<agent::FileBackupResult>& results, Clock::time_point finished, const Error& err) {
    if (sent_) return;
    sent_ = true;
    runsummary::Stage stage;
    stage.Command = "file-backup";
    if (err) stage.Err = err.Message();
    bool pushes = f_.dests.values.empty();
    for (const std::string& d : f_.dests.values) pushes = pushes || d.empty();
    const runsummary::Summary s =
        agent::BuildFileSummary(stage, cfg_, f_.job, id_, f_.format, pushes, started_, finished, results);
    cli::writeSummaryFile(cli::summaryDir(cfg_, config_path_), log_, s);
    cli::postSummary(Context::Background(), cfg_, log_, config_path_, false, s);
  }

 private:
  config::Config* cfg_;
  std::string config_path_;
  const Flags& f_;
  std::string id_;
  Clock::time_point started_;
  Logger log_;
  bool sent_ = false;
};

void installCrash(const std::string& point, int count) {
  if (point.empty()) return;
  auto hits = std::make_shared<int>(0);
  dirbackup::crashPoint = [hits, point, count](std::string_view p) {
    if (p == point && ++*hits == count) ::raise(SIGKILL);
  };
}

int failed(const Error& err) {
  std::fprintf(stderr, "error: %s\n", err.Message().c_str());
  return 1;
}

int Run(int argc, char** argv) {
  Flags f;
  FlagSet fs("vb-filejob-driver");
  fs.StringVar(&f.config, "config", "config.json", "configuration `file`");
  fs.StringVar(&f.job, "job", "", "the job's `name`");
  fs.StringVar(&f.id, "id", "", "the job's `id` (default: the id of its name)");
  fs.Var(&f.paths, "path", "a `directory` to back up (repeatable)");
  fs.Var(&f.excludes, "exclude", "a `directory` to leave out (repeatable)");
  fs.Var(&f.dests, "dest", "a destination `name`; empty for PBS (repeatable)");
  fs.StringVar(&f.mode, "mode", "", "\"incremental\", \"full\" or \"reconcile\"");
  fs.IntVar(&f.format, "format", 0, "pack format of a new pack (1 or 2)");
  fs.IntVar(&f.seal_gib, "seal-gib", 0, "seal size in GiB");
  fs.StringVar(&f.commit_every, "commit-every", "2G", "the push's commit `size`");
  fs.StringVar(&f.observer_log, "observer-log", "", "`file` the observer's calls are appended to");
  fs.Int64Var(&f.seal_bytes, "test-seal-bytes", 0, "seal size in bytes, for tests");
  fs.StringVar(&f.crash_point, "crash-point", "", "durable step to be killed at, for tests");
  fs.IntVar(&f.crash_count, "crash-count", 1, "the time the step is reached that kills");
  if (Error err = fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return Is(err, ErrHelp) ? 0 : 2;
  if (f.seal_bytes > 0) dirbackup::PackSealBytes = dirbackup::MinSealBytes = f.seal_bytes;
  installCrash(f.crash_point, f.crash_count);

  const Logger log = Logger::Default();
  const Clock::time_point started = Now();
  const std::string id = f.id.empty() ? agent::FileJobID(f.job) : f.id;
  Result<config::Config> cfg = config::LoadConfig(f.config);
  Report report(cfg ? &*cfg : nullptr, f.config, f, id, started, log);
  if (!cfg) {
    const Error err = cfg.error().Wrap("cannot read the config");
    report.Send({}, Now(), err);
    return failed(err);
  }
  const update::ReleaseFunc release = update::Hold(platform::AbsoluteFolder(f.config));

  auto observer = std::make_shared<recordingobserver::Recorder>(f.observer_log);
  agent::FileBackupRequest req;
  req.Job = f.job;
  req.ID = id;
  req.Paths = f.paths.values;
  req.Mode = f.mode;
  req.CommitEvery = f.commit_every;
  req.Destinations = f.dests.values;
  req.ExcludePaths = f.excludes.values;
  req.PackFormat = f.format;
  req.SealGiB = f.seal_gib;
  req.OnBackupComplete = [&report](const agent::FileBackupDone& d) { report.Send(d.Results, d.Finished, d.Err); };
  agent::FileBackupOutcome out =
      agent::RunFileBackup(agent::WithObserver(Context::Background(), observer), *cfg, f.config, req, log);
  report.Send(out.results, Now(), out.err);
  release();

  if (!out.results.empty()) {
    JsonWriter w;
    w.BeginArray();
    for (const agent::FileBackupResult& r : out.results) r.WriteJson(w);
    std::printf("%s\n", w.EndArray().str().c_str());
  }
  return out.err ? failed(out.err) : 0;
}

}  // namespace
}  // namespace vellbrim::filejobdriver

int main(int argc, char** argv) { return vellbrim::filejobdriver::Run(argc, argv); }
