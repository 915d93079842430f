/*
 * Gives each directory of a job a numeric index that prefixes its keys in the catalogue.
 * Catalog::PlanRoots gathers the recorded state, planRoots works out the changes without touching
 * the database, and ApplyRootPlan writes them in one transaction; EnsureRoot takes the same path
 * for a single directory. ResolveKey and resolvePrefix turn typed text into keys using the live
 * roots. A removed root keeps its row with an empty path, so its index is not handed out again.
 * Journal cursors are stored separately, in one meta row per volume.
 */
#include "dirbackup/roots.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>

#include "core/gotext.h"
#include "core/text.h"
#include "dirbackup/catalog.h"
#include "dirbackup/layout.h"
#include "dirbackup/rootpath.h"
#include "platform/unicode.h"

namespace vellbrim::dirbackup {
namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Decimal with an optional sign, as a whole.
template <class T>
std::optional<T> ParseDecimal(std::string_view s, bool allow_sign) {
  // std::from_chars reads '-' for signed types but never '+', so the plus is removed by hand, and
  // "+-5" has to be refused here or it would pass as -5.
  if (allow_sign && s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check makes trailing text an error: "12x" gives nothing instead of 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The text split at runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  s = TrimSpace(s);
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      // Text is decoded rune by rune so that white space outside ASCII also separates fields.
      DecodedRune r = DecodeRune(s.substr(i));
      if (IsSpace(r.rune)) break;
      i += size_t(r.size);
    }
    out.push_back(s.substr(0, i));
    s = TrimSpace(s.substr(i));
  }
  return out;
}

// p trimmed, '\' turned into '/', one trailing '/' dropped.
std::string CleanUserPath(std::string_view p) {
  std::string s = toSlashes(TrimSpace(p));
  // A lone "/" becomes empty here; ResolveKey reports that as an error, while resolvePrefix
  // accepts it as the empty prefix.
  if (s.ends_with('/')) s.pop_back();
  return s;
}

bool IsLive(const std::vector<Root>& roots, int64_t idx) {
  return std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return r.Index == idx; });
}

// The key of s when it names its root: a qualified key of a live index, or
// a path strictly inside a live root (the first one wins); "" otherwise.
std::string KeyOfLiveRoot(const std::vector<Root>& roots, std::string_view s) {
  // The index has to be live, because an ordinary path can look like a key: "2024/report.pdf" is
  // taken as one only if root 2024 exists, and is otherwise tried as a path below.
  if (SplitKeyResult k = SplitKey(s); k.ok && IsLive(roots, k.idx)) {
    if (std::string key = Qualify(k.idx, k.rel); !key.empty()) return key;
  }
  for (const Root& r : roots) {
    if (UnderRoot u = underRootPath(r.Path, s); u.ok) {
      if (std::string key = Qualify(r.Index, u.rel); !key.empty()) return key;
    }
  }
  return "";
}

}  // namespace

// A blank ReadPath means the files are read from Path itself. Roots planned or loaded in this code
// start out that way.
std::string Root::ReadRoot() const { return Blank(ReadPath) ? Path : ReadPath; }

bool Root::Snapshotted() const { return !Blank(ReadPath); }

bool RootPlan::NeedsFullWalk(int64_t idx) const {
  if (Rebuild) return true;
  // An adopted root is not in Added, so its existing rows spare it a full walk.
  return std::any_of(Added.begin(), Added.end(), [&](const Root& r) { return r.Index == idx; });
}

