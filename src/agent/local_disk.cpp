// One VM disk written as the next generation of its local store.
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/change_set.h"
#include "agent/local_backup.h"
#include "agent/observer.h"
#include "local/audit.h"
#include "rct/rct.h"
#include "vdisk/disk.h"

namespace vellbrim::agent {

namespace {

// Block indices, the block count and the progress figures are all in units of this 4 MiB size. The
// read_mib figure in the change set log multiplies by a literal 4, so it must change together with
// this value.
constexpr uint64_t kBlock = 4ull << 20;

// The store's change source over the open virtual disk.
class localChange final : public local::ChangeSet {
 public:
  // Borrows the disk by reference, so the object must not outlive the open disk. The list and the
  // id are its own copies.
  localChange(vdisk::Disk& disk, uint64_t size, std::optional<std::vector<uint64_t>> dirty,
              std::string rct_id)
      : disk_(disk), size_(size), dirty_(std::move(dirty)), rct_id_(std::move(rct_id)) {}
  // An absent list and an empty one differ: it is absent when change tracking is off, while an
  // empty list names no dirty block.
  std::optional<std::vector<uint64_t>> DirtyBlocks() override { return dirty_; }
  std::string RCTID() override { return rct_id_; }
  Error ReadBlock(uint64_t i, std::span<uint8_t> buf) override {
    // Block 2, for example, is read from byte offset 8388608.
    return disk_.ReadAt(buf, i * kBlock).err;
  }
  uint64_t Size() override { return size_; }

