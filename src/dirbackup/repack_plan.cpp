/*
 * Turns a repack request into an open state with a finished plan, or into an error with everything
 * released again. repackPrepare copies the options, has them checked, takes the lock named after
 * the catalogue and then fills the state step by step. Each step in PrepareLocked leans on fields
 * set by earlier ones: the segment check needs the open catalogue and pack set, and the layout
 * needs lengths that check has passed. RepackPlanOf takes the same path, copies the plan out and
 * closes the state.
 */
#include "dirbackup/repack_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/appender.h"
#include "dirbackup/repack_path.h"
#include "dirbackup/space.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr char kTailName[] = "tree.pack";

std::string PackFolder(const repackState& s) { return platform::AbsoluteFolder(s.plan.PackPath); }

// A segment is oversized only when longer than seal, not when equal. Segments of 5, 10 and 10 GiB
// with an empty tail at a 10 GiB seal give a total of 25 GiB, a largest of 10 GiB and
// OversizedSealed false.
SourceLayout LayoutOf(const PackSet& set, int64_t seal) {
  SourceLayout l;
  for (const Segment& seg : set.Segments()) {
    l.Sealed.push_back(seg.Length);
    l.LargestSealed = std::max(l.LargestSealed, seg.Length);
    if (seg.Length > seal) l.OversizedSealed = true;
    l.Total = addSaturating(l.Total, seg.Length);
  }
  l.Segments = static_cast<int>(l.Sealed.size());
  l.Tail = set.TailBytes();
  l.Monolithic = l.Segments == 0;
  l.Total = addSaturating(l.Total, l.Tail);
  return l;
}

// Needs Segments, TailBytes and SealBytes already set in the plan. Matching count and tail is not
// enough: segments of 5 and 15 with a tail of 3 at seal 10 also total 23, which plans as 2
// segments and a tail of 3, and only the length check tells them apart. With no segments that
// check passes, so a lone tail shorter than the seal counts as laid out.
bool LaidOut(const SourceLayout& src, const RepackPlan& plan) {
  if (src.Segments != plan.Segments || src.Tail != plan.TailBytes) return false;
  return std::all_of(src.Sealed.begin(), src.Sealed.end(),
                     [&](int64_t n) { return n == plan.SealBytes; });
}

// Steps up to the lock: the request and its paths.
Error CheckRequest(RepackOptions& o) {
  if (TrimSpace(o.JobDir).empty()) {
    return Error::New("no job directory given: a repack reads <job directory>\\tree.pack and the "
                      "segments beside it");
  }
  if (TrimSpace(o.Catalogue).empty()) {
    return Error::New("no working catalogue given: a repack needs it to know whether the last "
                      "build finished and where the segments are recorded");
  }
  if (TrimSpace(o.OutDir).empty()) {
    return Error::New("no output directory given: a repack writes a new set and never replaces "
                      "the one it reads, so it needs somewhere to put it");
  }
  // Cleaned in place before the comparisons below, so these, the lock name and the plan all work
  // from the same form of each path.
  o.JobDir = platform::CleanPath(o.JobDir);
  o.Catalogue = platform::CleanPath(o.Catalogue);
  o.OutDir = platform::CleanPath(o.OutDir);
  if (isNetworkPath(o.JobDir) && (o.Dest == nullptr || !o.Dest->In)) {
    return Errorf("the job directory {} is on a network path and no destination session was "
                  "given: every pack, catalogue and staging operation on a share has to run in the "
                  "destination's own logon session, so a repack without one is refused",
                  o.JobDir);
  }
  // Unlike the job directory, the catalogue is refused on a share even when a destination session
  // is given.
  if (isNetworkPath(o.Catalogue)) {
    return Errorf("the working catalogue {} is on a network path: the snapshot this command takes "
                  "is of a local working catalogue, and SQLite is never opened for writing over SMB",
                  o.Catalogue);
  }
  if (underPath(o.Catalogue, o.JobDir)) {
    return Errorf("the working catalogue {} is inside the job directory {}: a restore point beside "
                  "the pack is not the job's working catalogue, and the run lock this command needs "
                  "is the one beside the working catalogue under the data directory",
                  o.Catalogue, o.JobDir);
  }
  return checkRepackPaths(o.Dest, o.JobDir, o.OutDir);
}

