// local-backup, local-recover, local-restore and local-selftest: writing a
// VM into a local disk store, repairing, reading out and testing one.
#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "agent/local_backup.h"
#include "cmd/vellbrim/backup_lock.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/image_file.h"
#include "cmd/vellbrim/local_store.h"
#include "core/gotext.h"
#include "core/text.h"
#include "hyperv/inventory.h"
#include "local/inspect.h"
#include "local/selftest.h"
#include "local/volume_target.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

// Writes a VM into a disk store on a local volume or share, repairs such a store after a broken
// write, restores a disk from it and runs a self-test. Recover and restore share one path: store
// flags, openStoreFlags, resolveStoreDisk, then the transaction marker from InFlight, which
// recover acts on and restore only uses to refuse a store in mid-write. The backup takes a lock
// and checks the target before it looks for the VM. Progress and results go to stdout, and errors
// are returned to the caller.
constexpr double kGiB = 1u << 30;

// Printed by the usage handler of cmdLocalRecover just before PrintDefaults, which is why the text
// ends with the "Flags:" heading.
constexpr std::string_view kRecoverUsage =
    "usage: vellbrim local-recover -path <store root> -vm <name> [-disk <dir>] "
    "[-share-user <account>] [-share-secret <password>]\n"
    "\n"
    "Finishes an interrupted write so that the store can be restored from again.\n"
    "A backup writes current.img in place and records the previous contents of\n"
    "every block it overwrites in a rollback file; txn.json says that such a write\n"
    "is in flight. If the host died during it, the image no longer matches\n"
    "current.map, and restores fail with \"block(s) do not match the map\". This\n"
    "command replays the rollback file, or drops the marker when the write had in\n"
    "fact committed, and then checks that current.map matches store.json again.\n"
    "\n"
    "THIS COMMAND WRITES TO THE STORE IT IS GIVEN. It rewrites current.img and\n"
    "current.map in the disk directory, removes txn.json, deletes the rollback\n"
    "file it replayed, and writes nothing anywhere else. Point it at the store\n"
    "itself, not at a copy: repairing a copy leaves the store that restores read\n"
    "untouched.\n"
    "\n"
    "Run it only when nothing else is writing the store. The command cannot tell\n"
    "a crashed write from a running one: a backup in progress looks the same as a\n"
    "backup that died.\n"
    "\n"
    "It is safe to re-run. A failed repair leaves txn.json in place, so the next\n"
    "run starts from the same recoverable window and replays the same blocks. A\n"
    "successful one leaves no marker, so a second run reports that there is\n"
    "nothing to do. Running it on a healthy store is a supported way to prove the\n"
    "store healthy before a restore.\n"
    "\n"
    "Flags:\n";

// The flags local-recover and local-restore share.
struct storeFlags {
  std::string* path;
  std::string* vm;
  // May stay empty; unlike path and vm it is not required by either command, and resolveStoreDisk
  // gets the empty value.
  std::string* disk;
  std::string* shareUser;
  // Accepted only together with shareUser; openStoreFlags enforces that.
  std::string* shareSecret;
};

// The braces fill storeFlags by position, so the calls must stay in the order of its members. All
// five are std::string pointers: swapping two would still compile and would, for example, use the
// password as the account.
storeFlags defineStoreFlags(FlagSet& fs, std::string path_usage) {
  return {
      fs.String("path", "", std::move(path_usage)),
      fs.String("vm", "", "VM name, as recorded in the store"),
      fs.String("disk", "", "disk directory in the store (default: the only one)"),
      fs.String("share-user", "",
                "SMB account for a share root, for example backupuser (refused for a local "
                "volume)"),
      fs.String("share-secret", "",
                "SMB password for -share-user (empty: this host's existing access; a password on "
                "the command line is visible in the process list)"),
  };
}

Result<std::shared_ptr<local::VolumeTarget>> openStoreFlags(const storeFlags& f) {
  // A user name of blanks counts as missing, and the test comes before the store is opened. The
  // reverse, a user without a password, is allowed and is passed on.
  if (!f.shareSecret->empty() && TrimSpace(*f.shareUser).empty()) {
    return Fail(Error::New("-share-secret needs -share-user"));
  }
  return openStore(*f.path, *f.shareUser, *f.shareSecret);
}

