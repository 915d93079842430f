#include "dirbackup/restore_tree.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/syserror.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore.h"
#include "dirbackup/restore_batch.h"
#include "dirbackup/restore_output.h"
#include "dirbackup/restore_temps.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr int64_t kKeyPage = 500;
constexpr auto kProgressEvery = std::chrono::seconds(2);

// A name cleaned with '/' separators: runs of '/' collapsed, "." dropped,
// ".." cancelling the element before it.
struct SlashPath {
  std::vector<std::string> elems;
  bool rooted = false;
};

SlashPath cleanSlashes(std::string_view name) {
  SlashPath p;
  p.rooted = !name.empty() && name.front() == '/';
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view e = name.substr(at, end - at);
    at = end + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!p.elems.empty() && p.elems.back() != "..") {
        p.elems.pop_back();
      } else if (!p.rooted) {
        p.elems.emplace_back("..");
      }
      continue;
    }
    p.elems.emplace_back(e);
  }
  return p;
}

std::string slashForm(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Error escapeRefusal(std::string_view name) {
  return Errorf("refusing to restore {}: it escapes the restore root", Quote(name));
}

// What every file of one tree restore shares.
struct treeWrite {
  ExtentSource& src;
  v2Reader* reader;  // null for a format 1 pack
  treeBatch& batch;
  uint32_t mask;  // the umask
  // The temporaries of stopped restores removed from the folders entered.
  staleTemps& stale;
  // The folders from the root's folder down to the last file's, each
  // entered through the one above it with its name; files of one folder
  // come one after another, so each folder is entered once.
  std::vector<std::pair<std::string, sharedFolder>> open;
};

// Enters a root's folder, base itself or its folder name in base, as the
// first of w.open.
Error enterRootFolder(treeWrite& w, const sharedFolder& base, const std::string& name) {
  w.open.clear();
  if (name.empty()) {
    w.open.emplace_back(std::string(), base);
    return {};
  }
  bool made = false;
  Result<sharedFolder> root = restoreChild(*base, name, &made);
  if (!root) return root.error();
  if (made) {
    w.batch.touched(base);
  } else {
    w.stale.removeFrom(**root);
  }
  w.open.emplace_back(std::string(), std::move(*root));
  return {};
}

// The folder that holds name, its parents below the root's folder entered
// or made without following a link; a folder that was there already is rid
// of the temporaries that stopped restores left in it.
Result<sharedFolder> enterParents(treeWrite& w, const File& f,
                                  const std::vector<std::string>& elems) {
  const size_t parents = elems.size() - 1;
  size_t keep = 1;
  while (keep < w.open.size() && keep - 1 < parents && w.open[keep].first == elems[keep - 1]) {
    ++keep;
  }
  w.open.resize(keep);
  for (size_t i = keep - 1; i < parents; ++i) {
    const sharedFolder& above = w.open.back().second;
    bool made = false;
    Result<sharedFolder> child = restoreChild(*above, elems[i], &made);
    if (!child) return Fail(child.error().Wrapf("{}", f.Path));
    if (made) {
      w.batch.touched(above);
    } else {
      w.stale.removeFrom(**child);
    }
    w.open.emplace_back(elems[i], std::move(*child));
  }
  return w.open.back().second;
}

// A small file's content is held for the batch, whose commit creates and
// writes its new file while the next files are read; a larger one is
// written at once.
constexpr size_t kHeldContent = 256 << 10;

// Reads one row, checked, and hands it to the batch: held in memory while
// it is small, written to its new file from the first byte past that; the
// bytes read.
ReadCount restoreTreeFile(treeWrite& w, const File& f, std::string_view name) {
  Result<std::vector<std::string>> elems = restoreElements(name);
  if (!elems) return {0, elems.error()};
  Result<sharedFolder> folder = enterParents(w, f, *elems);
  if (!folder) return {0, folder.error()};
  const std::string& base = elems->back();
  std::optional<restoredFile> out;
  std::string held;
  const ContentSink sink = [&](std::span<const uint8_t> b) -> Error {
    if (!out && held.size() + b.size() <= kHeldContent) {
      held.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    }
    if (!out) {
      Result<restoredFile> made = restoredFile::open(*folder, base, f.Mode, w.mask);
      if (!made) return made.error();
      out = std::move(*made);
      if (Error err = out->write({reinterpret_cast<const uint8_t*>(held.data()), held.size()})) {
        return err;
      }
      held = std::string();
    }
    return out->write(b);
  };
  ReadCount got;
  if (w.reader != nullptr) {
    // The reader's errors name the key already.
    got = w.reader->ReadFile(w.src, sink, f);
  } else if (f.Offset < 0) {
    got.err = Errorf("{}: this catalogue row has no extent (offset {}), so the pack is not a v1 "
                     "pack",
                     f.Path, f.Offset);
  } else {
    ExtentCopy c = copyExtent(w.src, f, sink);
    got = {c.bytes, c.err};
    // A catalogue from elsewhere may claim an extent longer than its
    // file: only Size bytes were copied, and the row is refused.
    if (!got.err && f.Length != f.Size) {
      got.err = Errorf("restored {} bytes, catalogue says {}", f.Length, f.Size);
    }
    if (!got.err && c.sha256 != f.SHA256) {
      got.err = Error::New("restored content does not match the recorded hash");
    }
    if (got.err) got.err = got.err.Wrapf("{}", f.Path);
  }
  if (got.err) return {got.bytes, out ? withDiscard(got.err, *out) : got.err};
  if (out) {
    w.batch.add(std::move(*out), f, got.bytes);
  } else {
    w.batch.hold(std::move(*folder), base, std::move(held), f);
  }
  return got;
}

Result<std::vector<std::string>> keyPage(Catalog& cat, const std::string& pattern,
                                         const std::string* after) {
  std::string sql = "SELECT path FROM files";
  if (!pattern.empty()) sql += " WHERE path LIKE ? ESCAPE '\\'";
  if (after != nullptr) sql += pattern.empty() ? " WHERE path > ?" : " AND path > ?";
  sql += " ORDER BY path LIMIT ?";
  Result<Stmt> st = [&] {
    if (!pattern.empty() && after != nullptr) {
      return cat.db->Query(sql, {std::string_view(pattern), std::string_view(*after), kKeyPage});
    }
    if (!pattern.empty()) return cat.db->Query(sql, {std::string_view(pattern), kKeyPage});
    if (after != nullptr) return cat.db->Query(sql, {std::string_view(*after), kKeyPage});
    return cat.db->Query(sql, {kKeyPage});
  }();
  if (!st) return Fail(st.error());
  std::vector<std::string> keys;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return keys;
    keys.push_back(st->Text(0));
  }
}

}  // namespace

