// The entries of a resumed build, forgetting a root's rows, and the
// incomplete restore point's sentence.
#include "dirbackup/resume_entries.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/text.h"
#include "dirbackup/rootpath.h"

namespace vellbrim::dirbackup {
namespace {

// Whole nanoseconds since the epoch, so that stored and walked times are compared as plain
// integers.
int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Index 1 gives the pattern 1/%. The slash keeps root 12 out, since 12/a does not begin with 1/.
std::string RootPattern(int64_t idx) { return escapeLike(std::to_string(idx) + "/") + "%"; }

// The keys of root idx's rows after last_key, ascending.
Result<std::vector<std::string>> keysAfter(Catalog& cat, int64_t idx, std::string_view last_key) {
  std::vector<std::string> keys;
  // Strictly greater, because the row at last_key itself belongs to prefixRegionRows. Between them
  // the two reads cover each row of the root once; with an empty last_key the region is empty and
  // all rows land here.
  Result<Stmt> st = cat.db->Query(
      "SELECT path FROM files WHERE path LIKE ? ESCAPE '\\' AND path > ? ORDER BY path",
      {RootPattern(idx), last_key});
  if (!st) return Fail(st.error());
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return keys;
    keys.push_back(st->Text(0));
  }
}

// The entries of one resumed root to write, adding the keys to forget.
Result<walkedRoot> resumedPart(const rootResumeState& s, Catalog& cat, const walkedRoot& wr,
                               std::vector<std::string>& forget) {
  const int64_t idx = wr.root.Index;
  const std::string& last = s.Prefix.LastKey;
  // Both reads come before any choice is made, so a catalogue failure returns before this root
  // adds anything to the forget list.
  Result<std::map<std::string, File>> region = prefixRegionRows(cat, idx, last);
  if (!region) return Fail(region.error());
  Result<std::vector<std::string>> after = keysAfter(cat, idx, last);
  if (!after) return Fail(after.error());

  std::vector<std::string> keys;  // the walk's keys, ascending
  keys.reserve(wr.entries.size());
  // keys[i] belongs to wr.entries[i], and the loop at the end relies on that pairing.
  for (const Entry& e : wr.entries) keys.push_back(Qualify(idx, e.Path));
  // The binary search needs the walk's entries in ascending byte order. Out of order, it could
  // miss a file that exists and put its row on the forget list.
  const auto on_disk = [&](const std::string& k) {
    return std::binary_search(keys.begin(), keys.end(), k);
  };

  // Inside the prefix this covers the keys the journal reports deleted.
  for (const auto& [k, row] : *region) {
    if (!on_disk(k)) forget.push_back(k);
  }
  // Rows here whose files still exist need no action, since entries after the prefix are written
  // again anyway.
  for (const std::string& k : *after) {
    if (!on_disk(k)) forget.push_back(k);
  }

  walkedRoot part{.root = wr.root, .entries = {}};
  for (size_t i = 0; i < wr.entries.size(); ++i) {
    const std::string& k = keys[i];
    bool write = true;
    // With a last key of 1/m, the entry 1/n skips this test and is written, while 1/b, or 1/m
    // itself, has to show a change first.
    if (k <= last) {
      if (s.Gap == GapMetadata) {
        auto row = region->find(k);
        // The missing row is tested first, so the iterator is dereferenced only when it points at
        // a row.
        write = row == region->end() || !sameFileMeta(row->second, wr.entries[i]);
      } else {
        write = s.Changed.contains(k);
      }
    }
    if (write) part.entries.push_back(wr.entries[i]);
  }
  return part;
}

}  // namespace

Result<prefixPlan> planEntries(const resumption& plan, Catalog& cat,
                               const std::vector<walkedRoot>& roots) {
  prefixPlan out;
  for (const walkedRoot& wr : roots) {
    auto it = plan.Roots.find(wr.root.Index);
    // A root with no state and a root whose state was refused are treated alike: all entries are
    // copied and none of its rows are put up for forgetting.
    if (it == plan.Roots.end() || !it->second.Use) {
      out.Parts.push_back(wr);
    } else {
      Result<walkedRoot> part = resumedPart(it->second, cat, wr, out.Forget);
      if (!part) return Fail(part.error());
      out.Parts.push_back(std::move(*part));
    }
    // Counted from the part just added, so whole and resumed roots both contribute.
    out.Read += static_cast<int>(out.Parts.back().entries.size());
  }
  // Keys were gathered root by root, which is not string order: 10/x sorts before 2/x. The sort is
  // also what lets unique drop repeats, as it compares only neighbours.
  std::sort(out.Forget.begin(), out.Forget.end());
  out.Forget.erase(std::unique(out.Forget.begin(), out.Forget.end()), out.Forget.end());
  return out;
}