std::string lastElement(std::string_view path) {
  // "vm1/disk0" gives "disk0", a path without a slash comes back whole, and one that ends in a
  // slash gives an empty string. Backslashes do not count as separators.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The marker's state and what the repair is about to do, two lines.
void printMarker(const local::TxnInfo& txn) {
  // Called before Recover, so the texts announce what is coming. They depend on the state: no
  // marker, a marker whose generation store.json already records, or one whose generation it does
  // not record yet.
  switch (txn.State) {
    case local::TxnState::TxnClean:
      fmt::print(std::cout, "txn       : none - no interrupted write on this store\n");
      fmt::print(std::cout, "writing   : nothing to repair; verifying what is on disk\n");
      break;
    case local::TxnState::TxnCommitted:
      fmt::print(std::cout,
                 "txn       : generation {} was in flight, but store.json already records "
                 "generation {}: the write committed\n",
                 txn.Gen, txn.Committed);
      fmt::print(std::cout,
                 "writing   : dropping the leftover marker (this command writes to the store)\n");
      break;
    case local::TxnState::TxnPending:
      // Order matters: RBLanded means there is a rollback to replay. Only when it is false does
      // RBExists tell a file that is too short for its header from one that is missing.
      if (txn.RBLanded) {
        fmt::print(std::cout,
                   "txn       : generation {} was in flight, store.json still records generation "
                   "{}; rollback {}\n",
                   txn.Gen, txn.Committed, txn.RB);
      } else if (txn.RBExists) {
        fmt::print(std::cout,
                   "txn       : generation {} was in flight, store.json still records generation "
                   "{}; rollback {} is shorter than its header (the write died before its header "
                   "landed)\n",
                   txn.Gen, txn.Committed, txn.RB);
      } else {
        fmt::print(std::cout,
                   "txn       : generation {} was in flight, store.json still records generation "
                   "{}; rollback {} is missing (the write died before its header landed)\n",
                   txn.Gen, txn.Committed, txn.RB);
      }
      fmt::print(std::cout,
                 "writing   : replaying the rollback into current.img and current.map (this "
                 "command writes to the store)\n");
      break;
  }
}

// What the repair did, given the marker found before it.
void printRecovered(const local::TxnInfo& txn, int replayed) {
  // Works from the marker read before the repair. Reading it again afterwards would find it gone
  // and report a clean store, whatever had been done.
  switch (txn.State) {
    case local::TxnState::TxnClean:
      fmt::print(std::cout, "recovered : nothing to do - no transaction was present\n");
      break;
    case local::TxnState::TxnCommitted:
      fmt::print(std::cout,
                 "recovered : marker dropped only - generation {} had committed, so no blocks "
                 "were replayed\n",
                 txn.Gen);
      break;
    case local::TxnState::TxnPending:
      // The count is printed only here. When the rollback never landed there were no blocks to
      // replay, so the message speaks of the marker alone.
      if (txn.RBLanded) {
        fmt::print(std::cout,
                   "recovered : rolled back - {} block(s) replayed from {}; the store still "
                   "serves generation {}\n",
                   replayed, txn.RB, txn.Committed);
      } else {
        fmt::print(std::cout,
                   "recovered : marker dropped only - {} never landed, so there was nothing to "
                   "replay\n",
                   txn.RB);
      }
      break;
  }
}

}  // namespace

