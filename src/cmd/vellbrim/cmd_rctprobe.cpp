// rct-probe: examines resilient change tracking on one VM. status reads
// the disks' tracking state and the reference points; take makes a
// recovery checkpoint, asks for the changes since every RCT id it knows
// and turns the checkpoint into a reference point; destroy removes
// reference points. It keeps its own history per VM and takes no lock.
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/rct_probe.h"
#include "core/flags.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "hyperv/checkpoints.h"
#include "hyperv/inventory.h"
#include "hyperv/removal.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

using std::chrono::duration_cast;

// A double, so that sizes can be printed with a decimal: 1610612736 bytes come out as 1.5.
constexpr double kGiB = double(uint64_t{1} << 30);

// One set of flags serves all three subcommands. vm is needed by each; hash, crash and destroyRef
// are read by take, ref and allButLast by destroy. A flag that belongs to another subcommand is
// accepted and has no effect.
struct probeFlags {
  std::string vm;
  bool hash = false;
  bool crash = false;
  bool destroyRef = false;
  std::string ref;
  bool allButLast = false;
};

Error usageError() {
  return Error::New(
      "usage:\n"
      "  vellbrim rct-probe status  -vm <name>\n"
      "  vellbrim rct-probe take    -vm <name> [-hash] [-crash] [-destroy-ref]\n"
      "  vellbrim rct-probe destroy -vm <name> (-ref <instance-id> | -all-but-last)");
}

std::string errText(const Error& err) { return err ? err.Message() : "<nil>"; }
std::string boolText(bool b) { return b ? "true" : "false"; }

// The separator depends on the text so far and not on the position, so empty parts at the front
// add none: {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Asks for the list anew instead of taking one from the caller. After a take or a destroy the
// output therefore shows what is left, not what was there before.
Error printRefPoints(const Context& ctx, const std::string& vmID) {
  auto points = hyperv::ListReferencePoints(ctx, vmID);
  if (!points) return points.error().Wrap("list reference points");
  fmt::print(std::cout, "\nReference points in WMI: {}\n", points->size());
  for (const hyperv::ReferencePoint& rp : *points) {
    fmt::print(std::cout, "  {}  type={} name={}\n", rp.InstanceID, rp.Type, Quote(rp.ElementName));
    for (const std::string& id : rp.RCTIDs) fmt::print(std::cout, "    rct {}\n", id);
  }
  return {};
}

Error probeStatus(const Context& ctx, const hyperv::VMSummary& vm, const probeHistory& h) {
  auto info = hyperv::GetVM(ctx, vm.ID);
  if (!info) return info.error();
  fmt::print(std::cout, "VM {} ({}) state={} version={}\n\nDisks (active files):\n", info->Name,
             info->ID, info->State, info->Version);
  for (const hyperv::DiskDrive& d : info->Disks) {
    const std::string key = d.Key();
    // A drive without a file path has no virtual disk to open, so it is listed and skipped.
    if (d.Path.empty()) {
      fmt::print(std::cout, "  {}  pass-through\n", key);
      continue;
    }
    fmt::print(std::cout, "  {}  {}\n", key, d.Path);
    // A disk that cannot be opened is reported in its own line and the loop goes on; only a
    // failure to read the VM or its reference points ends status with an error.
    auto disk = vdisk::OpenInfoOnly(d.Path);
    if (!disk) {
      fmt::print(std::cout, "    open: {}\n", disk.error());
      continue;
    }
    // Both answers are fetched before the handle is closed, and each may fail by itself. The line
    // is printed regardless, with 0.0 for a missing size, and an empty id plus the error for
    // missing tracking state.
    auto ct = (*disk)->ChangeTracking();
    auto size = (*disk)->VirtualSize();
    (void)(*disk)->Close();
    fmt::print(std::cout, "    size={:.1f} GiB rct_enabled={} most_recent_id={} err={}\n",
               size ? double(*size) / kGiB : 0.0, boolText(ct && ct->enabled),
               Quote(ct ? ct->mostRecentID : ""), errText(ct ? Error{} : ct.error()));
  }
  if (Error err = printRefPoints(ctx, vm.ID)) return err;
  fmt::print(std::cout, "\nProbe history: {} points ({})\n", h.points.size(), probeDir(vm.ID));
  for (const probePoint& p : h.points) {
    std::string ref = "-";
    if (p.ref_point) {
      ref = p.ref_point->InstanceID;
      if (p.ref_destroyed) ref += " (destroyed " + localSeconds(*p.ref_destroyed) + ")";
    }
    fmt::print(std::cout, "  #{} {} {} ref={}\n", p.n, localSeconds(p.time), p.consistency, ref);
  }
  return {};
}