Result<std::map<std::string, File>> prefixRegionRows(Catalog& cat, int64_t idx,
                                                     std::string_view last_key) {
  std::map<std::string, File> rows;
  // Root indexes start above 0, so there is no region to read.
  if (idx <= 0) return rows;
  // Rows come in key order, so the first one past last_key ends the region.
  static const Error past = Error::Sentinel("past the last key");
  // Returning the sentinel ends the walk early. With a last key of 1/d, the row 1/d is kept and
  // 1/f stops the walk.
  Error err = cat.WalkRoot(idx, [&](const File& f) -> Error {
    if (std::string_view(f.Path) > last_key) return past;
    rows.emplace(f.Path, f);
    return {};
  });
  // The sentinel is the expected end of the region; any other error is a real read failure.
  if (err && !Is(err, past)) return Fail(err);
  return rows;
}

// True leaves a file inside the prefix unread and its row as it is; false has it read and written
// again.
bool sameFileMeta(const File& row, const Entry& e) {
  return row.Size == e.Size && UnixNanos(row.ModTime) == UnixNanos(e.ModTime) &&
         row.FileID == e.FileID && row.Attrs == e.Attrs;
}

Error forgetRootRows(Catalog& cat, int64_t idx) {
  if (idx <= 0) return {};
  // The three deletes take effect together at Commit, which an early error return never reaches.
  // Otherwise a prefix row could outlive the file rows it vouches for.
  Result<std::unique_ptr<Tx>> tx = cat.db->Begin();
  if (!tx) return tx.error();
  // The statements are passed views of this string, so it has to outlive both of them.
  const std::string pattern = RootPattern(idx);
  Result<int64_t> r = (*tx)->Exec("DELETE FROM file_blocks WHERE path LIKE ? ESCAPE '\\'",
                                  {std::string_view(pattern)});
  if (!r) return r.error().Wrapf("forget the block lists of root {}", idx);
  r = (*tx)->Exec("DELETE FROM files WHERE path LIKE ? ESCAPE '\\'", {std::string_view(pattern)});
  if (!r) return r.error().Wrapf("forget the rows of root {}", idx);
  r = (*tx)->Exec("DELETE FROM build_prefix WHERE idx = ?", {idx});
  if (!r) return r.error().Wrapf("forget the prefix of root {}", idx);
  return (*tx)->Commit();
}

Result<RestorePointSentence> ResumeSentence(Catalog& cat) {
  Result<std::string> marker = cat.Meta(kMetaIncomplete);
  if (!marker) {
    // A catalogue without the marker row is complete, not a failure.
    if (Is(marker.error(), ErrNoRows)) return RestorePointSentence{};
    return Fail(marker.error().Wrap("read the incomplete marker of this restore point"));
  }
  const std::string_view v = TrimSpace(*marker);
  if (v.empty() || *marker == "0") return RestorePointSentence{};
  Result<std::map<int64_t, Prefix>> prefixes = cat.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  if (prefixes->empty()) {
    return RestorePointSentence{
        .sentence =
            "INCOMPLETE restore point: the build that wrote it did not finish, so the "
            "files after the point it reached are missing",
        .incomplete = true};
  }
  // The map is ordered by root index, so the last element is the highest root with a prefix: with
  // roots 1 and 2 recorded, the sentence names root 2.
  const Prefix& p = prefixes->rbegin()->second;
  Result<RootPathResult> root = rootByIndex(cat, p.RootIndex);
  if (!root) return Fail(root.error());
  // Without a usable path the sentence falls back to the root's number, so the warning is still
  // given.
  const std::string where = root->found ? root->path : fmt::format("root {}", p.RootIndex);
  const std::string key = p.LastKey.empty() ? "(the start of the root)" : p.LastKey;
  return RestorePointSentence{
      .sentence =
          fmt::format("INCOMPLETE restore point: files after {} in {} are missing", key, where),
      .incomplete = true};
}

Result<RootPathResult> rootByIndex(Catalog& cat, int64_t idx) {
  Result<Stmt> st = cat.db->QueryRow("SELECT path FROM roots WHERE idx = ?", {idx});
  if (!st) {
    // A missing row is an ordinary answer here; only other errors are passed on.
    if (Is(st.error(), ErrNoRows)) return RootPathResult{};
    return Fail(st.error());
  }
  std::string path = st->Text(0);
  // Taken before the path is moved into the result.
  const bool found = !path.empty();
  return RootPathResult{.path = std::move(path), .found = found};
}

}  // namespace vellbrim::dirbackup
