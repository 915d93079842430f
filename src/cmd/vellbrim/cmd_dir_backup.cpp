// dir-backup: one directory tree built into a pack and its catalogue.
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/dir_backup_report.h"
#include "cmd/vellbrim/dirjob_text.h"
#include "core/flags.h"
#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/journal.h"
#include "dirbackup/walk.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

struct dirBackupFlags {
  std::string root, pack, catalog;
  int format = 1;
};

// The full build. The journal position is read before the walk, so that
// changes made while the tree is read come again in the next incremental
// run.
int fullBuild(const dirBackupFlags& f) {
  const std::string volume = platform::VolumeName(f.root);
  Result<dirbackup::JournalPosition> journal = dirbackup::JournalState(volume);
  if (!journal) {
    fmt::print(std::cout, "note: no change journal on {} ({}); the next run will be a full scan too\n",
               volume, journal.error());
  }
  Result<dirbackup::SourceStats> source =
      dirbackup::SourceStatsFiltered(f.root, dirbackup::Filter{});
  if (!source) {
    fmt::print(std::cerr, "cannot read {}: {}\n", f.root, source.error());
    return 1;
  }
  fmt::print(std::cout, "source {}: {} files, {:.2f} GiB\n", f.root, source->files,
             GiB(source->bytes));
  std::cout.flush();

  buildProgress progress(std::cout);
  dirbackup::FormatOutcome built =
      dirbackup::BuildFormat(f.root, f.pack, f.catalog, f.format, std::ref(progress));
  if (built.err) {
    fmt::print(std::cerr, "packing failed: {}\n", built.err);
    return 1;
  }
  printBuildSummary(std::cout, built.stats);

  if (!journal) return 0;
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(f.catalog);
  if (!cat) return 0;
  // The cursor only spares the next run a full scan: a failed write is
  // not the build's failure.
  (void)cat->SetJournalCursor(volume, journal->journalID, journal->next);
  (void)cat->Close();
  fmt::print(std::cout, "  journal   recorded id=0x{:x} next={}\n", journal->journalID,
             journal->next);
  return 0;
}

}  // namespace

int dirBackupCommand(const Args& args) {
  FlagSet fs("dir-backup");
  dirBackupFlags f;
  fs.StringVar(&f.root, "root", "", "directory to pack");
  fs.StringVar(&f.pack, "pack", "", "pack file to write (append-only)");
  fs.StringVar(&f.catalog, "catalog", "", "SQLite catalogue for this pack");
  fs.IntVar(&f.format, "format", 1,
            "pack format for a full build: 1 (one extent per file) or 2 (1 MiB block dedup)");
  if (Error err = fs.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;
  if (f.root.empty() || f.pack.empty() || f.catalog.empty()) {
    std::cerr << "usage: vellbrim dir-backup -root <dir> -pack <file> -catalog <file> "
                 "[-incremental]\n";
    return 2;
  }
  return fullBuild(f);
}

}  // namespace vellbrim::cli
