/*
 * Prepares volume snapshots and change journal positions for a directory backup, then turns those
 * positions into cursors for the next run. prepareFileVolumes takes journal marks first, clears
 * leftover copies, snapshots one volume after another and finally settles a bound per volume. The
 * resulting fileRunVolumes carries that state: attachReadPaths redirects roots to the snapshot,
 * resumeJournal and marksForCommit read the bounds, and release deletes the copies. Lookups by
 * volume share the volumeKey folding and lookups by root share foldedRoot, so a key built any
 * other way would miss.
 */
#include "agent/file_volumes.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "dirbackup/journal.h"
#include "dirbackup/rootpath.h"
#include "platform/winpath.h"
#include "usn/journal.h"
#include "usn/plan.h"
#include "vss/ledger.h"
#include "vss/shadow.h"
#include "vss/wording.h"

namespace vellbrim::agent {

// Mutable function pointers handed to the hold when prepareFileVolumes builds it, so a replacement
// counts only for holds built afterwards. Pruning the ledger calls vss::DeleteByID directly and
// does not go through deleteShadow.
vss::CreateFunc createShadow = vss::Create;
vss::DeleteFunc deleteShadow = vss::Delete;

namespace {

constexpr Duration kStorageTimeout = std::chrono::seconds(30);
constexpr Duration kLeftoverDeleteTimeout = std::chrono::minutes(2);

// Folds ASCII letters only; bytes outside A-Z, including those of UTF-8 sequences, pass through
// unchanged and still compare exactly.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string hexID(uint64_t id) { return fmt::format("0x{:x}", id); }

// Key for readFor. Both the writer in prepareFileVolumes and the reader in attachReadPaths go
// through here, so differences in ASCII case do not lose the snapshot path.
std::string foldedRoot(std::string_view path) { return lower(dirbackup::CleanRoot(path)); }

std::shared_ptr<vss::Ledger> openLedger(const std::string& config_path, const Logger& log) {
  // The ledger works on host paths: a Windows-form configuration folder
  // goes through the volume map first.
  const std::string dir = platform::AbsoluteFolder(config_path);
  // If the mapping fails, the unmapped folder is used as it is, so opening the ledger is still
  // attempted.
  Result<std::string> host = platform::HostFile(dir);
  return vss::OpenLedger(vss::LedgerPath(host ? *host : dir), log);
}

// Deletes every copy the ledger records, each under a fresh deadline.
void pruneLedger(vss::Ledger& ledger) {
  (void)ledger.Prune([](const std::string& id) {
    // Starts from the background context, so cancelling a job does not cut the cleanup short, and
    // one slow deletion cannot use up the time of the next.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kLeftoverDeleteTimeout);
    Error err = vss::DeleteByID(ctx, id);
    cancel({});
    return err;
  });
}

// The open journal's position as the volume's mark; the journal is closed.
void takeMark(volumeJournal& vj, usn::Journal& j) {
  vj.ID = j.State.ID;
  vj.Next = j.State.NextUSN;
  vj.MaxBytes = static_cast<int64_t>(j.State.MaximumSize);
  // Tells a real position from default values; later code trusts ID and Next as a mark only when
  // this is set.
  vj.HaveMark = true;
  (void)j.Close();
}

}  // namespace

// Folds a volume name for comparison: " C: " and "c:" both become "c:". Log lines and stored marks
// keep the original spelling.
std::string volumeKey(std::string_view volume) { return lower(TrimSpace(volume)); }

std::vector<volumeGroup> groupByVolume(const std::vector<dirbackup::Root>& roots) {
  std::vector<volumeGroup> groups;
  std::map<std::string, size_t> at;
  for (const dirbackup::Root& r : roots) {
    const std::string vol = platform::VolumeName(r.Path);
    const std::string key = volumeKey(vol) + "|" + vol;
    // The map holds indexes into groups, which stay valid as the vector grows. groups.size() is
    // read before the push, so it is the index the new group will get, and groups keep the order
    // in which they first appear.
    auto [it, added] = at.try_emplace(key, groups.size());
    if (added) groups.push_back(volumeGroup{vol, {}});
    groups[it->second].roots.push_back(r);
  }
  return groups;
}

std::vector<std::string> volumesOf(const std::vector<dirbackup::Root>& roots) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const dirbackup::Root& r : roots) {
    const std::string vol = platform::VolumeName(r.Path);
    // A root without a volume name has no journal to open, so it adds nothing here.
    if (TrimSpace(vol).empty()) continue;
    // The first spelling wins: names C:, c: and D: give C: and D:.
    if (seen.insert(volumeKey(vol)).second) out.push_back(vol);
  }
  return out;
}

