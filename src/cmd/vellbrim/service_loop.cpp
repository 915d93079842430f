#include "cmd/vellbrim/service_loop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/enroll.h"
#include "agent/file_volumes.h"
#include "agent/identity.h"
#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_apply.h"
#include "cmd/vellbrim/service_commands.h"
#include "cmd/vellbrim/service_dates.h"
#include "cmd/vellbrim/service_filejob.h"
#include "cmd/vellbrim/service_files.h"
#include "cmd/vellbrim/service_jobs.h"
#include "cmd/vellbrim/service_localui.h"
#include "cmd/vellbrim/service_resume.h"
#include "cmd/vellbrim/service_slotruns.h"
#include "cmd/vellbrim/service_targets.h"
#include "cmd/vellbrim/service_update.h"
#include "config/schedule.h"
#include "core/gotext.h"
#include "core/text.h"
#include "platform/unicode.h"
#include "platform/winpath.h"
#include "report/send.h"
#include "schedjob/job.h"

namespace vellbrim::cli {

std::atomic<bool> localUIDirty{false};

namespace {

// Ticks from a task of its own until stopped.
class threadTicker final : public loopTicker {
 public:
  explicit threadTicker(Duration period)
      : thread_([this, period](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          while (!cv.wait_for(lock, stop, period, [] { return false; }) &&
                 !stop.stop_requested()) {
            C.TrySend(Now());
          }
        }) {}
  void Stop() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

}  // namespace

std::function<std::shared_ptr<loopTicker>(Duration)> newLoopTicker = [](Duration period) {
  return std::shared_ptr<loopTicker>(std::make_shared<threadTicker>(period));
};
std::function<void(runState&)> afterSchedulerPass;
std::function<void(const Context&, const live::Command&, const std::string&, const Logger&,
                   const serviceHandler&, runState&)>
    commandDispatch = runCommand;

namespace {

// Whether period has passed since last: also when last is unset or the
// clock was set back before it.
bool elapsed(Clock::time_point last, Clock::time_point now, Duration period) {
  return last == config::kZeroTime || now < last || now - last >= period;
}

// How late a slot at or before now runs, rounded to the minute with halves
// up.
Duration lateBy(Clock::time_point now, Clock::time_point slot) {
  return std::chrono::floor<std::chrono::minutes>(now - slot + std::chrono::seconds(30));
}

// What one pass of the loop carries: at most one of these.
struct wake {
  std::optional<live::Command> command;
  std::optional<update::Command> offer;
  std::optional<runqueue::Finished> finished;
  std::optional<std::string> blocked;  // a version the result watcher found failed
  std::optional<int> helperEnded;      // the exit code of the upgrade helper
  bool stop = false;
};

struct loaded {
  config::Config cfg;
  config::Schedule flat;
};

// The loop's task and everything it owns.
class scheduler {
 public:
  scheduler(const Context& ctx, std::string cfgPath, Logger log,
            std::optional<platform::EventSource> elog)
      : ctx_(ctx), cfgPath_(std::move(cfgPath)), log_(std::move(log)) {
    ev_.configPath = cfgPath_;
    ev_.log = log_;
    ev_.eventLog = std::move(elog);
  }

  void run();

 private:
  void setUp();
  wake next();
  void pass(wake w);
  std::optional<loaded> load();
  void describe(const loaded& l, Clock::time_point now);
  void idle(loaded l, Clock::time_point now);
  void publishJobs(const config::Config& cfg, Clock::time_point now);
  void dueRuns(const loaded& l, Clock::time_point now);
  void stop();

  const Context ctx_;
  const std::string cfgPath_;
  Logger log_;
  serviceHandler ev_;

  serviceState st_;
  Clock::time_point lastPoll_{};
  Clock::time_point lastInventory_{};
  Clock::time_point lastFlush_{};
  std::string lastSchedule_;
  int64_t lastCommand_ = 0;
  // Set while the upgrade helper for updating_ runs; no offer is taken then.
  bool updateStarted_ = false;
  std::string updating_;
  std::string lastConfigError_;
  std::map<std::string, std::vector<std::string>> missing_;
  schedjob::MissingCheck missingCheck_;
  // Set once the runs the last process recorded have been gone through.
  bool resumed_ = false;

