// One VM disk uploaded as a fixed-index image of the open PBS session.
#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/change_set.h"
#include "agent/vm_backup.h"
#include "pbs/retry.h"
#include "seed/estimate.h"
#include "vdisk/disk.h"

namespace vellbrim::agent {

namespace {

// Bytes in one block, 4 MiB. The MiB figures in backupDisk multiply block counts by a literal 4
// and must change together with this.
constexpr uint64_t kBlock = 4ull << 20;
constexpr double kMiB = 1 << 20;

// Seconds of d, at least 0.001 so that rates stay finite.
double rateSeconds(Duration d) {
  return std::max(std::chrono::duration<double>(d).count(), 0.001);
}

// Closes (and so detaches) the virtual disk however the disk's upload ends.
struct diskCloser {
  vdisk::Disk& d;
  ~diskCloser() { (void)d.Close(); }
};

}  // namespace

// The record timer starts at construction, so the first progress record comes after 30 seconds, or
// at the end of a shorter upload.
uploadProgress::uploadProgress(std::string archive, uint64_t size, diskProgressFunc fn, Logger log)
    : archive_(std::move(archive)),
      size_(size),
      fn_(std::move(fn)),
      log_(std::move(log)),
      last_record_(Now()) {}

void uploadProgress::operator()(uint64_t blocks_done, uint64_t blocks, uint64_t sent) {
  Clock::time_point now = Now();
  bool all = blocks_done >= blocks;
  // The callback runs on the first call, on the last one, and otherwise at most every 500 ms.
  // called_ covers the first call, when last_call_ has no meaningful value yet.
  if (fn_ && (!called_ || all || now - last_call_ > std::chrono::milliseconds(500))) {
    called_ = true;
    last_call_ = now;
    // The last block may be partial: a 10 MiB disk has 3 blocks, which would count as 12 MiB
    // without the cap.
    fn_(std::min(blocks_done * kBlock, size_), size_, sent);
  }
  if (all || now - last_record_ > std::chrono::seconds(30)) {
    double secs = rateSeconds(now - last_record_);
    // An empty disk has no blocks and counts as complete, which also avoids dividing by zero.
    double pct = blocks == 0 ? 100.0 : double(blocks_done) * 100 / double(blocks);
    // Rates cover only the time since the previous record: 200 more blocks in 40 seconds are 800
    // MiB, or 20 MiB/s. The min keeps the unsigned subtraction from wrapping if a counter is ever
    // below its recorded value.
    double read = double((blocks_done - std::min(record_blocks_, blocks_done)) * kBlock) / kMiB;
    double sent_mib = double(sent - std::min(record_sent_, sent)) / kMiB;
    log_.Info("progress", {{"archive", archive_},
                           {"pct", fmt::format("{:.1f}", pct)},
                           {"read_mib_s", fmt::format("{:.0f}", read / secs)},
                           {"sent_mib_s", fmt::format("{:.1f}", sent_mib / secs)},
                           {"sent_mib_total", sent >> 20}});
    last_record_ = now;
    record_blocks_ = blocks_done;
    record_sent_ = sent;
  }
}

// Opens the disk, reads its change set, attaches it and uploads it, reporting failure through
// out.Err beside whatever of the result is already filled in. Errors before the upload are marked
// non-retryable, while the upload's own error is passed on unchanged, so a caller can tell the two
// apart. The size found is also written back to disk.VirtualSize.
diskRun backupDisk(const Context& ctx, pbs::BackupWriter& w, hyperv::DiskDrive& disk,
                   int workers, const rctPlan& plan, const Logger& log,
                   const diskProgressFunc& progress, const warningFunc& warn) {
  diskRun out;
  vmresult::DiskResult& r = out.Res;
  r.Archive = disk.Archive;
  r.Path = disk.Path;
  r.Key = disk.Key();

  auto vd = vdisk::Open(disk.Path, true);
  // The comma expression sets the error first and then returns out, which already names the disk.
  if (!vd) return out.Err = pbs::NonRetryable(vd.error()), out;
  // Declared after vd and therefore destroyed before it, while the disk it refers to still exists.
  diskCloser closer{**vd};
  auto size = (*vd)->VirtualSize();
  if (!size) return out.Err = pbs::NonRetryable(size.error()), out;
  disk.VirtualSize = *size;
  // Rounds up, so a partial last block is counted.
  uint64_t blocks = (*size + kBlock - 1) / kBlock;

  std::optional<Bitmap> dirty;
  if (plan.Enabled) {
    ChangeSet cs = changeSet(**vd, plan.SinceID, *size);
    // The ID is recorded even when there is no baseline to compare with or the query failed; only
    // the bitmap depends on those.
    r.RCTID = cs.rct_id;
    if (cs.err) {
      log.Warn("change tracking unavailable, reading every block", {{"err", cs.err}});
    } else if (!plan.SinceID.empty()) {
      dirty = std::move(cs.set);
      uint64_t n = dirty ? dirty->Count() : 0;
      log.Info("change set", {{"dirty_blocks", n},
                              {"blocks", blocks},
                              {"read_mib", n * 4},
                              {"since", plan.SinceID}});
    } else {
      log.Info("no change-tracking baseline, reading every block", {{"rct_id", cs.rct_id}});
    }
  }
  // Without a change set the mode is "full" even if the plan asks for comparison; "compare" needs
  // both.
  r.ReadMode = !dirty ? "full" : plan.Compare ? "compare" : "rct";

  if (Error e = (*vd)->Attach()) return out.Err = pbs::NonRetryable(e), out;
  log.Info("backing up disk",
           {{"path", disk.Path},
            {"archive", disk.Archive},
            {"size_gib", fmt::format("{:.1f}", double(*size) / double(1ull << 30))}});

  pbs::ImageOptions opts;
  opts.Workers = workers;
  opts.Progress = uploadProgress(disk.Archive, *size, progress, log);
  // Points at the local bitmap, which lives until after the upload call below. It is null exactly
  // when the read mode is "full".
  opts.Dirty = dirty ? &*dirty : nullptr;
  opts.Compare = plan.Compare;
  // Captures locals by reference, so the callback must not be kept beyond this function.
  opts.NoPrevious = [&](const Error& reason) {
    std::optional<seed::Estimate> est = seed::EstimateFor(
        disk.Archive, *size, reason.Message(), w.FullReadMiBps(), w.SendMiBps());
    if (!est) return;
    std::vector<std::string> kv = est->LogArgs();
    std::vector<Attr> attrs;
    // LogArgs is a flat list of alternating keys and values; the bound i + 1 drops a last key that
    // has no value.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) attrs.push_back({kv[i], kv[i + 1]});
    log.Log(Level::kInfo, "seed starting", attrs);
    if (warn) warn(est->Warning());
  };
  auto stats = w.UploadImage(ctx, disk.Archive, **vd, *size, opts);
  if (!stats) return out.Err = stats.error(), out;
  r.Stats = *stats;
  const pbs::ImageStats& s = *stats;

  if (s.UploadRetries != 0) {
    log.Warn("chunk uploads needed retrying after connection errors",
             {{"archive", disk.Archive}, {"retries", s.UploadRetries}});
  }
  // Skipped chunks were not read: 100 chunks with 90 skipped give 40 MiB. A partial last chunk
  // counts as a full 4 MiB.
  uint64_t read_mib = (s.Chunks - std::min(s.SkippedChunks, s.Chunks)) * 4;
  log.Info("disk done",
           {{"archive", disk.Archive},
            {"mode", r.ReadMode},
            {"chunks", s.Chunks},
            {"skipped", s.SkippedChunks},
            {"reused", s.ReusedChunks},
            {"uploaded", s.UploadedChunks},
            {"uploaded_mib", s.UploadedBytes >> 20},
            {"read_mib", read_mib},
            {"secs", std::chrono::duration_cast<std::chrono::seconds>(s.Duration).count()},
            {"read_mib_s", fmt::format("{:.0f}", double(read_mib) / rateSeconds(s.Duration))}});
  if (s.RCTMissed != 0) {
    // Lists at most 32 blocks to keep the record short; missed_blocks still gives the full number.
    size_t n = std::min<size_t>(s.MissedBlocks.size(), 32);
    std::vector<uint64_t> first(s.MissedBlocks.begin(), s.MissedBlocks.begin() + long(n));
    log.Warn("this disk's change set under-reported changes",
             {{"archive", disk.Archive},
              {"missed_blocks", s.RCTMissed},
              {"first_blocks", fmt::format("[{}]", fmt::join(first, " "))}});
  }
  return out;
}

}  // namespace vellbrim::agent
