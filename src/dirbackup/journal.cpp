/*
 * Folds the records of a volume's USN journal into a change list for one catalogued root.
 * JournalChanges looks up the stored cursor and hands over to JournalChangesFrom, which checks the
 * root and the journal's identity, drains the records, places them through their parents' ids and
 * sorts the outcome into modified, deleted and moved. ParentPaths does the id lookups for one call
 * and remembers the first that failed. ErrNeedsFullScan sends the caller to a scan, while a failed
 * drain or directory read comes back as its own error. A single record that cannot be placed
 * discards the whole list.
 */
#include "dirbackup/journal.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/readpath.h"
#include "dirbackup/rootpath.h"
#include "platform/dirwalk.h"
#include "platform/winpath.h"
#include "usn/ids.h"
#include "usn/journal.h"
#include "usn/record.h"

namespace vellbrim::dirbackup {
namespace {

constexpr size_t kMaxSamples = 5;

Result<JournalPosition> StateOf(Result<usn::Journal> j) {
  if (!j) return Fail(j.error());
  // The position is copied out before the journal is closed; a failing Close is ignored because
  // the state has been read by then.
  JournalPosition p{j->State.ID, j->State.NextUSN};
  (void)j->Close();
  return p;
}

bool Inside(std::string_view root, std::string_view p) { return relInside(root, p).ok; }

// Whether the catalogue holds root already: as one of its roots, or as the
// single root an older catalogue records and the run adopts. A root it does
// not hold has no rows to compare the journal's records with.
Result<bool> holdsRoot(Catalog& cat, std::string_view root) {
  Result<std::vector<Root>> live = cat.Roots();
  if (!live) return Fail(live.error());
  // Both sides go through foldRoot, so the comparison is between folded forms and not the
  // spellings stored.
  const std::string want = foldRoot(root);
  for (const Root& r : *live) {
    if (foldRoot(r.Path) == want) return true;
  }
  // The legacy root counts just while the catalogue lists no roots; once it lists some, a root
  // missing from them is new whatever the old entry says.
  if (!live->empty()) return false;
  Result<std::string> legacy = cat.Meta(kMetaRoot);
  if (!legacy) return Is(legacy.error(), ErrNoRows) ? Result<bool>(false) : Fail(legacy.error());
  return !TrimSpace(*legacy).empty() && foldRoot(*legacy) == want;
}

// The parents of one call, each asked for once: live path, or "" when it
// cannot be placed.
class ParentPaths {
 public:
  ParentPaths(const platform::UniqueHandle& h, bool snapshot, std::string device,
              std::string volume)
      : h_(h), snapshot_(snapshot), device_(std::move(device)), volume_(std::move(volume)) {}

  // The returned reference stays good while later parents are added, because unordered_map keeps
  // its elements in place when it rehashes. Failed lookups are cached as "" too, so a deleted
  // directory with hundreds of records costs one lookup.
  const std::string& Find(uint64_t parent) {
    auto it = cache_.find(parent);
    if (it != cache_.end()) return it->second;
    return cache_.emplace(parent, Resolve(parent)).first->second;
  }
  const Error& FirstError() const { return first_; }

 private:
  std::string Resolve(uint64_t parent) {
    Result<std::string> p =
        snapshot_ ? usn::PathByIDOnDevice(h_, parent) : usn::PathByID(h_, parent);
    if (!p) {
      Remember(p.error().Wrapf("parent {:#x}", parent));
      return "";
    }
    if (!snapshot_) return *p;
    // An id looked up on the copy gives a path below the snapshot device; it has to become a live
    // path before it can be compared with the root.
    MappedPath live = SnapshotToLive(device_, volume_, *p);
    if (!live.ok) {
      Remember(Errorf("parent {:#x} resolved to {}, which is not on the snapshot {}", parent, *p,
                      device_));
      return "";
    }
    return live.path;
  }
  void Remember(Error err) {
    // Later errors are dropped; the first one is what the closing warning reports.
    if (!first_) first_ = std::move(err);
  }