// Works in one of three ways: match the job against live roots, adopt a single-root catalogue
// whose recorded root is in the job, or number everything afresh. New indexes start above
// high_water in all three.
RootPlan planRoots(const std::vector<std::string>& job_paths, const std::vector<Root>& live,
                   int64_t file_rows, std::string_view legacy_root, int64_t high_water) {
  struct JobDir {
    std::string clean, fold;
  };
  std::vector<JobDir> dirs;
  std::set<std::string> seen;
  for (const std::string& p : job_paths) {
    if (Blank(p)) continue;
    JobDir d{.clean = CleanRoot(p), .fold = foldRoot(p)};
    // Directories are duplicates when their folded forms agree, so "C:\Data" and "c:\data\" count
    // once and the first spelling is kept.
    if (!seen.insert(d.fold).second) continue;
    dirs.push_back(std::move(d));
  }

  RootPlan plan;
  if (!live.empty()) {
    // With live roots 1 and 3 and a high water of 4 from a retired root, the next new root gets 5.
    for (const Root& r : live) high_water = std::max(high_water, r.Index);
    int64_t next = high_water + 1;
    std::set<int64_t> matched;
    for (const JobDir& d : dirs) {
      auto it = std::find_if(live.begin(), live.end(),
                             [&](const Root& r) { return foldRoot(r.Path) == d.fold; });
      if (it != live.end()) {
        matched.insert(it->Index);
        // A matched root keeps its index, and with it its rows, but takes the job's current
        // spelling of the path.
        plan.Roots.push_back(Root{.Index = it->Index, .Path = d.clean, .ReadPath = ""});
      } else {
        Root r{.Index = next++, .Path = d.clean, .ReadPath = ""};
        plan.Roots.push_back(r);
        plan.Added.push_back(std::move(r));
      }
    }
    // Whatever the job no longer names is removed, so a job with no usable paths removes every
    // live root.
    for (const Root& r : live) {
      if (!matched.contains(r.Index)) plan.Removed.push_back(r);
    }
    std::sort(plan.Removed.begin(), plan.Removed.end(),
              [](const Root& a, const Root& b) { return a.Index < b.Index; });
    return plan;
  }

  // Blank text needs its own case because foldRoot turns "" into ".", which would match a job
  // directory that also folds to ".".
  const std::string legacy_fold = Blank(legacy_root) ? "" : foldRoot(legacy_root);
  auto adopted = std::find_if(dirs.begin(), dirs.end(), [&](const JobDir& d) {
    return !legacy_fold.empty() && d.fold == legacy_fold;
  });
  if (adopted != dirs.end()) {
    plan.Adopt = true;
    plan.AdoptIndex = high_water + 1;
    // The adopted root goes first whatever its place in the job; EnsureRoot relies on this when it
    // takes the front. With a high water of 0 and a job of A and B where B is the recorded root, B
    // gets 1 and A gets 2.
    plan.Roots.push_back(
        Root{.Index = plan.AdoptIndex, .Path = CleanRoot(legacy_root), .ReadPath = ""});
    int64_t next = plan.AdoptIndex + 1;
    for (auto it = dirs.begin(); it != dirs.end(); ++it) {
      if (it == adopted) continue;
      Root r{.Index = next++, .Path = it->clean, .ReadPath = ""};
      plan.Roots.push_back(r);
      plan.Added.push_back(std::move(r));
    }
    return plan;
  }

  // Reached when no job directory matches the recorded root. Rows or a root left from before
  // cannot be assigned to an index, so NeedsFullWalk then answers true for every root.
  plan.Rebuild = !Blank(legacy_root) || file_rows > 0;
  for (size_t i = 0; i < dirs.size(); ++i) {
    Root r{.Index = high_water + 1 + int64_t(i), .Path = dirs[i].clean, .ReadPath = ""};
    plan.Roots.push_back(r);
    plan.Added.push_back(std::move(r));
  }
  return plan;
}

std::string describeRoots(const std::vector<Root>& roots) {
  if (roots.empty()) return "no roots";
  std::string out;
  for (const Root& r : roots) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", r.Index, r.Path);
  }
  return out;
}

UnderRoot underRootPath(std::string_view root, std::string_view p) {
  RelResult r = relInside(root, p);
  if (!r.ok || r.rel == ".") return {};
  return {.rel = std::move(r.rel), .ok = true};
}

