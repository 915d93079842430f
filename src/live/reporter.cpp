/*
 * Keeps the live state document up to date while runs, schedules and inventories change, and hands
 * out copies of it. Most setters pass set a function that edits state_ and returns whether
 * anything changed, while schedule, phase and disk reports edit it directly under mu_. RunStarted
 * resets the VM list, the calls for single VMs fill it in by name, and RunFinished turns the run
 * into LastRun and returns to idle. Command results and log lines are kept beside the document, in
 * their own queue and buffer.
 */
#include "live/reporter.h"

#include <algorithm>
#include <cmath>

#include "platform/unicode.h"

namespace vellbrim::live {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// A disk's rates are recomputed at most this often.
constexpr double kRateSampleSeconds = 2.0;

VMState pendingVM(const std::string& name) {
  VMState v;
  v.Name = name;
  v.Status = "pending";
  return v;
}

}  // namespace

double round1(double f) { return std::floor(f * 10 + 0.5) / 10; }

Reporter::Reporter(std::string mode, Logger log) : log_(std::move(log)) {
  state_.Mode = std::move(mode);
}

std::shared_ptr<Reporter> New(std::string mode, Logger log) {
  return std::make_shared<Reporter>(std::move(mode), std::move(log));
}

// Swaps in a new object rather than changing the old one, so snapshots that share the old one keep
// their contents. An empty value clears the member.
template <class T>
void Reporter::replace(std::shared_ptr<const T> State::*member, std::optional<T> value) {
  set([&] {
    const std::shared_ptr<const T>& now = state_.*member;
    // Nothing changes when both sides are empty or both hold equal values. A first empty list is a
    // change, since the member was null until then.
    if (now ? value && *now == *value : !value) return false;
    state_.*member = value ? std::make_shared<const T>(std::move(*value)) : nullptr;
    return true;
  });
}

void Reporter::replaceFlag(std::optional<bool> State::*member, bool value) {
  set([&] {
    // An unset flag is not equal to false, so the first report of false is stored and counts as a
    // change.
    if (state_.*member == value) return false;
    state_.*member = value;
    return true;
  });
}

void Reporter::SetFileVolumes(std::vector<FileVolume> vols) {
  replace(&State::FileVolumes, std::optional(std::move(vols)));
}

void Reporter::SetFileRuns(std::vector<FileRun> runs) {
  replace(&State::FileRuns, std::optional(std::move(runs)));
}

// Every copy differs from the last in its time, at least.
void Reporter::SetFileProgress(std::unique_ptr<progress::FileProgress> p) {
  // A null argument gives a null pointer here and so clears the progress.
  std::shared_ptr<const progress::FileProgress> v = std::move(p);
  set([&] {
    state_.FileProgress = std::move(v);
    return true;
  });
}

void Reporter::SetHyperV(bool ok) { replaceFlag(&State::HyperV, ok); }

void Reporter::SetFileDestinations(bool ok) { replaceFlag(&State::FileDestinations, ok); }

void Reporter::SetFileExclusions(bool ok) { replaceFlag(&State::FileExclusions, ok); }

void Reporter::SetFilePackV2(bool ok) { replaceFlag(&State::FilePackV2, ok); }

void Reporter::SetBrowse(std::optional<Browse> b) { replace(&State::Browse, std::move(b)); }

void Reporter::SetUpdate(std::optional<Update> u) { replace(&State::Update, std::move(u)); }

void Reporter::SetInventory(std::vector<VM> vms) {
  replace(&State::Inventory, std::optional(std::move(vms)));
}

void Reporter::SetVolumes(std::vector<Volume> vs) {
  replace(&State::Volumes, std::optional(std::move(vs)));
}

void Reporter::SetDestinations(std::vector<Destination> ds) {
  replace(&State::Destinations, std::optional(std::move(ds)));
}

void Reporter::SetLocalRuns(std::vector<LocalRun> runs) {
  replace(&State::LocalRuns, std::optional(std::move(runs)));
}

