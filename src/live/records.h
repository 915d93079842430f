// The live state document and its member records. The same records are the
// bodies of the manager's "destinations" and "schedule" commands and the
// entries of file_runs.json.
//
// Writers follow each record's key order and omit rules: a list that is
// always written and may never have been filled is an optional vector
// (null when none), a flag that is written whenever it was set is an
// optional bool, a time "or none" an optional time. Times are written in UTC
// with their fraction; the zero time as "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmdresults/result.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "progress/progress.h"

namespace vellbrim::live {

struct DiskState {
  std::string Archive;
  double Pct = 0;
  uint64_t DoneBytes = 0;   // at the last rate sample
  uint64_t TotalBytes = 0;  // of the latest report
  uint64_t SentBytes = 0;   // at the last rate sample
  double ReadMiBs = 0;
  double SentMiBs = 0;
  Clock::time_point at{};  // the last rate sample; not written

  void WriteJson(JsonWriter& w) const;
};

struct VMState {
  std::string Name;
  std::string Status;  // "pending", "running", "ok" or "failed"
  std::string Phase;
  std::string Consistency;
  std::string Error;
  std::vector<std::string> Warnings;
  std::vector<DiskState> Disks;  // in the order first reported
  std::optional<Clock::time_point> StartedAt;
  double Seconds = 0;

  void WriteJson(JsonWriter& w) const;
};

struct LastRun {
  std::string Command;
  Clock::time_point StartedAt{};
  Clock::time_point FinishedAt{};
  bool OK = false;
  std::string Error;

  void WriteJson(JsonWriter& w) const;
};

struct Update {
  std::string Version;
  std::string Status;  // "waiting", "downloading", "installing", "failed", "ok", "rolled_back"
  std::string From;
  std::string Error;
  Clock::time_point At{};

  void WriteJson(JsonWriter& w) const;
  bool operator==(const Update&) const = default;
};

struct VMDisk {
  std::string File;
  std::string Archive;
  int64_t SizeGiB = 0;
  bool Boot = false;
  bool Excluded = false;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const VMDisk&) const = default;
};

struct VM {
  std::string Name;
  std::string State;  // as Hyper-V names it
  bool Selected = false;
  int64_t Generation = 0;
  std::string BackupID;
  std::vector<VMDisk> Disks;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const VM&) const = default;
};

struct Volume {
  std::string Root;
  std::string MountPoint;
  std::string Label;
  std::string FileSystem;
  std::string DriveType;  // "removable", "fixed", "remote" or "unknown"
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  bool Supported = false;
  bool HasStore = false;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const Volume&) const = default;
};

struct Destination {
  std::string Name;
  std::string Type;  // "smb" for a share
  std::string Root;
  int64_t Keep = 0;
  std::string Username;
  bool HasCredential = false;
  bool Present = false;
  std::string FileSystem;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  int64_t VMs = 0;
  std::string Error;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const Destination&) const = default;
};

struct LocalRun {
  std::string VM;
  std::string Destination;
  std::string Type;
  std::string At;  // as the store records it
  uint64_t Generation = 0;
  std::string Consistency;
  int64_t Bytes = 0;
  bool Running = false;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const LocalRun&) const = default;
};

struct FileRun {
  std::string Job;
  std::string ID;
  Clock::time_point At{};
  bool OK = false;
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t PackFormat = 0;
  int64_t PackFormatRequested = 0;
  int64_t Skipped = 0;
  std::string Error;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const FileRun&) const = default;
};

struct FileVolume {
  std::string Volume;
  std::string Journal;
  int64_t JournalMaxBytes = 0;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const FileVolume&) const = default;
};

struct ScheduleJob {
  std::string Name;
  std::optional<std::vector<std::string>> Times;  // null when never filled
  std::vector<std::string> Weekdays;
  std::vector<std::string> VMs;
  std::vector<std::string> Destinations;
  std::string Destination;  // read from the manager's command, never written
  std::vector<std::string> Paths;
  std::string Mode;
  std::vector<std::string> ExcludePaths;
  int64_t PackFormat = 0;
  int64_t SealGiB = 0;
  std::vector<std::string> MissingSources;
  std::optional<Clock::time_point> NextRun;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const ScheduleJob&) const = default;
};

struct BrowseEntry {
  std::string Name;
  std::string Path;
  bool HasDirs = false;

  void WriteJson(JsonWriter& w) const;
  bool operator==(const BrowseEntry&) const = default;
};

struct Browse {
  std::string Path;  // empty for the list of volumes
  std::string Parent;
  std::vector<BrowseEntry> Entries;  // written as null when there are none
  bool Truncated = false;
  std::string Error;
  Clock::time_point At{};
  std::vector<Browse> Prefetch;  // each without its own prefetch

  void WriteJson(JsonWriter& w) const;
  bool operator==(const Browse&) const = default;
};

struct LogLine {
  Clock::time_point Time{};
  std::string Level;  // "INFO", "WARN", "ERROR", or "INFO+2" for a level between
  std::string Msg;
  std::map<std::string, std::string> Attrs;  // written in key order

  void WriteJson(JsonWriter& w) const;
};

// The document. Members that a setter replaces whole are shared, so that a
// snapshot taken under the reporter's lock shares them; the VM entries,
// which the run observer changes in place, are copied with the snapshot.
struct State {
  std::string Status = "idle";  // "idle" or "running"
  std::string Mode;             // "service" or "cli"
  std::string Command;
  std::optional<Clock::time_point> StartedAt;
  std::vector<VMState> VMs;
  std::optional<Clock::time_point> NextRun;
  std::shared_ptr<const std::vector<ScheduleJob>> ScheduleJobs;
  std::shared_ptr<const live::LastRun> LastRun;
  std::shared_ptr<const live::Update> Update;
  std::shared_ptr<const std::vector<VM>> Inventory;
  std::optional<bool> HyperV;
  std::optional<bool> FileDestinations;
  std::optional<bool> FileExclusions;
  std::optional<bool> FilePackV2;
  std::shared_ptr<const std::vector<Volume>> Volumes;
  std::shared_ptr<const std::vector<Destination>> Destinations;
  std::shared_ptr<const std::vector<LocalRun>> LocalRuns;
  std::shared_ptr<const std::vector<FileRun>> FileRuns;
  std::shared_ptr<const progress::FileProgress> FileProgress;
  std::shared_ptr<const std::vector<FileVolume>> FileVolumes;
  std::shared_ptr<const live::Browse> Browse;
  // Never held in the reporter's state: a post fills it with the head of
  // the result queue.
  std::optional<cmdresults::Result> CommandResult;

  void WriteJson(JsonWriter& w) const;
};

// An RFC 3339 time as the writers above and Go write it: the zero time's
// text gives the zero time_point; years outside 1678..2261, which a
// time_point cannot hold, are an error.
Result<Clock::time_point> ParseTime(const std::string& s);

// Readers of the records that arrive from the manager or from files: keys
// match exactly first, then without letter case; unknown keys are ignored;
// a member of the wrong type fails the record with an error naming its key.
Result<Destination> DecodeDestination(const nlohmann::json& obj);
Result<ScheduleJob> DecodeScheduleJob(const nlohmann::json& obj);
Result<FileRun> DecodeFileRun(const nlohmann::json& obj);

}  // namespace vellbrim::live