Result<std::vector<Root>> SelectRoots(const std::vector<Root>& roots, std::string_view sel) {
  sel = TrimSpace(sel);
  // With no roots recorded, the answer is one default Root whatever sel says, not an empty list or
  // an error.
  if (roots.empty()) return std::vector<Root>{Root{}};
  if (sel.empty() || platform::EqualFold(sel, "all")) return roots;
  // Numbers are tried before paths, so "3" and "+3" both mean the root with index 3 and never a
  // directory called "3".
  if (std::optional<int64_t> n = ParseDecimal<int64_t>(sel, true)) {
    for (const Root& r : roots) {
      if (r.Index == *n) return std::vector<Root>{r};
    }
    return Fail(Errorf("this job has no root {}: it holds {}", *n, describeRoots(roots)));
  }
  const std::string want = foldRoot(sel);
  for (const Root& r : roots) {
    if (foldRoot(r.Path) == want) return std::vector<Root>{r};
  }
  return Fail(
      Errorf("{} is not one of this job's roots: it holds {}", Quote(sel), describeRoots(roots)));
}

std::string RootDirName(const Root& r) {
  std::string_view p = r.Path;
  if (p.ends_with('/')) p.remove_suffix(1);
  // Keeps the last usable path element: "D:/Shares/Docs" passes "Docs" to SafeName, and a path
  // without one passes "root". The index in the result keeps apart roots whose last elements are
  // the same.
  std::string_view last;
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view e = p.substr(i, end - i);
    if (!e.empty() && e != "." && e != "..") last = e;
    i = end + 1;
  }
  return fmt::format("root-{}-{}", r.Index, SafeName(last.empty() ? "root" : last));
}

std::string JournalCursorKey(std::string_view volume) {
  // Trimming and upper-casing make " c: " and "C:" share one row.
  return kMetaJournalCursorPrefix + platform::ToUpper(TrimSpace(volume));
}

Result<std::vector<Root>> Catalog::Roots() {
  // The path filter hides retired roots, whose rows stay in the table with an empty path.
  Result<Stmt> st = db->Query("SELECT idx, path FROM roots WHERE path <> '' ORDER BY idx");
  if (!st) return Fail(st.error());
  std::vector<Root> out;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(Root{.Index = st->Int64(0), .Path = st->Text(1), .ReadPath = ""});
  }
}

Result<int64_t> Catalog::RootsHighWater() {
  // Unlike Roots, this counts retired rows too, which is what keeps their indexes from being
  // reused. An empty table gives 0, so the first root gets index 1.
  Result<Stmt> st = db->QueryRow("SELECT COALESCE(MAX(idx), 0) FROM roots");
  if (!st) return Fail(st.error());
  return st->Int64(0);
}

Result<RootIndexResult> Catalog::RootIndex(std::string_view path) {
  Result<std::vector<Root>> roots = Roots();
  if (!roots) return Fail(roots.error());
  const std::string want = foldRoot(path);
  for (const Root& r : *roots) {
    if (foldRoot(r.Path) == want) return RootIndexResult{.index = r.Index, .found = true};
  }
  return RootIndexResult{};
}

// Only reads; nothing changes until the plan is given to ApplyRootPlan.
Result<RootPlan> Catalog::PlanRoots(const std::vector<std::string>& job_paths) {
  Result<std::vector<Root>> live = Roots();
  if (!live) return Fail(live.error());
  Result<int64_t> rows = Count();
  if (!rows) return Fail(rows.error());
  Result<std::string> legacy = Meta(kMetaRoot);
  Result<int64_t> high = RootsHighWater();
  if (!high) return Fail(high.error());
  return planRoots(job_paths, *live, *rows, legacy ? *legacy : "", *high);
}

