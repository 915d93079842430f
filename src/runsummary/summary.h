// The run summary: the JSON document, schema version 1, that describes one
// finished run, and the build from a plain input record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "runsummary/values.h"

namespace vellbrim::runsummary {

inline constexpr int SchemaVersion = 1;

struct HostInfo {
  std::string Name;                              // "name"
  std::string OS;                                // "os", always written
  std::string OSName, OSVersion, OSBuild, Arch;  // omitted when empty
};

struct PBSInfo {
  std::string Server, Datastore;  // always written
  std::string Namespace;          // omitted when empty
};

struct Stage {
  std::string Command;  // blank means "backup"
  std::optional<DestinationInfo> Destination;
  std::optional<ChainRef> Chain;
  std::string Err;  // the run's overall error, empty on success

  std::string DestinationName() const { return Destination ? Destination->name : ""; }
};

struct Disk {
  std::string Archive, Path, ReadMode;
  uint64_t SizeBytes = 0, TotalChunks = 0, ReusedChunks = 0, UploadedChunks = 0, UploadedBytes = 0,
           BytesRead = 0, BytesWritten = 0;
  double Seconds = 0;
  uint64_t RCTMissed = 0;
};

struct VM {
  std::string Name, BackupID, Consistency;
  Clock::time_point BackupTime{};  // the zero instant: not set
  double Seconds = 0;
  std::string Err;
  std::vector<std::string> Warnings;
  std::vector<Disk> Disks;
};

struct Input {
  runsummary::Stage Stage;
  HostInfo Host;
  std::string AgentVersion, AgentID, Site;
  PBSInfo PBS;  // empty for runs that did not write to PBS
  Clock::time_point Started, Finished;
  // Steady-clock readings of the same two moments; when both are set they
  // give the duration, unmoved by changes of the wall clock.
  std::optional<std::chrono::steady_clock::time_point> StartedSteady, FinishedSteady;
  std::vector<VM> VMs;
  std::optional<FileRun> File;
  std::vector<std::string> Warnings;
};

struct DiskReport {
  std::string archive, path;
  uint64_t size_bytes = 0, total_chunks = 0, reused_chunks = 0, uploaded_chunks = 0,
           uploaded_bytes = 0;
  double seconds = 0;
  std::string read_mode;
  uint64_t rct_missed = 0, bytes_read = 0, bytes_written = 0;
};

struct VMReport {
  std::string vm, backup_id, consistency;
  std::optional<Clock::time_point> backup_time;
  double seconds = 0;
  std::string error;
  std::vector<std::string> warnings;
  std::vector<DiskReport> disks;
};

struct FileReport {
  std::string job, id;
  int pack_format = 0, pack_format_requested = 0;
  int64_t files = 0, changed = 0, skipped = 0;
  uint64_t bytes = 0;
};

struct Summary {
  int schema_version = SchemaVersion;
  std::string agent_version, agent_id, site, command;
  HostInfo host;
  PBSInfo pbs;
  Clock::time_point started_at, finished_at;  // whole seconds
  double duration_seconds = 0;
  bool ok = true;
  std::string error;
  int vm_count = 0, failed_count = 0, warning_count = 0;
  std::vector<VMReport> vms;
  std::optional<DestinationInfo> destination;
  std::optional<ChainRef> chain;
  std::optional<FileReport> file;
  std::vector<std::string> warnings;

  // The document's JSON: compact for the post, indented by two spaces for
  // "last-run.json". Invalid UTF-8 is written as \ufffd.
  std::string JSON(bool indent = false) const;
};

Summary Build(const Input& in);

// A summary read back from its JSON, as a decoder into the record reads it:
// keys matched exactly, then ignoring case; unknown keys dropped; absent
// keys left at their zero value (so "ok" absent reads false).
Result<Summary> ParseSummary(std::string_view text);

}  // namespace vellbrim::runsummary