// Failures here are logged, not returned, because a missing journal costs only a full walk. The
// caller gets a volumeJournal in each case, and HaveMark tells whether a position was read.
volumeJournal ensureJournal(std::string_view volume, bool auto_enable, const Logger& log) {
  volumeJournal vj{.Volume = std::string(volume)};
  Result<std::string> fs = usn::FileSystemName(volume);
  if (!fs) {
    log.Warn(
        "the filesystem of this volume could not be read, so no change journal is used and its "
        "directories are walked in full",
        {{"volume", vj.Volume}, {"err", fs.error()}});
    return vj;
  }
  // Stays unknown when opening fails for a reason other than the two tested below; PlanJournal
  // then decides with that state.
  usn::JournalState state = usn::JournalUnknown;
  Result<usn::Journal> j = usn::Open(volume);
  if (j) {
    state = usn::JournalActive;
    // The mark is kept whatever the plan says next, so an already active journal returns with its
    // position filled in.
    takeMark(vj, *j);
  } else if (Is(j.error(), usn::ErrNotActive)) {
    state = usn::JournalAbsent;
  } else if (Is(j.error(), usn::ErrDeleteInProgress)) {
    state = usn::JournalDeleting;
  }
  usn::JournalPlan plan = usn::PlanJournal(*fs, state, auto_enable);
  vj.Status = plan.Status;
  if (!plan.Create) {
    if (!plan.Why.empty()) log.Info(plan.Why, {{"volume", vj.Volume}});
    return vj;
  }
  if (Error err = usn::Enable(volume)) {
    log.Warn("the change journal on this volume could not be created, so its directories are walked in full",
             {{"volume", vj.Volume}, {"err", err}});
    return vj;
  }
  // The new journal is opened again because its ID and starting position come from the state read
  // at open.
  Result<usn::Journal> created = usn::Open(volume);
  if (!created) {
    log.Warn(
        "the change journal on this volume was created but could not be read back, so its "
        "directories are walked in full",
        {{"volume", vj.Volume}, {"err", created.error()}});
    return vj;
  }
  const int64_t requested = static_cast<int64_t>(usn::DefaultJournalMaximumSize);
  vj.Status = "created";
  takeMark(vj, *created);
  log.Info("created the change journal on this volume",
           {{"volume", vj.Volume},
            {"max_bytes", vj.MaxBytes},
            {"requested_max_bytes", requested},
            {"delta_bytes", static_cast<int64_t>(usn::DefaultJournalAllocationDelta)},
            {"journal_id", hexID(vj.ID)}});
  if (vj.MaxBytes > 0 && vj.MaxBytes < requested) {
    log.Warn(
        "the volume gave the change journal less space than asked for, so a busy day may wrap it "
        "and force a full walk",
        {{"volume", vj.Volume}, {"max_bytes", vj.MaxBytes}, {"requested_max_bytes", requested}});
  }
  // Runs after the size check, so the warning compares only a size the volume reported. A reported
  // 0 is replaced by the requested size, which journalFor then returns.
  if (vj.MaxBytes == 0) vj.MaxBytes = requested;
  return vj;
}

// Only informs the log. A failed or timed-out query does not stop the snapshot, whose own result
// decides whether the run goes on.
void preflightShadowStorage(const Context& ctx, std::string_view volume, const Logger& log) {
  auto [limited, cancel] = WithTimeout(ctx, kStorageTimeout);
  Result<vss::Storage> st = vss::ShadowStorage(limited, volume);
  cancel({});
  if (!st) {
    log.Warn("the shadow copy storage for this volume could not be read, so the snapshot is attempted anyway",
             {{"volume", std::string(volume)}, {"err", st.error()}});
    return;
  }
  log.Info("shadow storage", {{"volume", std::string(volume)},
                              {"used", st->Used},
                              {"allocated", st->Allocated},
                              {"max", st->Max}});
}

