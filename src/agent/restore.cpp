/*
 * Restores one VM in stages: pick the snapshot, read its description, plan and check the disks,
 * write the images, then import or create the VM if asked. RestoreVM drives the stages and stops
 * at the first error; up to the end of planning it only reads, so a refusal there leaves the
 * destination untouched. The disk map filled while the images are written links each original disk
 * position to its new file, and both ways of registering the VM depend on it.
 */
#include "agent/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/config_bundle.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/syserror.h"
#include "hyperv/records.h"
#include "hyperv/vmimport.h"
#include "platform/winpath.h"
#include "vdisk/disk.h"

namespace vellbrim::agent {
namespace {

// Shortest gap between two progress records of one disk; the record for the finished disk ignores
// it.
constexpr auto kProgressEvery = std::chrono::seconds(30);

std::string oneDecimal(double v) { return fmt::format("{:.1f}", v); }

// The folder at a Windows-form path with its missing parents.
Error makeFolder(const std::string& path) {
  auto host = platform::HostFile(path);
  if (!host) return host.error();
  std::error_code ec;
  // A folder that already exists is no error, so a restore may go into a folder that is already
  // there.
  std::filesystem::create_directories(*host, ec);
  if (ec) return ErrnoError(ec.value(), "mkdir", path);
  std::filesystem::permissions(*host, std::filesystem::perms(0755), ec);
  return {};
}

Result<bool> exists(const std::string& path) {
  auto host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone still counts as a taken name.
  // Errors other than ENOENT are passed on instead of being read as "free".
  if (lstat(host->c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrnoError(errno, "stat", path));
}

// Removes the folder and everything in it; a failure is only logged, as
// the import's own outcome is what the caller reports.
void removeFolder(const std::string& path, const Logger& log) {
  auto host = platform::HostFile(path);
  std::error_code ec;
  if (host) std::filesystem::remove_all(*host, ec);
  if (!host || ec) {
    log.Warn("could not remove the unpacked configuration export",
             {{"dir", path}, {"err", host ? ErrnoError(ec.value(), "remove", path) : host.error()}});
  }
}

// The restored file's name: the backed-up file's base name without its
// extension, else the archive name without ".img.fidx".
std::string diskFileName(const hyperv::DiskDrive& d) {
  // "D:\src\os.vhdx" gives "os" and so "os.vhdx". A base name of just ".vhdx" leaves an empty
  // stem, and the archive "drive-sata0.img.fidx" then gives "drive-sata0.vhdx".
  std::string stem = d.Path.empty() ? "" : platform::Base(d.Path);
  if (size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  if (stem.empty()) {
    std::string_view a = d.Archive;
    if (a.ends_with(".img.fidx")) a.remove_suffix(9);
    stem = a;
  }
  return safeFileName(stem) + ".vhdx";
}

}  // namespace

std::string safeFileName(std::string_view name) {
  std::string out(name);
  bool only_dots = !out.empty();
  for (char& c : out) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being
    // replaced as control characters.
    if (static_cast<unsigned char>(c) < 32 || std::string_view("<>:/\\|?*\"").find(c) !=
                                                  std::string_view::npos) {
      c = '_';
    }
    // This looks at the character after the replacement, so "./" becomes "._" and no longer counts
    // as made only of dots.
    only_dots = only_dots && c == '.';
  }
  if (only_dots) out.assign(out.size(), '_');
  return out;
}

Result<pbs::SnapshotRef> ResolveSnapshot(const Context& ctx, const pbs::Client& client,
                                         std::string_view type, std::string_view id,
                                         int64_t time) {
  auto snaps = client.ListSnapshots(ctx, type, id);
  if (!snaps) return Fail(snaps.error());
  const pbs::SnapshotInfo* pick = nullptr;
  for (const pbs::SnapshotInfo& s : *snaps) {
    if (s.BackupType != type || s.BackupID != id) continue;
    // A later match replaces an earlier one, so for time 0 the result is the newest only if the
    // list runs from oldest to newest. An explicit time is matched without asking whether the
    // snapshot is finished.
    if (time == 0 ? s.Finished() : s.BackupTime == time) pick = &s;
  }
  if (pick == nullptr) {
    if (time == 0) return Fail(Errorf("no snapshots for {}/{}", type, id));
    return Fail(Errorf("snapshot {}/{}/{} not found", type, id, time));
  }
  return pbs::SnapshotRef{pick->BackupType, pick->BackupID, pick->BackupTime};
}

Error restoreDisk(const Context& ctx, pbs::BackupReader& reader, std::string_view archive,
                  const pbs::FixedIndex& index, const std::string& target, int workers,
                  const Logger& log) {
  auto disk = vdisk::CreateAttached(target, index.Size);
  if (!disk) return disk.error();

  std::mutex mu;
  Clock::time_point last = Now();
  pbs::RestoreProgress progress = [&](uint64_t done, uint64_t total) {
    // The lock guards last, so the callback may be called from several threads at once.
    std::lock_guard lock(mu);
    Clock::time_point now = Now();
    // The call with done equal to total gets through however little time has passed, so a disk
    // restored within seconds still logs its 100 percent.
    if (now - last <= kProgressEvery && done != total) return;
    last = now;
    log.Info("progress",
             {{"archive", archive},
              {"pct", oneDecimal(total == 0 ? 100.0 : static_cast<double>(done) * 100 / total)}});
  };
  Error err = reader.RestoreImage(ctx, index, *disk->disk, true, workers, progress);
  // Finishing detaches the disk, and deletes the file after a failure.
  (void)disk->finish(!err);
  return err;
}

Error RestoreVM(const Context& ctx, const pbs::Client& client, const RestoreOptions& opts,
                const Logger& base_log) {
  auto ref = ResolveSnapshot(ctx, client, "vm", opts.BackupID, opts.BackupTime);
  if (!ref) return ref.error();
  // The record carries the time of the snapshot that was resolved, so the log tells which one was
  // taken when the caller asked for the newest.
  const Logger log = base_log.With(
      {{"snapshot", fmt::format("vm/{}/{}", opts.BackupID,
                                FormatRFC3339(Clock::from_time_t(ref->Time), true))}});

  auto reader = pbs::StartRead(client, ctx, *ref, &log);
  if (!reader) return reader.error();
  // Closes the reader on every return below. It is declared after reader and therefore destroyed
  // first, while the object it points to still exists.
  struct CloseReader {
    pbs::BackupReader* r;
    ~CloseReader() { r->Close(); }
  } close_reader{reader->get()};

  auto blob = (*reader)->Blob(ctx, kVMDescriptionBlob);
  if (!blob) return blob.error().Wrapf("read {}", kVMDescriptionBlob);
  auto doc = ParseJson(*blob);
  if (!doc) return doc.error();
  hyperv::VMInfo info;
  if (Error err = hyperv::decodeVMInfo(*doc, info)) return err;

  const std::string name = opts.NewName.empty() ? info.Name + " (restored)" : opts.NewName;
  // Only the folder gets the cleaned name; the VM keeps the name as given. "a:b/c" is restored
  // into "a_b_c" but registered as "a:b/c".
  const std::string vm_dir = platform::Join({opts.DestDir, safeFileName(name)});
  const std::string vhd_dir = platform::Join({vm_dir, "Virtual Hard Disks"});

  // Every index is checked against the manifest and the description before
  // anything is created, so a snapshot that does not hold together leaves
  // nothing behind.
  struct DiskPlan {
    // Points into info.Disks, so that vector must not change while the plan is in use.
    const hyperv::DiskDrive* drive;
    std::string target;
    pbs::FixedIndex index;
  };
  std::vector<DiskPlan> plan;
  for (const hyperv::DiskDrive& d : info.Disks) {
    // Without an archive name there is no image to fetch, as for a pass-through disk.
    if (d.Archive.empty()) continue;
    // The backup excluded this disk: the snapshot holds no image of it.
    if (d.VirtualSize == 0) {
      log.Warn("disk was excluded from this backup and is not restored",
               {{"archive", d.Archive}, {"path", d.Path}});
      continue;
    }
    std::string target = platform::Join({vhd_dir, diskFileName(d)});
    auto taken = exists(target);
    if (!taken) return taken.error();
    // Two disks from different folders can share a base name: "C:\a\disk.vhdx" and
    // "C:\b\disk.vhdx" both map to "disk.vhdx". Neither file exists yet at this point, so the plan
    // itself has to be searched.
    const bool planned = std::any_of(plan.begin(), plan.end(),
                                     [&](const DiskPlan& p) { return p.target == target; });
    if (*taken || planned) return Errorf("{} already exists", target);
    auto index = (*reader)->Index(ctx, d.Archive);
    if (!index) return index.error().Wrapf("restore {}", d.Archive);
    // An image shorter or longer than the disk would restore without error
    // into a disk whose tail is zeros, or cut off.
    if (index->Size != d.VirtualSize) {
      return Errorf("archive {} holds {} bytes but the VM description says {}", d.Archive,
                    index->Size, d.VirtualSize);
    }
    plan.push_back({&d, std::move(target), std::move(*index)});
  }
  // The configuration export is read before any disk is written too; a
  // snapshot whose manifest does not list one is an older backup.
  std::optional<std::string> bundle;
  if (opts.Register) {
    auto manifest = (*reader)->Manifest(ctx);
    if (!manifest) return manifest.error();
    // When the manifest does not list the bundle, the optional stays empty, and that later selects
    // CreateVM over ImportVM.
    if (manifest->File(kConfigBundleBlob) != nullptr) {
      auto b = (*reader)->Blob(ctx, kConfigBundleBlob);
      if (!b) return b.error().Wrapf("read {}", kConfigBundleBlob);
      bundle = std::move(*b);
    }
  }

  // The first change to the destination. The disk folder lies inside the VM folder, so this
  // creates both.
  if (Error err = makeFolder(vhd_dir)) return err;
  std::map<std::string, std::string> disk_map;
  for (const DiskPlan& p : plan) {
    log.Info("restoring disk",
             {{"archive", p.drive->Archive},
              {"to", p.target},
              {"size_gib", oneDecimal(static_cast<double>(p.index.Size) / (1u << 30))}});
    if (Error err =
            restoreDisk(ctx, **reader, p.drive->Archive, p.index, p.target, opts.Workers, log)) {
      return err.Wrapf("restore {}", p.drive->Archive);
    }
    // Filled only after the disk is complete. Disks that planning skipped have no entry, so
    // registration gets no path for them.
    disk_map[p.drive->Key()] = p.target;
  }

  if (!opts.Register) {
    log.Info("disks restored (VM not registered)", {{"dir", vhd_dir}});
    return {};
  }

  std::string id;
  if (!bundle) {
    log.Warn(
        "snapshot has no configuration export (older backup); rebuilding VM from settings - UEFI "
        "boot entries and vTPM are not preserved");
    if (info.TpmEnabled) {
      log.Warn(
          "original VM had a virtual TPM; the restored VM gets a new one, so BitLocker inside the "
          "guest will ask for its recovery key");
    }
    // CreateVM is given the destination folder itself, while ImportVM below is given the VM's own
    // folder in it.
    auto created = hyperv::CreateVM(
        ctx, info, {name, opts.DestDir, disk_map, opts.KeepMAC, opts.Connect, std::nullopt});
    if (!created) return created.error().Wrap("register VM");
    id = *created;
  } else {
    const std::string export_dir = platform::Join({vm_dir, "_export"});
    // The unpacked export never outlives this attempt, whatever its outcome.
    struct RemoveExport {
      // Both references are to objects declared before the guard, so they are still alive when it
      // runs. The guard exists before unpacking starts, which means a half-unpacked export is
      // removed as well.
      const std::string& dir;
      const Logger& log;
      ~RemoveExport() { removeFolder(dir, log); }
    } remove_export{export_dir, log};
    if (Error err = unzipTo(*bundle, export_dir)) {
      return err.Wrap("extract configuration export");
    }
    auto imported = hyperv::ImportVM(
        ctx, {export_dir, name, vm_dir, disk_map, opts.KeepMAC, opts.Connect});
    // The restored disks stay after a failed registration, so a second attempt with the same name
    // and destination stops at the check for existing files.
    if (!imported) return imported.error().Wrap("import VM configuration");
    id = *imported;
  }
  log.Info("VM restored (powered off)", {{"name", name}, {"id", id}});
  return {};
}

}  // namespace vellbrim::agent
