// dir-restore-local: one file or the whole tree from a job's own copy on its
// destination, or the listing of one of its restore points.
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/console_destination.h"
#include "cmd/vellbrim/dirjob_text.h"
#include "cmd/vellbrim/image_file.h"
#include "config/config.h"
#include "core/flags.h"
#include "core/gotext.h"
#include "dirbackup/copies.h"
#include "dirbackup/layout.h"
#include "dirbackup/restore.h"
#include "dirbackup/restore_local.h"
#include "dirbackup/resume_entries.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

// Restores from, or lists, a job's copy on its destination. The command packs its flags into this
// request, opens the destination that holds the job directory and hands its hooks to one of three
// workers: listing, whole tree or single file. Each worker prints its own errors and returns the
// exit code, 0 or 1, while missing arguments give 2 in the command itself. The destination stays
// open until the chosen worker has returned.
struct LocalRequest {
  std::string dir;
  std::string catalog;
  std::string path;
  std::string out;
  std::string root;
  bool allowMissingACL = false;
};

// An empty req.catalog leaves the choice of copy to ListLocalOn; l->path says which one it took,
// and its base name is printed so the user can see it.
int listRestorePoint(const dirbackup::Dest* d, const LocalRequest& req) {
  Result<dirbackup::LocalListing> l = dirbackup::ListLocalOn(d, req.dir, req.catalog, nullptr);
  if (!l) {
    fmt::print(std::cerr, "{}\n", l.error());
    return 1;
  }
  // Closes the catalogue on each return below. It is declared after l, so it runs while l still
  // exists.
  struct CloseOnExit {
    dirbackup::Catalog& cat;
    ~CloseOnExit() { (void)cat.Close(); }  // read-only: nothing to lose
  } close_cat{l->cat};
  Result<dirbackup::FileTotals> totals = l->cat.Totals();
  if (!totals) {
    fmt::print(std::cerr, "cannot read totals: {}\n", totals.error());
    return 1;
  }
  fmt::print(std::cout, "restore point {}: {} files, {:.1f} MiB\n", platform::Base(l->path),
             totals->files, MiB(totals->bytes));
  Result<dirbackup::RestorePointSentence> s = dirbackup::ResumeSentence(l->cat);
  if (!s) {
    fmt::print(std::cerr, "{}\n", s.error());
    return 1;
  }
  // The sentence is printed only for an incomplete restore point; a complete one adds no line.
  if (s->incomplete) fmt::print(std::cout, "  {}\n", s->sentence);
  // Only when the copy was chosen automatically. A user who named one with -catalog has already
  // decided, so the others are not mentioned.
  if (req.catalog.empty()) {
    const std::string folder = platform::JoinPath(req.dir, dirbackup::kCatalogueCopyFolder);
    Result<std::vector<std::string>> partial =
        dirbackup::ListPartialCatalogueCopiesOn(d, folder);
    // This is a hint only: if the partial copies cannot be listed, the line is dropped and the
    // listing goes on.
    if (partial && !partial->empty()) {
      fmt::print(std::cout,
                 "  incomplete restore points beside it (not chosen; name one with -catalog): "
                 "{}\n",
                 fmt::join(*partial, ", "));
    }
  }
  if (Error err = dirbackup::List(std::cout, l->cat)) {
    fmt::print(std::cerr, "{}\n", err);
    return 1;
  }
  return 0;
}

// The lines every restore from the copy ends with.
void printSource(const dirbackup::LocalRestore& r) {
  fmt::print(std::cout, "  from {}\n", r.Pack);
  if (!r.Incomplete.empty()) fmt::print(std::cout, "  {}\n", r.Incomplete);
  // A default time point stands for an unknown time. Without this test the clock's epoch would be
  // printed as if it were the restore point.
  if (r.At != Clock::time_point{}) {
    fmt::print(std::cout, "  restore point {}\n", FormatRFC3339(r.At, true));
  }
}

// Passes req.out as a directory, so the folder check made in restoreFile has no place here. The
// root choice goes through as typed, and it is RestoreTreeFromLocalOn that gets to interpret it.
int restoreTree(const dirbackup::Dest* d, const LocalRequest& req) {
  dirbackup::TreeOptions opt;
  opt.Root = req.root;
  opt.AllowMissingACL = req.allowMissingACL;
  dirbackup::LocalTreeOutcome o =
      dirbackup::RestoreTreeFromLocalOn(d, req.dir, req.catalog, req.out, opt);
  if (o.err) {
    fmt::print(std::cerr, "restore failed: {}\n", o.err);
    return 1;
  }
  fmt::print(std::cout, "restored {} files, {:.1f} MiB into {}\n", o.stats.Files,
             MiB(o.stats.Bytes), platform::CleanPath(req.out));
  // Reports the roots and the files restored without their permissions, ahead of the source lines
  // that end both kinds of restore.
  printTreeRoots(std::cout, o.stats.ACLMissing, o.stats.Roots);
  printSource(o.result);
  return 0;
}