void Reporter::SetScheduleJobs(std::vector<ScheduleJob> jobs) {
  replace(&State::ScheduleJobs, std::optional(std::move(jobs)));
}

void Reporter::SetCommandResult(std::optional<cmdresults::Result> res) {
  // No result means nothing to queue; results already waiting stay. The document's own
  // CommandResult is not touched here.
  if (!res) return;
  set([&] {
    results_.Add(*res);
    return true;
  });
}

// A zero next time clears NextRun, but a missing last run leaves the stored LastRun as it was.
void Reporter::SetSchedule(Clock::time_point next, std::optional<LastRun> last) {
  std::shared_ptr<const LastRun> l;
  if (last) l = std::make_shared<const LastRun>(std::move(*last));
  std::lock_guard lock(mu_);
  if (next == Clock::time_point{}) {
    state_.NextRun.reset();
  } else if (!state_.NextRun || *state_.NextRun != next) {
    state_.NextRun = next;
  }
  if (l) state_.LastRun = std::move(l);
}

// Nullopt means that no inventory has been set yet, which differs from an empty set for an
// inventory without VMs. The names are lowercased, so a caller must lowercase a name before
// looking it up.
std::optional<std::set<std::string>> Reporter::VMNames() {
  std::lock_guard lock(mu_);
  if (!state_.Inventory) return std::nullopt;
  std::set<std::string> names;
  for (const VM& v : *state_.Inventory) names.insert(platform::ToLower(v.Name));
  return names;
}

int Reporter::PendingResults() { return results_.Len(); }

// Finds the entry by exact name, case included, or appends a pending one, so reports for a VM that
// RunStarted did not list still have a place. It takes no lock itself. The reference is good only
// until the list changes, since an append can move the entries.
VMState& Reporter::vm(const std::string& name) {
  for (VMState& v : state_.VMs) {
    if (v.Name == name) return v;
  }
  state_.VMs.push_back(pendingVM(name));
  return state_.VMs.back();
}

void Reporter::RunStarted(const std::string& command, const std::vector<std::string>& vms) {
  Clock::time_point now = Now();
  set([&] {
    state_.Status = "running";
    state_.Command = command;
    state_.StartedAt = now;
    // Entries of the previous run stay visible until this point, because RunFinished leaves them
    // in place.
    state_.VMs.clear();
    for (const std::string& name : vms) state_.VMs.push_back(pendingVM(name));
    return true;
  });
}

void Reporter::VMStarted(const std::string& name) {
  Clock::time_point now = Now();
  set([&] {
    VMState& v = vm(name);
    v.Status = "running";
    v.Phase.clear();
    v.StartedAt = now;
    return true;
  });
}

void Reporter::Phase(const std::string& name, const std::string& phase) {
  std::lock_guard lock(mu_);
  vm(name).Phase = phase;
}

