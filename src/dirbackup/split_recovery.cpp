// What an interrupted split left, brought back to a state the split can go
// on from. Every state a split passes through keeps each pack byte in the
// tail or in a recorded, verified segment; a state that does not is
// refused with every file kept.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/gotext.h"
#include "core/syserror.h"
#include "dirbackup/appender.h"
#include "dirbackup/space.h"
#include "dirbackup/split.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr int kTailCreateFlags = kOpenReadWrite | kOpenCreate | kOpenTruncate;

// A decimal integer at the start of text (text after it is ignored).
Result<int64_t> LeadingInteger(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) {
    return Fail(Error::New("expected a decimal integer"));
  }
  if (errno == ERANGE) return Fail(Error::New("the value is out of range"));
  return static_cast<int64_t>(v);
}

Result<int64_t> RecordedValue(Catalog& cat, const char* key, std::string_view what) {
  Result<std::string> text = cat.Meta(key);
  if (!text) return Fail(text.error());
  Result<int64_t> v = LeadingInteger(*text);
  if (!v) {
    return Fail(v.error().Wrapf("the recorded split {} {} is not a number", what, Quote(*text)));
  }
  return *v;
}

Error CreateEmptyTail(const Dest* d, const std::string& tailPath) {
  Result<std::unique_ptr<PackFile>> f = openFile(d, tailPath, kTailCreateFlags, kPackFilePerm);
  return f ? (*f)->Close() : f.error();
}

}  // namespace

Result<splitRecord> readSplitState(Catalog& cat) {
  Result<std::string> total_text = cat.Meta(kMetaPackSplitTotal);
  if (!total_text) {
    if (Is(total_text.error(), ErrNoRows)) return splitRecord{};
    return Fail(total_text.error());
  }
  if (total_text->empty()) return splitRecord{};
  Result<int64_t> total = RecordedValue(cat, kMetaPackSplitTotal, "length");
  if (!total) return Fail(total.error());
  Result<int64_t> seal = RecordedValue(cat, kMetaPackSplitSeal, "seal size");
  if (!seal) return Fail(seal.error());
  return splitRecord{.total = *total, .seal = *seal, .resuming = true};
}