// One RCT id to ask about, where it was found, and the first history
// point that holds it.
struct cand {
  std::string id;
  std::vector<std::string> labels;
  // Points into the history's points vector, so nothing may be appended there while candidates are
  // in use. probeTake adds its new point only after the last disk has been probed. Null means no
  // stored hashes can be compared for this id.
  const probePoint* prev = nullptr;
};

struct candList {
  std::vector<cand> list;

  // Ids are merged so that each is queried once. If #1 froze id A and its reference point also
  // holds A, the result is one entry with both labels, still tied to #1. The search is linear over
  // the list.
  void add(const std::string& id, std::string label, const probePoint* p) {
    if (id.empty()) return;
    for (cand& c : list) {
      if (c.id != id) continue;
      c.labels.push_back(std::move(label));
      if (c.prev == nullptr) c.prev = p;
      return;
    }
    list.push_back({id, {std::move(label)}, p});
  }
};

std::vector<cand> candidates(const probeDisk& self, const probeHistory& h,
                             const std::vector<hyperv::ReferencePoint>& live) {
  // The history is walked first, in its own order, so an id found in several places is tied to the
  // earliest point holding it. The live list and this checkpoint follow without a point, and for a
  // known id they add no more than a label.
  candList c;
  for (const probePoint& p : h.points) {
    for (const probeDisk& d : p.disks) {
      if (sameDisk(d, self)) c.add(d.frozen_rct_id, fmt::format("#{} frozen", p.n), &p);
    }
    if (!p.ref_point) continue;
    // A point counts as live only if the history has not marked it destroyed and WMI still lists
    // it. One removed by other means is therefore labelled destroyed as well.
    std::string state = "destroyed";
    if (!p.ref_destroyed) {
      for (const hyperv::ReferencePoint& rp : live) {
        if (rp.InstanceID == p.ref_point->InstanceID) state = "live";
      }
    }
    // Unlike the frozen ids above, these are taken without matching the disk, so a VM with two
    // disks also gets the other disk's ids queried. An id the disk does not accept just shows up
    // as INVALID.
    for (size_t i = 0; i < p.ref_point->RCTIDs.size(); i++) {
      c.add(p.ref_point->RCTIDs[i], fmt::format("#{} refpoint[{}] ({})", p.n, i, state), &p);
    }
  }
  for (const hyperv::ReferencePoint& rp : live) {
    for (size_t j = 0; j < rp.RCTIDs.size(); j++) {
      c.add(rp.RCTIDs[j], fmt::format("WMI {}[{}]", shortID(rp.InstanceID), j), nullptr);
    }
  }
  // Asks for the changes since the very state being read, as a baseline to hold the other answers
  // against. An empty id, left when the tracking state could not be read, is dropped by add.
  c.add(self.frozen_rct_id, "self (this checkpoint)", nullptr);
  return std::move(c.list);
}

