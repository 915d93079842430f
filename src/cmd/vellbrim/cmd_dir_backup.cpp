// dir-backup: one directory tree built into a pack and its catalogue, or an
// existing pair brought up to date from the change journal (-incremental)
// or by walking the tree (-reconcile).
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/dir_backup_base.h"
#include "cmd/vellbrim/dir_backup_report.h"
#include "cmd/vellbrim/dirjob_text.h"
#include "core/flags.h"
#include "dirbackup/apply.h"
#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/journal.h"
#include "dirbackup/reconcile.h"
#include "dirbackup/walk.h"
#include "platform/winpath.h"
#include "usn/journal.h"

namespace vellbrim::cli {
namespace {

struct dirBackupFlags {
  std::string root, pack, catalog;
  bool incremental = false;
  bool reconcile = false;
  int format = 1;
};

// Whether nothing at all is at path: a catalogue not made yet, perhaps in
// a folder not made yet either.
bool absent(const std::string& path) {
  Result<std::string> host = platform::HostFile(path);
  std::error_code ec;
  return host && !std::filesystem::exists(*host, ec) && !ec;
}

// An unfinished earlier build turns -incremental and -reconcile into a
// full build, which resumes or redoes it; so does a catalogue and pack that
// a journal or reconcile run cannot go on from. Nothing when the command
// goes on; the exit code when it must end.
std::optional<int> checkBuildComplete(dirBackupFlags& f) {
  std::string reason;
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(f.catalog);
  if (!cat) {
    if (!absent(f.catalog)) {
      fmt::print(std::cerr, "cannot inspect build completion: {}\n", cat.error());
      return 1;
    }
    // A catalogue whose folder is not there yet records no build at all.
    reason = noCatalogueReason(f.pack);
  } else {
    Result<std::optional<std::string>> marker = cat->BuildIncomplete();
    if (marker && !marker->has_value()) reason = fullBuildReason(*cat, f.pack);
    // Only read: a failed close loses nothing.
    (void)cat->Close();
    if (!marker) {
      fmt::print(std::cerr, "cannot inspect build completion: {}\n", marker.error());
      return 1;
    }
    if (marker->has_value()) {
      fmt::print(std::cout,
                 "the previous build did not finish; rebuilding before any incremental or "
                 "reconcile\n");
      f.incremental = false;
      f.reconcile = false;
      return std::nullopt;
    }
  }
  if (!reason.empty()) {
    fmt::print(std::cout, "{} — doing a full build\n", reason);
    f.incremental = false;
    f.reconcile = false;
  }
  return std::nullopt;
}

// Walks the tree and repairs the catalogue. The journal position is read
// before the walk, like the full build's.
int reconcile(const dirBackupFlags& f) {
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(f.catalog);
  if (!cat) {
    fmt::print(std::cerr, "cannot open the catalogue: {}\n", cat.error());
    return 1;
  }
  const std::string volume = platform::VolumeName(f.root);
  Result<dirbackup::JournalPosition> journal = dirbackup::JournalState(volume);
  const Clock::time_point start = Now();
  dirbackup::ReconcileResult res =
      dirbackup::Reconcile(Context::Background(), f.root, f.pack, *cat, nullptr);
  if (!res.err && journal) {
    // As after a full build, the cursor only spares the next run a scan.
    (void)cat->SetJournalCursor(volume, journal->journalID, journal->next);
  }
  Error closed = cat->Close();
  if (!res.err) res.err = closed;
  if (res.err) {
    fmt::print(std::cerr, "reconcile failed: {}\n", res.err);
    return 1;
  }
  printReconcileSummary(std::cout, res.stats, Now() - start);
  return 0;
}

// Applies the journal's records since the recorded cursor. Nothing when a
// full build must follow; the exit code otherwise.
std::optional<int> incremental(const dirBackupFlags& f) {
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(f.catalog);
  if (!cat) {
    fmt::print(std::cerr, "cannot open the catalogue, so a full scan is needed: {}\n",
               cat.error());
    return std::nullopt;
  }
  Result<dirbackup::Changes> changes =
      dirbackup::JournalChanges(Context::Background(), f.root, *cat, nullptr);
  if (!changes) {
    // Nothing was written: a failed close loses nothing.
    (void)cat->Close();
    if (Is(changes.error(), dirbackup::ErrNeedsFullScan) ||
        Is(changes.error(), usn::ErrNotActive)) {
      fmt::print(std::cout, "no usable journal ({}) — doing a full scan\n", changes.error());
      return std::nullopt;
    }
    fmt::print(std::cerr, "cannot read the journal: {}\n", changes.error());
    return 1;
  }
  dirbackup::ApplyResult applied = dirbackup::ApplyChanges(f.root, f.pack, *cat, *changes, nullptr);
  Error closed = cat->Close();
  if (!applied.err) applied.err = closed;
  if (applied.err) {
    fmt::print(std::cerr, "incremental run failed: {}\n", applied.err);
    return 1;
  }
  printIncrementSummary(std::cout, changes->Records, applied.stats);
  return 0;
}

// The full build. The journal position is read before the walk, so that
// changes made while the tree is read come again in the next incremental
// run.
int fullBuild(const dirBackupFlags& f) {
  const std::string volume = platform::VolumeName(f.root);
  Result<dirbackup::JournalPosition> journal = dirbackup::JournalState(volume);
  // A host path has no volume and so no journal to speak of.
  if (!journal && !volume.empty()) {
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
  fs.BoolVar(&f.incremental, "incremental", false, "pack only what changed since the last run");
  fs.BoolVar(&f.reconcile, "reconcile", false,
             "walk the tree and repair the catalogue, whatever the journal says");
  fs.IntVar(&f.format, "format", 1,
            "pack format for a full build: 1 (one extent per file) or 2 (1 MiB block dedup)");
  if (Error err = parseFlagsOnly(fs, args, "use -root <dir>")) return flagExitCode(err);
  if (f.root.empty() || f.pack.empty() || f.catalog.empty()) {
    std::cerr << "usage: vellbrim dir-backup -root <dir> -pack <file> -catalog <file> "
                 "[-incremental]\n";
    return 2;
  }
  if (f.incremental || f.reconcile) {
    if (std::optional<int> code = checkBuildComplete(f)) return *code;
  }
  if (f.reconcile) return reconcile(f);
  if (f.incremental) {
    if (std::optional<int> code = incremental(f)) return *code;
  }
  return fullBuild(f);
}

}  // namespace vellbrim::cli