 private:
  vdisk::Disk& disk_;
  uint64_t size_;
  std::optional<std::vector<uint64_t>> dirty_;
  std::string rct_id_;
};

// Closes the virtual disk whatever way the disk's write ends.
struct diskCloser {
  vdisk::Disk& d;
  // A destructor has no way to return an error, so the result of Close is dropped.
  ~diskCloser() { (void)d.Close(); }
};

}  // namespace

// Failures come back in Err, with Res filled only as far as the run got. The path and key are set
// before the first step that can fail, so even a failed disk can be identified.
localDiskRun backupDiskLocal(const Context& ctx, const std::string& vm_name, local::VM& vm_store,
                             const hyperv::DiskDrive& disk, const LocalOptions& opts,
                             const std::string& consistency, localProvenance* prov,
                             std::vector<std::string>& warnings, const Logger& log) {
  Clock::time_point start = Now();
  localDiskRun out;
  LocalDiskResult& r = out.Res;
  r.Archive = disk.Archive;
  r.Path = disk.Path;
  r.Key = disk.Key();
  // Stays in place when change tracking is off; otherwise the read plan replaces it.
  r.ReadMode = "full";
  std::string folder = storeName(r.Key);

  auto store = vm_store.OpenDisk(folder);
  // Only an absent store leads to creation. Another open error falls through to the return below,
  // so an existing store that fails to open is not replaced by a new one. A failed creation is
  // caught there too.
  if (!store && Is(store.error(), local::ErrTargetAbsent)) {
    store = vm_store.CreateDiskAt(folder, r.Key);
    if (store) log.Info("created the store for this disk", {{"disk_key", folder}});
  }
  if (!store) return out.Err = store.error(), out;
  local::DiskMeta meta = store->Meta();
  // With generation 7 in the store, this run writes 8.
  r.Generation = meta.Generation + 1;

  // Left empty when tracking is off, no id is stored or the disk key differs. Changes counted from
  // another disk's id would not describe this disk, and blocks that differ could be left out.
  std::string baseline;
  if (opts.RCT && !meta.RCTID.empty()) {
    if (rct::KeyMatches(meta.DiskKey, r.Key)) {
      baseline = meta.RCTID;
    } else {
      log.Warn("stored change-tracking baseline belongs to a different disk location; reading "
               "every block",
               {{"recorded", meta.DiskKey}, {"now", r.Key}});
    }
  }

  bool audit = false;
  std::optional<rctprov::Record> current;
  if (prov) {
    // A disk without a record leaves current empty, and that is what both the audit decision and
    // the new generation receive.
    if (auto it = prov->Records.find(disk.Archive); it != prov->Records.end()) current = it->second;
    local::AuditDecision d = local::DecideAudit(meta.Provenance, current, !baseline.empty(),
                                                int64_t(meta.Generation), prov->Config);
    // A raised warning goes to the log and to the caller's list; an audit without one is only
    // logged as information.
    if (auto [warning, raised] = d.Report(prov->Warned); raised) {
      log.Warn("audit run: reading every block to check the change set",
               {{"disk_key", folder}, {"reason", d.Reason}});
      warnings.push_back(std::move(warning));
    } else if (d.Compare) {
      log.Info("audit run: reading every block to check the change set",
               {{"disk_key", folder}, {"reason", d.Reason}});
    }
    audit = d.Compare;
  }

  auto vd = vdisk::Open(disk.Path, true);
  if (!vd) return out.Err = vd.error(), out;
  // Declared right after the open succeeds, so each return below closes the disk. It is destroyed
  // before vd, which its reference depends on.
  diskCloser closer{**vd};
  auto size = (*vd)->VirtualSize();
  if (!size) return out.Err = size.error(), out;
  // Rounds up so that a partial last block counts: a 10 MiB disk gives 3 blocks.
  uint64_t blocks = (*size + kBlock - 1) / kBlock;

  std::optional<std::vector<uint64_t>> list;
  std::string rct_id;
  if (opts.RCT) {
    // Asked even without a baseline, because the id it returns is handed to the store along with
    // the new generation.
    ChangeSet cs = changeSet(**vd, baseline, *size);
    uint64_t dirty = cs.set ? cs.set->Count() : 0;
    // A tracking failure does not fail the backup, it only costs a read of the whole disk.
    if (cs.err) {
      log.Warn("change tracking unavailable, reading every block", {{"err", cs.err}});
    } else if (!baseline.empty() && audit) {
      log.Info("audit: ignoring the change set and reading every block",
               {{"blocks", blocks}, {"dirty_blocks", dirty}, {"since", baseline}});
    } else if (!baseline.empty()) {
      log.Info("change set", {{"dirty_blocks", dirty},
                              {"blocks", blocks},
                              {"read_mib", dirty * 4},
                              {"since", baseline}});
    } else {
      log.Info("no baseline in the local store, reading every block", {{"rct_id", cs.rct_id}});
    }
    // The flag keeps a missing change set apart from one with no dirty blocks, since both would
    // otherwise reach the plan as an empty list.
    bool usable = !cs.err && cs.set;
    local::ReadPlanResult plan =
        local::ReadPlan(usable, usable ? cs.set->SetBits() : std::vector<uint64_t>{}, audit);
    r.ReadMode = plan.Mode;
    list = std::move(plan.Blocks);
    rct_id = cs.rct_id;
  }

  if (Error e = (*vd)->Attach()) return out.Err = e, out;
  log.Info("writing generation", {{"disk_key", folder},
                                  {"generation", r.Generation},
                                  {"mode", r.ReadMode},
                                  {"size_gib", fmt::format("{:.1f}", double(*size) / (1ull << 30))}});

  std::shared_ptr<Observer> obs = ObserverFrom(ctx);
  local::ApplyOptions ao;
  ao.Time = std::chrono::floor<std::chrono::seconds>(Now());
  ao.Consistency = consistency;
  // Converts block counts to bytes. The last block counts in full, so 3 of 3 blocks reports 12 MiB
  // even for a 10 MiB disk.
  ao.Progress = [&](int64_t done, int64_t total) {
    obs->DiskProgress(vm_name, disk.Archive, uint64_t(done) * kBlock, uint64_t(total) * kBlock, 0);
  };
  ao.ShouldStop = [&ctx] { return ctx.Done(); };
  ao.Provenance = current;
  localChange change(**vd, *size, std::move(list), rct_id);
  local::ApplyResult ar;
  // On failure the counters in Res stay zero and no old generation is pruned.
  if (Error e = store->Apply(r.Generation, change, ao, ar)) return out.Err = e, out;

  r.BlocksWritten = ar.BlocksWritten;
  r.BlocksZeroed = ar.BlocksZeroed;
  r.BlocksSkipped = ar.BlocksSkipped;
  r.BytesRead = ar.BytesRead;
  r.BytesWritten = ar.BytesWritten;
  r.RollbackBytes = ar.RollbackFileBytes;
  r.SizeBytes = *size;
  r.TotalChunks = blocks;
  // Zeroed blocks are in neither of these two counts, so their sum can be below TotalChunks.
  r.UploadedChunks = uint64_t(ar.BlocksWritten);
  r.ReusedChunks = uint64_t(ar.BlocksSkipped);

  // A negative Keep turns pruning off. The new generation is already written here, so a pruning
  // error is logged and the disk still succeeds.
  if (opts.Keep >= 0) {
    std::vector<uint64_t> removed;
    if (Error e = store->Prune(opts.Keep, removed)) {
      log.Warn("retention could not remove old generations", {{"err", e}});
    } else if (!removed.empty()) {
      log.Info("pruned old generations",
               {{"removed", fmt::format("[{}]", fmt::join(removed, " "))}, {"keeping", opts.Keep}});
    }
  }

  // Includes the time spent pruning; a run that returned early keeps zero.
  r.Duration = Now() - start;
  log.Info("disk done",
           {{"disk_key", folder},
            {"generation", r.Generation},
            {"mode", r.ReadMode},
            {"written", r.BlocksWritten},
            {"zeroed", r.BlocksZeroed},
            {"skipped", r.BlocksSkipped},
            {"read_mib", r.BytesRead >> 20},
            {"rollback_mib", fmt::format("{:.2f}", double(r.RollbackBytes) / (1 << 20))},
            {"secs", std::chrono::duration_cast<std::chrono::seconds>(r.Duration).count()}});
  return out;
}

}  // namespace vellbrim::agent