Result<std::vector<Sha256Digest>> hashDisk(vdisk::Disk& disk, uint64_t size) {
  if (Error err = disk.Attach()) return std::unexpected(err);
  const auto start = Clock::now();
  auto last = start;
  // Rounded up so that a partial block at the end gets a hash of its own: with 4 MiB blocks, a 10
  // MiB disk gives 3, the last covering 2 MiB. Block indexes have to mean the same offsets in each
  // take, or checkTruth would compare unrelated data.
  const uint64_t blocks = (size + probeBlock - 1) / probeBlock;
  std::vector<uint8_t> buf(probeBlock);
  std::vector<Sha256Digest> sums;
  sums.reserve(blocks);
  for (uint64_t b = 0; b < blocks; b++) {
    const uint64_t off = b * probeBlock;
    std::span<uint8_t> block(buf.data(), std::min(probeBlock, size - off));
    ReadAtResult r = disk.ReadAt(block, off);
    // Reaching the end of the data is no failure. The hash then covers just the r.n bytes that
    // were read, and the block keeps its place in the list.
    if (r.err && !Is(r.err, ErrEndOfData)) {
      return std::unexpected(r.err.Wrap(fmt::format("read block {}", b)));
    }
    sums.push_back(Sha256(block.first(r.n)));
    if (Clock::now() - last > std::chrono::seconds(5)) {
      last = Clock::now();
      fmt::print(std::cout, "  hashing {:.1f}%\n", 100.0 * double(b) / double(blocks));
    }
  }
  const Duration elapsed = Clock::now() - start;
  // Held at a millisecond or more, so that a tiny or empty disk does not divide by zero in the
  // rate.
  const double secs = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  fmt::print(std::cout, "  hashed {:.1f} GiB in {} ({:.0f} MiB/s)\n", double(size) / kGiB,
             FormatDuration(std::chrono::round<std::chrono::seconds>(elapsed)),
             double(size) / double(1 << 20) / secs);
  return sums;
}

// Pairs a candidate with its answer. c points into the vector built by probeOneDisk, which has to
// stay in place as long as the results are used.
struct queried {
  const cand* c;
  bool ok = false;
  rangeStats stats;
};

// Compares the blocks that really changed since a candidate's point with
// the blocks its change set marks.
void checkTruth(const probeDisk& self, const std::vector<Sha256Digest>& now, const queried& q,
                const std::string& dir) {
  // Disks are matched with equal size, since the hashes are compared index by index and a resized
  // disk would not line up. If several entries match, the last one is used.
  const probeDisk* before = nullptr;
  for (const probeDisk& d : q.c->prev->disks) {
    if (sameDisk(d, self) && d.size == self.size) before = &d;
  }
  // No map means that the earlier take ran without -hash or failed before its map was written.
  // There is nothing to compare, and the check is skipped silently.
  if (before == nullptr || before->hash_map.empty()) return;
  auto then = readHashMap(platform::JoinPath(dir, before->hash_map));
  if (!then || then->size() != now.size()) {
    fmt::print(std::cout, "  truth vs #{}: unusable map ({})\n", q.c->prev->n,
               errText(then ? Error{} : then.error()));
    return;
  }
  uint64_t changed = 0, over = 0;
  std::vector<std::string> missed;
  for (size_t i = 0; i < now.size(); i++) {
    // Blocks beyond the end of the dirty list count as not marked, so a short list leads to
    // reported misses and not to a read out of bounds.
    const bool dirty = i < q.stats.dirty.size() && q.stats.dirty[i];
    // The hashes decide whether a block changed, the change set only whether it was marked.
    // Changed but unmarked is a miss: index 5 is listed as "5@20M", its offset in MiB. Marked but
    // unchanged is counted as over-reported and does not spoil the OK verdict, as copying too much
    // loses nothing.
    if ((*then)[i] != now[i]) {
      changed++;
      if (!dirty) missed.push_back(fmt::format("{}@{}M", i, i * 4));
    } else if (dirty) {
      over++;
    }
  }
  fmt::print(std::cout,
             "  truth vs #{} ({}): changed={} blocks, rct_dirty={}, missed={}, "
             "over-reported={}  -> {}\n",
             q.c->prev->n, joined(q.c->labels, ", "), changed, q.stats.dirtyBlocks, missed.size(),
             over, missed.empty() ? "OK" : "RCT MISSED CHANGES");
  if (!missed.empty()) {
    // Cut only after the summary has printed the full count, so the list of blocks stays short
    // without hiding how many there were.
    if (missed.size() > 16) missed.resize(16);
    fmt::print(std::cout, "    missed blocks: {}\n", joined(missed, " "));
  }
}

// Both members can be meaningful at once: on an error, d still carries the path and whatever was
// learned before it, and probeTake stores it in the history.
struct probedDisk {
  probeDisk d;
  Error err;
};

