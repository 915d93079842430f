// dir-cat: what a directory job's catalogue holds, or one file's row.
#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/dirjob_text.h"
#include "core/flags.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/catalog.h"
#include "dirbackup/packformat.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

// Ends the file walk after the rows shown.
const Error errEnoughRows = Error::Sentinel("enough rows shown");
// Limits the file rows in the summary; the totals above them still cover the whole catalogue.
constexpr int kFirstFiles = 5;

// Prints the file's row first and adds block details only for pack formats above 1. A failed
// lookup, whatever its cause, gives exit code 1.
int showPath(dirbackup::Catalog& cat, const std::string& path) {
  Result<dirbackup::File> f = cat.Lookup(path);
  if (!f) {
    fmt::print(std::cerr, "not in the catalogue: {}\n", f.error());
    return 1;
  }
  fmt::print(std::cout, "{} size={} offset={} length={} sha={} id={}\n", f->Path, f->Size,
             f->Offset, f->Length, shortHash(f->SHA256), f->FileID);
  Result<int> format = dirbackup::PackFormat(cat);
  // An unreadable format is treated like format 1: the row is already printed, so the command
  // still succeeds.
  if (!format || *format <= 1) return 0;
  Result<std::vector<dirbackup::BlockRef>> blocks = dirbackup::FileBlocks(cat, f->Path);
  if (!blocks) {
    fmt::print(std::cerr, "cannot read the block list: {}\n", blocks.error());
    return 1;
  }
  // Adds the stored length of each listed block, so blocks of 300 and 500 bytes give 800. A block
  // listed twice counts twice.
  int64_t stored = 0;
  for (const dirbackup::BlockRef& b : *blocks) stored += b.StoredLen;
  fmt::print(std::cout, "  pack format {}: {} blocks, {} bytes in the pack\n", *format,
             blocks->size(), stored);
  return 0;
}

// Totals, roots with their journal cursors, and the first files; only the
// totals are required.
int showSummary(dirbackup::Catalog& cat, bool ids) {
  Result<dirbackup::FileTotals> totals = cat.Totals();
  if (!totals) {
    fmt::print(std::cerr, "cannot read totals: {}\n", totals.error());
    return 1;
  }
  fmt::print(std::cout, "{} files, {:.1f} MiB\n", totals->files, MiB(totals->bytes));
  Result<int> format = dirbackup::PackFormat(cat);
  Result<int64_t> blocks = dirbackup::BlockCount(cat);
  // Both reads must have worked; otherwise the line is left out without an error.
  if (format && blocks && *format > 1) {
    fmt::print(std::cout, "  pack format {}, {} distinct blocks\n", *format, *blocks);
  }
  if (Result<std::vector<dirbackup::Root>> roots = cat.Roots()) {
    for (const dirbackup::Root& r : *roots) {
      fmt::print(std::cout, "  root {:<3} {}\n", r.Index, r.Path);
      const std::string volume = platform::VolumeName(r.Path);
      // Journal cursors are looked up by volume, so a root without a volume name has none to show.
      if (volume.empty()) continue;
      Result<dirbackup::JournalCursorValue> cursor = cat.JournalCursor(volume);
      // The read can succeed with nothing recorded; found tells that case from a real cursor.
      if (cursor && cursor->found) {
        fmt::print(std::cout, "    journal {} id=0x{:x} next={}\n", volume, cursor->journalID,
                   cursor->next);
      }
    }
  }
  int shown = 0;
  // A failed walk only shortens the list.
  (void)cat.Walk([&](const dirbackup::File& f) -> Error {
    if (ids) {
      fmt::print(std::cout, "  {} id={} size={}\n", f.Path, f.FileID, f.Size);
    } else {
      fmt::print(std::cout, "  {} size={}\n", f.Path, f.Size);
    }
    // The count goes up after the row is printed, so the fifth file is shown and then the sentinel
    // ends the walk. With three files the walk ends by itself, and an empty catalogue prints no
    // rows.
    return ++shown == kFirstFiles ? errEnoughRows : Error();
  });
  return 0;
}

}  // namespace

int dirCatCommand(const Args& args) {
  FlagSet fs("dir-cat");
  std::string* catalog = fs.String("catalog", "", "SQLite catalogue to read");
  std::string* path = fs.String("path", "", "show one path only");
  bool* ids = fs.Bool("ids", false, "show file ids, which is how journal records are matched");
  if (Error err = parseFlagsOnly(fs, args, "use -catalog <file>")) return flagExitCode(err);
  if (catalog->empty()) {
    std::cerr << "usage: vellbrim dir-cat -catalog <file> [-path <p>] [-ids]\n";
    return 2;
  }
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalogRead(*catalog);
  if (!cat) {
    fmt::print(std::cerr, "cannot open the catalogue: {}\n", cat.error());
    return 1;
  }
  // -ids only changes the summary's rows, since showPath prints the id anyway. The exit code is
  // held in a variable so the catalogue can be closed before returning.
  const int code = path->empty() ? showSummary(*cat, *ids) : showPath(*cat, *path);
  // Only read: a failed close loses nothing.
  (void)cat->Close();
  return code;
}

}  // namespace vellbrim::cli