bool pathEscapesRoot(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  const std::string s = slashForm(name);
  if (s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == ':') return true;
  const SlashPath p = cleanSlashes(s);
  return p.rooted || (!p.elems.empty() && p.elems.front() == "..");
}

Result<std::vector<std::string>> restoreElements(std::string_view name) {
  if (pathEscapesRoot(name)) return Fail(escapeRefusal(name));
  SlashPath p = cleanSlashes(slashForm(name));
  // A name that cleans to nothing names the root itself.
  if (p.elems.empty()) return Fail(escapeRefusal(name));
  return std::move(p.elems);
}

Error walkRootKeys(Catalog& cat, int64_t index,
                   const std::function<Error(const std::string&)>& fn) {
  const std::string pattern = index > 0 ? escapeLike(fmt::format("{}/", index)) + "%" : "";
  std::string last;
  bool first = true;
  while (true) {
    Result<std::vector<std::string>> keys = keyPage(cat, pattern, first ? nullptr : &last);
    if (!keys) return keys.error();
    for (const std::string& k : *keys) {
      if (Error err = fn(k)) return err;
    }
    if (static_cast<int64_t>(keys->size()) < kKeyPage) return {};
    last = keys->back();
    first = false;
  }
}

TreeOutcome RestoreTree(const std::string& packPath, Catalog& cat, const std::string& outDir,
                        const TreeOptions& opt) {
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(packPath);
  if (!set) return {{}, set.error()};
  TreeOutcome out = RestoreTreeFrom(**set, cat, outDir, opt);
  (void)(*set)->Close();  // read-only: nothing to lose
  return out;
}

