// The record the scheduler loop shares with its one run worker: the run
// queue, the channel of finished runs, the tracker of manager command ids,
// the version of a deferred update offer and the stopping flag; with the
// operations that take, queue and answer manager commands and that wind the
// worker down at service stop. Every manager command id taken is answered
// exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cmd/vellbrim/service_files.h"
#include "cmd/vellbrim/service_slotruns.h"
#include "cmdresults/tracker.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "live/command.h"
#include "runqueue/queue.h"

namespace vellbrim::cli {

// The run key of the flat schedule.
inline constexpr char flatRunKey[] = "schedule:flat";
// Finished runs the worker may hand over before the loop receives them.
inline constexpr size_t runResultBuffer = 16;
// Manager commands that may wait for the scheduler loop.
inline constexpr size_t commandQueueDepth = 16;
// How long the service waits at stop for a cancelled run to clean up.
// Tests shorten it.
extern Duration runShutdownGrace;

// The body of a manager command's run: ctx carries the live reporter as
// observer; it hands the command's result to the reporter itself.
using commandBody = std::function<void(const Context& ctx, const std::string& cfgPath,
                                       const Logger& log, const serviceHandler& ev,
                                       const live::Command& c)>;
// The bodies submitCommand runs: runCommandBackup and runCommandFileBackup.
// Tests script them.
extern commandBody commandBackupBody;
extern commandBody commandFileBackupBody;

// One per service process, made by the scheduler loop; not copied.
struct runState {
  std::unique_ptr<runqueue::Queue> q = runqueue::New();
  Channel<runqueue::Finished> done{runResultBuffer};
  // Empty when none; read and written only by the self-update driver.
  std::string deferredUpdate;
  std::unique_ptr<cmdresults::Tracker> cmds = cmdresults::NewTracker();
  // Set once, when the loop leaves its loop; never cleared.
  std::atomic<bool> stopping{false};
  // The scheduled runs handed to q that have not ended.
  slotRuns slots;

  // Records c's id; an id taken before keeps its state.
  void take(const live::Command& c);
  // Marks id answered without sending anything.
  void answer(int64_t id);
  // When id was taken and is open: marks it answered and calls set (which
  // hands the result to the live reporter) under the tracker's lock.
  bool answerIfOpen(int64_t id, const std::function<void()>& set);
  void stopTakingCommands();
  bool stoppingNow() const;
  // Makes an open id unknown again: the loop dropped its command undone, and
  // the manager's next copy is taken afresh.
  void release(int64_t id);
  // The command hook of the live reporter, on its posting task: ignores a
  // copy of an id the tracker knows, open or answered; otherwise takes c and
  // puts it into the loop's channel without waiting, or refuses it when the
  // service is stopping or the channel is full.
  void intake(const live::Command& c, Channel<live::Command>& commands, const Logger& log);
  // Answers c with ok false and why, unless its id was answered already.
  void refuse(const live::Command& c, const std::string& why, const Logger& log);
  // Hands a run to the queue and logs when it waits or was dropped.
  runqueue::Outcome submit(const std::string& key, const std::string& name,
                           std::function<Error(Context)> run, const Logger& log);
  // Queues the scheduled run that slots records as r: the worker marks it
  // started before run and removes it once run returns. One whose key
  // already waits is dropped, and so is its record.
  runqueue::Outcome submitSlot(const slotRun& r, std::function<Error(Context)> run,
                               const Logger& log);
  // Queues a manager "backup" or "dirbackup" as a run whose body answers
  // the command; one whose key already waits is answered at once.
  void submitCommand(const live::Command& c, const std::string& cfgPath, const Logger& log,
                     const serviceHandler& ev);
  // The worker task's body: runs the queued runs one at a time until ctx
  // ends, handing each finished one over on done.
  void worker(const Context& ctx, const Logger& log);
  // At service stop, after ctx ended and stopTakingCommands: waits up to
  // runShutdownGrace for the worker task, which closes workerDone when it
  // returns, recording every run that finishes meanwhile.
  void shutdown(Channel<bool>& workerDone, serviceState& st, const Logger& log,
                const serviceHandler& ev);
  // After shutdown: takes the runs still waiting out of the queue, and
  // logs and writes a warning event for each. A scheduled run stays
  // recorded in slots for the next start; a manager command's run is
  // answered by reportStopped.
  void dropWaiting(const Logger& log, const serviceHandler& ev);
  // Answers every open command id as not run, in the order taken.
  void reportStopped(const Logger& log);
};

// The loop's bookkeeping of one finished run: only the flat schedule's run
// is recorded in st (and saved), logged and written as an event.
void recordFinished(const runqueue::Finished& f, serviceState& st, const Logger& log,
                    const serviceHandler& ev);

// The run key and the display name of a manager command's run.
std::string commandRunKey(const live::Command& c);
std::string commandRunName(const live::Command& c);

}  // namespace vellbrim::cli