// Picks one bound per volume, preferring the snapshot's own journal position over the earlier
// mark. With a mark of ID 7 at 1000, a snapshot reporting ID 7 at 1400 gives {7, 1400, 1400}; one
// reporting ID 9 gives {7, 1000, 0}. A volume with neither position gets no bound.
void boundJournals(fileRunVolumes& v, const Logger& log) {
  for (const volumeJournal& vj : v.journals) {
    const std::string key = volumeKey(vj.Volume);
    if (auto dev = v.devices.find(key); dev != v.devices.end()) {
      Result<dirbackup::JournalPosition> pos = dirbackup::JournalStatePath(dev->second);
      if (!pos) {
        log.Warn(
            "the snapshot's own change journal could not be queried, so the mark taken before the "
            "snapshot bounds this run",
            {{"volume", vj.Volume}, {"err", pos.error()}});
      } else if (!vj.HaveMark || pos->journalID == vj.ID) {
        // Positions are comparable only within one journal ID, hence the test above. Without a
        // mark there is nothing to contradict, so the snapshot's position is taken alone.
        v.bounds[key] = journalBound{pos->journalID, pos->next, pos->next};
        log.Info("journal bounded to the snapshot",
                 {{"volume", vj.Volume}, {"next_usn", pos->next}, {"mode", "snapshot"}});
        continue;
      } else {
        log.Warn(
            "the snapshot reports a different change journal from the volume, so the mark taken "
            "before the snapshot bounds this run",
            {{"volume", vj.Volume},
             {"snapshot_journal_id", hexID(pos->journalID)},
             {"volume_journal_id", hexID(vj.ID)}});
      }
    }
    if (vj.HaveMark) {
      // A To of 0 means no snapshot position is known; resumeJournal then falls back to Next as
      // its upper end.
      v.bounds[key] = journalBound{vj.ID, vj.Next, 0};
      log.Info("journal bounded to the snapshot",
               {{"volume", vj.Volume}, {"next_usn", vj.Next}, {"mode", "pre-snapshot mark"}});
    }
  }
}

Result<std::unique_ptr<fileRunVolumes>> prepareFileVolumes(const Context& ctx,
                                                           const config::Config& cfg,
                                                           const std::string& config_path,
                                                           const std::vector<dirbackup::Root>& roots,
                                                           const Logger& log) {
  // Checks all roots before anything is changed, so an unusable path fails the run before a
  // journal is created or a copy is taken.
  for (const dirbackup::Root& r : roots) {
    if (Result<std::string> vol = vss::VolumeRoot(r.Path); !vol) {
      return Fail(vss::CouldNotSnapshot(r.Path, vol.error()));
    }
  }
  const bool auto_enable = cfg.Files.JournalAutoEnable();
  auto v = std::make_unique<fileRunVolumes>();
  // Must come before the snapshots. A change made between mark and snapshot then lies after the
  // mark and is seen again next time; a mark taken later could skip a change the snapshot lacks.
  for (const std::string& vol : volumesOf(roots)) v->journals.push_back(ensureJournal(vol, auto_enable, log));

  std::shared_ptr<vss::Ledger> ledger = openLedger(config_path, log);
  // Clears recorded leftovers before this run takes copies of its own under the same ledger.
  pruneLedger(*ledger);
  v->hold = std::make_unique<vss::Hold>(createShadow, deleteShadow, ledger, log);

  const std::vector<volumeGroup> groups = groupByVolume(roots);
  if (groups.size() > 1) {
    log.Info(
        "this job's directories are on more than one volume, so their snapshots are taken one "
        "after another and are not one instant",
        {{"volumes", static_cast<int64_t>(groups.size())}});
  }
  for (const volumeGroup& g : groups) {
    preflightShadowStorage(ctx, g.volume, log);
    Result<vss::Shadow> shadow = v->hold->Add(ctx, g.volume);
    if (!shadow) {
      // Copies already taken for earlier volumes are deleted before the error goes back, since the
      // caller receives no object to release.
      v->release(log);
      return Fail(shadow.error());
    }
    v->devices[volumeKey(g.volume)] = shadow->Device;
    for (const dirbackup::Root& r : g.roots) {
      Result<std::string> read = vss::SnapshotPath(shadow->Device, g.volume, r.Path);
      if (!read) {
        v->release(log);
        return Fail(read.error().Wrapf("cannot read {} from the snapshot of {}", r.Path, g.volume));
      }
      v->readFor[foldedRoot(r.Path)] = *read;
      log.Info("reading the job from the snapshot", {{"root", r.Path}, {"read_root", *read}});
    }
  }
  // Needs the devices filled in by the loop above, because the snapshot's journal is queried
  // through them.
  boundJournals(*v, log);
  return v;
}

