// The pure decisions of resume planning: whether a prefix is trusted and
// how the gap since it is covered.
#include <fmt/format.h>

#include "core/gotext.h"
#include "dirbackup/resume.h"

namespace vellbrim::dirbackup {
namespace {

// Rounds d to the nearest minute, halves away from zero.
Duration RoundToMinute(Duration d) {
  const Duration m = std::chrono::minutes(1);
  Duration r = d % m;
  if (r < Duration::zero()) r = -r;
  const Duration base = d < Duration::zero() ? d + r : d - r;
  if (r + r < m) return base;
  return d < Duration::zero() ? base - m : base + m;
}

}  // namespace

Duration ResumeMaxAge = std::chrono::hours(168);

std::string_view GapModeText(GapMode m) { return m == GapJournal ? "journal" : "metadata"; }

TrustDecision PrefixTrust(const PrefixEvidence& ev) {
  const Prefix& p = ev.Prefix;
  auto refuse = [](std::string why) { return TrustDecision{.trusted = false, .reason = why}; };
  if (!ev.Have) {
    return refuse(
        "the catalogue holds no prefix record for this root, so the build that wrote its rows did "
        "not keep one");
  }
  if (p.Generation.empty() || p.Generation != ev.Generation) {
    return refuse(
        fmt::format("the prefix was written for pack generation {} and this pack is {}: "
                    "the pack was rebuilt since the prefix was committed",
                    Quote(p.Generation), Quote(ev.Generation)));
  }
  if (p.Committed <= 0) {
    return refuse("the prefix records no committed pack bytes, so there is nothing to resume from");
  }
  if (ev.SealedBytes > 0 && p.Committed < ev.SealedBytes) {
    return refuse(fmt::format(
        "the prefix's committed length {} is inside the pack's sealed segments, which hold {} "
        "bytes: resuming would truncate into a sealed segment, so the build starts again",
        p.Committed, ev.SealedBytes));
  }
  if (ev.PackLength < p.Committed) {
    return refuse(
        fmt::format("the pack holds {} bytes but the prefix recorded {} committed "
                    "bytes: the pack was truncated or replaced under the prefix",
                    ev.PackLength, p.Committed));
  }
  if (ev.MaxRowEnd > p.Committed) {
    return refuse(fmt::format(
        "a catalogue row ends at byte {}, beyond the prefix's committed length {}: the catalogue "
        "describes more of the pack than the prefix vouches for",
        ev.MaxRowEnd, p.Committed));
  }
  if (ev.TailErr) {
    return refuse(
        fmt::format("the last committed batch does not hash to what the catalogue "
                    "recorded: {}",
                    ev.TailErr.Message()));
  }
  const Duration limit = ev.MaxAge > Duration::zero() ? ev.MaxAge : ResumeMaxAge;
  const Duration age = std::chrono::duration_cast<Duration>(ev.Now - p.WrittenAt);
  if (age > limit) {
    return refuse(
        fmt::format("the prefix is {} old, older than the {} limit, so resuming it "
                    "would report a tree as it was then plus a delta",
                    FormatDuration(RoundToMinute(age)), FormatDuration(limit)));
  }
  return TrustDecision{.trusted = true};
}

GapDecision GapPlan(const Prefix& p, const PrefixJournal& current, bool have_journal) {
  auto metadata = [](std::string why) {
    return GapDecision{.mode = GapMetadata, .reason = std::move(why)};
  };
  if (!have_journal) {
    return metadata(
        "this volume has no usable change journal, so the gap since the prefix cannot be read "
        "from one: reconciling the prefix by metadata");
  }
  if (current.ID == 0) {
    return metadata(
        "the change journal's identity could not be read, so the gap since the prefix cannot be "
        "bounded: reconciling the prefix by metadata");
  }
  if (p.JournalID == 0 || p.JournalUSN == 0) {
    return metadata(
        "the prefix records no change-journal position, so the gap since it cannot be read from "
        "the journal: reconciling the prefix by metadata");
  }
  if (current.ID != p.JournalID) {
    return metadata(
        fmt::format("the volume's change journal has been recreated since the prefix "
                    "(journal {:#x} now, {:#x} when the prefix was written): "
                    "reconciling the prefix by metadata",
                    current.ID, p.JournalID));
  }
  if (p.JournalUSN < current.LowestUSN) {
    return metadata(
        fmt::format("the journal no longer covers the gap since the prefix (USN {} < "
                    "LowestValidUsn {}): reconciling the prefix by metadata",
                    p.JournalUSN, current.LowestUSN));
  }
  if (current.SnapshotUSN > 0 && current.SnapshotUSN < p.JournalUSN) {
    return metadata(
        fmt::format("the prefix's journal position is beyond this run's snapshot (USN "
                    "{} > {}), so the journal cannot describe the gap: reconciling "
                    "the prefix by metadata",
                    p.JournalUSN, current.SnapshotUSN));
  }
  return GapDecision{.mode = GapJournal,
                     .reason = "the change journal still covers the gap since the prefix"};
}

}  // namespace vellbrim::dirbackup
