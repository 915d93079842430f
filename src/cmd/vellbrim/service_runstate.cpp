/*
 * Carries a manager command or a scheduled run from arrival to a recorded end. intake puts a
 * command into a channel, submitCommand turns it into a queued run, worker carries runs out one
 * after another, and each finished run goes through done to recordFinished. Which command ids are
 * open or answered is kept in cmds, shared by these steps, so that a result is set for an id that
 * is still open. On a stop the worker's context is cancelled, then stopTakingCommands, shutdown
 * and reportStopped follow in that order.
 */
#include "cmd/vellbrim/run_state.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_bodies.h"
#include "cmd/vellbrim/service_dates.h"
#include "cmd/vellbrim/service_runctx.h"
#include "cmdresults/result.h"
#include "core/text.h"
#include "core/waker.h"
#include "platform/eventlog.h"
#include "platform/unicode.h"

namespace vellbrim::cli {

using namespace std::chrono_literals;

// The longest that shutdown waits for a cancelled run. It is a variable so that a test can shorten
// it.
Duration runShutdownGrace = 30min;

// Replaceable by tests. submitCommand copies the body when it queues the run, so a later change
// does not reach runs already queued.
commandBody commandBackupBody = runCommandBackup;
commandBody commandFileBackupBody = runCommandFileBackup;

namespace {

// Hands the result to the live reporter, when there is one.
void setResult(const cmdresults::Result& r) {
  // The local shared_ptr keeps the reporter alive through the call, even if liveReporter is
  // replaced meanwhile.
  if (std::shared_ptr<live::Reporter> rep = liveReporter.load()) rep->SetCommandResult(r);
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Marks the command answered however its body leaves.
struct answerOnExit {
  // A reference, so the run state has to outlive each run made by submitCommand.
  runState& rs;
  int64_t id;
  ~answerOnExit() { rs.answer(id); }
};

}  // namespace

void runState::take(const live::Command& c) { cmds->Take(c.ID); }

void runState::answer(int64_t id) { cmds->Answer(id); }

bool runState::answerIfOpen(int64_t id, const std::function<void()>& set) {
  return cmds->AnswerIfOpen(id, set);
}

// Comes before reportStopped: a new command that arrives after the open ones were answered is then
// refused by intake instead of staying open.
void runState::stopTakingCommands() { stopping.store(true); }

bool runState::stoppingNow() const { return stopping.load(); }

void runState::release(int64_t id) { cmds->Forget(id); }

void runState::intake(const live::Command& c, Channel<live::Command>& commands,
                      const Logger& log) {
  // The manager sends a command again until it sees a result: a copy of one
  // taken is that retry, while the first copy waits or runs and after its
  // answer, on its way or delivered, alike. It goes neither into the channel
  // nor to a refusal, and is never carried out a second time. Ids of 0 or
  // less are not tracked and go on to the loop.
  if (c.ID > 0 && !cmds->Take(c.ID)) return;
  // Tested after Take, so that a copy of a command already running is dropped quietly during a
  // stop as well, and only a new one is refused.
  if (stoppingNow()) {
    refuse(c, "the service stopped before this command was taken", log);
    return;
  }
  // TrySend does not wait for room, so a full channel costs the command a refusal and does not
  // hold up the caller.
  if (!commands.TrySend(c)) refuse(c, "the service was too busy to take this command", log);
}

void runState::refuse(const live::Command& c, const std::string& why, const Logger& log) {
  take(c);
  const bool answered =
      answerIfOpen(c.ID, [&] { setResult({.ID = c.ID, .OK = false, .Error = why}); });
  // Ids of 0 or less and ids already answered end here, with neither a result nor a log line.
  if (!answered) return;
  log.Warn("not taking a command from the manager",
           {{"id", c.ID}, {"action", c.Action}, {"why", why}});
}

// The key decides what counts as the same work. On AlreadyQueued the waiting run stands for both
// and this run is not made.
runqueue::Outcome runState::submit(const std::string& key, const std::string& name,
                                   std::function<Error(Context)> run, const Logger& log) {
  runqueue::Outcome out = q->Submit({.Key = key, .Name = name, .Do = std::move(run)});
  if (out == runqueue::Outcome::Queued) {
    log.Info("queued behind the running backup", {{"run", name}, {"key", key}});
  } else if (out == runqueue::Outcome::AlreadyQueued) {
    log.Info("already queued behind the running backup; not starting a second run",
             {{"run", name}, {"key", key}});
  }
  return out;
}

// Expects the slot's record to be in slots already, since start and remove do nothing for a key
// and slot they do not find.
runqueue::Outcome runState::submitSlot(const slotRun& r, std::function<Error(Context)> run,
                                      const Logger& log) {
  // Marked before the body runs, so that a run cut off is never taken for
  // one that did not start.
  auto marked = [this, key = r.Key, slot = r.Slot, run = std::move(run)](Context ctx) -> Error {
    slots.start(key, slot, Now());
    Error err = run(std::move(ctx));
    // The record goes whether the run failed or not. One that still carries a start time at the
    // next start belongs to a run that was cut off.
    slots.remove(key, slot);
    return err;
  };
  const runqueue::Outcome out = submit(r.Key, r.Name, std::move(marked), log);
  // The wrapper above will not run for this slot, so nothing else would remove its record.
  if (out == runqueue::Outcome::AlreadyQueued) slots.remove(r.Key, r.Slot);
  return out;
}

void runState::submitCommand(const live::Command& c, const std::string& cfgPath,
                             const Logger& log, const serviceHandler& ev) {
  const std::string name = commandRunName(c);
  commandBody body = c.Action == "dirbackup" ? commandFileBackupBody : commandBackupBody;
  // Taken before submit, because the worker may start the body and answer the id before submit
  // returns.
  take(c);
  // The body sets the command's result itself; the command's outcome never
  // travels as the run's error.
  auto run = [this, body = std::move(body), cfgPath, log, ev, c](Context ctx) -> Error {
    answerOnExit answered{*this, c.ID};
    body(withObserver(ctx), cfgPath, log, ev, c);
    return {};
  };
  if (submit(commandRunKey(c), name, std::move(run), log) != runqueue::Outcome::AlreadyQueued) {
    return;
  }
  // OK is true because a run with the same key is still to start. For example, VMs "B", " a" and
  // then "A", "b" both give backup:pbs/a,b.
  answerIfOpen(c.ID, [&] {
    setResult({.ID = c.ID, .OK = true, .Error = "already queued behind the running backup"});
  });
}

// Returns when Next has no more runs to give, as after ctx ended. A run in progress is not
// abandoned: its body must return first.
void runState::worker(const Context& ctx, const Logger&) {
  for (;;) {
    auto [run, ok] = q->Next(ctx);
    if (!ok) return;
    runqueue::Finished f{.Key = run.Key, .Name = run.Name, .Started = Now(), .At = {}, .Err = {}};
    f.Err = run.Do(ctx);
    f.At = Now();
    // Comes before the send, so that whoever receives the finished run finds the queue done with
    // it.
    q->Finish();
    // Also after ctx ended: shutdown receives what the cancelled run left.
    (void)done.Send(Context::Background(), std::move(f));
  }
}

// Needs the worker's context cancelled and workerDone closed once worker has returned, or it lasts
// the whole grace. After the grace the run may still be going, so the run state must stay alive.
void runState::shutdown(Channel<bool>& workerDone, serviceState& st, const Logger& log,
                        const serviceHandler& ev) {
  if (q->Busy()) {
    log.Info("a run is in flight; waiting for it to finish its cleanup before the service stops");
  }
  const auto deadline = std::chrono::steady_clock::now() + runShutdownGrace;
  auto wake = std::make_shared<Waker>();
  // Both are watched before the first check, so that a run that ends between a check and the wait
  // still wakes it.
  done.Watch(wake);
  workerDone.Watch(wake);
  auto recordBuffered = [&] {
    while (std::optional<runqueue::Finished> f = done.TryRecv()) recordFinished(*f, st, log, ev);
  };
  for (;;) {
    recordBuffered();
    // The worker sends its last run before its task closes workerDone.
    if (workerDone.Drained()) {
      // Catches a run sent after the drain above but before workerDone was found closed.
      recordBuffered();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log.Error("a cancelled run has not finished its cleanup; the service is exiting anyway",
                {{"waited", runShutdownGrace}});
      return;
    }
    // The service's context has ended already; only the sources and the
    // deadline end this wait.
    wake->Wait(Context::Background(), deadline);
  }
}

// Leaves the slot records as they are, which lets the next start find a scheduled run. It sets no
// command results; that is left to reportStopped.
void runState::dropWaiting(const Logger& log, const serviceHandler& ev) {
  for (const runqueue::Run& r : q->Drain()) {
    if (std::optional<slotRun> rec = slots.waiting(r.Key)) {
      log.Warn("the service stopped before this scheduled run started; it runs at the next start "
               "if its slot is still inside the catch-up window",
               {{"run", r.Name}, {"scheduled", shortDate(rec->Slot)}});
      ev.event(platform::kEventWarning,
               fmt::format("The service stopped before {} scheduled for {} started; it runs at the "
                           "next start if that is still inside the catch-up window",
                           r.Name, shortDate(rec->Slot)));
      continue;
    }
    log.Warn("the service stopped before this run started; its command is answered as not run",
             {{"run", r.Name}, {"key", r.Key}});
    ev.event(platform::kEventWarning,
             fmt::format("The service stopped before {} started; the manager's command was not run",
                         r.Name));
  }
}

// Called after shutdown, so that a body that ends within the grace can still give its own result.
void runState::reportStopped(const Logger& log) {
  std::vector<int64_t> ids = cmds->AnswerOpen([](int64_t id) {
    setResult({.ID = id, .OK = false, .Error = "the service stopped before this command finished"});
  });
  if (ids.empty()) return;
  log.Warn("commands were still open when the service stopped; reporting them as not run",
           {{"count", ids.size()}, {"ids", fmt::format("[{}]", fmt::join(ids, " "))}});
}

void recordFinished(const runqueue::Finished& f, serviceState& st, const Logger& log,
                    const serviceHandler& ev) {
  // Other runs leave the state, its file and the event log untouched.
  if (f.Key != flatRunKey) return;
  st.LastRunFinished = f.At;
  if (f.Err) {
    st.LastRunError = f.Err.Message();
    log.Error("scheduled backup failed", {{"err", f.Err}});
    ev.event(platform::kEventError, "Scheduled backup failed: " + st.LastRunError);
  } else {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(f.At - f.Started).count();
    log.Info("scheduled backup finished", {{"secs", secs}});
    ev.event(platform::kEventInformation, "Scheduled backup finished OK");
  }
  st.save(log);
}

// Spelling that makes no difference is evened out, so that equal work gets equal keys. For files
// the job comes before the id and the id before the paths, whose order counts.
std::string commandRunKey(const live::Command& c) {
  if (c.Action == "dirbackup") {
    if (!blank(c.FileJob)) return "filejob:" + platform::ToLower(c.FileJob);
    if (!blank(c.FileID)) return "file:" + platform::ToLower(c.FileID);
    return "file:" + platform::ToLower(fmt::format("{}", fmt::join(c.FilePaths, "|")));
  }
  std::string where;
  if (!c.Chain.empty()) {
    where = fmt::format("{}", fmt::join(describeTargets(c.Chain), "->"));
  } else {
    where = blank(c.Destination) ? "PBS" : std::string(TrimSpace(c.Destination));
  }
  std::vector<std::string> vms;
  vms.reserve(c.VMs.size());
  for (const std::string& vm : c.VMs) vms.push_back(platform::ToLower(TrimSpace(vm)));
  // Sorted after lower-casing: raw bytes would put "B" before "a" but "A" before "b", giving two
  // orders for the same VMs.
  std::sort(vms.begin(), vms.end());
  return "backup:" + platform::ToLower(where) + "/" + fmt::format("{}", fmt::join(vms, ","));
}

// Keeps the manager's own spelling and order, as this text is for logs and events and is not
// compared.
std::string commandRunName(const live::Command& c) {
  if (c.Action == "dirbackup") {
    if (!blank(c.FileJob)) return "file backup of job " + c.FileJob;
    return fmt::format("file backup of {}", fmt::join(c.FilePaths, "; "));
  }
  if (c.VMs.empty()) return "backup of every selected VM";
  return fmt::format("backup of {}", fmt::join(c.VMs, ","));
}

}  // namespace vellbrim::cli
