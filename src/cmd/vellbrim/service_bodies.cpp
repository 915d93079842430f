/*
 * Runs backups for the service, on a manager's command or on a schedule, and turns the way a run
 * ended into log lines, events and, for a command, a result for the live reporter.
 * runCommandBackup picks one of three forms; these forms and the two scheduled job bodies pass the
 * run's error through classify and write the outcome with report. runCommandFileBackup writes its
 * own log lines and events, and owns a fileRunReport that sends the run's summary. Where a watch
 * is started, the run works on the context that comes with it, and the watch is stopped once the
 * run's error is known. The scheduled bodies return that error, while the command bodies answer
 * through commandResult, whose destructor covers early returns.
 */
#include "cmd/vellbrim/service_bodies.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/jobid.h"
#include "cancelwatch/cancelwatch.h"
#include "cmd/vellbrim/backup_run.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_chain.h"
#include "cmd/vellbrim/service_dates.h"
#include "cmd/vellbrim/service_filejob.h"
#include "cmd/vellbrim/service_runctx.h"
#include "cmdresults/result.h"
#include "core/gotext.h"
#include "core/text.h"
#include "dirbackup/packformat.h"
#include "dirbackup/push.h"
#include "platform/eventlog.h"
#include "platform/winpath.h"
#include "runreport/once.h"
#include "runsummary/values.h"
#include "schedjob/job.h"
#include "update/marker.h"

namespace vellbrim::cli {
namespace {

// Used twice on a late cancel: as the text in the command result and as the message of a warning
// in the log.
constexpr char kLateCancel[] = "cancel requested after the upload finished; the backup completed";

// How a run ended, told apart in this order: a manager cancel also matches
// the context's cancellation, so it is tested first.
enum class outcome { managerCancel, serviceStop, failed, finished };

// An empty error counts as finished, and whatever matches neither cancel falls through to failed.
// Swapping the two Is tests would turn a manager cancel into a service stop.
outcome classify(const Error& err) {
  if (!err) return outcome::finished;
  if (Is(err, cancelwatch::ErrManagerCancel)) return outcome::managerCancel;
  if (Is(err, ErrCanceled)) return outcome::serviceStop;
  return outcome::failed;
}

// The texts of one outcome: the log line with its attributes and the
// event. The level and the event's kind follow from the outcome.
struct outcomeText {
  std::string msg;
  std::vector<Attr> attrs;
  std::string event;
};

// Writes the log line first, then the event. The event gets no attributes, so its text has to name
// the job, the requester or the error itself. Both kinds of cancel are warnings, not errors. A new
// outcome needs a case here and in the switch of each body that calls this.
void report(const Logger& log, const serviceHandler& ev, outcome o, const outcomeText& t) {
  switch (o) {
    case outcome::managerCancel:
    case outcome::serviceStop:
      log.Log(Level::kWarn, t.msg, t.attrs);
      ev.event(platform::kEventWarning, t.event);
      return;
    case outcome::failed:
      log.Log(Level::kError, t.msg, t.attrs);
      ev.event(platform::kEventError, t.event);
      return;
    case outcome::finished:
      log.Log(Level::kInfo, t.msg, t.attrs);
      ev.event(platform::kEventInformation, t.event);
      return;
  }
}

// A command's result, handed to the live reporter exactly once: by give,
// or when the body leaves by any other way. Ids of 0 and below are never
// answered.
class commandResult {
 public:
  explicit commandResult(int64_t id) { r_.ID = id; }
  ~commandResult() { give(); }
  commandResult(const commandResult&) = delete;
  commandResult& operator=(const commandResult&) = delete;

  // Stores the result without sending it, so a later set replaces an earlier one. After give has
  // run, a set no longer reaches the reporter.
  void set(bool ok, std::string error) {
    r_.OK = ok;
    r_.Error = std::move(error);
  }
  // The flag is raised before anything else is looked at, so the explicit call and the destructor
  // together send at most once. If no live reporter is set at that moment, the result is dropped
  // and not tried again.
  void give() {
    if (given_) return;
    given_ = true;
    if (r_.ID <= 0) return;
    if (auto rep = liveReporter.load()) rep->SetCommandResult(r_);
  }

