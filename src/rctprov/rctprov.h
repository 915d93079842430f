// The provenance of a disk's RCT baseline, and the rule that decides when a
// run must read every block and compare it with the change set (an audit)
// instead of trusting the change tracking. Pure logic: no I/O, no clock.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"

namespace vellbrim::rctprov {

// Where a baseline came from. Times are RFC 3339 texts as the host reported
// them; Chain is a chain shape (ChainShape).
struct Record {
  std::string Boot{};        // when the host last booted
  std::string VMMS{};        // when the Hyper-V management service started
  std::string VMID{};        // the VM's id
  std::string VMCreated{};   // when the VM was created
  std::string DiskKey{};     // where the disk is attached
  std::string Chain{};       // the disk's differencing chain
  std::string ChainError{};  // why the chain could not be read

  bool IsZero() const;
  // What the record lacks, one phrase per empty field; ChainError never
  // counts.
  std::vector<std::string> missing() const;
};

// Writes r as one JSON object, keys in field order, each left out when empty.
void WriteRecord(JsonWriter& w, const Record& r);
// Reads an object written by WriteRecord; keys match without regard to case
// and unknown keys are ignored. The error names the key of the wrong kind.
vellbrim::Result<Record> ReadRecord(const nlohmann::json& v);

struct Config {
  bool Always = false;  // audit every run
  int64_t Every = 0;    // audit every n-th run; 0 or less never
  int64_t Runs = 0;     // the counter the schedule divides

  // An audit is due by configuration alone.
  bool Scheduled() const;
};

struct Audit {
  bool audit = false;
  std::string reason;  // a whole sentence; empty when no audit
};

// Whether this run must audit the disk, given the baseline's record (prev)
// and the current one (now), with the first reason that applies. An empty
// Config asks only whether the provenance changed.
Audit NeedsAudit(const Record& prev, const Record& now, const Config& cfg);

// UTC, truncated to the whole minute, RFC 3339 without fraction
// ("2026-03-01T09:15:00Z"); "" for the zero time.
std::string Timestamp(Clock::time_point t);

// The attached path and its parents towards the base disk, normalised, one
// per line.
std::string ChainShape(std::string_view attached, const std::vector<std::string>& parents);
// The number of non-blank lines of a chain shape.
int ChainDepth(std::string_view shape);

// Helpers of NeedsAudit, declared for their tests.
namespace rctprov_internal {
std::string normPath(std::string_view p);
std::string normChain(std::string_view shape);
bool sameChain(std::string_view a, std::string_view b);
std::string normTime(std::string_view s);
bool sameTime(std::string_view a, std::string_view b);
bool sameID(std::string_view a, std::string_view b);
std::string chainLabel(std::string_view shape);
std::string humanList(const std::vector<std::string>& items);
std::string firstNonEmpty(std::string_view a, std::string_view b);
std::string baseName(std::string_view p);
}  // namespace rctprov_internal

}  // namespace vellbrim::rctprov