  std::shared_ptr<live::Reporter> reporter_;
  CancelFunc cancelReporter_;
  std::jthread poster_;
  std::unique_ptr<localUIServer> ui_;
  std::shared_ptr<runState> rs_ = std::make_shared<runState>();
  std::shared_ptr<Channel<bool>> workerDone_ = std::make_shared<Channel<bool>>(1);
  std::jthread worker_;
  std::shared_ptr<Channel<live::Command>> commands_ =
      std::make_shared<Channel<live::Command>>(commandQueueDepth);
  std::shared_ptr<Channel<update::Command>> offers_ = std::make_shared<Channel<update::Command>>(1);
  std::shared_ptr<Channel<std::string>> blocked_ = std::make_shared<Channel<std::string>>(1);
  std::shared_ptr<Channel<int>> helperEnded_ = std::make_shared<Channel<int>>(1);
  CancelFunc stopWatcher_;
  std::jthread watcher_;
  std::shared_ptr<loopTicker> ticker_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::mt19937 pick_{std::random_device{}()};
};

void scheduler::setUp() {
  st_ = loadServiceState();

  reporter_ = live::New("service", log_);
  liveReporter.store(reporter_);
  // Every record from here on also goes to the reporter's log tail.
  log_ = Logger(teeToLiveReporter(log_.handler()));
  rs_->slots.open(slotRunsPath(), log_);

  // The hooks run on the poster's task and never wait. They are set before
  // the poster starts; the channels they feed are shared with them.
  reporter_->OnUpdate = [offers = offers_](const update::Command& c) { offers->TrySend(c); };
  reporter_->OnCommand = [rs = rs_, commands = commands_, log = log_](const live::Command& c) {
    rs->intake(c, *commands, log);
  };

  if (std::vector<live::FileRun> runs = loadFileRuns(cfgPath_); !runs.empty()) {
    reporter_->SetFileRuns(std::move(runs));
  }

  // The result of an update that restarted this service is looked for
  // before the first post, whose reply may offer the same version again:
  // one that did not stay installed is blocked first. A result that comes
  // later is the watcher's, which hands such a version to this task.
  const bool reported =
      takeUpdateResult(agentDataDir(), std::string(agent::Version), log_, ev_,
                       [this](const std::string& v) { blockUpdate(st_, v, log_); });

  // The reporter outlives ctx so that its final posts carry the answers of
  // the stop sequence.
  auto [rctx, cancel] = WithCancel(WithoutCancel(ctx_));
  cancelReporter_ = cancel;
  poster_ = std::jthread([r = reporter_, rctx] { r->Run(rctx); });

  agent::ReclaimHeldSnapshots(cfgPath_, log_);
  ui_ = startLocalUI(ctx_, cfgPath_, log_, [] { localUIDirty = true; });

  worker_ = std::jthread([rs = rs_, done = workerDone_, ctx = ctx_, log = log_] {
    rs->worker(ctx, log);
    done->Close();
  });

  if (!reported) {
    auto [wctx, stopWatcher] = WithCancel(ctx_);
    stopWatcher_ = stopWatcher;
    watcher_ = std::jthread([ctx = wctx, log = log_, ev = ev_, blocked = blocked_] {
      watchUpdateResult(ctx, agentDataDir(), std::string(agent::Version), log, ev,
                        [blocked](const std::string& v) { (void)blocked->TrySend(v); });
    });
  }

  ticker_ = newLoopTicker(schedulerTick);
  commands_->Watch(waker_);
  offers_->Watch(waker_);
  blocked_->Watch(waker_);
  helperEnded_->Watch(waker_);
  rs_->done.Watch(waker_);
  ticker_->C.Watch(waker_);
}

// Waits for the next event; when several are ready, one at random.
wake scheduler::next() {
  enum { kCommand, kOffer, kFinished, kBlocked, kHelperEnded, kTick, kStop };
  for (;;) {
    std::vector<int> ready;
    if (commands_->HasItem()) ready.push_back(kCommand);
    if (offers_->HasItem()) ready.push_back(kOffer);
    if (blocked_->HasItem()) ready.push_back(kBlocked);
    if (helperEnded_->HasItem()) ready.push_back(kHelperEnded);
    if (rs_->done.HasItem()) ready.push_back(kFinished);
    if (ticker_->C.HasItem()) ready.push_back(kTick);
    if (ctx_.Done()) ready.push_back(kStop);
    if (ready.empty()) {
      waker_->Wait(ctx_);
      continue;
    }
    wake w;
    // Only this task receives from these channels, so a ready one still
    // holds its item.
    switch (ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(pick_)]) {
      case kCommand:
        w.command = commands_->TryRecv();
        break;
      case kOffer:
        w.offer = offers_->TryRecv();
        break;
      case kFinished:
        w.finished = rs_->done.TryRecv();
        break;
      case kBlocked:
        w.blocked = blocked_->TryRecv();
        break;
      case kHelperEnded:
        w.helperEnded = helperEnded_->TryRecv();
        break;
      case kTick:
        ticker_->C.TryRecv();
        break;
      default:
        w.stop = true;
    }
    return w;
  }
}

void scheduler::run() {
  setUp();
  // The first pass runs at once, as an idle wake.
  for (wake w;; w = next()) {
    if (w.stop) break;
    pass(std::move(w));
    if (afterSchedulerPass) afterSchedulerPass(*rs_);
  }
  stop();
}

std::optional<loaded> scheduler::load() {
  Error err;
  Result<config::Config> cfg = config::LoadConfig(cfgPath_);
  if (cfg) {
    Result<config::Schedule> flat = cfg->Schedule.Parse();
    if (flat) {
      lastConfigError_.clear();
      return loaded{std::move(*cfg), std::move(*flat)};
    }
    err = flat.error();
  } else {
    err = cfg.error();
  }
  const std::string msg = "cannot load config; retrying";
  const std::string text = msg + ": " + err.Message();
  if (text != lastConfigError_) {
    lastConfigError_ = text;
    log_.Error(msg, {{"err", err}});
    ev_.event(platform::kEventError, text);
  }
  return std::nullopt;
}

void scheduler::pass(wake w) {
  if (w.blocked) {
    blockUpdate(st_, *w.blocked, log_);
    return;
  }
  if (w.helperEnded) {
    // Gone with this service still running: the update did not happen, and
    // offers are taken again.
    helperEnded(st_, updating_, *w.helperEnded, log_, ev_);
    updateStarted_ = false;
    updating_.clear();
    return;
  }
  const Clock::time_point now = Now();
  if (w.finished) {
    recordFinished(*w.finished, st_, log_, ev_);
    lastPoll_ = config::kZeroTime;  // the next idle pass polls the manager
  }
  // A command or offer of a pass that cannot load stays undone: the
  // command's id is released, so that the manager's next copy is taken.
  std::optional<loaded> l = load();
  if (!l) {
    if (w.command) rs_->release(w.command->ID);
    return;
  }
  reporter_->Configure(TrimSpace(l->cfg.Report.URL), l->cfg.AgentToken,
                       l->cfg.Report.InsecureSkipVerify);

  bool refresh = elapsed(lastInventory_, now, inventoryEvery);
  if (!refresh) refresh = localUIDirty.exchange(false);
  if (refresh) {
    refreshInventory(ctx_, l->cfg, log_);
    refreshTargets(l->cfg, log_);
    lastInventory_ = now;
  }

  if (w.command) {
    if (w.command->ID == lastCommand_) {
      log_.Warn("ignoring a repeated command from the manager", {{"id", w.command->ID}});
      return;
    }
    lastCommand_ = w.command->ID;
    commandDispatch(ctx_, *w.command, cfgPath_, log_, ev_, *rs_);
    return;
  }

  describe(*l, now);
  if (w.offer) {
    if (!updateStarted_ &&
        applyUpdate(ctx_, l->cfg, st_, log_, ev_, *rs_, *w.offer,
                    [ended = helperEnded_](int code) { (void)ended->TrySend(code); })) {
      updateStarted_ = true;
      updating_ = w.offer->Version;
      // A result from here on is the new helper's, which helperEnded takes.
      if (watcher_.joinable()) {
        stopWatcher_(Error());
        watcher_.join();
      }
    }
    return;
  }
  idle(std::move(*l), now);
}

void scheduler::describe(const loaded& l, Clock::time_point now) {
  Result<std::vector<agent::JobSchedule>> jobs = agent::JobSchedules(l.cfg.Schedule);
  const std::string from = l.cfg.Schedule.Origin();
  const std::string text = (jobs ? jobScheduleSummary(*jobs, config::kZeroTime) : "") + "/" +
                           l.flat.String() + "/" + from;
  if (text == lastSchedule_) return;
  lastSchedule_ = text;
  if (!jobs) {
    log_.Warn("schedule: the jobs list is not usable, so nothing will run; polling and "
              "heartbeating only until it is fixed",
              {{"err", jobs.error()}});
  } else if (!jobs->empty()) {
    log_.Info("schedule loaded", {{"jobs", jobs->size()},
                                  {"detail", jobScheduleSummary(*jobs, now)},
                                  {"from", from}});
  } else if (l.flat.Enabled()) {
    log_.Info("schedule loaded",
              {{"times", l.flat.String()}, {"from", from}, {"next", longDate(l.flat.Next(now))}});
  } else {
    log_.Info("no schedule configured; polling and heartbeating only until a time is set");
  }
}

void scheduler::idle(loaded l, Clock::time_point now) {
  report::Spool sp = idleSpool(cfgPath_, log_);
  const Clock::time_point since = now < lastFlush_ ? config::kZeroTime : lastFlush_;
  if (report::FlushDue(since, now, report::IdleFlushEvery, sp.Len())) {
    idleFlushSpool(ctx_, sp, l.cfg.Report, log_);
    lastFlush_ = now;
  }

  if (elapsed(lastPoll_, now, l.flat.Poll)) {
    pollManager(ctx_, l.cfg, cfgPath_, log_);
    st_.LastPoll = now;
    lastPoll_ = now;
    st_.save(log_);
    std::optional<loaded> again = load();
    if (!again) return;
    l = std::move(*again);
    now = Now();
  }

  if (st_.LastSlot == config::kZeroTime) {
    const Clock::time_point last = l.flat.Last(now);
    st_.LastSlot = last == config::kZeroTime ? now : last;
    st_.save(log_);
  }

  const Clock::time_point next = l.flat.Next(now);
  reporter_->SetSchedule(next, std::nullopt);
  publishJobs(l.cfg, now);
  if (next != st_.NextRun) {
    st_.NextRun = next;
    st_.save(log_);
    if (next != config::kZeroTime) log_.Info("next backup scheduled", {{"at", longDate(next)}});
  }
  dueRuns(l, now);
}

void scheduler::publishJobs(const config::Config& cfg, Clock::time_point now) {
  Result<std::vector<agent::JobSchedule>> jobs = agent::JobSchedules(cfg.Schedule);
  if (!jobs) {
    log_.Warn("scheduled jobs are not usable", {{"err", jobs.error()}});
    return;
  }
  if (jobs->empty()) {
    reporter_->SetScheduleJobs({});
    return;
  }
  std::vector<schedjob::Job> shapes;
  for (const agent::JobSchedule& j : *jobs) shapes.push_back(jobFromConfig(j));
  if (missingCheck_.Due(schedjob::Keys(shapes), now, schedjob::MissingEvery)) {
    missing_ = missingSources(*jobs, reporter_->VMNames().value_or(std::set<std::string>{}));
  }
  std::vector<live::ScheduleJob> list;
  for (const agent::JobSchedule& j : *jobs) {
    live::ScheduleJob s = liveJob(j);
    s.Destination.clear();
    s.Destinations = agent::Targets(j);
    if (auto m = missing_.find(platform::ToLower(j.Name)); m != missing_.end()) {
      s.MissingSources = m->second;
    }
    if (Clock::time_point n = j.Schedule->Next(now); n != config::kZeroTime) s.NextRun = n;
    list.push_back(std::move(s));
  }
  reporter_->SetScheduleJobs(std::move(list));
}

void scheduler::dueRuns(const loaded& l, Clock::time_point now) {
  Result<std::vector<agent::JobSchedule>> jobs = agent::JobSchedules(l.cfg.Schedule);
  if (!jobs) {
    log_.Error("cannot run the scheduled jobs", {{"err", jobs.error()}});
    return;
  }
  if (!resumed_) {
    resumed_ = true;
    resumeSlotRuns(ctx_, cfgPath_, l.cfg, *jobs, l.flat, st_, now, log_, ev_, *rs_);
  }
  if (!jobs->empty()) {
    if (!st_.JobSlots) st_.JobSlots.emplace();
    if (!st_.JobSchedules) st_.JobSchedules.emplace();
    // The file is written when the maps changed since it was last written,
    // so a pass that only submits a due run saves once.
    std::pair saved{*st_.JobSlots, *st_.JobSchedules};
    auto save = [this, &saved] {
      st_.save(log_);
      saved = {*st_.JobSlots, *st_.JobSchedules};
    };
    st_.JobSlots = runDueJobs(cfgPath_, *jobs, &*st_.JobSlots, &*st_.JobSchedules, save, now,
                              log_, ev_, *rs_);
    if (saved != std::pair{*st_.JobSlots, *st_.JobSchedules}) st_.save(log_);
    return;
  }
  const bool slots = st_.JobSlots && !st_.JobSlots->empty();
  const bool prints = st_.JobSchedules && !st_.JobSchedules->empty();
  if (slots || prints) {
    std::set<std::string> dropped;
    if (slots) {
      for (const auto& [name, _] : *st_.JobSlots) dropped.insert(name);
    }
    if (prints) {
      for (const auto& [name, _] : *st_.JobSchedules) dropped.insert(name);
    }
    agent::ArmJobs({}, st_.JobSlots ? &*st_.JobSlots : nullptr,
                   st_.JobSchedules ? &*st_.JobSchedules : nullptr, now);
    log_.Info("no scheduled jobs; forgot the per-job schedule state",
              {{"dropped", fmt::format("{}", fmt::join(dropped, ", "))}});
    st_.save(log_);
  }

  auto [slot, due] = l.flat.Due(now, st_.LastSlot);
  if (slot == config::kZeroTime) return;
  if (!due) {
    log_.Warn("missed scheduled backup (host off or service stopped); outside the catch-up "
              "window, skipping",
              {{"scheduled", shortDate(slot)}});
    ev_.event(platform::kEventWarning, "Missed the backup scheduled for " + shortDate(slot) +
                                           "; it was outside the catch-up window");
    st_.LastSlot = slot;
    st_.save(log_);
    return;
  }
  log_.Info("starting scheduled backup",
            {{"scheduled", shortDate(slot)}, {"late", FormatDuration(lateBy(now, slot))}});
  const slotRun rec = flatSlotRun(slot, now);
  rs_->slots.add(rec);
  st_.LastSlot = slot;
  st_.LastRunStarted = now;
  st_.LastRunFinished = config::kZeroTime;
  st_.LastRunError.clear();
  st_.save(log_);
  submitFlatRun(cfgPath_, rec, log_, *rs_);
}

void scheduler::stop() {
  rs_->stopTakingCommands();
  rs_->shutdown(*workerDone_, st_, log_, ev_);
  rs_->dropWaiting(log_, ev_);
  // Answered before the reporter stops, so that its final posts carry them.
  rs_->reportStopped(log_);
  ticker_->Stop();
  cancelReporter_(Error());
  poster_.join();
  // Nothing calls the hooks once the poster has ended; dropping them breaks
  // the cycle reporter - hook - logger - log tee - reporter.
  reporter_->OnCommand = nullptr;
  reporter_->OnUpdate = nullptr;
  joinShareProbes();
  // A run that outlived the grace is left behind: the process is about to
  // end, and the worker holds only shared state.
  if (workerDone_->Drained()) {
    worker_.join();
  } else {
    worker_.detach();
  }
  ui_.reset();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace

void schedulerLoop(const Context& ctx, const std::string& cfgPath, const Logger& log,
                   std::optional<platform::EventSource> elog) {
  scheduler(ctx, cfgPath, log, std::move(elog)).run();
}

void pollManager(const Context& ctx, config::Config cfg, const std::string& cfgPath,
                 const Logger& log) {
  if (TrimSpace(cfg.Report.URL).empty()) return;
  auto [pctx, cancel] = WithTimeout(ctx, pollBudget);
  agent::EnrollResult r = agent::EnsureEnrolled(pctx, cfg, cfgPath, log);
  cancel(Error());
  if (r.err) log.Warn("could not refresh configuration from the manager", {{"err", r.err}});
  if (r.status && !r.status->Assigned) {
    log.Info("registered with the manager, waiting to be assigned", {{"status", r.status->Status}});
  }
}

report::Spool idleSpool(const std::string& cfgPath, const Logger& log) {
  report::Spool sp;
  sp.Dir = report::DefaultSpoolDir(platform::DirPath(cfgPath));
  sp.Log = log;
  return sp;
}

void idleFlushSpool(const Context& ctx, const report::Spool& sp, const report::Config& rcfg,
                    const Logger& log) {
  auto [fctx, cancel] = WithTimeout(ctx, flushBudget);
  report::FlushResult r = sp.Flush(fctx, rcfg, log);
  cancel(Error());
  if (!r.err) {
    if (r.delivered > 0) {
      log.Info("spooled reports delivered on the idle heartbeat",
               {{"count", r.delivered}, {"remaining", r.remaining}});
    }
    return;
  }
  if (ctx.Done()) return;
  log.Warn("spooled reports not delivered on the idle heartbeat",
           {{"delivered", r.delivered}, {"remaining", r.remaining}, {"err", r.err}});
}

std::string jobScheduleSummary(const std::vector<agent::JobSchedule>& jobs, Clock::time_point now) {
  std::vector<std::string> entries;
  for (const agent::JobSchedule& j : jobs) {
    std::string e = j.Name + " " + fmt::format("{}", fmt::join(j.Times.value_or(std::vector<std::string>{}), ","));
    if (!j.Weekdays.empty()) e += " (" + fmt::format("{}", fmt::join(j.Weekdays, ",")) + ")";
    if (now != config::kZeroTime) {
      if (Clock::time_point n = j.Schedule->Next(now); n != config::kZeroTime) {
        e += " next " + longDate(n);
      }
    }
    entries.push_back(std::move(e));
  }
  return fmt::format("{}", fmt::join(entries, "; "));
}

}  // namespace vellbrim::cli
