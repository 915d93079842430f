// The result document of the $MFT probe: what the $MFT listing and an
// ordinary directory walk of the same folder found, and how they differ
// file by file. It performs no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ntfs/time.h"
#include "ntfs/volume.h"

namespace vellbrim::ntfs {

// One file seen by either side; lists are sorted by Path in byte order.
struct Observation {
  std::string Path;
  int64_t Size = 0;
  Time ModTime = {};
};

std::vector<Observation> Observations(const std::vector<File>& files);

struct StatsView {
  int64_t Records = 0;
  int64_t InUse = 0;
  int64_t Torn = 0;
  int64_t Orphans = 0;
  int64_t HardLinks = 0;
  int64_t ReparseSkipped = 0;
  double ElapsedMS = 0;
};

struct Side {
  int64_t Files = 0;
  int64_t Bytes = 0;
  double ElapsedMS = 0;
  std::optional<StatsView> Stats;
  std::string Error;
};

struct Example {
  std::string Path;
  std::string MFT;
  std::string Walk;
};

struct Class {
  int64_t Count = 0;
  std::vector<Example> Examples;
};

struct Differences {
  Class OnlyInMFT;
  Class OnlyInWalk;
  Class SizeMismatch;
  Class ModTimeMismatch;
};

struct Report {
  std::string Root;
  std::string Device;
  Side MFT;
  Side Walk;
  bool Identical = false;
  ntfs::Differences Differences;

  void SetVolume(const std::vector<File>& files, const Stats& stats, std::chrono::nanoseconds elapsed);
  void SetVolumeError(const Error& err, std::chrono::nanoseconds elapsed);
  void SetWalk(const std::vector<Observation>& obs, std::chrono::nanoseconds elapsed);
  void SetWalkError(const Error& err, std::chrono::nanoseconds elapsed);
  // Merges the two path-sorted lists into Differences, keeping at most limit
  // examples per class; adds to the counts already there, so call it once.
  bool Compare(const std::vector<Observation>& mft, const std::vector<Observation>& walk, int limit);
  // The document indented by two spaces, with a final newline.
  Result<std::string> JSON() const;
};

Report NewReport(std::string root, std::string device);

int64_t totalSize(const std::vector<File>& files);
double ms(std::chrono::nanoseconds d);
StatsView View(const Stats& s);

}  // namespace vellbrim::ntfs
