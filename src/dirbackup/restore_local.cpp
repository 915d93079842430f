/*
 * Restores a single file or a whole tree from a job folder on a destination, and lists what such a
 * folder holds. Each of the three entry points runs inside the destination's session, where
 * openCopy first checks that the pack is there and not empty, then picks a catalogue copy and
 * opens it for reading. The two restores then open the pack and hand it, with that catalogue, to
 * the shared restore code. Their catalogue is closed before the session ends, while a listing
 * hands its open catalogue to the caller.
 */
#include "dirbackup/restore_local.h"

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/copies.h"
#include "dirbackup/layout.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore.h"
#include "dirbackup/restore_security.h"
#include "dirbackup/resume_entries.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// The last element of a name written with either separator.
std::string_view lastElement(std::string_view p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // Trailing separators are gone by now, so "E:\job\a.db\" gives "a.db". A name of separators
  // alone gives an empty result.
  const size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// True only when stat succeeds and finds no folder. A stat that fails for whatever reason counts
// as no file, so callers move on to their next choice.
bool isFileEntry(const Dest* d, const std::string& path) {
  Result<FileInfo> fi = stat(d, path);
  return fi && !fi->IsDir();
}

// Runs body inside d's session: body's error first, then the session's.
Error inSession(const Dest* d, const std::function<Error()>& body) {
  // Kept apart from what within returns, so a session that also fails cannot hide the body's own
  // error.
  Error bodyErr;
  Error sessionErr = within(d, [&] {
    bodyErr = body();
    return bodyErr;
  });
  return bodyErr ? bodyErr : sessionErr;
}

// The job folder's copy, open for reading.
struct OpenCopy {
  // Whoever holds an OpenCopy has to close cat; path is the copy actually chosen, which may differ
  // from the name asked for.
  LocalSet set;
  std::string path;
  Catalog cat;
};

// The pack is checked before a catalogue is looked for, so a folder lacking both reports the
// missing pack.
Result<OpenCopy> openCopy(const Dest* d, const std::string& jobDir, const std::string& want) {
  Result<LocalSet> set = OpenLocalSetOn(d, jobDir);
  if (!set) return Fail(set.error());
  Result<std::string> path = set->CatalogueCopyOn(d, want);
  if (!path) return Fail(path.error());
  Result<Catalog> cat = OpenCatalogRead(*path);
  if (!cat) return Fail(cat.error());
  return OpenCopy{std::move(*set), std::move(*path), std::move(*cat)};
}

// Opens the job folder's copy, runs fn on it and closes it again.
Error withCopy(const Dest* d, const std::string& jobDir, const std::string& want,
               const std::function<Error(OpenCopy&)>& fn) {
  Result<OpenCopy> copy = openCopy(d, jobDir, want);
  if (!copy) return copy.error();
  // The error is held until the catalogue is closed, so a failing fn does not leave it open.
  Error err = fn(*copy);
  (void)copy->cat.Close();  // read-only: nothing to lose
  return err;
}

// Pack, Catalogue, Incomplete and At of a restore from copy.
LocalRestore describeCopy(OpenCopy& copy) {
  LocalRestore r;
  r.Pack = copy.set.Pack;
  r.Catalogue = copy.path;
  // An unreadable marker leaves the sentence out; the restore goes on.
  if (Result<RestorePointSentence> s = ResumeSentence(copy.cat); s && s->incomplete) {
    r.Incomplete = s->sentence;
  }
  // A name that yields no time leaves At at the clock's zero point instead of failing the restore.
  r.At = CatalogueTime(lastElement(copy.path)).value_or(Clock::time_point{});
  return r;
}

}  // namespace

// Checks the folder name and the pack only; whether a catalogue copy exists comes out later, in
// CatalogueCopyOn.
Result<LocalSet> OpenLocalSetOn(const Dest* d, const std::string& jobDir) {
  if (TrimSpace(jobDir).empty()) {
    return Fail(Error::New(
        "no directory given: a local restore needs the job directory, for example "
        "<target>\\dirjobs\\<id>"));
  }
  LocalSet set{.JobDir = jobDir,
               .Pack = platform::JoinPath(jobDir, kPackFileName),
               .Catalogues = platform::JoinPath(jobDir, kCatalogueCopyFolder)};
  Result<std::unique_ptr<PackSet>> pack = openPackSet(d, set.Pack, false);
  if (!pack) {
    // The second look tells an absent pack, which gets a plain sentence, from one that is there
    // but cannot be opened, which keeps its original error.
    Result<FileInfo> tail = stat(d, set.Pack);
    if (!tail && Is(tail.error(), ErrNotExist)) {
      return Fail(Errorf("{} holds no {}, so there is nothing to restore from", jobDir,
                         kPackFileName));
    }
    return Fail(pack.error().Wrapf("{}", jobDir));
  }
  const int64_t size = (*pack)->Size();
  (void)(*pack)->Close();  // read-only: nothing to lose
  if (size == 0) {
    return Fail(Errorf("{} is empty: the run that made it did not finish", set.Pack));
  }
  return set;
}

