// Whether the next generation of a disk reads every block and compares it
// with the map although a change-tracking change set is at hand, and which
// blocks the change set then names.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rctprov/rctprov.h"

namespace vellbrim::local {

struct AuditDecision {
  bool Compare = false;            // read every block and compare
  std::string Reason{};            // why
  bool ProvenanceChanged = false;  // the reason lies in the records, not the schedule

  // The warning for a provenance reason not yet in warned, which it joins;
  // ("", false) for anything else.
  std::pair<std::string, bool> Report(std::set<std::string>& warned) const;
  bool operator==(const AuditDecision&) const = default;
};

// prev is the baseline's record, cur this run's; runs is the number of
// generations the store holds. No current record or no baseline: no audit.
AuditDecision DecideAudit(const std::optional<rctprov::Record>& prev,
                          const std::optional<rctprov::Record>& cur, bool has_baseline,
                          int64_t runs, rctprov::Config cfg);

struct ReadPlanResult {
  std::string Mode;                              // "full", "compare" or "rct"
  std::optional<std::vector<uint64_t>> Blocks;   // none: read and compare every block
  bool operator==(const ReadPlanResult&) const = default;
};

// The change set's dirty list for Apply. An empty dirty list stays empty.
ReadPlanResult ReadPlan(bool has_change_set, const std::vector<uint64_t>& dirty, bool audit);

}  // namespace vellbrim::local