// Commit comes last, so any earlier error returns with the transaction uncommitted and the keys
// and the roots table change together.
Error Catalog::ApplyRootPlan(const RootPlan& plan) {
  Result<std::unique_ptr<Tx>> begun = db->Begin();
  if (!begun) return begun.error();
  Tx& tx = **begun;
  if (plan.Adopt) {
    const std::string idx = std::to_string(plan.AdoptIndex);
    // Keys of a single-root catalogue have no prefix: with index 1, "Docs/a.txt" becomes
    // "1/Docs/a.txt". A second pass would prefix them twice, and planRoots sets Adopt only when
    // there are no live roots.
    Result<int64_t> r = tx.Exec("UPDATE files SET path = ? || '/' || path", {idx});
    if (!r) return r.error().Wrap("re-key the single-root catalogue");
    r = tx.Exec("UPDATE file_blocks SET path = ? || '/' || path", {idx});
    if (!r) return r.error().Wrap("re-key the single-root block lists");
  }
  for (const Root& root : plan.Removed) {
    // The '/' belongs in the pattern: "1/%" leaves the rows of root 12 alone, where "1%" would
    // delete them.
    const std::string pattern = escapeLike(std::to_string(root.Index) + "/") + "%";
    Result<int64_t> r = tx.Exec("DELETE FROM files WHERE path LIKE ? ESCAPE '\\'", {pattern});
    if (!r) return r.error().Wrapf("forget the rows of {}", root.Path);
    r = tx.Exec("DELETE FROM file_blocks WHERE path LIKE ? ESCAPE '\\'", {pattern});
    if (!r) return r.error().Wrapf("forget the block lists of {}", root.Path);
    // The row is blanked rather than deleted so that RootsHighWater still sees its index.
    r = tx.Exec("UPDATE roots SET path = '' WHERE idx = ?", {root.Index});
    if (!r) return r.error().Wrapf("retire root {}", root.Index);
  }
  // Roots already includes the entries of Added, so Added is not read here. For a matched root the
  // upsert just refreshes the spelling of the path.
  for (const Root& root : plan.Roots) {
    Result<int64_t> r = tx.Exec(
        "INSERT INTO roots (idx, path) VALUES (?, ?) "
        "ON CONFLICT(idx) DO UPDATE SET path = excluded.path",
        {root.Index, root.Path});
    if (!r) return r.error().Wrapf("record root {} as {}", root.Index, root.Path);
  }
  return tx.Commit();
}

Result<Root> Catalog::EnsureRoot(std::string_view path) {
  Result<std::vector<Root>> live = Roots();
  if (!live) return Fail(live.error());
  const std::string want = foldRoot(path);
  for (const Root& r : *live) {
    // A known root comes back as recorded, in its stored spelling, and nothing is written.
    if (foldRoot(r.Path) == want) return r;
  }
  Result<int64_t> high = RootsHighWater();
  const int64_t high_water = high ? *high : 0;
  if (live->empty()) {
    Result<std::string> legacy = Meta(kMetaRoot);
    Result<int64_t> rows = Count();
    if (legacy && !Blank(*legacy) && foldRoot(*legacy) == want) {
      // An adopted root takes a fresh index like every other new root, so
      // that a retired index never comes back.
      RootPlan plan = planRoots({std::string(path)}, {}, 0, *legacy, high_water);
      if (Error err = ApplyRootPlan(plan)) return Fail(err);
      return plan.Roots.front();
    }
    // Without live roots, existing rows have no index prefix, and numbering the new root beside
    // them would leave them belonging to no root.
    if (rows && *rows > 0) {
      return Fail(Errorf(
          "{} is not one of the roots this catalogue records, and it holds {} rows that cannot be "
          "attributed; a full scan is needed",
          path, *rows));
    }
  }
  int64_t top = high_water;
  for (const Root& r : *live) top = std::max(top, r.Index);
  Root root{.Index = top + 1, .Path = CleanRoot(path), .ReadPath = ""};
  // The plan names only the new root. ApplyRootPlan leaves roots that are not in Removed as they
  // are, so the others keep their rows.
  RootPlan plan;
  plan.Roots.push_back(root);
  plan.Added.push_back(root);
  if (Error err = ApplyRootPlan(plan)) return Fail(err);
  return root;
}