// Reports the store as found, announces the repair, runs it, and then verifies the store
// separately; the "result" line is reached only when both succeeded. The flags are parsed
// directly, without loading the agent config, so a store can be repaired on a host that has none.
Error cmdLocalRecover(const Args& args) {
  auto c = newCommon("local-recover");
  storeFlags f = defineStoreFlags(
      c->fs,
      "store root to repair: a volume, for example E:\\vellbrim, or a share, "
      "\\\\smbhost\\backup\\vellbrim");
  FlagSet& fs = c->fs;
  // The handler keeps a reference to fs, which lives inside c, so c has to stay alive for as long
  // as usage may be printed, here until the command returns.
  fs.SetUsage([&fs] {
    fs.Output() << kRecoverUsage;
    fs.PrintDefaults();
  });
  if (Error err = parseFlagsOnly(fs, args, "use -vm <name>")) return err;
  if (f.path->empty() || f.vm->empty()) return Error::New("-path and -vm are required");
  Result<std::shared_ptr<local::VolumeTarget>> t = openStoreFlags(f);
  if (!t) return t.error();
  local::VolumeTarget& target = **t;
  Result<StoreDisk> sd = resolveStoreDisk(*t, *f.vm, *f.disk, target.Root());
  if (!sd) return sd.error();
  // Taken before the repair, so the "committed" line below describes the store as it was found.
  const local::DiskMeta meta = sd->disk.Meta();

  fmt::print(std::cout, "store     : {}\n", target.Root());
  fmt::print(std::cout, "vm        : {} ({})\n", Quote(*f.vm), sd->vmPath);
  fmt::print(std::cout, "disk      : {} ({})\n", lastElement(sd->diskPath), sd->diskPath);
  fmt::print(std::cout, "committed : generation {}, size {:.2f} GiB, oldest restorable {}\n",
             meta.Generation, static_cast<double>(meta.Size) / kGiB, meta.OldestGeneration);

  // Has to be read before Recover, which removes the marker. An unreadable marker stops the
  // command here, before anything is written.
  Result<local::TxnInfo> txn = sd->disk.InFlight();
  if (!txn) return txn.error().Wrap("reading the transaction marker");
  printMarker(*txn);
  // Pushes the announcement out before the store is touched, so it is visible even if the process
  // dies during the repair.
  std::cout.flush();

  const std::string marker = sd->diskPath + "/txn.json";
  int replayed = 0;
  if (Error err = sd->disk.Recover(replayed)) {
    // Whether txn.json still exists decides the advice: while it is there the repair counts as
    // unfinished and can be repeated, and once it is gone another run would find no marker to work
    // from.
    const char* advice =
        target.Exists(marker)
            ? "txn.json is still in place, so the repair is not marked complete and this command "
              "is safe to re-run"
            : "txn.json is no longer present, so the repair reached its last step: read the "
              "error before re-running";
    return Error::WithCause(fmt::format("recovery failed: {} ({})", err, advice), err);
  }
  printRecovered(*txn, replayed);
  std::cout.flush();

  local::StoreCheck check;
  // A second check that does not rely on Recover having reported success. On failure the marker
  // again decides the advice, which goes to stderr while the error itself is returned.
  if (Error err = local::VerifyStore(target, sd->diskPath, check)) {
    std::cerr << (target.Exists(marker)
                      ? "the marker is still in place: the repair did not finish, and re-running "
                        "this command resumes from the same point"
                      : "the marker is gone but the store does not verify: this is no longer the "
                        "interrupted-write window, so do not re-run blindly - a restore from this "
                        "store would serve an image that does not match its map")
              << "\n";
    return err;
  }
  fmt::print(std::cout, "verified  : current.map sha256 {} matches store.json; txn.json is gone\n",
             check.MapSHA256);
  fmt::print(std::cout, "result    : consistent at generation {}; local-restore can read this "
             "store now\n",
             check.Generation);
  return {};
}

