// The live reporter: the process's one view of what the agent is doing,
// kept for the backup manager. It holds the state document, a tail of
// recent log records, the queue of command results and the manager's
// cancel flag. The service fills it through the setters, a backup run
// through the run observer and the file-progress sink, and every wrapped
// logger through the log tee; the live channel posts it.
//
// Locking: mu_ guards everything but results_ (its own lock) and cancel_
// (atomic). When both are held, mu_ comes first. Nothing logs, wakes the
// poster or calls a hook while holding mu_; inside mu_ only the result
// queue is called. So any task may log or call the reporter while holding
// locks of its own. A command tracker's set functions may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/observer.h"
#include "cancelwatch/cancelwatch.h"
#include "cmdresults/queue.h"
#include "cmdresults/result.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "core/mailbox.h"
#include "httpc/client.h"
#include "live/command.h"
#include "live/records.h"
#include "progress/progress.h"
#include "update/release.h"
#include "vmresult/result.h"

namespace vellbrim::live {

// Lines kept in the log tail.
inline constexpr int maxLogBuffer = 200;
// Bytes of a message or attribute value kept in a tail line.
inline constexpr size_t maxLogText = 4096;

// One decimal, halves rounded up, for non-negative values.
double round1(double f);

class teeHandler;

class Reporter final : public agent::Observer,
                       public cancelwatch::Reporter,
                       public std::enable_shared_from_this<Reporter> {
 public:
  // Use New.
  Reporter(std::string mode, Logger log);

  // Setters: each replaces one member of the state and wakes the poster
  // when the member's value changed.
  void SetFileVolumes(std::vector<FileVolume> vols);
  void SetFileRuns(std::vector<FileRun> runs);
  // None clears file_progress; the file run is over.
  void SetFileProgress(std::unique_ptr<progress::FileProgress> p) override;
  void SetHyperV(bool ok);
  void SetFileDestinations(bool ok);
  void SetFileExclusions(bool ok);
  void SetFilePackV2(bool ok);
  void SetBrowse(std::optional<Browse> b);
  void SetUpdate(std::optional<Update> u);
  void SetInventory(std::vector<VM> vms);
  void SetVolumes(std::vector<Volume> vs);
  void SetDestinations(std::vector<Destination> ds);
  void SetLocalRuns(std::vector<LocalRun> runs);
  void SetScheduleJobs(std::vector<ScheduleJob> jobs);
  // None does nothing. Otherwise queues the result (refused when its id is
  // waiting or was delivered) and wakes the poster either way.
  void SetCommandResult(std::optional<cmdresults::Result> res);
  // Does not wake the poster. A zero next clears next_run; another instant
  // replaces it. A last that is not none replaces last_run.
  void SetSchedule(Clock::time_point next, std::optional<LastRun> last);

  // The inventory's VM names in lower case; none before any inventory.
  std::optional<std::set<std::string>> VMNames();
  // Results waiting in the result queue.
  int PendingResults();

  // A log tee around inner: records at INFO and above, except "progress",
  // are copied to the tail; inner gets what it takes.
  std::shared_ptr<vellbrim::Handler> Handler(std::shared_ptr<vellbrim::Handler> inner);

  // The run observer, in its slot order.
  void DiskProgress(const std::string& name, const std::string& archive, uint64_t done,
                    uint64_t total, uint64_t sent) override;
  void Phase(const std::string& name, const std::string& phase) override;
  void RunFinished(const Error& err) override;
  void RunStarted(const std::string& command, const std::vector<std::string>& vms) override;
  void VMFinished(const std::string& name, vmresult::VMResult res) override;
  void VMStarted(const std::string& name) override;

  // The manager's cancel request, read and cleared without mu_.
  bool Cancelled() override;
  void ClearCancel() override;

  // The state as a post carries it: VM entries copied, other members shared.
  State Snapshot();
  // The result a post carries: the head of the result queue, read under mu_
  // as the poster does.
  std::optional<cmdresults::Result> ResultHead();
  // A copy of the log tail, oldest first, and the lines dropped from it.
  std::pair<std::vector<LogLine>, int> LogTail();
  // Waits for a wake of the poster; ctx.Err() when ctx ends first.
  [[nodiscard]] Error WaitWake(const Context& ctx);

  // The live channel. Configure sets the endpoint (the trimmed URL without
  // trailing "/", then "/api/v1/agent/live"; empty when the URL or the token
  // is blank) and builds a new HTTP client when anything changed; it does
  // not wake the poster.
  void Configure(std::string_view managerURL, std::string_view agentToken,
                 bool insecureSkipVerify);
  // The poster's loop, until ctx ends; then up to finalPostLimit final posts
  // within finalBudget, stopping once no command result is pending.
  void Run(const Context& ctx);
  // One post now, on the caller's task; its outcome is not reported.
  void Flush(const Context& ctx);

  // Hooks of the live channel, set by the scheduler loop before the poster
  // runs; called on the poster's task and must not block.
  std::function<void(const update::Command&)> OnUpdate;
  std::function<void(const Command&)> OnCommand;

 private:
  friend class teeHandler;

  void wake() { wake_.Put(true); }
  // Changes the state under mu_, then wakes the poster when change says
  // that it changed anything.
  template <class F>
  void set(F&& change) {
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      changed = change();
    }
    if (changed) wake();
  }
  // Replaces a shared member of the state whole, unless it holds an equal
  // value already; none clears it.
  template <class T>
  void replace(std::shared_ptr<const T> State::*member, std::optional<T> value);
  void replaceFlag(std::optional<bool> State::*member, bool value);
  VMState& vm(const std::string& name);
  // Appends a tail line; true when it is urgent.
  bool addLogLine(LogLine line, bool warnOrAbove);
  // One exchange: the wait before the next post, or a negative duration
  // when the post failed; then failed, when set, holds why.
  Duration post(const Context& ctx, Error* failed = nullptr);
  void finalPosts();

  std::mutex mu_;
  // Settings of the live channel, filled by Configure.
  std::string url_;  // the endpoint
  std::string token_;
  bool insecure_ = false;
  std::shared_ptr<httpc::Client> client_;
  State state_;
  std::vector<LogLine> logs_;
  // Tail lines are numbered in arrival order: logs_[0] is line logSeq_.
  // Every line below covered_ was carried or reported by a confirmed post,
  // so dropped_ counts the lines from covered_ that left by overflow.
  uint64_t logSeq_ = 0;
  uint64_t covered_ = 0;
  int dropped_ = 0;
  Duration interval_{0};
  Mailbox<bool> wake_;  // one pending wake absorbs further ones
  Logger log_;
  cmdresults::Queue results_;
  std::atomic<bool> cancel_{false};
};

// A reporter in mode "service" or "cli"; its own records go to log (none:
// discarded). It posts nothing until configured.
std::shared_ptr<Reporter> New(std::string mode, Logger log = Logger());

}  // namespace vellbrim::live
