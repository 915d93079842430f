/*
 * Turns the text that explains a missing previous index into an estimate of how long a full seed
 * takes. EstimateFor finds the snapshot in that text, picks a rate and rounds size and hours once;
 * LogArgs and Warning then only format the stored values and choose their wording by Basis.
 */
#include "seed/estimate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text.h"

namespace vellbrim::seed {
namespace {

const RE2& SnapshotTimePattern() {
  // The inner parentheses are a capture group, which FindAndConsume needs to fill its output
  // string. The pattern is compiled on first use and never freed, so no destructor runs at exit.
  static const RE2* const re = new RE2(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z))");
  return *re;
}

// Halves round up for the non-negative values passed here: 0.05 gives 0.5 + 0.5 = 1, so 0.1.
double round1(double v) { return static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10; }

double gib(uint64_t size) { return round1(static_cast<double>(size) / (1 << 30)); }

double hoursAt(uint64_t size, double rate) {
  // The negated test also turns away a NaN rate. For 1 TiB at 100 MiB/s: 1048576 / 100 / 3600 =
  // 2.91, rounded to 2.9.
  if (size == 0 || !(rate > 0)) return 0;
  return round1(static_cast<double>(size) / (1 << 20) / rate / 3600);
}

}  // namespace

std::string SnapshotTried(std::string_view reason) {
  re2::StringPiece input(reason.data(), reason.size());
  std::string match;
  std::string last;
  while (RE2::FindAndConsume(&input, SnapshotTimePattern(), &match)) last = match;
  return last;
}

std::optional<Estimate> EstimateFor(std::string_view archive, uint64_t size,
                                    std::string_view reason, double full_read_mibps,
                                    double send_mibps) {
  std::string tried = SnapshotTried(reason);
  if (tried.empty()) return std::nullopt;
  Estimate e;
  e.Archive = std::string(archive);
  e.DiskGiB = gib(size);
  e.SnapshotTried = std::move(tried);
  e.Reason = std::string(TrimSpace(reason));
  // A full-read rate wins when both are known; a negative rate counts as not measured.
  if (full_read_mibps > 0) {
    e.Basis = "full_read";
    e.RateMiBps = full_read_mibps;
  } else if (send_mibps > 0) {
    e.Basis = "send";
    e.RateMiBps = send_mibps;
  }
  if (!e.Basis.empty()) e.EstHours = hoursAt(size, e.RateMiBps);
  return e;
}

std::vector<std::string> Estimate::LogArgs() const {
  return {
      "archive",        Archive,
      "disk_gib",       fmt::format("{:.1f}", DiskGiB),
      "snapshot_tried", SnapshotTried,
      "reason",         Reason,
      "est_hours",      Basis.empty() ? "unknown" : fmt::format("{:.1f}", EstHours),
      "rate_mib_s",     fmt::format("{:.1f}", RateMiBps),
      "rate_basis",     Basis,
  };
}

std::string Estimate::Warning() const {
  std::string w =
      fmt::format("{}: full seed, {:.1f} GiB re-read; the newest snapshot ({}) does not carry it",
                  Archive, DiskGiB, SnapshotTried);
  if (Basis == "send") {
    w += fmt::format(
        "; about {:.1f} h at this group's last send rate ({:.1f} MiB/s), an upper bound "
        "because PBS discards chunks it already stores",
        EstHours, RateMiBps);
  } else if (Basis == "full_read") {
    w += fmt::format("; about {:.1f} h at this group's last full-read rate ({:.1f} MiB/s)",
                     EstHours, RateMiBps);
  } else {
    w += "; no rate has been measured in this group yet, so the hours are unknown";
  }
  return w;
}

}  // namespace vellbrim::seed