int restoreFile(const dirbackup::Dest* d, const LocalRequest& req) {
  // A folder as the output is refused before anything is read.
  if (Error err = refuseFolderOutput(req.out, "-out")) {
    fmt::print(std::cerr, "restore failed: {}\n", err);
    return 1;
  }
  dirbackup::LocalFileOptions opt;
  opt.AllowMissingACL = req.allowMissingACL;
  dirbackup::LocalOutcome o = dirbackup::RestoreFileFromLocalWithOptionsOn(
      d, req.dir, req.catalog, req.path, req.out, opt);
  if (o.err) {
    fmt::print(std::cerr, "restore failed: {}\n", o.err);
    return 1;
  }
  // Prints the path from the result and not the one typed.
  fmt::print(std::cout, "restored {} ({} bytes) to {}, hash verified\n", o.result.Path,
             o.result.Bytes, platform::CleanPath(req.out));
  // Reached only when a file was restored although its security descriptor was absent, so the user
  // learns that its permissions come from the target folder.
  if (o.result.ACLMissing) {
    fmt::print(std::cout,
               "  restored with inherited permissions: the catalogue held no Windows security "
               "descriptor for it\n");
  }
  printSource(o.result);
  return 0;
}

}  // namespace

int dirRestoreLocalCommand(const Args& args) {
  FlagSet fs("dir-restore-local");
  std::string* config_path = fs.String("config", config::DefaultConfigPath(),
                                       "config file, used to find the destination that holds -dir");
  std::string* dir = fs.String("dir", "",
                               "the job directory, for example "
                               "\\\\fileserver01\\backups\\dirjobs\\nightly");
  std::string* catalog =
      fs.String("catalog", "", "which catalogue copy to read (name or path; default the newest)");
  std::string* path = fs.String("path", "", "path inside the pack, as recorded (forward slashes)");
  std::string* out =
      fs.String("out", "", "where to write the restored file, or the directory for -tree");
  bool* list =
      fs.Bool("list", false, "list the files in the chosen catalogue copy instead of restoring");
  bool* tree = fs.Bool("tree", false, "rebuild the whole tree into -out");
  std::string* root = fs.String(
      "root", "",
      "with -tree, which of the job's directories to restore: an index, its path, or all "
      "(default)");
  bool* allow = fs.Bool("allow-missing-acl", false,
                        "restore files whose Windows owner and permissions were not captured, "
                        "with inherited permissions, and report each one");
  if (Error err = parseFlagsOnly(fs, args, "use -dir <folder>")) return flagExitCode(err);
  if (dir->empty()) {
    std::cerr << "usage: vellbrim dir-restore-local -dir <target>\\dirjobs\\<id> [-catalog <name>] "
                 "(-list | -path <p> -out <file> | -tree -out <dir> [-root <index|path|all>]) "
                 "[-allow-missing-acl]\n";
    return 2;
  }
  // Filled by position, and the first five members are all strings: swapping two of them, here or
  // in the struct, would still compile. Keep both orders the same.
  const LocalRequest req{*dir, *catalog, *path, *out, *root, *allow};
  // The job directory, not the output path, decides which configured destination is opened.
  std::optional<agent::FileDestination> dest = consoleDestination(*config_path, *dir);
  struct CloseOnExit {
    std::optional<agent::FileDestination>& d;
    ~CloseOnExit() {
      if (d) d->Close();
    }
  } close_dest{dest};
  // Null when no destination was found; the workers then get a null pointer. It is declared after
  // close_dest, so it is released before the destination is closed.
  const std::shared_ptr<dirbackup::Dest> hooks = dest ? dest->Dest() : nullptr;
  // The order of these tests sets which flag wins: -list comes before everything and needs no
  // -out, and -tree comes before -path. With -tree and -path together the path is ignored and the
  // whole tree is restored.
  if (*list) return listRestorePoint(hooks.get(), req);
  if (out->empty()) {
    std::cerr << "dir-restore-local needs -out, or -list\n";
    return 2;
  }
  if (*tree) return restoreTree(hooks.get(), req);
  // Checked after -tree, because only a single-file restore needs a path.
  if (path->empty()) {
    std::cerr << "dir-restore-local needs -path and -out, -tree, or -list\n";
    return 2;
  }
  return restoreFile(hooks.get(), req);
}

}  // namespace vellbrim::cli
