// dir-restore: one file of a pack and its catalogue back to a path, or the
// catalogue's listing.
#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/dirjob_text.h"
#include "cmd/vellbrim/image_file.h"
#include "core/flags.h"
#include "dirbackup/catalog.h"
#include "dirbackup/restore.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

int listOrRestore(dirbackup::Catalog& cat, const std::string& pack, const std::string& path,
                  const std::string& out, bool list) {
  if (list) {
    if (Error err = dirbackup::List(std::cout, cat)) {
      fmt::print(std::cerr, "{}\n", err);
      return 1;
    }
    return 0;
  }
  dirbackup::ReadCount rc = dirbackup::Restore(pack, cat, path, out);
  if (rc.err) {
    fmt::print(std::cerr, "restore failed: {}\n", rc.err);
    return 1;
  }
  fmt::print(std::cout, "restored {} ({} bytes) to {}, hash verified\n", path, rc.bytes,
             platform::CleanPath(out));
  return 0;
}

}  // namespace

int dirRestoreCommand(const Args& args) {
  FlagSet fs("dir-restore");
  std::string* pack = fs.String("pack", "", "pack file to read");
  std::string* catalog = fs.String("catalog", "", "SQLite catalogue for this pack");
  std::string* path = fs.String("path", "", "path inside the pack, as recorded (forward slashes)");
  std::string* out = fs.String("out", "", "where to write the restored file");
  bool* list = fs.Bool("list", false, "list the files in the catalogue instead of restoring");
  if (Error err = parseFlagsOnly(fs, args, "use -path <p>")) return flagExitCode(err);
  if (pack->empty() || catalog->empty()) {
    std::cerr << "usage: vellbrim dir-restore -pack <file> -catalog <file> (-path <p> -out <f> | "
                 "-list)\n";
    return 2;
  }
  // A usage error ends the command before the catalogue is read.
  if (!*list && (path->empty() || out->empty())) {
    std::cerr << "dir-restore needs -path and -out, or -list\n";
    return 2;
  }
  // A folder as the output is refused before anything is read.
  if (!*list) {
    if (Error err = refuseFolderOutput(*out, "-out")) {
      fmt::print(std::cerr, "restore failed: {}\n", err);
      return 1;
    }
  }
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalogRead(*catalog);
  if (!cat) {
    fmt::print(std::cerr, "{}\n", cat.error());
    return 1;
  }
  const int code = listOrRestore(*cat, *pack, *path, *out, *list);
  // The restore writes only its output: a failed close loses nothing.
  (void)cat->Close();
  return code;
}

}  // namespace vellbrim::cli
