/*
 * Writes dated copies of a catalogue database into a destination folder, and lists and prunes
 * them. Both writers take the same path: make the folder, clear a leftover temporary, let SQLite
 * fill the temporary, then flush it and rename it onto the dated name. No index is kept; listings
 * read the folder anew, and a name counts as a copy only if a parser gets a time out of it. The
 * newest-copy lookup and the pruning of incomplete restore points depend on listings being newest
 * first.
 */
#include "dirbackup/copies.h"

#include <algorithm>

#include "core/syserror.h"
#include "dirbackup/appender.h"
#include "dirbackup/layout.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// The hidden name a copy is written under before its rename; no listing
// parses it.
std::string TempName(const std::string& name) { return "." + name + ".tmp"; }

Error RemoveIfThere(const Dest* d, const std::string& path) {
  Error err = remove(d, path);
  if (err && !Is(err, ErrNotExist)) return err;
  return {};
}

Error MakeFolder(const Dest* d, const std::string& dir) {
  if (Error err = mkdirAll(d, dir, kDirPerm)) {
    return err.Wrap("create the catalogue copy directory");
  }
  return {};
}

// Writes the database of db to tmp through the volume map.
Error VacuumInto(Db& db, const std::string& tmp) {
  // SQLite opens the target by itself and knows nothing of the volume map, so the path is
  // translated first. VACUUM INTO refuses a file that already has content, which is why both
  // writers remove tmp beforehand.
  Result<std::string> host = platform::HostFile(tmp);
  if (!host) return host.error();
  // VACUUM fails inside an open transaction, so db must have none here.
  Result<int64_t> r = db.Exec("VACUUM INTO ?", {std::string_view(*host)});
  if (!r) return r.error();
  return {};
}

// Makes the written temporary durable and puts it in place of path; a
// copy of the same name written before is replaced.
Error Publish(const Dest* d, const std::string& dir, const std::string& tmp,
              const std::string& path) {
  Result<std::unique_ptr<PackFile>> f = openFile(d, tmp, kOpenReadOnly, 0);
  if (!f) return f.error();
  // The flush comes before the rename, or a power loss could leave the dated name on content that
  // never reached the disk. Close runs even when Sync failed, and the Sync error is then the one
  // reported.
  Error err = (*f)->Sync();
  Error closed = (*f)->Close();
  if (err) return err;
  if (closed) return closed;
  crashPoint("catalogue-copy-written");
  if (Error err = rename(d, tmp, path)) return err;
  // Makes the rename itself durable. An error here comes after the rename, so the caller can see a
  // failure while the new copy already stands at path.
  return flushFolder(d, dir);
}

Result<std::vector<copyAt>> ListParsed(
    const Dest* d, const std::string& dir,
    std::optional<Clock::time_point> (*parse)(std::string_view)) {
  Result<std::vector<FileInfo>> entries = readDir(d, dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return std::vector<copyAt>{};
    return Fail(entries.error());
  }
  std::vector<copyAt> out;
  for (const FileInfo& e : *entries) {
    if (e.IsDir()) continue;
    if (std::optional<Clock::time_point> at = parse(e.Name)) out.push_back({e.Name, *at});
  }
  // Equal times fall back to the name, descending, so the order does not depend on how the folder
  // was read.
  std::stable_sort(out.begin(), out.end(), [](const copyAt& a, const copyAt& b) {
    return a.at != b.at ? a.at > b.at : a.name > b.name;
  });
  return out;
}

Result<std::vector<std::string>> ListNames(
    const Dest* d, const std::string& dir,
    std::optional<Clock::time_point> (*parse)(std::string_view)) {
  Result<std::vector<copyAt>> copies = ListParsed(d, dir, parse);
  if (!copies) return Fail(copies.error());
  std::vector<std::string> names;
  for (const copyAt& c : *copies) names.push_back(c.name);
  return names;
}

// Removes each name in order; a name already gone counts as removed.
RemovedCopies RemoveNames(const Dest* d, const std::string& dir,
                          const std::vector<std::string>& names) {
  RemovedCopies out;
  for (const std::string& n : names) {
    // The first failure ends the loop. With three names and an error on the second, the caller
    // gets one name and the error.
    if (Error err = RemoveIfThere(d, platform::JoinPath(dir, n))) {
      out.err = err;
      return out;
    }
    out.names.push_back(n);
  }
  return out;
}

}  // namespace

Error clearPartialMarkers(Catalog& cat) {
  Result<int64_t> r =
      cat.db->Exec("DELETE FROM meta WHERE key IN (?, ?)",
                   {std::string_view(kMetaIncomplete), std::string_view(kMetaIncompleteWhy)});
  if (!r) return r.error().Wrap("clear the incomplete-copy markers");
  return {};
}

