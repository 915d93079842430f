/*
 * Maps the results of VM, local-store and file runs onto the summary document's input. The public
 * builders start from Common, which fills in the stage, host, agent, times and site, then add
 * their own results and hand the whole to runsummary::Build. They differ in the PBS target: a VM
 * stage names it whenever there is a configuration, a file run only if it pushed as well, and a
 * local stage not at all. A null configuration leaves both site and target at their defaults.
 */
#include "agent/summary.h"

#include "agent/identity.h"

namespace vellbrim::agent {
namespace {

// The members every summary shares.
runsummary::Input Common(const runsummary::Stage& stage, const config::Config* cfg,
                         Clock::time_point started, Clock::time_point finished) {
  runsummary::Input in;
  in.Stage = stage;
  in.Host = hostInfo();
  in.AgentVersion = std::string(Version);
  in.AgentID = AgentID();
  in.Started = started;
  in.Finished = finished;
  if (cfg != nullptr) in.Site = cfg->Report.Site;
  return in;
}

runsummary::PBSInfo PBSOf(const config::Config& cfg) {
  return {cfg.PBS.Server, cfg.PBS.Datastore, cfg.PBS.Namespace};
}

// Casting a negative count straight to unsigned would wrap: -5 would become 18446744073709551611.
// Such counts are reported as 0 instead.
uint64_t NonNegative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

}  // namespace

// Works on whole nanoseconds, so the halfway test is exact. 1,234,500,000 ns gives 1234 ms with a
// rest of 500,000, which rounds up to 1235 ms, or 1.235 s. In C++ the remainder takes the sign of
// the dividend, so a negative duration needs its own test and moves down, to -1.235 s.
double Seconds(Duration d) {
  constexpr int64_t kMilli = 1'000'000;
  const int64_t ns = d.count();
  int64_t ms = ns / kMilli;
  const int64_t rest = ns % kMilli;
  if (rest >= kMilli / 2) ++ms;
  if (rest <= -kMilli / 2) --ms;
  return static_cast<double>(ms) / 1000.0;
}

runsummary::VM runVM(const vmresult::VMResult& r) {
  runsummary::VM vm;
  vm.Name = r.VM;
  vm.BackupID = r.BackupID;
  vm.Consistency = r.Consistency;
  vm.BackupTime = r.BackupTime;
  vm.Seconds = Seconds(r.Duration);
  // The message is fetched only when there is an error; success becomes an empty string.
  vm.Err = r.Err ? r.Err.Message() : "";
  vm.Warnings = r.Warnings;
  for (const vmresult::DiskResult& d : r.Disks) {
    runsummary::Disk disk;
    disk.Archive = d.Archive;
    disk.Path = d.Path;
    disk.ReadMode = d.ReadMode;
    // A disk may have no statistics, as when its VM failed before the upload. It is still listed
    // with archive, path and read mode, and its counts stay at their defaults.
    if (d.Stats) {
      disk.SizeBytes = d.Stats->Size;
      disk.TotalChunks = d.Stats->Chunks;
      disk.ReusedChunks = d.Stats->ReusedChunks;
      disk.UploadedChunks = d.Stats->UploadedChunks;
      disk.UploadedBytes = d.Stats->UploadedBytes;
      disk.RCTMissed = d.Stats->RCTMissed;
      disk.Seconds = Seconds(d.Stats->Duration);
    }
    vm.Disks.push_back(std::move(disk));
  }
  return vm;
}

// The error comes from the run and not from its result, so a failed run can carry a result that is
// only partly filled in.
runsummary::VM localVM(const LocalVMRun& run) {
  const LocalResult& r = run.Res;
  runsummary::VM vm;
  vm.Name = r.VM;
  vm.BackupID = r.BackupID;
  vm.Consistency = r.Consistency;
  vm.Seconds = Seconds(r.Duration);
  vm.Err = run.Err ? run.Err.Message() : "";
  vm.Warnings = r.Warnings;
  for (const LocalDiskResult& d : r.Disks) {
    runsummary::Disk disk;
    disk.Archive = d.Archive;
    disk.Path = d.Path;
    disk.ReadMode = d.ReadMode;
    disk.SizeBytes = d.SizeBytes;
    disk.TotalChunks = d.TotalChunks;
    disk.ReusedChunks = d.ReusedChunks;
    disk.UploadedChunks = d.UploadedChunks;
    // For a local store, the bytes written to it are also what counts as uploaded, so one value
    // feeds both members.
    disk.UploadedBytes = NonNegative(d.BytesWritten);
    disk.BytesWritten = NonNegative(d.BytesWritten);
    disk.BytesRead = NonNegative(d.BytesRead);
    disk.Seconds = Seconds(d.Duration);
    vm.Disks.push_back(std::move(disk));
  }
  return vm;
}

runsummary::Summary BuildStageSummary(const runsummary::Stage& stage, const config::Config* cfg,
                                      Clock::time_point started, Clock::time_point finished,
                                      const std::vector<vmresult::VMResult>& results) {
  runsummary::Input in = Common(stage, cfg, started, finished);
  if (cfg != nullptr) in.PBS = PBSOf(*cfg);
  for (const vmresult::VMResult& r : results) in.VMs.push_back(runVM(r));
  return runsummary::Build(in);
}

runsummary::Summary BuildSummary(std::string_view command, const config::Config* cfg,
                                 Clock::time_point started, Clock::time_point finished,
                                 const std::vector<vmresult::VMResult>& results) {
  runsummary::Stage stage;
  stage.Command = std::string(command);
  return BuildStageSummary(stage, cfg, started, finished, results);
}

runsummary::Summary BuildLocalSummary(const runsummary::Stage& stage, const config::Config* cfg,
                                      Clock::time_point started, Clock::time_point finished,
                                      const std::vector<LocalVMRun>& runs) {
  // The PBS target stays empty even if the configuration names one, since this stage did not write
  // there.
  runsummary::Input in = Common(stage, cfg, started, finished);
  for (const LocalVMRun& run : runs) in.VMs.push_back(localVM(run));
  return runsummary::Build(in);
}

runsummary::Summary BuildFileSummary(const runsummary::Stage& stage, const config::Config* cfg,
                                     std::string_view job, std::string_view id,
                                     int requested_format, bool pushed, Clock::time_point started,
                                     Clock::time_point finished,
                                     const std::vector<FileBackupResult>& results) {
  runsummary::Input in = Common(stage, cfg, started, finished);
  // Both conditions matter: cfg is dereferenced, and a configured server that received nothing
  // must not appear as the target.
  if (cfg != nullptr && pushed) in.PBS = PBSOf(*cfg);
  std::vector<runsummary::FileResult> roots;
  // Only counts and the pack format are passed on per root; FileRunOf combines them into one entry
  // for the job.
  for (const FileBackupResult& r : results) {
    runsummary::FileResult root;
    root.Files = r.Files;
    root.Changed = r.Changed;
    root.Skipped = r.Skipped;
    root.Appended = r.Appended;
    root.PackFormat = r.PackFormat;
    roots.push_back(root);
  }
  in.File = runsummary::FileRunOf(job, id, requested_format, roots);
  return runsummary::Build(in);
}

}  // namespace vellbrim::agent