// Steps after the lock, on a state that owns what it opened.
Error PrepareLocked(repackState& s) {
  Result<std::unique_ptr<Db>> cat = openCatalogueSnapshotSource(s.opt.Catalogue);
  if (!cat) return cat.error().Wrap(fmt::format("open the working catalogue {}", s.opt.Catalogue));
  s.cat = std::move(*cat);

  Result<BuildMarker> marker = buildIncompleteDB(*s.cat);
  if (!marker) return marker.error();
  if (marker->set) {
    return Errorf("the pack was left by a build that did not finish ({}), so there is no whole "
                  "pack to repack: run the job again first",
                  marker->marker);
  }
  Result<SplitState> split = splitStateDB(*s.cat);
  if (!split) return split.error();
  if (split->splitting) {
    return Errorf("a pack split is recorded as in progress against this pack ({} bytes at a {} "
                  "byte seal size): finish or abandon it with vellbrim pack-split before repacking",
                  split->total, split->seal);
  }

  s.plan.PackPath = platform::JoinPath(s.opt.JobDir, kTailName);
  Result<std::unique_ptr<PackSet>> set = openPackSet(s.dest, s.plan.PackPath, false);
  if (!set) {
    // Asked only after the open has failed, to tell a missing tree.pack from other failures. When
    // the file exists, even empty, the open's own error is kept and wrapped with the job
    // directory.
    Result<FileInfo> fi = stat(s.dest, s.plan.PackPath);
    if (!fi && Is(fi.error(), ErrNotExist)) {
      return Errorf("{} holds no {}, so there is no pack to repack", s.opt.JobDir, kTailName);
    }
    return set.error().Wrap(s.opt.JobDir);
  }
  s.set = std::move(*set);
  // Has to pass before the layout is computed, because LayoutOf counts the length of every segment
  // file found as pack data.
  if (Error err = s.checkRecordedSegments()) return err;

  RepackPlan& p = s.plan;
  p.SealBytes = SealBytesFor(s.opt.SealBytes);
  p.Source = LayoutOf(*s.set, p.SealBytes);
  p.JobDir = s.opt.JobDir;
  p.OutDir = s.opt.OutDir;
  p.Total = p.Source.Total;
  if (p.Total <= 0) return Errorf("the pack {} holds no bytes, so there is nothing to repack", p.PackPath);
  RepackLayout layout = repackLayout(p.Total, p.SealBytes);
  // Compared while the count is still 64 bits wide, before the cast to int below. A pack of
  // 1000000 bytes at a 1 byte seal needs 1000000 segments and is refused; 999999 would pass.
  if (layout.Segments > maxRepackSegments) {
    return Errorf("a pack of {} at {} segments would need {} segments, and a segment name holds at "
                  "most {}: choose a larger segment size",
                  HumanBytes(p.Total), HumanBytes(p.SealBytes), layout.Segments, maxRepackSegments);
  }
  p.Segments = static_cast<int>(layout.Segments);
  // Cannot overflow: the product is the total less the tail.
  p.SegmentBytes = layout.Segments * p.SealBytes;
  p.TailBytes = layout.TailBytes;
  p.AlreadyLaidOut = LaidOut(p.Source, p);

  if (Error err = s.readCatalogues()) return err;
  // Too little room for the new set still yields a plan, with Fits false; too little scratch space
  // is an error.
  if (Error err = s.probeSpace()) return err;

  // Segments first and the tail last, so the sources joined in this order are the pack. An empty
  // tail adds no entry.
  for (const Segment& seg : s.set->Segments()) {
    s.sources.push_back({.Path = seg.Path, .Size = seg.Length, .Name = SegmentName(seg.Index)});
  }
  if (p.Source.Tail > 0) s.sources.push_back({.Path = p.PackPath, .Size = p.Source.Tail, .Name = kTailName});

  s.log.Info("repack plan", {{"pack", p.PackPath},
                             {"bytes", p.Total},
                             {"source_segments", p.Source.Segments},
                             {"source_tail", p.Source.Tail},
                             {"seal_bytes", p.SealBytes},
                             {"segments", p.Segments},
                             {"tail", p.TailBytes},
                             {"catalogues", static_cast<int64_t>(p.Catalogues.size())},
                             {"required", p.RequiredBytes},
                             {"free", p.FreeBytes},
                             {"out", p.OutDir}});
  return {};
}

}  // namespace