Result<std::string> WriteCatalogueCopyOn(const Dest* d, const std::string& dir,
                                         const std::string& catalogue, Clock::time_point t) {
  const std::string name = CatalogueName(t);
  const std::string path = platform::JoinPath(dir, name);
  const std::string tmp = platform::JoinPath(dir, TempName(name));
  Error err = within(d, [&]() -> Error {
    if (Error err = MakeFolder(d, dir)) return err;
    if (Error err = RemoveIfThere(d, tmp)) return err;
    // The copy is read through a connection of its own, so it holds what has been committed to the
    // file. That connection is closed before publishing.
    Result<Catalog> cat = OpenCatalog(catalogue);
    if (!cat) return cat.error().Wrap("open the catalogue to copy it");
    Error err = VacuumInto(*cat->db, tmp);
    (void)cat->Close();
    if (!err) err = Publish(d, dir, tmp, path);
    if (err) {
      (void)RemoveIfThere(d, tmp);
      return err.Wrapf("copy the catalogue to {}", path);
    }
    return {};
  });
  if (err) return Fail(err);
  return path;
}

Result<std::string> WritePartialCatalogueCopyOn(const Dest* d, const std::string& dir, Catalog& cat,
                                                Clock::time_point t, const Error& why) {
  const std::string name = PartialCatalogueName(t);
  const std::string path = platform::JoinPath(dir, name);
  const std::string tmp = platform::JoinPath(dir, TempName(name));
  Error err = within(d, [&]() -> Error {
    if (Error err = MakeFolder(d, dir)) return err;
    if (Error err = RemoveIfThere(d, tmp)) return err;
    const std::string reason = why ? why.Message() : "the build did not finish";
    // VACUUM INTO copies the whole database, so the markers must be in the working catalogue
    // before it runs and come out again afterwards.
    if (Error err = cat.setMeta(kMetaIncomplete, "1")) {
      return err.Wrap("mark the restore point incomplete");
    }
    if (Error err = cat.setMeta(kMetaIncompleteWhy, reason)) {
      return err.Wrap("record why the restore point is incomplete");
    }
    Error copy = VacuumInto(*cat.db, tmp);
    // The markers belong to the copy alone, whatever became of it.
    Error cleared = clearPartialMarkers(cat);
    // Published only if both steps worked. A failed clearing drops a good temporary too; when both
    // fail, the copy's error is the one returned.
    if (!copy && !cleared) copy = Publish(d, dir, tmp, path);
    if (copy || cleared) {
      (void)RemoveIfThere(d, tmp);
      return (copy ? copy : cleared).Wrapf("copy the catalogue to {}", path);
    }
    return {};
  });
  if (err) return Fail(err);
  return path;
}

Result<std::vector<std::string>> ListCatalogueCopiesOn(const Dest* d, const std::string& dir) {
  return ListNames(d, dir, CatalogueTime);
}

Result<std::vector<std::string>> ListPartialCatalogueCopiesOn(const Dest* d,
                                                              const std::string& dir) {
  return ListNames(d, dir, PartialCatalogueTime);
}

Result<std::string> NewestCatalogueCopyOn(const Dest* d, const std::string& dir) {
  Result<std::vector<std::string>> names = ListCatalogueCopiesOn(d, dir);
  if (!names) return Fail(names.error());
  if (names->empty()) {
    return Fail(Errorf("no catalogue copy in {}, so there is nothing to restore from", dir));
  }
  return platform::JoinPath(dir, names->front());
}

std::vector<std::string> StaleCatalogues(const std::vector<std::string>& names, int keep) {
  std::vector<copyAt> copies;
  for (const std::string& n : names) {
    if (std::optional<Clock::time_point> at = CatalogueTime(n)) copies.push_back({n, *at});
  }
  std::stable_sort(copies.begin(), copies.end(), [](const copyAt& a, const copyAt& b) {
    return a.at != b.at ? a.at < b.at : a.name < b.name;
  });
  const size_t kept = static_cast<size_t>(std::max(keep, 0));
  std::vector<std::string> out;
  // Adding kept to i avoids size() - kept, which would wrap round when fewer copies exist than are
  // kept. With 9 copies and keep 7, i takes 0 and 1, the two oldest.
  for (size_t i = 0; i + kept < copies.size(); ++i) out.push_back(copies[i].name);
  return out;
}

RemovedCopies PruneCatalogueCopiesOn(const Dest* d, const std::string& dir, int keep) {
  Result<std::vector<FileInfo>> entries = readDir(d, dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return {};
    return RemovedCopies{.names = {}, .err = entries.error()};
  }
  std::vector<std::string> names;
  for (const FileInfo& e : *entries) {
    // StaleCatalogues sees names only, so folders are dropped here; one with a dated name would
    // otherwise take up a place in the count.
    if (!e.IsDir()) names.push_back(e.Name);
  }
  return RemoveNames(d, dir, StaleCatalogues(names, keep));
}

RemovedCopies PrunePartialCatalogueCopiesOn(const Dest* d, const std::string& dir) {
  Result<std::vector<std::string>> names = ListPartialCatalogueCopiesOn(d, dir);
  if (!names) return RemovedCopies{.names = {}, .err = names.error()};
  // Returns before begin() + 1, which is not valid on an empty vector. Below, skipping the first
  // name spares the newest.
  if (names->empty()) return {};
  return RemoveNames(d, dir, std::vector<std::string>(names->begin() + 1, names->end()));
}

RemovedCopies RemovePartialCatalogueCopiesOn(const Dest* d, const std::string& dir) {
  Result<std::vector<std::string>> names = ListPartialCatalogueCopiesOn(d, dir);
  if (!names) return RemovedCopies{.names = {}, .err = names.error()};
  return RemoveNames(d, dir, *names);
}

}  // namespace vellbrim::dirbackup
