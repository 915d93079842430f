// dir-restore-pbs and dir-restore-tree: one file, or the whole tree, of a
// directory job straight from a snapshot of its pushed pack.
#include <chrono>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/dirjob_text.h"
#include "cmd/vellbrim/image_file.h"
#include "config/config.h"
#include "core/context.h"
#include "core/flags.h"
#include "core/log.h"
#include "dirbackup/push.h"
#include "dirbackup/restore_fetch.h"
#include "pbs/client.h"

namespace vellbrim::cli {
namespace {

// The flags both commands share.
struct snapshotFlags {
  // The pointers come from the FlagSet before parsing and are read after it, so a copy of this
  // struct passed to a helper sees the same parsed values.
  std::string* type;
  std::string* id;
  int64_t* snapshot;
  std::string* archive;
  std::string* config;
};

// Has to run before parseFlagsOnly, since a flag must be registered to be recognised. Only the
// help text of -snapshot differs between the two commands; names and defaults stay the same for
// both.
snapshotFlags addSnapshotFlags(FlagSet& fs, std::string_view snapshotHelp) {
  snapshotFlags f;
  f.type = fs.String("type", "host", "PBS backup type: host, vm or ct");
  f.id = fs.String("id", "", "backup id inside PBS");
  // The default 0 is not replaced here or in fetchOptions: it reaches the fetch as it is, and both
  // help texts describe it as the newest snapshot with a catalogue.
  f.snapshot = fs.Int64("snapshot", 0, std::string(snapshotHelp));
  f.archive = fs.String("archive", dirbackup::kPushArchive, "the pack's archive name");
  f.config = fs.String("config", config::DefaultConfigPath(),
                       "agent config (holds the PBS credentials)");
  return f;
}

// The client of the configured server; on failure the message is printed
// and the exit code given.
Result<pbs::Client> configuredClient(const std::string& config_path) {
  Result<config::Config> cfg = config::LoadConfig(config_path);
  if (!cfg) {
    fmt::print(std::cerr, "cannot read the config: {}\n", cfg.error());
    return Fail(cfg.error());
  }
  Result<pbs::Client> client = pbs::NewClient(cfg->PBS);
  // The failed result is still returned after its message is printed, so callers only test it and
  // return 1; printing again there would show the error twice.
  if (!client) fmt::print(std::cerr, "cannot reach PBS: {}\n", client.error());
  return client;
}

dirbackup::FetchOptions fetchOptions(const snapshotFlags& f, const Logger& log) {
  dirbackup::FetchOptions opt;
  opt.Type = *f.type;
  opt.ID = *f.id;
  opt.Archive = *f.archive;
  opt.Snapshot = *f.snapshot;
  opt.Log = &log;
  return opt;
}

// Log lines go to stderr, which leaves stdout to the closing report of what was restored.
Logger stderrLogger() { return Logger(std::make_shared<TextHandler>(StderrWriter(), Level::kInfo)); }

}  // namespace

// Returns 0 once the file is restored, 1 when the config, the client, the output check or the
// fetch fails, and 2 when a required flag is missing; a parse error gets its code from
// flagExitCode.
int dirRestorePbsCommand(const Args& args) {
  FlagSet fs("dir-restore-pbs");
  snapshotFlags f =
      addSnapshotFlags(fs, "backup time to restore from (0 = the newest with a catalogue)");
  std::string* path = fs.String("path", "", "path inside the pack, as recorded (forward slashes)");
  std::string* out = fs.String("out", "", "where to write the restored file");
  if (Error err = parseFlagsOnly(fs, args, "use -path <p>")) return flagExitCode(err);
  // A flag given as an empty string counts as missing, because only the value is looked at and not
  // whether the flag was set.
  if (f.id->empty() || path->empty() || out->empty()) {
    std::cerr << "usage: vellbrim dir-restore-pbs -id <backup-id> -path <p> -out <file> "
                 "[-snapshot <unix>]\n";
    return 2;
  }
  // A folder as the output is refused before anything is read.
  if (Error err = refuseFolderOutput(*out, "-out")) {
    fmt::print(std::cerr, "restore failed: {}\n", err);
    return 1;
  }
  Result<pbs::Client> client = configuredClient(*f.config);
  if (!client) return 1;
  // Exit-code handlers get no root context: the deadline alone ends it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(2));
  const Logger log = stderrLogger();
  dirbackup::FetchFileOutcome o = dirbackup::FetchFile(ctx, *client, fetchOptions(f, log), *path, *out);
  // The outcome is already complete here, so the deadline is released once for both the failing
  // and the successful path.
  cancel({});
  if (o.err) {
    fmt::print(std::cerr, "restore failed: {}\n", o.err);
    return 1;
  }
  // The snapshot printed is the one in the outcome, not the flag: with -snapshot left at 0 the
  // flag would not tell the user which backup was read.
  fmt::print(std::cout, "restored {} ({} bytes) from {}/{} snapshot {}\n", o.file.Path, o.file.Bytes,
             *f.type, *f.id, o.file.Snapshot);
  fmt::print(std::cout, "  chunks fetched {}, sha256 {} (matches the catalogue)\n",
             o.file.ChunksRead, shortHash(o.file.SHA256));
  fmt::print(std::cout, "  written to {}\n", *out);
  return 0;
}

// Follows the same steps and exit codes as the single-file command, but with a deadline of 12
// hours instead of 2, and without the refusal of a folder, since -out names a directory here.
int dirRestoreTreeCommand(const Args& args) {
  FlagSet fs("dir-restore-tree");
  snapshotFlags f =
      addSnapshotFlags(fs, "backup time to restore (0 = the newest with a catalogue)");
  std::string* out = fs.String("out", "", "directory to rebuild the tree into");
  std::string* root = fs.String("root", "",
                                "which of the job's directories to restore: an index, its path, "
                                "or all (default: all, one directory each)");
  bool* allow = fs.Bool("allow-missing-acl", false,
                        "restore files whose Windows owner and permissions were not captured, "
                        "with inherited permissions, and report each one");
  if (Error err = parseFlagsOnly(fs, args, "use -id <backup-id>")) return flagExitCode(err);
  if (f.id->empty() || out->empty()) {
    std::cerr << "usage: vellbrim dir-restore-tree -id <backup-id> -out <dir> "
                 "[-root <index|path|all>] [-snapshot <unix>] [-allow-missing-acl]\n";
    return 2;
  }
  Result<pbs::Client> client = configuredClient(*f.config);
  if (!client) return 1;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(12));
  const Logger log = stderrLogger();
  // The shared flags are filled in first, then the two that only a tree restore has. An empty
  // -root is handed on as it is, not turned into "all" here.
  dirbackup::FetchOptions opt = fetchOptions(f, log);
  opt.Root = *root;
  opt.AllowMissingACL = *allow;
  dirbackup::FetchTreeOutcome o = dirbackup::FetchTree(ctx, *client, opt, *out);
  cancel({});
  const dirbackup::FetchedTree& t = o.tree;
  if (o.err) {
    // The tree part of the outcome is read on failure too, so the user learns how much had been
    // downloaded before the stop.
    fmt::print(std::cerr, "restore failed after downloading {} bytes: {}\n", t.ArchiveBytes, o.err);
    return 1;
  }
  fmt::print(std::cout, "restored {} files, {:.1f} MiB into {} from {}/{} snapshot {}\n", t.Files,
             MiB(t.Bytes), *out, *f.type, *f.id, t.Snapshot);
  printTreeRoots(std::cout, t.ACLMissing, t.Roots);
  // duration_cast cuts off fractions: a download of 59.9 s prints as 59s, and one under a second
  // as 0s.
  fmt::print(std::cout, "  archive downloaded {:.1f} MiB in {}s, tree rebuilt in {}s\n",
             MiB(t.ArchiveBytes), std::chrono::duration_cast<std::chrono::seconds>(t.Download).count(),
             std::chrono::duration_cast<std::chrono::seconds>(t.Rebuild).count());
  return 0;
}

}  // namespace vellbrim::cli