void fileRunVolumes::attachReadPaths(std::vector<dirbackup::Root>& roots) const {
  for (dirbackup::Root& r : roots) {
    // A root without an entry keeps the ReadPath it came with.
    if (auto it = readFor.find(foldedRoot(r.Path)); it != readFor.end()) r.ReadPath = it->second;
  }
}

std::pair<std::string, int64_t> fileRunVolumes::journalFor(std::string_view root_path) const {
  const std::string key = volumeKey(platform::VolumeName(root_path));
  for (const volumeJournal& vj : journals) {
    if (volumeKey(vj.Volume) == key) return {vj.Status, vj.MaxBytes};
  }
  return {"", 0};
}

std::vector<journalMark> fileRunVolumes::marksForCommit() const {
  std::vector<journalMark> marks;
  for (const volumeJournal& vj : journals) {
    if (auto b = bounds.find(volumeKey(vj.Volume)); b != bounds.end()) {
      // Files are read from the snapshot, so its position is where the next run should continue.
      // In the example at boundJournals, 1400 is committed rather than 1000.
      marks.push_back({vj.Volume, b->second.ID, b->second.Next});
    } else if (vj.HaveMark) {
      marks.push_back({vj.Volume, vj.ID, vj.Next});
    }
  }
  return marks;
}

std::optional<dirbackup::PrefixJournal> fileRunVolumes::resumeJournal(const dirbackup::Root& r) const {
  const std::string vol = platform::VolumeName(r.Path);
  auto b = bounds.find(volumeKey(vol));
  if (b == bounds.end() || b->second.ID == 0) return std::nullopt;
  const int64_t upper = b->second.To > 0 ? b->second.To : b->second.Next;
  if (upper <= 0) return std::nullopt;
  // The bound may be old by now, so the live journal is asked again: a different ID means the
  // recorded positions belong to another journal, and FirstUSN gives the oldest record still held.
  Result<usn::Journal> live = usn::Open(vol);
  if (!live) return std::nullopt;
  const usn::State st = live->State;
  (void)live->Close();
  if (st.ID != b->second.ID) return std::nullopt;
  return dirbackup::PrefixJournal{b->second.ID, st.FirstUSN, upper};
}

// Does nothing without a hold. Deletion errors are logged and not returned, so they do not change
// the outcome of the backup.
void fileRunVolumes::release(const Logger& log) {
  if (!hold) return;
  for (const Error& err : hold->Release()) {
    log.Warn("a snapshot of this run could not be deleted", {{"err", err}});
  }
}

void recordSuccessfulJobJournals(dirbackup::Catalog& cat, const std::vector<journalMark>& marks,
                                 const std::vector<FileBackupResult>& results, const Logger& log) {
  for (const FileBackupResult& r : results) {
    // One failed directory keeps all cursors where they were. Moving them on would hide the
    // changes that directory still has to pick up.
    if (!r.Error.empty()) return;
  }
  std::vector<std::string> volumes;
  for (const journalMark& m : marks) volumes.push_back(volumeKey(m.Volume));
  recordJournals(cat, marks, volumes, log);
}

// Entries in volumes must already be folded with volumeKey, since only the mark's side is folded
// here. A cursor that cannot be stored is logged and the remaining volumes are still tried.
void recordJournals(dirbackup::Catalog& cat, const std::vector<journalMark>& marks,
                    const std::vector<std::string>& volumes, const Logger& log) {
  for (const journalMark& m : marks) {
    if (std::find(volumes.begin(), volumes.end(), volumeKey(m.Volume)) == volumes.end()) continue;
    if (Error err = cat.SetJournalCursor(m.Volume, m.ID, m.Next)) {
      log.Warn("could not record the change journal position, so the next run will walk in full",
               {{"volume", m.Volume}, {"err", err}});
      continue;
    }
    log.Info("recorded the pre-read change journal position after every directory succeeded",
             {{"volume", m.Volume}, {"next", m.Next}});
  }
}

// Runs the same ledger cleanup outside a backup run, using the default logger when none is given.
void ReclaimHeldSnapshots(const std::string& config_path, std::optional<Logger> log) {
  pruneLedger(*openLedger(config_path, log ? *log : Logger::Default()));
}

}  // namespace vellbrim::agent
