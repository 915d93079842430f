// The checks a scheduled job passes before a job list sent by the manager or
// edited in the local web UI is saved, and the helpers that tell which of a
// job's sources are missing on this host. Nothing here touches the disk:
// existence tests come in as functions.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::schedjob {

// One scheduled job, field for field the configuration's job record.
struct Job {
  std::string Name{};
  std::vector<std::string> Times{};     // "HH:MM"
  std::vector<std::string> Weekdays{};  // empty: every day
  std::vector<std::string> VMs{};       // a VM job
  std::string Destination{};            // the older single form
  std::vector<std::string> Destinations{};  // in order; "" means PBS
  std::vector<std::string> Paths{};         // a file job
  std::vector<std::string> ExcludePaths{};
  std::string Mode{};
  int64_t PackFormat = 0;  // 0 = default, 1 or 2
  int64_t SealGiB = 0;     // 0 = default
};

enum SourceKind : int { SourceFolder = 0, SourceVM = 1 };

// One missing source of a job.
struct Source {
  SourceKind Kind = SourceFolder;
  std::string Name;
  bool operator==(const Source&) const = default;
};

using NameTest = std::function<bool(const std::string&)>;

// The path without trailing separators (a drive root stays "D:\") and
// whether it starts with a drive or a share.
std::pair<std::string, bool> CleanPath(std::string_view p);
// The folders of a file job: trimmed, blanks skipped, cleaned, first
// spelling of case-insensitive duplicates kept.
Result<std::vector<std::string>> Paths(const std::vector<std::string>& paths);
// The excluded folders, each inside one of roots.
Result<std::vector<std::string>> Excludes(const std::vector<std::string>& excludes,
                                          const std::vector<std::string>& roots);
// Whether one directory equals or lies inside the other, ignoring case.
bool Overlaps(std::string_view a, std::string_view b);
// The trimmed times as written, each a valid "HH:MM".
Result<std::vector<std::string>> Times(const std::vector<std::string>& times);
// Trimmed and lower-cased, unchecked.
std::vector<std::string> Weekdays(const std::vector<std::string>& days);
// The ordered destination list with the single name folded in; "" is PBS.
std::vector<std::string> Destinations(const std::vector<std::string>& list,
                                      std::string_view single);
Result<std::string> Mode(std::string_view mode, bool file_job);
// The canonical form of a job, or its first refusal (with an empty job).
Result<Job> Normalise(const Job& job);
// Whether two normalised jobs are the same job (names are not compared).
bool Same(const Job& a, const Job& b);

std::vector<Source> BrokenSources(const Job& job, const NameTest& dir_exists,
                                  const NameTest& vm_exists);
// BrokenSources as texts: a folder by its path, a VM as "vm:<name>".
std::vector<std::string> MissingSources(const Job& job, const NameTest& dir_exists,
                                        const NameTest& vm_exists);
// A VM test over lower-case names; with no names known every VM exists.
NameTest VMExistsFrom(std::set<std::string> names);

// The fingerprint of a job list.
std::string Keys(const std::vector<Job>& jobs);

inline constexpr Duration MissingEvery = std::chrono::minutes(5);

// When the missing sources were last computed, and for which job list.
struct MissingCheck {
  // Whether to compute again: a new key, a first call, the clock moved back
  // or the period passed. True stores key and now.
  bool Due(const std::string& key, Clock::time_point now, Duration period);

  std::string key;
  Clock::time_point at{};
};

}  // namespace vellbrim::schedjob
