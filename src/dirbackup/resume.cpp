// Resume planning: the marker, the prefix rows, the pack and the journal
// weighed root by root.
#include "dirbackup/resume.h"

#include <fmt/format.h>

#include <algorithm>

#include "dirbackup/blockwriter.h"
#include "dirbackup/packset.h"

namespace vellbrim::dirbackup {
namespace {

// The tail finishes the sentence after "the build that wrote them", so each caller words the cause
// that fits the point where it found rows without a prefix.
std::string RowsWithoutPrefix(int64_t rows, const Root& r, std::string_view tail) {
  return fmt::format(
      "the catalogue holds {} rows for root {} ({}) but no prefix record, so the "
      "build that wrote them {}",
      rows, r.Index, r.Path, tail);
}

// The journal's view of the gap, once the prefix is trusted.
void PlanGap(rootResumeState& s, const ResumeOptions& opts) {
  std::optional<PrefixJournal> cur;
  if (opts.Journal) cur = opts.Journal(s.Root);
  // Without a Journal callback, or when it returns nothing, GapPlan gets a default journal and
  // false, and the flag tells it to ignore the default.
  GapDecision g = GapPlan(s.Prefix, cur.value_or(PrefixJournal{}), cur.has_value());
  s.Gap = g.mode;
  s.GapReason = std::move(g.reason);
  // From here each obstacle switches the gap to GapMetadata with its own reason. The prefix stays
  // trusted, and Changed stays empty. Staying in journal mode with an incomplete list would be
  // wrong, because planEntries does not read unlisted entries inside the prefix again.
  if (s.Gap != GapJournal) return;
  if (!opts.ChangesFrom) {
    s.Gap = GapMetadata;
    s.GapReason =
        "the change journal covers the gap but this run has no way to read it: reconciling the "
        "prefix by metadata";
    return;
  }
  // The range asked for starts at the USN stored with the prefix and ends at the snapshot USN seen
  // for this run.
  Result<Changes> ch = opts.ChangesFrom(Context::Background(), s.Root, s.Prefix.JournalID,
                                        s.Prefix.JournalUSN, cur->SnapshotUSN);
  if (!ch) {
    s.Gap = GapMetadata;
    s.GapReason = fmt::format(
        "the change journal could not describe the gap since the prefix "
        "({}): reconciling the prefix by metadata",
        ch.error().Message());
    return;
  }
  // Keys are built from paths, so moving a directory changes the key of everything below it, and
  // the journal's file lists can't be relied on to name all of those.
  if (!ch->DirRenames.empty()) {
    s.Gap = GapMetadata;
    s.GapReason = fmt::format(
        "a directory moved between the prefix and this run ({} renames), "
        "so the prefix is reconciled by metadata",
        ch->DirRenames.size());
    return;
  }
  // A path that keyFor rejects, such as one outside the root, or one with an empty key is left out
  // instead of failing the plan.
  auto keys = [&](const std::vector<std::string>& paths, std::set<std::string>& out) {
    for (const std::string& p : paths) {
      Result<std::string> k = keyFor(s.Root, p);
      if (k && !k->empty()) out.insert(*k);
    }
  };
  keys(ch->Modified, s.Changed);
  keys(ch->Deleted, s.Gone);
}

}  // namespace

// States whose Use is already false are skipped, so a root that was refused on its own evidence
// keeps its own reason. Any and Committed are reset too, which makes Info report 0 as the resumed
// length.
void resumption::refuse(const std::string& why) {
  Refused = why;
  for (auto& [idx, s] : Roots) {
    if (!s.Use) continue;
    s.Use = false;
    s.Refused = why;
  }
  Any = false;
  Committed = 0;
}

ResumeInfo resumption::Info() const {
  ResumeInfo info{.ResumedFrom = Any ? Committed : 0, .Refusal = Refused};
  for (const auto& [idx, s] : Roots) {
    // Refused roots are listed as well, with Resumed false. A root that never got a state, because
    // it had neither prefix nor rows, does not appear.
    info.Roots.push_back(RootResume{.Root = idx,
                                    .Key = s.Prefix.LastKey,
                                    .Gap = s.Gap,
                                    .Why = s.GapReason,
                                    .Resumed = s.Use,
                                    .Refused = s.Refused});
  }
  return info;
}

Result<resumption> planResumption(Catalog& cat, const std::string& pack_path,
                                  const std::vector<Root>& roots, const ResumeOptions& opts,
                                  const Logger* log) {
  resumption plan;
  // A plan with no roots and no refusal means an ordinary full build.
  if (opts.NoResume) return plan;
  Result<std::optional<std::string>> marker = cat.BuildIncomplete();
  if (!marker) {
    plan.refuse(
        fmt::format("the build-incomplete marker could not be read ({}), so nothing about "
                    "the prefix is trusted",
                    marker.error().Message()));
    return plan;
  }
  // No marker means no build was left unfinished, so there is nothing to resume and nothing to
  // refuse.
  if (!marker->has_value()) return plan;

  Result<std::map<int64_t, Prefix>> prefixes = cat.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  if (prefixes->empty()) {
    // With the marker set but no prefix at all, file rows under a given root can't be matched to a
    // committed length, so one such root is enough to refuse. If no root has rows, the build
    // simply starts from the beginning.
    for (const Root& r : roots) {
      Result<FileTotals> t = cat.RootTotals(r.Index);
      if (!t) return Fail(t.error());
      if (t->files > 0) {
        plan.refuse(RowsWithoutPrefix(t->files, r, "was made by an agent that did not keep one"));
        return plan;
      }
    }
    return plan;
  }

  Result<std::string> gen = cat.PackGeneration();
  if (!gen) return Fail(gen.error());
  plan.Generation = *gen;

  Result<std::unique_ptr<PackSet>> set = openPackSet(opts.Dest, pack_path, false);
  if (!set) {
    plan.refuse(
        fmt::format("the pack could not be opened, so nothing about the prefix is "
                    "trusted: {}",
                    set.error().Message()));
    return plan;
  }
  // Closed on every way out; a close failure of a read-only set changes
  // nothing planned.
  struct Closer {
    PackSet& s;
    ~Closer() { (void)s.Close(); }
  } closer{**set};
  if (Error err = (*set)->CheckAgainst(cat)) {
    plan.refuse(
        fmt::format("the pack's sealed segments do not agree with the catalogue, so the "
                    "prefix is not trusted: {}",
                    err.Message()));
    return plan;
  }

  const int64_t pack_length = (*set)->Size();
  // The furthest committed byte among the given roots: prefixes at 400 and 900 give 900. Prefix
  // rows of roots outside this run do not count.
  int64_t tail_point = 0;
  for (const Root& r : roots) {
    auto it = prefixes->find(r.Index);
    if (it != prefixes->end()) tail_point = std::max(tail_point, it->second.Committed);
  }

  std::optional<Error> tail_err;
  // Read once, so that the age of each prefix is measured against the same instant.
  const Clock::time_point now = Now();
  for (const Root& r : roots) {
    auto it = prefixes->find(r.Index);
    if (it == prefixes->end()) {
      Result<FileTotals> t = cat.RootTotals(r.Index);
      if (!t) return Fail(t.error());
      // A root with neither prefix nor rows is new to the catalogue. It is walked in full and does
      // not stop the others from resuming.
      if (t->files == 0) continue;
      plan.refuse(RowsWithoutPrefix(t->files, r, "did not keep one"));
      return plan;
    }
    Result<int64_t> row_end = rootMaxRowEnd(cat, r.Index);
    if (!row_end) return Fail(row_end.error());
    // The tail check reads the pack, so it runs at most once and its result is shared by the roots
    // that follow. A tail point below 1 or past the end of the pack skips the check and leaves the
    // error empty; PrefixTrust still receives the committed and pack lengths.
    if (!tail_err) {
      tail_err = Error{};
      if (tail_point >= 1 && tail_point <= pack_length) {
        *tail_err = VerifyCommittedTail(**set, cat, tail_point, v2CommitBatchBytes);
      }
    }
    rootResumeState s{.Root = r, .Prefix = it->second, .Have = true};
    TrustDecision t = PrefixTrust(PrefixEvidence{.Prefix = it->second,
                                                 .Have = true,
                                                 .Generation = plan.Generation,
                                                 .PackLength = pack_length,
                                                 .SealedBytes = (*set)->SealedBytes(),
                                                 .MaxRowEnd = *row_end,
                                                 .TailErr = *tail_err,
                                                 .Now = now,
                                                 .MaxAge = opts.MaxAge});
    if (!t.trusted) {
      // The reason is set by hand because refuse passes over a state whose Use is false. Storing
      // the state first keeps this root in Info, while refuse withdraws the roots accepted before
      // it.
      s.Refused = t.reason;
      plan.Roots[r.Index] = std::move(s);
      plan.refuse(t.reason);
      return plan;
    }
    s.Use = true;
    PlanGap(s, opts);
    if (log != nullptr) {
      log->Info("a previous build did not finish, and its committed prefix can be resumed",
                {{"root", r.Path},
                 {"index", r.Index},
                 {"after", s.Prefix.LastKey},
                 {"committed_bytes", s.Prefix.Committed},
                 {"gap", GapModeText(s.Gap)},
                 {"why", s.GapReason}});
    }
    plan.Any = true;
    // The roots share one pack, so the resume length must cover the longest prefix. With 400 and
    // 900 it is 900; taking 400 would cut off bytes the other root's rows name.
    plan.Committed = std::max(plan.Committed, s.Prefix.Committed);
    plan.Roots[r.Index] = std::move(s);
  }

  if (plan.Any) {
    // The check in the loop looks at one root's rows at a time. This one covers every extent and
    // block row, including blocks that no list of a planned root references. With 900 committed, a
    // highest end of 900 passes and 901 refuses.
    Result<int64_t> highest = packMaxRowEnd(cat);
    if (!highest) return Fail(highest.error());
    if (*highest > plan.Committed) {
      plan.refuse(fmt::format(
          "the catalogue holds rows naming byte {}, beyond the {} committed bytes this build would "
          "resume from: a batch committed rows without the prefix that describes them, so "
          "resuming would truncate bytes those rows name",
          *highest, plan.Committed));
    }
  }
  return plan;
}

}  // namespace vellbrim::dirbackup
