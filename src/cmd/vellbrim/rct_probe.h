// The records and helpers of rct-probe: the per-VM probe folder with its
// history and block hash maps, the statistics of a change set, and the
// small text and matching rules the subcommands share.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/hash.h"
#include "hyperv/records.h"
#include "vdisk/disk.h"

namespace vellbrim::cli {

inline constexpr uint64_t probeBlock = 4194304;
inline constexpr std::array<uint64_t, 4> probeGrans = {64 << 10, 256 << 10, 1 << 20, 4 << 20};

struct probeDisk {
  std::string path{};
  uint64_t size = 0;
  bool rct_enabled = false;
  std::string frozen_rct_id{};
  std::string hash_map{};  // a file name in the probe folder; empty without one
};

struct probePoint {
  int64_t n = 0;
  Clock::time_point time{};
  std::string consistency;
  std::optional<hyperv::ReferencePoint> ref_point;
  std::optional<Clock::time_point> ref_destroyed;
  std::vector<probeDisk> disks;  // written as null when empty
};

struct probeHistory {
  std::string vm;
  std::string vm_id;
  std::vector<probePoint> points;

  // Writes "history.json" into dir (made with its parents) through
  // "history.json.tmp" and a rename.
  [[nodiscard]] Error save(const std::string& dir) const;
};

// The probe folder of a VM: ProgramData\vellbrim\rct-probe\<id>.
std::string probeDir(std::string_view vmID);

// The history in dir, over a preset of the VM's name and id and no points;
// a missing file leaves the preset.
Result<probeHistory> loadProbeHistory(const std::string& dir, const std::string& vmName,
                                      const std::string& vmID);

// The statistics of one change set over a disk of size bytes.
struct rangeStats {
  uint64_t n = 0;
  uint64_t bytes = 0;
  uint64_t minLen = 0, medLen = 0, maxL = 0;
  uint64_t align = 0;
  std::map<uint64_t, uint64_t> rounded;  // by granularity
  std::vector<bool> dirty;               // one flag per 4 MiB block of the disk
  uint64_t dirtyBlocks = 0;

  std::string String() const;
};
rangeStats newRangeStats(const std::vector<vdisk::Range>& ranges, uint64_t size);

// "1.5G", "3.0M", "512B", "64K".
std::string sizeStr(uint64_t b);
// The part after the last ":" or "\" (unless that ends the text), cut to 12
// characters.
std::string shortID(std::string_view s);
// The base name with each of < > : " / \ | ? * and blank replaced by "_".
std::string sanitizeFile(std::string_view name);
// The same disk: paths equal ignoring case, or frozen RCT ids with the same
// non-empty part before their last ":".
bool sameDisk(const probeDisk& a, const probeDisk& b);
// The reference point that a -ref value names: part of its InstanceId, or
// its whole ElementName or one whole RCT id, all ignoring case.
bool refMatches(const hyperv::ReferencePoint& rp, std::string_view ref);

// The hash map file name of a disk at point n: "p%04d-<sanitized base>.map".
std::string hashMapName(int64_t n, std::string_view diskPath);
[[nodiscard]] Error writeHashMap(const std::string& path, const std::vector<Sha256Digest>& sums);
// A length that is not a multiple of 32 gives "corrupt hash map".
Result<std::vector<Sha256Digest>> readHashMap(const std::string& path);

// t in local time as YYYY-MM-DD HH:MM:SS.
std::string localSeconds(Clock::time_point t);

}  // namespace vellbrim::cli