Error writeSplitRecord(Catalog& cat, std::string_view total, std::string_view seal) {
  // One statement: a crash between two writes would leave a length
  // without its seal, which no later split could read.
  Result<int64_t> r = cat.db->Exec(
      "INSERT INTO meta (key, value) VALUES (?, ?), (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string_view(kMetaPackSplitTotal), total, std::string_view(kMetaPackSplitSeal), seal});
  return r ? Error() : r.error();
}

Error clearSplitRecord(Catalog& cat) {
  if (Error err = writeSplitRecord(cat, "", "")) return err;
  crashPoint("split-record-cleared");
  return {};
}

Result<splitStart> reconcileSplitStart(const Dest* d, const std::string& tailPath,
                                       const std::string& dir, Catalog& cat,
                                       const std::vector<SegmentRow>& rows,
                                       const std::vector<Segment>& segs, int64_t total,
                                       int64_t seal, int n, const Logger& log) {
  Result<FileInfo> st = stat(d, tailPath);
  if (!st && !Is(st.error(), ErrNotExist)) return Fail(st.error());
  if (!st) {
    // Only a renamed head leaves no tail, and that comes after every row.
    if (static_cast<int64_t>(rows.size()) != n) {
      return Fail(Errorf(
          "the pack's tail {} is not there and the split records {} of {} segments: the pack is "
          "incomplete and is refused",
          tailPath, rows.size(), n));
    }
    if (Error err = CreateEmptyTail(d, tailPath)) {
      return Fail(err.Wrap("create the empty tail a finished split left unopened"));
    }
    if (Error err = flushFolder(d, dir)) return Fail(err.Wrapf("sync the folder {}", dir));
    crashPoint("split-recovery-tail-created");
    if (Error err = clearSplitRecord(cat)) return Fail(err);
    crashPoint("split-recovery-cleared");
    log.Info("a split had renamed the pack's head but not created the tail; it is finished",
             {{"segments", n}});
    return splitStart{.tail = nullptr, .length = 0, .done = true};
  }
  int64_t t = st->Size;
  int64_t recorded = 0;
  std::set<int> recorded_idx;
  for (const SegmentRow& r : rows) {
    recorded = addSaturating(recorded, r.Length);
    recorded_idx.insert(r.Index);
  }
  // Rows that hold more than the pack leave want below zero, which no
  // tail matches.
  const int64_t want = total - recorded;
  auto missing_bytes = [&] {
    return Errorf(
        "the pack's tail is {} bytes and the split's segments hold {} of {}: {} bytes are "
        "missing, so the pack is refused rather than split into a hole",
        t, recorded, total, want - t);
  };
  auto do_not_add_up = [&] {
    return Errorf(
        "the split records {} of the pack's {} bytes in segments and its tail holds {}: those "
        "do not add up, so the pack is refused",
        recorded, total, t);
  };
  // A file without a row is a copy that never reached its row only when it
  // is the next cut's and the tail still holds its bytes; anything else
  // may be the only copy of bytes the tail lost, and is kept.
  const int next_cut = n - static_cast<int>(rows.size());
  std::vector<const Segment*> unrecorded;
  for (const Segment& s : segs) {
    if (recorded_idx.count(s.Index) == 0) unrecorded.push_back(&s);
  }
  for (const Segment* s : unrecorded) {
    if (want >= 0 && t < want) return Fail(missing_bytes());
    if (s->Index != next_cut || want < 0) return Fail(do_not_add_up());
  }
  std::set<int> on_disk;
  for (const Segment& s : segs) on_disk.insert(s.Index);
  for (const Segment* s : unrecorded) {
    const std::string name = SegmentName(s->Index);
    if (Error err = remove(d, s->Path); err && !Is(err, ErrNotExist)) {
      return Fail(err.Wrapf("remove the unrecorded segment {} before redoing it", name));
    }
    on_disk.erase(s->Index);
    crashPoint("split-recovery-removed");
    log.Info("removed a segment the catalogue never recorded, so the copy is redone",
             {{"segment", name}});
  }
  std::vector<const SegmentRow*> missing;
  for (const SegmentRow& r : rows) {
    if (on_disk.count(r.Index) == 0) missing.push_back(&r);
  }
  if (missing.size() == 1 && missing[0]->Index == 1 && missing[0]->Length == t) {
    // The head's row was written and the rename not done: the tail is
    // segment 1.
    const std::string name = SegmentName(1);
    if (Error err = renameWithRetry(d, tailPath, platform::JoinPath(dir, name))) {
      return Fail(err.Wrapf("finish renaming the pack's head to {}", name));
    }
    crashPoint("split-recovery-renamed");
    if (Error err = CreateEmptyTail(d, tailPath)) {
      return Fail(err.Wrap("create the empty tail after finishing the head's rename"));
    }
    if (Error err = flushFolder(d, dir)) return Fail(err.Wrapf("sync the folder {}", dir));
    crashPoint("split-recovery-tail-created");
    if (Error err = clearSplitRecord(cat)) return Fail(err);
    crashPoint("split-recovery-cleared");
    log.Info("finished a split whose head had been recorded but not renamed", {{"bytes", t}});
    return splitStart{.tail = nullptr, .length = 0, .done = true};
  }
  if (want < 0) return Fail(do_not_add_up());
  if (!missing.empty() || t != want) {
    if (missing.empty() && t > want && t - want == seal) {
      // The cut's row is durable and its truncate was lost.
      if (Error err = truncatePath(d, tailPath, want)) {
        return Fail(
            err.Wrapf("complete the truncate a split did not finish (to {} bytes)", want));
      }
      crashPoint("split-recovery-truncated");
      log.Info("completed a truncate a split did not finish",
               {{"bytes", t - want}, {"tail_bytes", want}});
      t = want;
    } else if (t < want) {
      return Fail(missing_bytes());
    } else {
      return Fail(do_not_add_up());
    }
  }
  Result<std::unique_ptr<PackFile>> tail = openFile(d, tailPath, kOpenReadWrite, 0);
  if (!tail) return Fail(tail.error().Wrapf("open the pack's tail {}", tailPath));
  if (Result<int64_t> pos = (*tail)->Seek(t, SEEK_SET); !pos) {
    (void)(*tail)->Close();
    return Fail(pos.error());
  }
  if (t > 0) return splitStart{.tail = std::move(*tail), .length = t, .done = false};
  // Every segment is recorded and on disk; only the record was left set.
  if (Error err = (*tail)->Close()) return Fail(err);
  if (Error err = clearSplitRecord(cat)) return Fail(err);
  crashPoint("split-recovery-cleared");
  return splitStart{.tail = nullptr, .length = 0, .done = true};
}

}  // namespace vellbrim::dirbackup