probedDisk probeOneDisk(int64_t n, const probeHistory& h,
                        const std::vector<hyperv::ReferencePoint>& live, const std::string& path,
                        bool hash, const std::string& dir) {
  probedDisk out;
  out.d.path = path;
  fmt::print(std::cout, "\n== {}\n", path);
  auto opened = vdisk::Open(path, true);
  if (!opened) return {out.d, opened.error()};
  vdisk::Disk& disk = **opened;
  auto size = disk.VirtualSize();
  if (!size) return {out.d, size.error()};
  out.d.size = *size;
  auto ct = disk.ChangeTracking();
  if (ct) {
    out.d.rct_enabled = ct->enabled;
    out.d.frozen_rct_id = ct->mostRecentID;
  }
  fmt::print(std::cout, "  size={:.1f} GiB rct_enabled={} frozen_id={}\n", double(*size) / kGiB,
             boolText(out.d.rct_enabled), Quote(out.d.frozen_rct_id));
  // Unreadable tracking state does not end the probe. The frozen id stays empty, and the ids from
  // earlier points are still queried.
  if (!ct) fmt::print(std::cout, "  change tracking state: {}\n", ct.error());

  const std::vector<cand> cands = candidates(out.d, h, live);
  std::vector<queried> results;
  for (const cand& c : cands) {
    const auto start = Clock::now();
    auto ranges = disk.QueryChanges(c.id, 0, *size);
    const Duration took = std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);
    fmt::print(std::cout, "  since {}\n    {}\n", joined(c.labels, ", "), c.id);
    // A refused id is a finding of the probe, not an error of the disk. It stays in the results
    // with ok false, which keeps it out of the truth check.
    queried q{&c, false, {}};
    if (!ranges) {
      fmt::print(std::cout, "    INVALID: {}\n", ranges.error());
    } else {
      q.ok = true;
      q.stats = newRangeStats(*ranges, *size);
      fmt::print(std::cout, "    {}  ({})\n", q.stats.String(), FormatDuration(took));
    }
    results.push_back(std::move(q));
  }
  // Without -hash the disk's hash_map stays empty, so later takes cannot check their change sets
  // against this point either.
  if (!hash) return out;

  auto sums = hashDisk(disk, *size);
  if (!sums) return {out.d, sums.error().Wrap("hash")};
  const std::string name = hashMapName(n, path);
  if (Error err = writeHashMap(platform::JoinPath(dir, name), *sums)) return {out.d, err};
  // Recorded only once the map has been written, so the history does not name a file whose writing
  // failed. It is a bare name that checkTruth joins to the probe folder.
  out.d.hash_map = name;
  for (const queried& q : results) {
    if (q.ok && q.c->prev != nullptr) checkTruth(out.d, *sums, q, dir);
  }
  return out;
}

// Destroys the take's recovery checkpoint when the command leaves before
// its removal was started, so that the VM is not left on a delta.
class checkpointGuard {
 public:
  // Keeps references, not copies, so the VM name and the checkpoint have to outlive the guard. In
  // probeTake both are declared before it and are therefore destroyed after it.
  checkpointGuard(const std::string& vmName, const hyperv::Checkpoint& cp)
      : vmName_(vmName), cp_(cp) {}
  ~checkpointGuard() {
    if (!armed_) return;
    // A fresh context, because the command's own may already be cancelled when this runs, and the
    // removal would then end before it began.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(30));
    auto removed = hyperv::DeleteCheckpoint(ctx, vmName_, cp_, hyperv::kModeDestroy,
                                            std::chrono::minutes(10));
    cancel(Error{});
    if (!removed) {
      fmt::print(std::cerr, "FAILED to remove the recovery checkpoint, remove it manually: {}\n",
                 removed.error());
    }
  }
  checkpointGuard(const checkpointGuard&) = delete;
  checkpointGuard& operator=(const checkpointGuard&) = delete;
  void standDown() { armed_ = false; }

 private:
  const std::string& vmName_;
  const hyperv::Checkpoint& cp_;
  bool armed_ = true;
};