 private:
  cmdresults::Result r_;
  bool given_ = false;
};

// The separator goes between items only: two stages "a" and "b" with " -> " give "a -> b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// A list as an event or a log value shows it: "[PBS store1]".
std::string bracketed(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// The error text of a run's result: empty on success.
std::string errorText(const Error& err) { return err ? err.Message() : std::string(); }

// A requested pack format as the summary's int: a value past int's range
// stays out of range instead of wrapping to a valid one.
int requestedFormat(int64_t f) {
  // With a 32-bit int, a request of 4294967297 becomes 2147483647 here, where a plain cast would
  // give 1, which could pass for a real format.
  return static_cast<int>(std::clamp<int64_t>(f, INT_MIN, INT_MAX));
}

// The manager's backup as a chain of stages.
void chainForm(const Context& ctx, const std::string& cfgPath, const Logger& log,
               const serviceHandler& ev, const live::Command& c, commandResult& res) {
  log.Info("backup chain requested by the manager",
           {{"by", c.By}, {"stages", joined(c.Chain, " -> ")}, {"vms", joined(c.VMs, ",")}});
  // runChain gets the service's context as it is. Unlike the other two forms, this one starts no
  // watch of its own and makes no late-cancel check.
  const Error err = runChain(ctx, cfgPath, log, c);
  const outcome o = classify(err);
  // A manager cancel is answered with the fixed text of ErrManagerCancel, whatever wrapping the
  // chain's error carries. Other errors go out with their full message.
  res.set(!err, o == outcome::managerCancel ? cancelwatch::ErrManagerCancel.Message() : errorText(err));
  switch (o) {
    case outcome::managerCancel:
      return report(log, ev, o,
                    {"backup chain cancelled at the manager's request", {{"by", c.By}},
                     fmt::format("Backup chain requested by {} cancelled at the manager's request", c.By)});
    case outcome::serviceStop:
      return report(log, ev, o,
                    {"backup chain stopped because the service is shutting down", {{"by", c.By}},
                     fmt::format("Backup chain requested by {} stopped because the service is shutting down",
                                 c.By)});
    case outcome::failed:
      return report(log, ev, o,
                    {"backup chain failed", {{"err", err}},
                     fmt::format("Backup chain requested by {} failed: {}", c.By, err.Message())});
    case outcome::finished:
      // The stage count is the number of stages the command asked for, taken from c.Chain, not a
      // count kept by the run.
      return report(log, ev, o,
                    {"backup chain finished", {{"by", c.By}, {"stages", c.Chain.size()}},
                     fmt::format("Backup chain requested by {} finished OK ({} stage(s))", c.By,
                                 c.Chain.size())});
  }
}

// The manager's backup into the one destination d.
void destinationForm(const Context& ctx, const std::string& cfgPath, const Logger& log,
                     const serviceHandler& ev, const live::Command& c, const std::string& d,
                     commandResult& res) {
  log.Info("local backup requested by the manager",
           {{"by", c.By}, {"destination", d}, {"vms", joined(c.VMs, ",")}});
  // run is the context the backup works on, and stop_watch ends the watch that belongs to it. It
  // has to be called on the way out, after the verdicts below have been read.
  auto [run, stop_watch] = cancellableRun(ctx, log);
  const Error raw = runLocalBackup(run, cfgPath, c, std::nullopt, log);
  // Both verdicts are drawn from the run context together with the raw error, so they are taken
  // while the watch is still on. From here on only err, the verdict, decides the outcome; raw is
  // not used again.
  const bool late = cancelwatch::LateCancel(run, raw);
  const Error err = cancelwatch::Outcome(run, raw);
  stop_watch();

  // The OK flag comes from err alone. On a late cancel the note takes the place of the error text,
  // so a result can be OK and still carry text that tells the manager its cancel came too late.
  res.set(!err, late ? kLateCancel : errorText(err));
  if (late) log.Warn(kLateCancel, {{"destination", d}});
  const outcome o = classify(err);
  switch (o) {
    case outcome::managerCancel:
      return report(log, ev, o,
                    {"local backup requested by the manager cancelled at the manager's request",
                     {{"destination", d}, {"by", c.By}},
                     fmt::format("Local backup to {} requested by {} cancelled at the manager's request",
                                 d, c.By)});
    case outcome::serviceStop:
      return report(
          log, ev, o,
          {"local backup requested by the manager stopped because the service is shutting down",
           {{"destination", d}, {"by", c.By}},
           fmt::format("Local backup to {} requested by {} stopped because the service is shutting down",
                       d, c.By)});
    case outcome::failed:
      return report(log, ev, o,
                    {"local backup requested by the manager failed",
                     {{"destination", d}, {"err", err}},
                     fmt::format("Local backup to {} requested by {} failed: {}", d, c.By,
                                 err.Message())});
    case outcome::finished:
      return report(log, ev, o,
                    {"local backup requested by the manager finished",
                     {{"destination", d}, {"by", c.By}},
                     fmt::format("Local backup to {} requested by {} finished OK", d, c.By)});
  }
}

// The manager's backup to PBS through the backup run driver. Every name is
// the value of its own -vm, so nothing a name says is taken as a flag.
void pbsForm(const Context& ctx, const std::string& cfgPath, const Logger& log,
             const serviceHandler& ev, const live::Command& c, commandResult& res) {
  // The names become command-line arguments for the flag parser. For example, the VMs " web ", ""
  // and "db" give -config, the path, -vm, web, -vm, db: names are trimmed and blank ones are left
  // out, since a bare -vm would take the next argument as its value.
  Args args = {"-config", cfgPath};
  for (const std::string& vm : c.VMs) {
    const std::string_view name = TrimSpace(vm);
    if (name.empty()) continue;
    args.push_back("-vm");
    args.push_back(std::string(name));
  }
  log.Info("backup requested by the manager", {{"by", c.By}, {"vms", joined(c.VMs, ",")}});

  Error err;
  bool late = false;
  // Arguments that do not parse end as an ordinary failure: no run and no watch are started, late
  // stays false, and err goes through the same result, log and event steps as an error from the
  // run.
  if (auto flags = parseBackupFlags(args); !flags) {
    err = flags.error();
  } else {
    auto [run, stop_watch] = cancellableRun(ctx, log);
    // flags owns the parsed options and the VM list passed here, and it stays alive through the
    // whole else branch, so it outlasts the call.
    const Error raw = backupOnce(run, *flags->c, {}, flags->vms->values, false);
    late = cancelwatch::LateCancel(run, raw);
    err = cancelwatch::Outcome(run, raw);
    stop_watch();
  }

  res.set(!err, late ? kLateCancel : errorText(err));
  if (late) log.Warn(kLateCancel, {{"by", c.By}});
  const outcome o = classify(err);
  switch (o) {
    case outcome::managerCancel:
      return report(log, ev, o,
                    {"backup requested by the manager cancelled at the manager's request",
                     {{"by", c.By}},
                     fmt::format("Backup requested by {} cancelled at the manager's request", c.By)});
    case outcome::serviceStop:
      return report(
          log, ev, o,
          {"backup requested by the manager stopped because the service is shutting down",
           {{"by", c.By}},
           fmt::format("Backup requested by {} stopped because the service is shutting down", c.By)});
    case outcome::failed:
      return report(log, ev, o,
                    {"backup requested by the manager failed", {{"err", err}},
                     fmt::format("Backup requested by {} failed: {}", c.By, err.Message())});
    case outcome::finished:
      return report(log, ev, o,
                    {"backup requested by the manager finished", {{"by", c.By}},
                     fmt::format("Backup requested by {} finished OK", c.By)});
  }
}

// The first non-blank path that does not start with a drive or a share:
// the file backup would read it against the service's working folder.
Error relativePath(const std::vector<std::string>& paths) {
  // Stops at the first offending path, so the error names one path even if several are relative.
  // Blank entries are passed over. The path is trimmed before the test, and the message quotes the
  // trimmed form.
  for (const std::string& entry : paths) {
    const std::string_view p = TrimSpace(entry);
    if (p.empty() || schedjob::CleanPath(p).second) continue;
    return Errorf("{} is not an absolute path: it has to start with a drive letter, like D:\\data",
                  Quote(p));
  }
  return {};
}

// What the file backup would take as it comes although no one asked for it:
// an unknown mode runs as incremental, a commit step that is not a size is
// read as some other step, and a pack format past int's range would wrap.
// Refused before the backup touches any folder.
Error checkFileRequest(const live::Command& c) {
  // The comparison is exact: "Full" or "full " is refused, while an empty mode is let through.
  if (c.FileMode != "" && c.FileMode != "incremental" && c.FileMode != "full" &&
      c.FileMode != "reconcile") {
    return Errorf("unknown mode {}: it has to be incremental, full or reconcile", Quote(c.FileMode));
  }
  // A blank step counts as not given and is not parsed. Otherwise the parser's own error is kept
  // and wrapped, so the message shows what was wrong with the size.
  if (!TrimSpace(c.CommitEvery).empty()) {
    if (auto step = dirbackup::ParseSize(c.CommitEvery); !step) {
      return step.error().Wrap("the commit step is unusable");
    }
  }
  // This test has to come before the cast below. With a 32-bit int, 4294967297 would otherwise
  // turn into 1 and be checked as format 1.
  if (c.FilePackFormat < INT_MIN || c.FilePackFormat > INT_MAX) {
    return Errorf("pack format {} is not one this agent can write", c.FilePackFormat);
  }
  return dirbackup::checkRequestedFormat(static_cast<int>(c.FilePackFormat));
}

// The summary of a manager file backup, sent once: from the backup's
// completion hook, before its later maintenance, or when the body leaves,
// whichever comes first. Nothing is sent before start.
class fileRunReport {
 public:
  fileRunReport(const Context& service, const std::string& cfgPath, const Logger& log)
      : service_(service), cfgPath_(cfgPath), log_(log) {}
  ~fileRunReport() {
    // This covers the paths on which the completion hook never ran, such as an unreadable config
    // or a refused request. The end time is then the moment the body leaves, and the results and
    // error are whatever the body has stored in the public fields by then. If the hook has already
    // sent, once_ makes this call do nothing.
    if (started_) send(results, Now(), err);
  }
  fileRunReport(const fileRunReport&) = delete;
  fileRunReport& operator=(const fileRunReport&) = delete;

  // Keeps its own copy of the command and the start time the summary will show. Setting started_
  // is also what arms the destructor, so a request turned down before this call sends no summary.
  void start(const live::Command& c) {
    c_ = c;
    started_ = Now();
  }
  // The report lets the post outlive the run's cancellation, and ends
  // shortly after the service's stop.
  void send(const std::vector<agent::FileBackupResult>& done, Clock::time_point finished,
            const Error& run_err) {
    // Whoever calls first decides what the summary says; later calls are dropped with their
    // arguments. start must have run before, because started_ is dereferenced here. The post uses
    // a context made from the service's context, not from the run's, and releases it once the post
    // returns.
    once_.Do([&] {
      auto [ctx, release] = cancelwatch::ReportContext(service_, cancelwatch::DefaultReportTimeout);
      // A null config tells reportFileRun that none was loaded, which is how a failed load still
      // gets its summary.
      reportFileRun(ctx, cfgPath_, log_, cfg ? &*cfg : nullptr, c_.FileJob, c_.FileID,
                    requestedFormat(c_.FilePackFormat), c_.FileDestinations, *started_, finished,
                    done, run_err);
      release();
    });
  }

  std::optional<config::Config> cfg;  // none until loaded
  // Filled in by the body once the backup returns, and read by the destructor if the hook has not
  // sent the summary.
  std::vector<agent::FileBackupResult> results;
  Error err;

 private:
  // The context, path and logger are held by reference and used as late as the destructor, so the
  // caller's objects must outlive this one.
  const Context& service_;
  const std::string& cfgPath_;
  const Logger& log_;
  live::Command c_;
  std::optional<Clock::time_point> started_;
  runreport::Once once_;
};

// The file backup of c on the run context; its completion hook reports
// the run with the run's outcome.
agent::FileBackupOutcome backUpFiles(const Context& run, const config::Config& cfg,
                                     const std::string& cfgPath, const live::Command& c,
                                     const Logger& log, fileRunReport& report) {
  // A refused request returns with no results and without setting up the hook, so its summary is
  // left to the destructor of report.
  if (Error refused = checkFileRequest(c)) return {{}, refused};
  agent::FileBackupRequest req;
  req.Job = c.FileJob;
  req.ID = c.FileID;
  req.Paths = c.FilePaths;
  req.Mode = c.FileMode;
  req.CommitEvery = c.CommitEvery;
  req.Destinations = c.FileDestinations;
  req.ExcludePaths = c.FileExcludePaths;
  // The cast keeps the value, because checkFileRequest has already refused everything outside
  // int's range.
  req.PackFormat = static_cast<int>(c.FilePackFormat);
  // The hook captures report and run by reference, so it may be called only while both are alive,
  // which means before the caller's block that owns run ends. It passes the error through Outcome,
  // so the summary names a cancel the same way the command result does.
  req.OnBackupComplete = [&report, &run](const agent::FileBackupDone& done) {
    report.send(done.Results, done.Finished, cancelwatch::Outcome(run, done.Err));
  };
  return fileJobBackup(run, cfg, cfgPath, std::move(req), log);
}

}  // namespace

void runCommandBackup(const Context& ctx, const std::string& cfgPath, const Logger& log,
                      const serviceHandler& ev, const live::Command& c) {
  // Created before the form is chosen, so an answer goes out however the form ends.
  commandResult res(c.ID);
  // A chain wins over a destination, and a destination over PBS. A destination of nothing but
  // spaces counts as none and leads to PBS.
  if (!c.Chain.empty()) {
    chainForm(ctx, cfgPath, log, ev, c, res);
  } else if (const std::string d(TrimSpace(c.Destination)); !d.empty()) {
    destinationForm(ctx, cfgPath, log, ev, c, d, res);
  } else {
    pbsForm(ctx, cfgPath, log, ev, c, res);
  }
  res.give();
}

void runCommandFileBackup(const Context& ctx, const std::string& cfgPath, const Logger& log,
                          const serviceHandler& ev, const live::Command& in) {
  // Made before the result, so that its last call comes after the result.
  fileRunReport report(ctx, cfgPath, log);
  commandResult res(in.ID);
  // Both refusals below happen before report.start, so they reach the manager through the command
  // result alone: no summary, log line or event.
  if (in.FilePaths.empty()) {
    res.set(false, "no directories given");
    return;
  }
  if (Error rel = relativePath(in.FilePaths)) {
    res.set(false, rel.Message());
    return;
  }
  // The command comes in as const, so it is copied to let the ID be changed. A job name that is
  // not blank decides the ID, replacing any ID sent along; without one, the ID sent is kept. The
  // log, the summary, the request and the run record all use this copy.
  live::Command c = in;
  if (!TrimSpace(c.FileJob).empty()) c.FileID = agent::FileJobID(c.FileJob);
  log.Info("file backup requested by the manager", {{"by", c.By},
                                                     {"paths", joined(c.FilePaths, "; ")},
                                                     {"id", c.FileID},
                                                     {"mode", c.FileMode},
                                                     {"exclude", joined(c.FileExcludePaths, "; ")}});
  // Comes before the config is loaded, so that a load failure is summarised as well.
  report.start(c);

  auto loaded = config::LoadConfig(cfgPath);
  if (!loaded) {
    report.err = loaded.error().Wrap("cannot read the config");
    res.set(false, report.err.Message());
    log.Error("file backup requested by the manager could not start", {{"err", report.err}});
    ev.event(platform::kEventError,
             fmt::format("File backup {} could not start: {}", c.FileID, report.err.Message()));
    return;
  }
  // The config moves into report, which needs it for the summary, and the backup below reads it
  // from there.
  report.cfg = std::move(*loaded);

  {
    // This block ends the run context and the watch before anything is recorded. What is needed
    // later is moved into report, which outlives the block.
    auto [run, stop_watch] = cancellableRun(ctx, log);
    // The marker is held from before the backup starts until its outcome has been read, and is
    // released by hand once the watch has stopped.
    update::ReleaseFunc release_marker = update::Hold(platform::AbsoluteFolder(cfgPath));
    agent::FileBackupOutcome out = backUpFiles(run, *report.cfg, cfgPath, c, log, report);
    report.results = std::move(out.results);
    report.err = cancelwatch::Outcome(run, out.err);
    stop_watch();
    release_marker();
  }
  const std::vector<agent::FileBackupResult>& results = report.results;
  const Error& err = report.err;

  live::FileRun rec = fileRunRecord(c.FileJob, c.FileID, c.FilePackFormat, results, err);
  // Compares the format asked for with the one the run record holds, and gives an empty text when
  // there is nothing to say. It has to stay ahead of recordFileRun, since rec is moved away there.
  const std::string warning = runsummary::PackFormatWarning(
      c.FileJob, requestedFormat(c.FilePackFormat), static_cast<int>(rec.PackFormat));
  if (!warning.empty()) log.Warn(warning);
  // The run is recorded before the error is looked at, so a failed run leaves a record too.
  recordFileRun(cfgPath, std::move(rec), log);
  recordFileVolumes(results);

  if (err) {
    res.set(false, err.Message());
    log.Error("file backup failed", {{"err", err}});
    ev.event(platform::kEventError, fmt::format("File backup {} failed: {}", c.FileID, err.Message()));
    return;
  }
  // This only stores the success. It is sent when res is destroyed on return, after the lines and
  // the event below have been written.
  res.set(true, "");
  for (const agent::FileBackupResult& r : results) {
    log.Info("file backup result", {{"path", r.Path},
                                    {"mode", r.Mode},
                                    {"files", r.Files},
                                    {"changed", r.Changed},
                                    {"forgotten", r.Forgotten}});
  }
  ev.event(platform::kEventInformation,
           fmt::format("File backup {} finished OK ({} path(s))", c.FileID, results.size()));
}

Error scheduledVMRun(const Context& ctx, const std::string& cfgPath, const agent::JobSchedule& j,
                     Clock::time_point slot, const Logger& log, const serviceHandler& ev) {
  const std::vector<std::string> targets = agent::Targets(j);
  const std::vector<std::string> where = describeTargets(targets);
  log.Info("starting scheduled job", {{"job", j.Name},
                                      {"where", joined(where, " -> ")},
                                      {"scheduled", longDate(slot)},
                                      {"vms", joined(j.VMs, ",")}});
  // A scheduled job is run as a chain command, even if it has a single target. By marks where it
  // came from: a job named "nightly" runs as "schedule:nightly". There is no commandResult here,
  // so nothing is answered to the live reporter.
  live::Command c;
  c.Action = "backup";
  c.VMs = j.VMs;
  c.Chain = targets;
  c.By = "schedule:" + j.Name;
  // The chain runs on the service's context wrapped by withObserver, where the manager's chain
  // gets the plain one.
  const Error err = runChain(withObserver(ctx), cfgPath, log, c);

  // The event and the closing log line show the targets as a bracketed list, while the starting
  // line joins them with arrows.
  const std::string labels = bracketed(where);
  const outcome o = classify(err);
  switch (o) {
    case outcome::managerCancel:
      report(log, ev, o,
             {"scheduled job cancelled at the manager's request", {{"job", j.Name}, {"where", labels}},
              fmt::format("Scheduled job {} ({}) cancelled at the manager's request", j.Name, labels)});
      break;
    case outcome::serviceStop:
      report(log, ev, o,
             {"scheduled job stopped because the service is shutting down",
              {{"job", j.Name}, {"where", labels}},
              fmt::format("Scheduled job {} ({}) stopped because the service is shutting down", j.Name,
                          labels)});
      break;
    case outcome::failed:
      report(log, ev, o,
             {"scheduled job failed", {{"job", j.Name}, {"where", labels}, {"err", err}},
              fmt::format("Scheduled job {} ({}) failed: {}", j.Name, labels, err.Message())});
      break;
    case outcome::finished:
      report(log, ev, o,
             {"scheduled job finished", {{"job", j.Name}, {"where", labels}},
              fmt::format("Scheduled job {} ({}) finished OK", j.Name, labels)});
      break;
  }
  // The error goes back unchanged after it has been logged, so the caller need not report it
  // again.
  return err;
}

Error scheduledFileRun(const Context& ctx, const std::string& cfgPath, const agent::JobSchedule& j,
                       Clock::time_point slot, const Logger& log, const serviceHandler& ev) {
  log.Info("starting scheduled file job", {{"job", j.Name},
                                           {"paths", joined(j.Paths, "; ")},
                                           {"where", joined(describeTargets(agent::Targets(j)), " -> ")},
                                           {"scheduled", longDate(slot)}});
  auto [run, stop_watch] = observeRun(ctx, log);
  update::ReleaseFunc release_marker = update::Hold(platform::AbsoluteFolder(cfgPath));
  // runFileJob gets both the run's context and the service's own. Its error is classified as it
  // comes back, with no Outcome step in between, so a manager cancel is told from a service stop
  // only if that error already matches ErrManagerCancel.
  const Error err = runFileJob(run, ctx, cfgPath, j, log);
  release_marker();
  stop_watch();

  const outcome o = classify(err);
  switch (o) {
    case outcome::managerCancel:
      report(log, ev, o,
             {"scheduled file job cancelled at the manager's request", {{"job", j.Name}},
              fmt::format("File job {} cancelled at the manager's request", j.Name)});
      break;
    case outcome::serviceStop:
      report(log, ev, o,
             {"scheduled file job stopped because the service is shutting down", {{"job", j.Name}},
              fmt::format("File job {} stopped because the service is shutting down", j.Name)});
      break;
    case outcome::failed:
      report(log, ev, o,
             {"scheduled file job failed", {{"job", j.Name}, {"err", err}},
              fmt::format("File job {} failed: {}", j.Name, err.Message())});
      break;
    case outcome::finished:
      report(log, ev, o,
             {"scheduled file job finished", {{"job", j.Name}},
              fmt::format("File job {} finished OK", j.Name)});
      break;
  }
  return err;
}

// Unlike the other scheduled bodies, this one neither classifies nor reports: the caller gets the
// bare error and has to log it. No VM names are passed, and the config path travels as arguments
// instead of through the flag parser used by pbsForm.
Error flatScheduleRun(const Context& ctx, const std::string& cfgPath, const Logger& log) {
  auto [run, stop_watch] = observeRun(ctx, log);
  std::unique_ptr<common> c = newCommon("backup");
  const Error err = backupOnce(run, *c, {"-config", cfgPath}, {}, false);
  stop_watch();
  return err;
}

}  // namespace vellbrim::cli