// Checks the output path before the store's disk is resolved, and the marker before any restore
// work, so a refused run has created no output. The restore itself is done by restoreDynamic or
// restoreFixed, depending on -vhdx.
Error cmdLocalRestore(const Context&, const Args& args) {
  auto c = newCommon("local-restore");
  storeFlags f = defineStoreFlags(
      c->fs,
      "store root: a volume, for example E:\\vellbrim, or a share, \\\\smbhost\\backup\\vellbrim");
  uint64_t* gen = c->fs.Uint64("gen", 0, "generation to restore (default: the newest)");
  std::string* out =
      c->fs.String("out", "", "destination path: a .vhd for a fixed VHD, a .vhdx with -vhdx");
  bool* vhdx =
      c->fs.Bool("vhdx", false, "write a dynamically expanding VHDX instead of a fixed VHD");
  if (Error err = parseFlagsOnly(c->fs, args, "use -vm <name>")) return err;
  if (f.path->empty() || f.vm->empty() || out->empty()) {
    return Error::New("-path, -vm and -out are required");
  }
  Result<std::shared_ptr<local::VolumeTarget>> t = openStoreFlags(f);
  if (!t) return t.error();
  // The store is only read: its files are never an output.
  if (Error err = refuseOutputInStore(**t, *out, *f.path)) return err;
  if (Error err = refuseFolderOutput(*out, "-out")) return err;
  Result<StoreDisk> sd = resolveStoreDisk(*t, *f.vm, *f.disk, *f.path);
  if (!sd) return sd.error();
  const local::DiskMeta meta = sd->disk.Meta();

  // Only a marker that reads and names an unfinished write stops the
  // restore: the image is then part old, part new.
  if (Result<local::TxnInfo> txn = sd->disk.InFlight();
      txn && txn->State == local::TxnState::TxnPending) {
    return Errorf(
        "{} is mid-write: generation {} is still in flight (txn.json) while store.json records "
        "generation {}, so current.img does not match current.map and a restore would serve the "
        "wrong bytes; run `vellbrim local-recover -path {} -vm {} -disk {}` first",
        *f.path, txn->Gen, txn->Committed, *f.path, Quote(*f.vm), sd->folder);
  }
  // Zero stands for the newest: with store.json at generation 12, -gen 0 restores 12 and -gen 9
  // restores 9. The number is not compared with the oldest restorable one here; both are only
  // printed below.
  const uint64_t want = *gen == 0 ? meta.Generation : *gen;

  fmt::print(std::cout, "store    : {}  vm {}  disk {}\n", (*t)->Root(), Quote(*f.vm), sd->folder);
  fmt::print(std::cout, "generation: {} of {} (oldest restorable {})  size {:.2f} GiB\n", want,
             meta.Generation, meta.OldestGeneration, static_cast<double>(meta.Size) / kGiB);
  std::cout.flush();

  local::RestoreStats stats;
  // Both branches fill the same stats. The callback for the VHDX only prints a warning about
  // closing the file, so such a warning alone does not fail the command; the returned error
  // decides.
  Error err = *vhdx ? restoreDynamic(sd->disk, want, *out, stats,
                                     [&](const Error& e) {
                                       fmt::print(std::cerr, "warning: closing {}: {}\n", *out, e);
                                     })
                    : restoreFixed(sd->disk, want, *out, stats);
  if (err) return err;

  fmt::print(std::cout, "restored : {} blocks, {:.2f} GiB\n", stats.Blocks,
             static_cast<double>(stats.Bytes) / kGiB);
  // The map describes the newest generation only, so an older one cannot be compared with it.
  // Checked separates "not compared" from "compared with 0 mismatches", which the counts alone
  // would not show.
  if (stats.Checked) {
    fmt::print(std::cout, "verified : {} blocks against the map, {} mismatches\n", stats.Verified,
               stats.Mismatches);
  } else {
    fmt::print(std::cout,
               "verified : not possible for a generation older than the map (newest is {})\n",
               meta.Generation);
  }
  if (*vhdx) {
    fmt::print(std::cout, "wrote    : {} (dynamic VHDX: one pass, no conversion)\n", *out);
    fmt::print(std::cout,
               "next     : attach it as it is, or convert it to a fixed disk first if the VM "
               "lives on one\n");
  } else {
    fmt::print(std::cout, "wrote    : {} (fixed VHD: raw image plus footer)\n", *out);
    fmt::print(std::cout,
               "next     : Convert-VHD -Path <file> -DestinationPath <file>.vhdx -VHDType "
               "Dynamic\n");
  }
  return {};
}

// Needs only a path, no agent config, so it can test a volume before the agent is set up. SelfTest
// hands its progress to the callback line by line.
Error cmdLocalSelfTest(const Args& args) {
  FlagSet fs("local-selftest");
  std::string* path =
      fs.String("path", "", "store root on the target volume, for example E:\\vellbrim");
  bool* keep = fs.Bool("keep", false, "keep the test store on disk for inspection");
  if (Error err = parseFlagsOnly(fs, args, "use -path <store root>")) return err;
  if (path->empty()) return Error::New("-path is required, for example -path E:\\vellbrim");
  Error err = local::SelfTest(*path, *keep, [](std::string_view line) {
    std::cout << line << "\n";
  });
  if (err) {
    // The verdict goes to stdout after the progress lines, so a saved transcript holds it as well,
    // and the error is returned besides so that the caller sees the failure.
    fmt::print(std::cout, "SELFTEST FAILED: {}\n", err);
    std::cout.flush();
    return err;
  }
  std::cout << "SELFTEST PASSED\n";
  return {};
}