// A blank name picks the newest copy. Otherwise an existing file at the name as given wins, and
// only then is its last element tried in the copy folder: "F:\old\a.db", if absent, becomes "a.db"
// under Catalogues.
Result<std::string> LocalSet::CatalogueCopyOn(const Dest* d, std::string_view want) const {
  const std::string name(TrimSpace(want));
  if (name.empty()) return NewestCatalogueCopyOn(d, Catalogues);
  if (isFileEntry(d, name)) return name;
  // Only the last element is looked for in the copy folder, so a name
  // cannot climb out of it.
  const std::string_view last = lastElement(name);
  // "." and ".." are single elements too, but would lead to the copy folder itself or its parent.
  if (!last.empty() && last != "." && last != "..") {
    const std::string inFolder = platform::JoinPath(Catalogues, last);
    if (isFileEntry(d, inFolder)) return inFolder;
  }
  return Fail(Errorf("no catalogue copy called {} in {}", Quote(last), Catalogues));
}

LocalOutcome RestoreFileFromLocalWithOptionsOn(const Dest* d, const std::string& jobDir,
                                               const std::string& catalogue,
                                               const std::string& path,
                                               const std::string& outPath,
                                               const LocalFileOptions& opt) {
  LocalOutcome out;
  out.err = inSession(d, [&] {
    return withCopy(d, jobDir, catalogue, [&](OpenCopy& copy) -> Error {
      LocalRestore described = describeCopy(copy);
      // Set ahead of the lookup, so a failed restore still reports which copy was used and whether
      // it was incomplete. The other fields are filled only on success.
      out.result.Catalogue = described.Catalogue;
      out.result.Incomplete = described.Incomplete;
      Result<File> f = copy.cat.Lookup(path);
      if (!f) {
        if (Is(f.error(), ErrNoRows)) {
          return Errorf("{} is not in {}, which describes the tree as it was at that point",
                        Quote(path), lastElement(copy.path));
        }
        return f.error().Wrapf("look up {}", Quote(path));
      }
      Result<restoreSecurity> sec = beginRestoreSecurity(copy.cat, opt.AllowMissingACL, opt.Log);
      if (!sec) return sec.error();
      // Checked before the pack is opened and RestoreFrom gets outPath, so a refusal here comes
      // before anything is written.
      if (Error err = sec->check(*f)) return err;
      Result<std::unique_ptr<PackSet>> pack = OpenPackSetOn(d, copy.set.Pack);
      if (!pack) return pack.error().Wrap("open the pack");
      // The owner and permissions go onto the file restored, through its
      // own handle, whatever its name has become meanwhile.
      ReadCount rc = RestoreFrom(**pack, copy.cat, f->Path, outPath, [&](restoredFile& o) {
        return sec->apply(o.fd(), o.target(), *f);
      });
      (void)(*pack)->Close();  // read-only: nothing to lose
      if (rc.err) return rc.err;
      out.result = described;
      // Read after RestoreFrom, once both check and apply have had their turn at the count.
      out.result.ACLMissing = sec->inherited > 0;
      out.result.Path = f->Path;
      out.result.Bytes = rc.bytes;
      out.result.SHA256 = f->SHA256;
      return {};
    });
  });
  return out;
}

LocalTreeOutcome RestoreTreeFromLocalOn(const Dest* d, const std::string& jobDir,
                                        const std::string& catalogue, const std::string& outDir,
                                        const TreeOptions& opt) {
  LocalTreeOutcome out;
  out.err = inSession(d, [&] {
    return withCopy(d, jobDir, catalogue, [&](OpenCopy& copy) -> Error {
      Result<std::unique_ptr<PackSet>> pack = OpenPackSetOn(d, copy.set.Pack);
      if (!pack) return pack.error().Wrap("open the pack");
      TreeOutcome tree = RestoreTreeFrom(**pack, copy.cat, outDir, opt);
      (void)(*pack)->Close();  // read-only: nothing to lose
      // Taken over before the error is returned, so a tree restore that stops midway still reports
      // its figures.
      out.stats = std::move(tree.stats);
      out.result = describeCopy(copy);
      return tree.err;
    });
  });
  return out;
}

// On success the caller owns listing.cat, still open after the session has ended, and has to close
// it.
Result<LocalListing> ListLocalOn(const Dest* d, const std::string& jobDir,
                                 const std::string& catalogue, const Logger* log) {
  LocalListing listing;
  Error err = inSession(d, [&]() -> Error {
    Result<OpenCopy> copy = openCopy(d, jobDir, catalogue);
    if (!copy) return copy.error();
    Result<RestorePointSentence> s = ResumeSentence(copy->cat);
    // Stricter than describeCopy: here an unreadable marker fails the listing instead of dropping
    // the sentence.
    if (!s) {
      (void)copy->cat.Close();
      return s.error();
    }
    if (log != nullptr) {
      log->Info("listing a local restore point",
                {{"pack", copy->set.Pack}, {"catalogue", copy->path}});
      if (s->incomplete) log->Warn(s->sentence, {{"file", lastElement(copy->path)}});
    }
    // Moved last, since the log lines above still read the path.
    listing.cat = std::move(copy->cat);
    listing.path = std::move(copy->path);
    return {};
  });
  // The session can fail after the body succeeded, when the open catalogue already sits in
  // listing, so it is closed here.
  if (err) {
    (void)listing.cat.Close();
    return Fail(err);
  }
  return listing;
}

}  // namespace vellbrim::dirbackup