  const platform::UniqueHandle& h_;
  bool snapshot_;
  std::string device_;
  std::string volume_;
  std::unordered_map<uint64_t, std::string> cache_;
  Error first_;
};

}  // namespace

Result<JournalPosition> JournalState(std::string_view volume) {
  return StateOf(usn::Open(volume));
}

Result<JournalPosition> JournalStatePath(std::string_view device) {
  return StateOf(usn::OpenPath(device));
}

Result<Changes> JournalChanges(const Context& ctx, std::string_view root, Catalog& cat,
                               const Logger* log) {
  JournalStartResult start = JournalStart(cat, root);
  if (start.err) return Fail(start.err);
  // Without a cursor there is no USN to start from, so no change list can be built.
  if (start.volume.empty() || !start.found) return Fail(ErrNeedsFullScan);
  Root r;
  r.Path = std::string(root);
  return JournalChangesFrom(ctx, r, start.volume, start.journalID, start.next, 0, cat, log);
}

Result<Changes> JournalChangesFrom(const Context& ctx, const Root& r, std::string_view vol,
                                   uint64_t journal_id, int64_t from, int64_t to, Catalog& cat,
                                   const Logger* log) {
  const Logger logger = log != nullptr ? *log : Logger::Default();
  if (vol.empty()) return Fail(ErrNeedsFullScan);
  const bool snapshot = !TrimSpace(r.ReadPath).empty();
  const std::string read_root = snapshot ? r.ReadPath : r.Path;
  std::string device;
  if (snapshot) {
    device = SnapshotDevice(read_root);
    // A read path outside a shadow copy is an error and not a reason for a full scan. The check
    // comes before the catalogue and the journal are touched.
    if (device.empty()) {
      return Fail(Errorf("{} is not inside a shadow copy, so it cannot be read from one",
                         read_root));
    }
  }
  const std::string cleaned = platform::CleanPath(r.Path);
  // This has to come before EnsureRoot, which registers a root it does not know; asked afterwards,
  // the question would find each root held.
  Result<bool> held = holdsRoot(cat, cleaned);
  if (!held) return Fail(held.error());
  if (!*held) return Fail(ErrNeedsFullScan.Wrapf("{} is new to this catalogue", cleaned));
  Result<Root> rec = cat.EnsureRoot(cleaned);
  if (!rec) return Fail(rec.error());
  // From here on the catalogue's own spelling of the root is used; the reference is good for as
  // long as rec lives.
  const std::string& root = rec->Path;

  Result<usn::Journal> j = usn::Open(vol);
  if (!j) return Fail(j.error());
  // A USN means something just within the journal that issued it, so the id is compared before
  // from is used to read.
  if (j->State.ID != journal_id) return Fail(ErrNeedsFullScan);
  usn::Drained d = j->Drain(ctx, from);
  if (d.err) return Fail(d.err);
  Changes ch;
  if (to > 0) {
    d.records = usn::BoundRecords(d.records, to);
    // The cursor never moves backwards: with from 800 and to 792 it stays at 800, with to 960 it
    // becomes 960.
    ch.NextUSN = std::max(from, to);
  } else {
    ch.NextUSN = d.next;
  }
  ch.JournalID = j->State.ID;
  ch.Volume = std::string(vol);
  ch.ReadRoot = read_root;
  ch.Snapshot = snapshot;
  ch.Records = static_cast<int>(d.records.size());
  // With no records there is nothing to place, so the handle for id lookups is not opened.
  if (d.records.empty()) return ch;

  Result<platform::UniqueHandle> h =
      snapshot ? usn::OpenPathForIDs(device) : usn::OpenVolumeForIDs(vol);
  if (!h) return Fail(h.error().Wrapf("open the journal of {} for id lookups", vol));
  // ParentPaths keeps a reference to the handle, so h must outlive it; being declared first, it is
  // destroyed last.
  ParentPaths parents(*h, snapshot, device, platform::VolumeName(root));

  std::unordered_map<std::string, bool> gone;
  std::map<uint64_t, std::string> old_dirs, new_dirs;
  std::vector<std::string> samples;
  int64_t inside = 0, outside = 0;
  for (const usn::Record& rc : d.records) {
    const std::string& parent = parents.Find(rc.ParentID);
    if (parent.empty()) {
      // At most kMaxSamples records are kept for the log, but one is enough to fail the call at
      // the end.
      if (samples.size() < kMaxSamples) {
        samples.push_back(fmt::format("parent={:#x} reason={} name={}", rc.ParentID,
                                      usn::Describe(rc.Reason), Quote(rc.Name)));
      }
      continue;
    }
    const std::string path = platform::Join({parent, rc.Name});
    const bool renamed = (rc.Reason & (usn::ReasonRenameOld | usn::ReasonRenameNew)) != 0;
    // A renamed directory is held back until both of its names are known. Directory records
    // without a rename go on like those of files.
    if ((rc.Attrs & usn::AttributeDirectory) != 0 && renamed) {
      if ((rc.Reason & usn::ReasonRenameOld) != 0) old_dirs[rc.FileID] = path;
      if ((rc.Reason & usn::ReasonRenameNew) != 0) new_dirs[rc.FileID] = path;
      continue;
    }
    if (Inside(root, path)) {
      // Each record overwrites the verdict of the one before, so the last in journal order
      // decides: deleted then created again ends as false, created then deleted as true.
      gone[path] = (rc.Reason & (usn::ReasonFileDelete | usn::ReasonRenameOld)) != 0;
      ++inside;
    } else {
      ++outside;
    }
  }

  // On a whole-volume root each placed record should lie inside, so a count of none inside and
  // some outside means root and journal do not match. Directory renames are in neither count.
  if (isVolumeRoot(root) && outside >= 1 && inside == 0) {
    logger.Error(
        "no journal record landed inside a root that is a whole volume, which cannot be true; "
        "reconciling rather than reporting a run that applied nothing",
        {{"root", root},
         {"volume", vol},
         {"records", ch.Records},
         {"outside_root", outside},
         {"inside_root", inside}});
    return Fail(ErrNeedsFullScan);
  }

  // Moving a directory writes no records for the files beneath it, so the files of an arrived tree
  // are listed from disk and entered as modified.
  auto read_arrived = [&](const std::string& dir, std::string_view why) -> Error {
    Result<std::vector<std::string>> files = ReadArrivedTree(root, read_root, dir);
    logger.Info("reading a directory",
                {{"why", why},
                 {"path", dir},
                 {"files", files ? files->size() : size_t{0}},
                 {"err", files ? Error() : files.error()}});
    if (!files) return files.error().Wrapf("read {}, which {}", dir, why);
    for (const std::string& f : *files) gone[f] = false;
    return {};
  };
  for (const auto& [id, new_path] : new_dirs) {
    // The file id survives a rename, which lets it pair the old name with the new.
    auto old = old_dirs.find(id);
    if (old != old_dirs.end()) {
      // Copied, because the erase on the next line destroys the string in the map.
      const std::string old_path = old->second;
      old_dirs.erase(old);
      const bool old_inside = Inside(root, old_path), new_inside = Inside(root, new_path);
      if (!old_inside && !new_inside) continue;
      ch.DirRenames.push_back({old_path, new_path, old_inside, new_inside});
      logger.Info("a directory moved", {{"old", old_path},
                                        {"new", new_path},
                                        {"old_inside", old_inside},
                                        {"new_inside", new_inside}});
      // A move within the root or out of it is covered by the DirRenames entry; only a tree from
      // outside has files to be read.
      if (!old_inside) {
        if (Error err = read_arrived(new_path, "a directory arrived")) return Fail(err);
      }
      continue;
    }
    if (!Inside(root, new_path)) continue;
    Result<std::string> rel = relPath(root, new_path);
    if (!rel || rel->empty() || *rel == ".") continue;
    // The old name lies before the cursor. If the catalogue has rows below the new path the tree
    // is known already; if not, it is read like an arrival.
    Result<bool> has = cat.HasPrefix(Qualify(rec->Index, *rel));
    if (!has || *has) continue;
    if (Error err = read_arrived(new_path, "arrived with no rename record")) return Fail(err);
  }

  for (const auto& [path, is_gone] : gone) (is_gone ? ch.Deleted : ch.Modified).push_back(path);

  // An unbounded read can run past the moment of the copy, so modified paths are looked up in the
  // copy. Errors other than "does not exist" keep the path in the list.
  if (snapshot && to <= 0) {
    std::vector<std::string> kept;
    for (std::string& p : ch.Modified) {
      Result<platform::EntryStat> st = platform::StatEntry(ReadPath(root, read_root, p));
      if (st || !Is(st.error(), ErrNotExist)) {
        kept.push_back(std::move(p));
        continue;
      }
      RelResult key = catalogueKey(rec->Index, root, p);
      // A path missing from the copy is deleted if the catalogue has a row for it; otherwise it
      // was created after the copy and is dropped until a later run.
      if (key.ok && lookupKeyOn(*cat.db, key.rel, false)) ch.Deleted.push_back(std::move(p));
    }
    ch.Modified = std::move(kept);
  }

  logger.Info("journal read", {{"root", root},
                               {"volume", vol},
                               {"records", ch.Records},
                               {"outside_root", outside},
                               {"modified", ch.Modified.size()},
                               {"deleted", ch.Deleted.size()},
                               {"dir_renames", ch.DirRenames.size()},
                               {"unresolved", samples.size()},
                               {"snapshot", snapshot},
                               {"bound", to}});
  for (const std::string& s : samples) {
    logger.Warn("a journal record's parent could not be resolved", {{"record", s}});
  }
  // Checked last, so that the summary and the samples are logged before the list is given up.
  if (!samples.empty()) {
    logger.Warn(
        "a journal record could not be placed, so this directory is reconciled in full rather "
        "than risk missing a change",
        {{"root", root}, {"unresolved", samples.size()}, {"first_err", parents.FirstError()}});
    return Fail(ErrNeedsFullScan);
  }
  return ch;
}

}  // namespace vellbrim::dirbackup
