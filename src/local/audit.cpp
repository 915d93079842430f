/*
 * Decides whether a run compares every block despite its change set, words the warning for that,
 * and turns the decision into a read mode.
 */
#include "local/audit.h"

namespace vellbrim::local {

AuditDecision DecideAudit(const std::optional<rctprov::Record>& prev,
                          const std::optional<rctprov::Record>& cur, bool has_baseline,
                          int64_t runs, rctprov::Config cfg) {
  if (!cur || !has_baseline) return {};
  cfg.Runs = runs;
  // A baseline without a record is compared as an empty record, so its absence can itself be the
  // reason for an audit.
  const rctprov::Record before = prev.value_or(rctprov::Record{});
  rctprov::Audit first = rctprov::NeedsAudit(before, *cur, cfg);
  if (!first.audit) return {};
  // With no settings only the records themselves can ask for an audit.
  rctprov::Audit records = rctprov::NeedsAudit(before, *cur, rctprov::Config{});
  if (records.audit) return {true, records.reason, true};
  return {true, first.reason, false};
}

std::pair<std::string, bool> AuditDecision::Report(std::set<std::string>& warned) const {
  // The insert comes last, so a scheduled reason never enters warned; it fails for a reason
  // already there.
  if (!Compare || !ProvenanceChanged || !warned.insert(Reason).second) return {"", false};
  return {"audit run: reading every block because " + Reason, true};
}

ReadPlanResult ReadPlan(bool has_change_set, const std::vector<uint64_t>& dirty, bool audit) {
  if (!has_change_set) return {"full", std::nullopt};
  if (audit) return {"compare", std::nullopt};
  return {"rct", dirty};
}

}  // namespace vellbrim::local