namespace {

// Rounds to the nearest millisecond instead of cutting off, so 1234.6 ms becomes 1235 ms before it
// is formatted.
std::string millis(Duration d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

void printLocalResult(std::ostream& out, const agent::LocalResult& r) {
  fmt::print(out, "\nvm {}  consistency {}  store {}  {}\n", r.VM, r.Consistency, r.StoreRoot,
             millis(r.Duration));
  for (const agent::LocalDiskResult& d : r.Disks) {
    // Fixed widths keep the disks aligned in columns. The bytes read are shifted to whole MiB,
    // rounded down, while the often smaller rollback keeps two decimals: 1572864 bytes print as
    // 1.50.
    fmt::print(out,
               "  {:<22} gen {:<3} {:<8} written {:<5} zeroed {:<5} skipped {:<5} read {:5} MiB  "
               "rollback {:7.2f} MiB  {}\n",
               d.Archive, d.Generation, d.ReadMode, d.BlocksWritten, d.BlocksZeroed,
               d.BlocksSkipped, d.BytesRead >> 20, double(d.RollbackBytes) / (1 << 20),
               millis(d.Duration));
  }
  for (const std::string& w : r.Warnings) fmt::print(out, "  warning: {}\n", w);
}

Error localBackup(const Context& ctx, common& c, const Args& args) {
  std::string* path =
      c.fs.String("path", "", "store root on the target volume, for example E:\\vellbrim");
  std::string* vm_name = c.fs.String("vm", "", "VM name, exactly as Hyper-V lists it");
  int* keep = c.fs.Int("keep", 7, "generations of rollback history to keep per disk");
  bool* rct = c.fs.Bool("rct", true, "ask Hyper-V for a change set");
  bool* compare = c.fs.Bool("compare", false, "read every block to audit the change set");
  // Parses the flags as well, so the pointers above hold the user's values, and c.configPath is
  // set, only from here on.
  if (Error e = c.loadConfig(args, false)) return e;
  if (path->empty() || vm_name->empty()) {
    return Error::New(
        "-path and -vm are required, for example -path E:\\vellbrim -vm \"App Server\"");
  }
  // The lock belongs to the folder of the config file, made absolute so that a relative and a full
  // path to the same config lead to the same lock.
  auto unlock = lockBackupAt(platform::AbsoluteFolder(c.configPath));
  if (!unlock) return unlock.error();
  struct releaser {
    UnlockFunc& f;
    // Releases the lock on every return below. As it is declared before the target and the VM
    // list, it is destroyed after them, so the lock is held until both are gone.
    ~releaser() { f(); }
  } release{*unlock};
  // The store's volume is checked before the VM is touched: a mistyped
  // -path must not cost a checkpoint.
  auto target = local::OpenVolumeTarget(*path);
  if (!target) return target.error();
  if (Error err = refuseFileStoreRoot(*path)) return err;

  auto vms = hyperv::ListVMs(ctx);
  if (!vms) return vms.error();
  // Points into the list held by vms, so that list must stay alive and unchanged until
  // BackupVMLocal has returned.
  const hyperv::VMSummary* vm = nullptr;
  for (const hyperv::VMSummary& v : *vms) {
    // The comparison is exact, including case, and the first match wins if two VMs carry the same
    // name.
    if (v.Name == *vm_name) {
      vm = &v;
      break;
    }
  }
  if (!vm) return Errorf("no VM named {} on this host", Quote(*vm_name));

  // OpenTarget hands out the target opened above instead of opening the path again. It captures
  // target by reference, so it may be called only while this function is running.
  agent::LocalOptions o{.Root = *path,
                        .Keep = *keep,
                        .RCT = *rct,
                        .Compare = *compare,
                        .OpenTarget = [&target] { return agent::OpenedTarget{*target, {}, {}}; }};
  agent::LocalVMRun run = agent::BackupVMLocal(ctx, *c.cfg, *vm, o, c.log);
  // A run that failed before its first disk has no result to show.
  if (!run.Err || !run.Res.Disks.empty()) printLocalResult(std::cout, run.Res);
  // Returned even when a result was printed: a run can fail after some disks were done, and the
  // user then sees those disks as well as the error.
  return run.Err;
}

}  // namespace

Error cmdLocalBackup(const Context& ctx, const Args& args) {
  auto c = newCommon("local-backup");
  c->argumentHint = "use -vm <name>";
  return localBackup(ctx, *c, args);
}

}  // namespace vellbrim::cli