// seal must be at least 1, since it divides. 43 at 8 gives 5 segments and a tail of 3; 30 at 10
// gives 3 and no tail.
RepackLayout repackLayout(int64_t total, int64_t seal) {
  return RepackLayout{.Segments = total / seal, .TailBytes = total % seal};
}

// The lock goes last so that no other holder can start while this state still has the pack or the
// catalogue open.
void repackState::close() {
  set.reset();
  if (cat) {
    (void)cat->Close();
    cat.reset();
  }
  if (unlock) {
    // A moved-from callable may still test as set, so the member is cleared before the call; a
    // second close then finds nothing to release.
    UnlockFunc u = std::move(unlock);
    unlock = nullptr;
    u();
  }
}

// Compares rows and files in both directions: each row must be next in sequence and have a file of
// its length, and then no file may lie beyond the last row.
Error repackState::checkRecordedSegments() {
  Result<SegmentRows> rows = segmentsFromDB(*cat);
  if (!rows) return rows.error();
  // Without the table there is nothing to compare, so segment files on disk are accepted as they
  // are.
  if (!rows->hasTable) return {};
  const std::vector<Segment> segs = set->Segments();
  const std::string folder = PackFolder(*this);
  auto fileOf = [&](int idx) -> const Segment* {
    for (const Segment& s : segs) {
      if (s.Index == idx) return &s;
    }
    return nullptr;
  };
  int pos = 0;
  for (const SegmentRow& r : rows->rows) {
    ++pos;
    // Rows must run 1, 2, 3 and so on. This catches a gap, such as 1 then 3, and a repeat, such as
    // 1 then 1.
    if (r.Index != pos) {
      return Errorf("the catalogue records sealed segments out of sequence ({} where {} was due): "
                    "the rows and the files under those offsets disagree, so the pack is refused",
                    SegmentName(r.Index), SegmentName(pos));
    }
    const Segment* f = fileOf(r.Index);
    if (f == nullptr) {
      return Errorf("the catalogue records sealed segment {} of {} bytes and that file is not in "
                    "{}: the seal was recorded but not finished, so run the job once to complete it "
                    "before repacking",
                    SegmentName(r.Index), r.Length, folder);
    }
    if (f->Length != r.Length) {
      return Errorf("sealed segment {} is {} bytes and the catalogue records {}: the bytes below "
                    "those offsets are not the ones it describes, so the pack is refused",
                    SegmentName(r.Index), f->Length, r.Length);
    }
  }
  // pos now equals the number of rows, and indexes 1 to pos have matched. With an existing but
  // empty table it is 0, so any segment file is refused.
  for (const Segment& s : segs) {
    if (s.Index > pos) {
      return Errorf("sealed segment {} is in {} and the working catalogue records only {} sealed "
                    "segment(s): a repack would adopt those bytes as pack data, so the pack is "
                    "refused \u2014 run the job once, or remove the unrecorded segment if you know "
                    "it is not this job's",
                    SegmentName(s.Index), folder, pos);
    }
  }
  return {};
}

Result<std::unique_ptr<repackState>> repackPrepare(const RepackOptions& opt) {
  auto s = std::make_unique<repackState>();
  // A copy, because CheckRequest rewrites its paths and the caller's options must stay as given.
  s->opt = opt;
  if (opt.Log != nullptr) s->log = *opt.Log;
  s->now = opt.Now ? opt.Now : NowFunc([] { return Now(); });
  s->ctx = opt.Ctx;
  s->dest = opt.Dest;
  if (Error err = CheckRequest(s->opt)) return Fail(err);
  // Taken only once the request has passed, so a refused request leaves no lock to release.
  Result<UnlockFunc> unlock = takeLock(s->opt.Catalogue + ".lock");
  if (!unlock) return Fail(unlock.error());
  s->unlock = std::move(*unlock);
  crashPoint("repack-locked");
  if (Error err = PrepareLocked(*s)) {
    s->close();
    return Fail(err);
  }
  return s;
}

Result<RepackPlan> RepackPlanOf(const RepackOptions& opt) {
  Result<std::unique_ptr<repackState>> s = repackPrepare(opt);
  if (!s) return Fail(s.error());
  RepackPlan plan = (*s)->plan;
  (*s)->close();
  return plan;
}

}  // namespace vellbrim::dirbackup