Error probeTake(const Context& ctx, const hyperv::VMSummary& vm, probeHistory& h,
                const probeFlags& f) {
  // Listed before the checkpoint is made, so the reference point this take leaves behind is not
  // among the candidates.
  auto live = hyperv::ListReferencePoints(ctx, vm.ID);
  if (!live) return live.error().Wrap("list reference points");
  hyperv::Consistency c = f.crash ? hyperv::CrashConsistent : hyperv::AppConsistent;
  fmt::print(std::cout, "Creating {}-consistent recovery checkpoint of {}...\n", hyperv::String(c),
             vm.Name);
  std::cout.flush();
  auto cp = hyperv::CreateRecoveryCheckpoint(ctx, vm.ID, c, "copy");
  // Only the application-consistent attempt has something to fall back to. c is changed along with
  // the retry, so the history records the consistency really reached and not the one asked for.
  if (!cp && c == hyperv::AppConsistent) {
    fmt::print(std::cout, "  application-consistent failed ({}); retrying crash-consistent\n",
               cp.error());
    c = hyperv::CrashConsistent;
    cp = hyperv::CreateRecoveryCheckpoint(ctx, vm.ID, c, "copy");
  }
  if (!cp) return cp.error().Wrap("create checkpoint");

  probePoint p;
  // Continues from the last number and not from the count, so a history holding only #3 and #7
  // goes on with #8. The number also goes into the hash map names.
  p.n = h.points.empty() ? 1 : h.points.back().n + 1;
  p.time = Clock::now();
  p.consistency = std::string(hyperv::String(c));
  const std::string dir = probeDir(vm.ID);

  // Armed as soon as the checkpoint exists. An exception or an early return during the probing
  // below would otherwise leave the VM running on it.
  checkpointGuard guard(vm.Name, *cp);
  for (const std::string& path : cp->DiskPaths) {
    probedDisk r = probeOneDisk(p.n, h, *live, path, f.hash, dir);
    // One failing disk is printed and the others go on. The command still removes the checkpoint
    // and can end without an error.
    if (r.err) fmt::print(std::cout, "  disk {}: {}\n", path, r.err);
    p.disks.push_back(std::move(r.d));
  }

  const std::string_view mode =
      f.destroyRef ? hyperv::kModeReferencePoint : hyperv::kModeReferencePointKeep;
  fmt::print(std::cout, "\nRemoving checkpoint ({})...\n", mode);
  std::cout.flush();
  // The probing does not watch ctx, so an interrupt during a long hash has
  // ended it by now; the removal gets a budget of its own, as the backups'
  // removals do, or the checkpoint would stay behind.
  const Duration mergeWait = std::chrono::seconds(600);
  // The limit adds up to 40 minutes: 10 of merge wait plus 30 for the rest of the removal.
  auto [rctx, cancel] = WithTimeout(Context::Background(), mergeWait + std::chrono::minutes(30));
  // Disarmed before the call and not after it, so a removal that fails is reported once and not
  // followed by a second one from the destructor.
  guard.standDown();
  auto removed = hyperv::DeleteCheckpoint(rctx, vm.Name, *cp, mode, mergeWait);
  cancel(Error{});
  if (!removed) return removed.error().Wrap("remove checkpoint");
  fmt::print(std::cout, "  merged={} verified={} {:.1f}s {}\n", boolText(removed->Merged),
             boolText(removed->Verified), removed->Seconds, removed->Note);

  if (removed->ReferencePoint) {
    p.ref_point = removed->ReferencePoint;
    fmt::print(std::cout, "  kept reference point {}\n", p.ref_point->InstanceID);
    for (size_t i = 0; i < p.ref_point->RCTIDs.size(); i++) {
      const std::string& id = p.ref_point->RCTIDs[i];
      std::string frozen;
      for (const probeDisk& d : p.disks) {
        // Ties each id of the reference point to the disk that showed the same id while the
        // checkpoint was mounted for probing. An id without a match is printed bare.
        if (d.frozen_rct_id == id) frozen = "  = frozen id of " + d.path;
      }
      fmt::print(std::cout, "    rct[{}] {}{}\n", i, id, frozen);
    }
  }
  if (f.destroyRef) p.ref_destroyed = Clock::now();
  // Added last, when no candidate points into the vector any more, since growing it may move its
  // elements. A failed removal returns earlier, so such a take leaves no entry in the history.
  h.points.push_back(std::move(p));
  if (Error err = h.save(dir)) return err;
  return printRefPoints(ctx, vm.ID);
}