TreeOutcome RestoreTreeFrom(ExtentSource& src, Catalog& cat, const std::string& outDir,
                            const TreeOptions& opt) {
  TreeOutcome out;
  TreeStats& st = out.stats;
  const Clock::time_point start = Now();
  const Logger log = opt.Log != nullptr ? *opt.Log : Logger::Default();
  // The temporaries of stopped restores removed on the way, reported once
  // however the restore ends.
  staleTemps stale;
  auto fail = [&](Error err) {
    stale.report(log);
    out.err = std::move(err);
    return out;
  };

  if (auto* set = dynamic_cast<PackSet*>(&src)) {
    if (Error err = set->CheckAgainst(cat)) return fail(err);
  }
  Result<int> format = PackFormat(cat);
  if (!format) return fail(format.error());
  std::unique_ptr<v2Reader> reader;
  if (*format > PackFormatV1) {
    if (Error err = CheckPackTrusted(cat, packSourceSize(src))) return fail(err);
    Result<std::unique_ptr<v2Reader>> r = newV2Reader(cat);
    if (!r) return fail(r.error());
    reader = std::move(*r);
  } else if (Error err = checkV1ExtentsWithin(cat, packSourceSize(src))) {
    // Refused before the first file, as a short format-2 pack is.
    return fail(err);
  }
  Result<std::vector<Root>> roots = cat.Roots();
  if (!roots) return fail(roots.error());
  Result<std::vector<Root>> selected = SelectRoots(*roots, opt.Root);
  if (!selected) return fail(selected.error());
  FileTotals total;
  for (const Root& r : *selected) {
    Result<FileTotals> t = cat.RootTotals(r.Index);
    if (!t) return fail(t.error());
    total.files += t->files;
    total.bytes += t->bytes;
  }
  const std::string base = platform::CleanPath(outDir);
  bool madeBase = false;
  Result<sharedFolder> baseFolder = restoreFolder(base, &madeBase);
  if (!baseFolder) return fail(baseFolder.error());
  Result<restoreSecurity> sec = beginRestoreSecurity(cat, opt.AllowMissingACL, &log);
  if (!sec) return fail(sec.error());
  if (Error err = sec->preflight(cat, *selected)) return fail(err);

  const bool several = selected->size() > 1;
  Clock::time_point lastReport = Now();
  const uint32_t mask = platform::FileCreationMask();
  treeBatch batch(&*sec, mask);
  if (!madeBase) stale.removeFrom(**baseFolder);
  treeWrite w{.src = src, .reader = reader.get(), .batch = batch, .mask = mask, .stale = stale,
              .open = {}};
  for (const Root& r : *selected) {
    TreeRoot tr{.Root = r, .Dir = several ? (*baseFolder)->PathOf(RootDirName(r)) : base};
    const std::string prefix = r.Index > 0 ? fmt::format("{}/", r.Index) : "";
    // Counts what a commit put on disk.
    auto count = [&](const BatchCommit& c) -> Error {
      st.Files += c.files;
      st.Bytes += c.bytes;
      tr.Files += c.files;
      tr.Bytes += c.bytes;
      return c.err;
    };
    auto one = [&](const File& f) -> Error {
      std::string_view name = f.Path;
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
      ReadCount rc = restoreTreeFile(w, f, name);
      if (rc.err) return rc.err;
      if (opt.Progress && Now() - lastReport > kProgressEvery) {
        // Counts the files still on their way to the disk too: progress
        // tells how far the restore got, the statistics what is on disk.
        opt.Progress(st.Files + batch.files(), total.files, st.Bytes + batch.bytes(),
                     total.bytes);
        lastReport = Now();
      }
      return batch.full() ? count(batch.submit()) : Error{};
    };
    Error err = enterRootFolder(w, *baseFolder, several ? RootDirName(r) : "");
    if (!err && reader == nullptr) {
      err = cat.WalkRoot(r.Index, one);
    } else if (!err) {
      err = walkRootKeys(cat, r.Index, [&](const std::string& key) -> Error {
        Result<File> f = lookupKeyOn(*cat.db, key, cat.sdColumn);
        if (!f) return f.error().Wrapf("{}", key);
        return one(*f);
      });
    }
    // The files written before a failure are published all the same.
    Error committed = count(batch.finish());
    if (!err) err = committed;
    st.Roots.push_back(tr);
    if (err) {
      st.ACLMissing = sec->inherited;
      return fail(err);
    }
    if (several) {
      log.Info("restored one root of the job",
               {{"root", r.Path}, {"index", r.Index}, {"to", tr.Dir}, {"files", tr.Files}});
    }
  }
  st.ACLMissing = sec->inherited;
  st.Elapsed = Now() - start;
  stale.report(log);
  if (opt.Progress) opt.Progress(st.Files, total.files, st.Bytes, total.bytes);
  log.Info("restored a tree from a pack",
           {{"files", st.Files},
            {"mib", st.Bytes / (1 << 20)},
            {"roots", st.Roots.size()},
            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(st.Elapsed).count()}});
  return out;
}

}  // namespace vellbrim::dirbackup
