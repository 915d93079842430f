// The agent's configuration document ("config.json") and its sections.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filescfg/config.h"
#include "pbs/config.h"
#include "report/config.h"

namespace vellbrim::config {

class Schedule;

// Lists that the document always writes are optional: unset is written as
// null and an empty list as [], as they were read.
using OptionalList = std::optional<std::vector<std::string>>;

inline constexpr const char* kGuestBackupCopy = "copy";
inline constexpr const char* kCheckpointDestroy = "destroy";
inline constexpr const char* kCheckpointReferencePoint = "reference_point";
inline constexpr const char* kCheckpointReferencePointKeep = "reference_point_keep";
inline constexpr int kDefaultWorkers = 4;
// More workers than this are not started, whatever the file says.
inline constexpr int kMaxWorkers = 64;
inline constexpr double kDefaultMergeWaitMinutes = 10;
inline constexpr int kDefaultTargetKeep = 7;

// Hyper-V VM and disk settings.
struct HyperVConfig {
  OptionalList Include;  // VM name patterns; empty selects every VM
  OptionalList Exclude;
  std::vector<std::string> ExcludeDisks;  // "<vm>/<disk file>" or "<vm>\<disk file>"
  std::string GuestBackupType;            // "full" in any case, else a copy backup
  std::optional<bool> AllowCrashConsistent;
  std::string BackupIDPrefix;
  double RemoveStaleCheckpointsHours = 0;  // accepted and not used
  std::string CheckpointRemoval;
  bool RCT = false;
  bool RCTCompare = false;
  int RCTCompareEvery = 0;
  bool PruneReferencePoints = false;
  double MergeWaitMinutes = 0;
  bool WritePVEConfig = false;
};

// One per-job schedule.
struct Job {
  std::string Name;
  OptionalList Times;
  std::vector<std::string> Weekdays;
  std::vector<std::string> VMs;           // a VM job
  std::string Destination;                // one destination; empty means PBS
  std::vector<std::string> Destinations;  // run in order; "" means PBS; wins over Destination
  std::vector<std::string> Paths;         // a file job
  std::vector<std::string> ExcludePaths;
  std::string Mode;  // "incremental" or "reconcile"
  int PackFormat = 0;
  int SealGiB = 0;
};

// The flat schedule and the per-job schedules.
struct ScheduleConfig {
  OptionalList Times;  // "HH:MM"; empty switches the flat schedule off
  std::string Source;  // "manager" when the manager assigned the schedule
  std::vector<std::string> Weekdays;
  double CatchUpHours = 0;
  double PollMinutes = 0;
  std::vector<Job> Jobs;  // when not empty they replace the flat schedule

  // Who set the schedule; an empty source reads "config".
  std::string Origin() const;
  // The flat schedule with the section's catch-up window and poll interval.
  Result<Schedule> Parse() const;
};

struct EnrollConfig {
  std::string Token;  // the enrolment token, clear text in memory only
};

// A named destination: a folder on a local volume or an SMB share.
struct Target {
  std::string Type;  // "smb" (trimmed, any case) is a share
  std::string Root;
  int Keep = 0;  // restore points kept; 0 or less reads kDefaultTargetKeep
  std::string Username;
  std::string Secret;  // the share password, always in protected form
};

struct Config {
  pbs::Config PBS;
  HyperVConfig HyperV;
  report::Config Report;
  ScheduleConfig Schedule;
  EnrollConfig Enroll;
  std::string AgentToken;
  std::string Customer;
  int Workers = 0;
  std::string LogDir;
  std::string LocalUI;  // empty reads "127.0.0.1:8881"; "off" or "-" switches it off
  std::map<std::string, config::Target> Targets;
  filescfg::Config Files;
  std::string DataDir;  // not stored: the folder of the loaded file
  bool AllowRootNamespace = false;
  // Not stored: what the load changed in the file's values, for the caller
  // to log as warnings.
  std::vector<std::string> LoadWarnings;

  // A copy of the targets with the keep default applied, or nothing when
  // there are none.
  std::optional<std::map<std::string, config::Target>> TargetsOrNil() const;
  // The target of exactly this name, with the keep default applied.
  std::optional<config::Target> Target(std::string_view name) const;
  // Refuses a PBS namespace that backups must not write to.
  [[nodiscard]] Error CheckWriteNamespace() const;
  // VELLBRIM_ENROLL_TOKEN when set, else the stored enrolment token; trimmed.
  std::string EnrollToken() const;
  std::string ManagerURL() const;
};

// The environment setting that wins over the stored enrolment token.
inline constexpr const char* kEnrollTokenEnv = "VELLBRIM_ENROLL_TOKEN";

Result<Config> LoadConfig(const std::string& path);

// The loader's check of pbs.server: host[:port], not a URL, no blanks, a
// port from 1 to 65535. Errors begin with the key.
Error CheckPBSServer(std::string_view server);
[[nodiscard]] Error SaveConfig(const std::string& path, const Config& cfg);
// "<ProgramData>\vellbrim\config.json".
std::string DefaultConfigPath();

}  // namespace vellbrim::config