Error probeDestroy(const Context& ctx, const hyperv::VMSummary& vm, probeHistory& h,
                   const probeFlags& f) {
  // True when both flags are given or neither is. With neither, the sides are true and true; with
  // both, false and false; with exactly one they differ and the command goes on.
  if (f.ref.empty() == !f.allButLast) return Error::New("give exactly one of -ref or -all-but-last");
  auto points = hyperv::ListReferencePoints(ctx, vm.ID);
  if (!points) return points.error();
  std::vector<hyperv::ReferencePoint> targets;
  if (f.allButLast) {
    // Keeps the last entry in the order of the list: of three points the first two are destroyed.
    // With one or none there are no targets, and the command just saves and prints the list.
    if (points->size() >= 2) targets.assign(points->begin(), points->end() - 1);
  } else {
    for (const hyperv::ReferencePoint& rp : *points) {
      if (refMatches(rp, f.ref)) targets.push_back(rp);
    }
    // An abbreviated id has to single out one point. Neither no match nor several lead to a
    // removal, as the error comes before the first destroy call.
    if (targets.size() != 1) {
      return Errorf("-ref {} matches {} reference points", Quote(f.ref), targets.size());
    }
  }
  for (const hyperv::ReferencePoint& rp : targets) {
    fmt::print(std::cout, "destroying {} (created {})\n", rp.InstanceID,
               localSeconds(rp.CreationTime));
    if (Error err = hyperv::DestroyReferencePoint(ctx, rp.WMIPath)) return err;
    for (probePoint& p : h.points) {
      // Marks the history entry instead of erasing it, so its frozen ids and hash maps remain
      // available to later takes.
      if (p.ref_point && p.ref_point->InstanceID == rp.InstanceID) p.ref_destroyed = Clock::now();
    }
  }
  if (Error err = h.save(probeDir(vm.ID))) return err;
  return printRefPoints(ctx, vm.ID);
}

}  // namespace

Error cmdRCTProbe(const Context& ctx, const Args& args) {
  // Has to come first, because the next line reads the first argument and the flag parsing starts
  // from the second.
  if (args.empty()) return usageError();
  const std::string& sub = args.front();
  FlagSet fs("rct-probe " + sub);
  probeFlags f;
  fs.StringVar(&f.vm, "vm", "", "VM name");
  fs.BoolVar(&f.hash, "hash", false,
             "take: read and hash every 4 MiB block to check RCT against the truth (slow: full "
             "read)");
  fs.BoolVar(&f.crash, "crash", false, "take: crash-consistent checkpoint (skip guest VSS)");
  fs.BoolVar(&f.destroyRef, "destroy-ref", false,
             "take: destroy the reference point straight away (today's reference_point mode)");
  fs.StringVar(&f.ref, "ref", "", "destroy: reference point InstanceID (prefix ok)");
  fs.BoolVar(&f.allButLast, "all-but-last", false,
             "destroy: every reference point except the newest");
  if (Error err = parseFlagsOnly(fs, Args(args.begin() + 1, args.end()))) return err;
  if (f.vm.empty()) return usageError();

  auto vms = hyperv::ListVMs(ctx);
  if (!vms) return vms.error();
  const hyperv::VMSummary* vm = nullptr;
  for (const hyperv::VMSummary& v : *vms) {
    // Letter case is ignored and the first VM in the list with that name is taken. The history is
    // then found by the VM's ID, so it does not depend on the spelling typed.
    if (vm == nullptr && EqualFold(v.Name, f.vm)) vm = &v;
  }
  if (vm == nullptr) return Errorf("VM {} not found", Quote(f.vm));
  auto h = loadProbeHistory(probeDir(vm->ID), vm->Name, vm->ID);
  if (!h) return h.error();

  // The subcommand is told apart only here, after the VM lookup and the loading of its history, so
  // an unknown word gets the usage text once those have succeeded. take and destroy change the
  // loaded history and save it, status only reads it.
  if (sub == "status") return probeStatus(ctx, *vm, *h);
  if (sub == "take") return probeTake(ctx, *vm, *h, f);
  if (sub == "destroy") return probeDestroy(ctx, *vm, *h, f);
  return usageError();
}

}  // namespace vellbrim::cli