Result<std::string> Catalog::ResolveKey(std::string_view p) {
  if (Blank(p)) return Fail(Error::New("no path given"));
  const std::string s = CleanUserPath(p);
  if (s.empty()) return Fail(Errorf("no path given: {} is empty once cleaned", Quote(p)));
  Result<std::vector<Root>> roots = Roots();
  if (!roots) return Fail(roots.error());
  // A catalogue without recorded roots uses unprefixed keys, so the cleaned text is the key.
  if (roots->empty()) return s;

  // Text that names its root is returned without checking that a row exists; only relative text is
  // looked up below.
  if (std::string key = KeyOfLiveRoot(*roots, s); !key.empty()) return key;
  std::vector<std::string> hits;
  for (const Root& r : *roots) {
    std::string key = Qualify(r.Index, s);
    if (key.empty()) continue;
    // Relative text is tried under each root: with roots 1 and 2, "a.txt" is looked up as
    // "1/a.txt" and "2/a.txt". One hit decides, and several are reported as ambiguous instead of
    // picking one.
    if (lookupKeyOn(*db, key, false)) hits.push_back(std::move(key));
  }
  if (hits.size() == 1) return hits.front();
  if (hits.size() > 1) {
    std::sort(hits.begin(), hits.end());
    std::string joined;
    for (const std::string& h : hits) joined += (joined.empty() ? "" : ", ") + h;
    return Fail(Errorf(
        "{} exists under more than one root of this job ({}): name the root as <index>/{}, or "
        "give the full path",
        Quote(p), joined, s));
  }
  // ErrNoRows is kept as the cause, so that a missing path can be told from other failures.
  return Fail(Error::WithCause(
      fmt::format("{} is not in this catalogue, which holds {}", Quote(p), describeRoots(*roots)),
      ErrNoRows));
}

Result<std::string> Catalog::resolvePrefix(std::string_view p) {
  const std::string s = CleanUserPath(p);
  // Empty text is a valid prefix here and is returned as it is, whereas ResolveKey treats it as an
  // error.
  if (s.empty()) return s;
  Result<std::vector<Root>> roots = Roots();
  if (!roots) return Fail(roots.error());
  if (roots->empty()) return s;
  if (std::string key = KeyOfLiveRoot(*roots, s); !key.empty()) return key;
  // An unusable text gives the empty prefix, which names no key.
  if (roots->size() == 1) return Qualify(roots->front().Index, s);
  return Fail(
      Errorf("{} is relative and this job holds {} roots ({}): prefix it with the root index, for "
             "example 1/{}",
             Quote(p), roots->size(), describeRoots(*roots), s));
}

Result<JournalCursorValue> Catalog::JournalCursor(std::string_view volume) {
  Result<std::string> stored = Meta(JournalCursorKey(volume));
  // A volume with no row of its own falls back to the older trio of meta values, used only if they
  // were recorded for this same volume. Once SetJournalCursor has written a row, that row takes
  // precedence.
  if (!stored) {
    Result<std::string> old_volume = Meta(kMetaLegacyUsnVolume);
    if (!old_volume || !platform::EqualFold(TrimSpace(*old_volume), TrimSpace(volume))) {
      return JournalCursorValue{};
    }
    Result<std::string> id = Meta(kMetaLegacyUsnJournalID);
    Result<std::string> next = Meta(kMetaLegacyUsnNext);
    if (!id || !next) return JournalCursorValue{};
    std::optional<uint64_t> id_value = ParseDecimal<uint64_t>(*id, false);
    std::optional<int64_t> next_value = ParseDecimal<int64_t>(*next, true);
    // Unreadable older values count as no cursor, while an unreadable row in the current form is
    // an error below.
    if (!id_value || !next_value) return JournalCursorValue{};
    return JournalCursorValue{.journalID = *id_value, .next = *next_value, .found = true};
  }
  std::vector<std::string_view> fields = Fields(*stored);
  // The row is the journal id and the next position: "123 4567" gives journalID 123 and next 4567.
  // The id is unsigned, so a minus sign there makes the row unreadable.
  if (fields.size() == 2) {
    std::optional<uint64_t> id_value = ParseDecimal<uint64_t>(fields[0], false);
    std::optional<int64_t> next_value = ParseDecimal<int64_t>(fields[1], true);
    if (id_value && next_value) {
      return JournalCursorValue{.journalID = *id_value, .next = *next_value, .found = true};
    }
  }
  return Fail(Errorf("the journal cursor for {} is unreadable ({})", volume, Quote(*stored)));
}

Error Catalog::SetJournalCursor(std::string_view volume, uint64_t journal_id, int64_t next_usn) {
  // A blank volume would otherwise be stored under the bare key prefix, tied to no volume.
  if (Blank(volume)) return Error::New("no volume given for a journal cursor");
  return SetMeta(JournalCursorKey(volume), fmt::format("{} {}", journal_id, next_usn));
}

}  // namespace vellbrim::dirbackup