// Rates are smoothed over samples at least kRateSampleSeconds apart, while total and percentage
// follow each report. For example, a first report of 500 MiB becomes the baseline; 540 MiB two
// seconds later is 40 / 2 = 20 MiB/s, and averaging with the old rate of 0 shows 10.0.
void Reporter::DiskProgress(const std::string& name, const std::string& archive, uint64_t done,
                            uint64_t total, uint64_t sent) {
  Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  VMState& v = vm(name);
  auto it = std::find_if(v.Disks.begin(), v.Disks.end(),
                         [&](const DiskState& d) { return d.Archive == archive; });
  if (it == v.Disks.end()) {
    DiskState fresh;
    fresh.Archive = archive;
    // Starts the sample clock now, so the first report has an elapsed time of zero and cannot
    // yield a rate.
    fresh.at = now;
    v.Disks.push_back(std::move(fresh));
    it = v.Disks.end() - 1;
  }
  DiskState& d = *it;
  double elapsed = std::chrono::duration<double>(now - d.at).count();
  if (elapsed >= kRateSampleSeconds) {
    // Progress that went backwards counts as no bytes.
    double read = static_cast<double>(done - std::min(done, d.DoneBytes));
    // The smaller value is taken before subtracting because the counts are unsigned: 30 after 100
    // gives 30 - 30 = 0, where 30 - 100 would wrap to a huge number.
    double sentNew = static_cast<double>(sent - std::min(sent, d.SentBytes));
    d.ReadMiBs = round1(d.ReadMiBs * 0.5 + read / kMiB / elapsed * 0.5);
    d.SentMiBs = round1(d.SentMiBs * 0.5 + sentNew / kMiB / elapsed * 0.5);
    d.DoneBytes = done;
    d.SentBytes = sent;
    d.at = now;
  } else if (d.DoneBytes == 0) {
    // While the baseline is still zero it takes the current counts, so bytes already done at the
    // first report do not show up as a burst of speed.
    d.DoneBytes = done;
    d.SentBytes = sent;
  }
  d.TotalBytes = total;
  // With an unknown total of zero the last percentage stays, which avoids a division by zero.
  if (total != 0) d.Pct = round1(static_cast<double>(done) * 100 / static_cast<double>(total));
  // A finished disk shows no speed, even if its last sample was less than two seconds ago.
  if (done == total) {
    d.DoneBytes = done;
    d.SentBytes = sent;
    d.ReadMiBs = 0;
    d.SentMiBs = 0;
  }
}

void Reporter::VMFinished(const std::string& name, vmresult::VMResult res) {
  set([&] {
    VMState& v = vm(name);
    v.Status = "ok";
    v.Phase.clear();
    if (res.Err) {
      v.Status = "failed";
      v.Error = res.Err.Message();
    }
    v.Consistency = std::move(res.Consistency);
    v.Warnings = std::move(res.Warnings);
    v.Seconds = round1(std::chrono::duration<double>(res.Duration).count());
    return true;
  });
}

// The command stays in the state after the run.
void Reporter::RunFinished(const Error& err) {
  Clock::time_point now = Now();
  set([&] {
    auto last = std::make_shared<LastRun>();
    last->Command = state_.Command.empty() ? "backup" : state_.Command;
    // Without a recorded start, the run is given its finish time as its start, so it shows no
    // duration.
    last->StartedAt = state_.StartedAt.value_or(now);
    last->FinishedAt = now;
    last->OK = !err;
    last->Error = err.Message();
    state_.LastRun = std::move(last);
    state_.Status = "idle";
    state_.StartedAt.reset();
    return true;
  });
}

bool Reporter::Cancelled() { return cancel_.load(); }

void Reporter::ClearCancel() { cancel_.store(false); }

State Reporter::Snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<cmdresults::Result> Reporter::ResultHead() {
  std::lock_guard lock(mu_);
  return results_.Head();
}

std::pair<std::vector<LogLine>, int> Reporter::LogTail() {
  std::lock_guard lock(mu_);
  return {logs_, dropped_};
}

Error Reporter::WaitWake(const Context& ctx) {
  auto got = wake_.Take(ctx);
  return got ? Error{} : got.error();
}

// Keeps the newest maxLogBuffer lines and drops the oldest; logSeq_ and dropped_ both advance by
// the number dropped. The result is true for a warning or worse, and for any line while no run is
// going, so ordinary lines during a run give false.
bool Reporter::addLogLine(LogLine line, bool warnOrAbove) {
  std::lock_guard lock(mu_);
  logs_.push_back(std::move(line));
  if (logs_.size() > static_cast<size_t>(maxLogBuffer)) {
    size_t extra = logs_.size() - maxLogBuffer;
    logs_.erase(logs_.begin(), logs_.begin() + static_cast<ptrdiff_t>(extra));
    logSeq_ += extra;
    dropped_ += static_cast<int>(extra);
  }
  return warnOrAbove || state_.Status != "running";
}

}  // namespace vellbrim::live
