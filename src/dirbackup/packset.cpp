/*
 * Presents the sealed segments and the tail as one read-only run of bytes. openPackSet lists the
 * segments, refuses gaps and notes each length once; ReadAt then maps offsets to files by those
 * lengths and opens each file when it is first needed. Reads share reads_ and Close takes it
 * exclusively, so no handle is closed under a running read. mu_ guards the handle map and the
 * closed flag, and is taken after reads_ where both are held.
 */
#include "dirbackup/packset.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/block_image.h"
#include "core/log.h"
#include "core/syserror.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr std::string_view kSegmentPrefix = "tree-";
constexpr std::string_view kSegmentSuffix = ".pack";
constexpr int kSegmentDigits = 6;

}  // namespace

// Zero padding makes name order match number order: 7 gives "tree-000007.pack".
std::string SegmentName(int k) {
  return fmt::format("{}{:0{}d}{}", kSegmentPrefix, k, kSegmentDigits, kSegmentSuffix);
}

std::optional<int> ParseSegmentName(std::string_view name) {
  // The exact length, 5 + 6 + 5 = 16 characters, rules out "tree.pack" and "tree-1.pack" and keeps
  // the substr below in range.
  if (name.size() != kSegmentPrefix.size() + kSegmentDigits + kSegmentSuffix.size() ||
      !name.starts_with(kSegmentPrefix) || !name.ends_with(kSegmentSuffix)) {
    return std::nullopt;
  }
  int k = 0;
  for (char c : name.substr(kSegmentPrefix.size(), kSegmentDigits)) {
    if (c < '0' || c > '9') return std::nullopt;
    k = k * 10 + (c - '0');
  }
  // Numbering starts at 1, so "tree-000000.pack" is not a segment.
  if (k <= 0) return std::nullopt;
  return k;
}

Result<std::vector<Segment>> listSegments(const Dest* d, const std::string& folder) {
  Result<std::vector<FileInfo>> entries = readDir(d, folder);
  if (!entries) {
    // A folder that isn't there holds no segments; whether that is an error is left to the caller.
    if (Is(entries.error(), ErrNotExist)) return std::vector<Segment>{};
    return Fail(entries.error().Wrapf("list the pack directory {}", folder));
  }
  std::vector<Segment> out;
  for (const FileInfo& e : *entries) {
    if (e.IsDir()) continue;
    std::optional<int> k = ParseSegmentName(e.Name);
    if (!k) continue;
    const std::string path = platform::JoinPath(folder, e.Name);
    // The listing's type may come from the folder entry alone; the size is
    // read from the file itself.
    Result<FileInfo> info = stat(d, path);
    if (!info) return Fail(info.error().Wrapf("inspect the sealed segment {}", e.Name));
    if (info->IsDir()) continue;
    out.push_back(Segment{.Index = *k, .Path = path, .Length = info->Size});
  }
  // The gap check and the offset arithmetic both need number order, whatever order the listing
  // came in.
  std::sort(out.begin(), out.end(),
            [](const Segment& a, const Segment& b) { return a.Index < b.Index; });
  return out;
}

std::string previousSegmentName(size_t i, const std::vector<Segment>& segs) {
  if (i == 0 || i > segs.size()) return "no segment";
  return SegmentName(segs[i - 1].Index);
}

Result<std::unique_ptr<PackSet>> openPackSet(const Dest* d, const std::string& tail,
                                             bool allow_missing) {
  std::unique_ptr<PackSet> set(new PackSet());
  set->tailPath_ = tail;
  set->dir_ = platform::AbsoluteFolder(tail);
  set->fs_ = d;
  Result<std::vector<Segment>> segs = listSegments(d, set->dir_);
  if (!segs) return Fail(segs.error());
  Result<FileInfo> st = stat(d, tail);
  if (!st) {
    if (!Is(st.error(), ErrNotExist)) return Fail(st.error().Wrapf("inspect the pack {}", tail));
    // With sealed segments present a missing tail is accepted and counts as zero bytes; without
    // them there is nothing to read.
    if (segs->empty() && !allow_missing) return Fail(Errorf("the pack {} is not there", tail));
    set->tailMissing_ = true;
  } else {
    set->tailLen_ = st->Size;
  }
  for (size_t i = 0; i < segs->size(); ++i) {
    const Segment& s = (*segs)[i];
    // Segments must run 1, 2, 3 without a gap, because offsets are sums of the lengths before
    // them. With 1, 2 and 4 on disk, i = 2 expects 3, finds 4, and the error names 2 as the one
    // before the hole.
    if (s.Index != static_cast<int>(i) + 1) {
      return Fail(Errorf(
          "the pack in {} is missing sealed segment {}: it holds {} and then {}, so a restore "
          "from it would write a hole and it is refused",
          set->dir_, SegmentName(static_cast<int>(i) + 1), previousSegmentName(i, *segs),
          SegmentName(s.Index)));
    }
    set->sealedBytes_ += s.Length;
  }
  set->segments_ = std::move(*segs);
  set->unsegmented_ = set->segments_.empty();
  if (set->unsegmented_ && !set->tailMissing_) {
    if (set->tailLen_ == 0) {
      if (!allow_missing) return Fail(Errorf("the pack {} holds nothing", tail));
    } else {
      Logger::Default().Info("the pack has no sealed segments, so it is read as one file",
                             {{"pack", tail}, {"bytes", set->tailLen_}});
    }
  }
  return set;
}

Result<std::unique_ptr<PackSet>> OpenPackSet(const std::string& tail) {
  return openPackSet(nullptr, tail, false);
}

Result<std::unique_ptr<PackSet>> OpenPackSetOn(const Dest* d, const std::string& tail) {
  return openPackSet(d, tail, false);
}

PackSet::~PackSet() {
  // Close errors of read-only handles lose nothing.
  (void)Close();
}

// With segments of 100 and 50 bytes, offset 120 is byte 20 of the second and 150 is byte 0 of the
// tail. An empty segment is stepped over. The tail's own end isn't checked here; ReadAt does that
// first.
PackSet::Location PackSet::locate(int64_t off) const {
  if (off < sealedBytes_) {
    int64_t start = 0;
    for (const Segment& s : segments_) {
      if (off < start + s.Length) return Location{.seg = &s, .off = off - start};
      start += s.Length;
    }
  }
  return Location{.seg = nullptr, .off = off - sealedBytes_};
}

// mu_ is released while the file is opened, so a slow open doesn't hold up reads of other files.
// Two reads may then open the same file: try_emplace lets the first one in, and the other closes
// its own handle and uses the stored one. The map owns the handle, and the pointer stays good
// because ReadAt holds reads_ for its whole run.
Result<PackFile*> PackSet::handle(const Segment* seg) {
  const std::string& key = seg ? seg->Path : tailPath_;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(key);
    if (it != handles_.end()) return it->second.get();
  }
  Result<std::unique_ptr<PackFile>> f = openFile(fs_, key, kOpenReadOnly, 0);
  if (!f) return Fail(f.error());
  std::lock_guard lock(mu_);
  auto [it, fresh] = handles_.try_emplace(key, nullptr);
  if (!fresh) {
    (void)(*f)->Close();  // another read opened it first
    return it->second.get();
  }
  it->second = std::move(*f);
  return it->second.get();
}

IOResult PackSet::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (off < 0) return {0, Errorf("read the pack at a negative offset {}", off)};
  std::shared_lock reads(reads_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return {0, ErrFileClosed.Wrapf("read the pack {} at {}", tailPath_, off)};
  }
  const int64_t total = sealedBytes_ + tailLen_;
  // Checked before the buffer size, so even an empty read at or past the end reports the end of
  // data.
  if (off >= total) return {0, ErrEndOfData};
  size_t n = 0;
  while (n < p.size()) {
    if (off >= total) return {n, ErrEndOfData};
    Location loc = locate(off);
    Result<PackFile*> f = handle(loc.seg);
    if (!f) return {n, f.error()};
    const int64_t file_len = loc.seg ? loc.seg->Length : tailLen_;
    // Stops at the end of the current file. With 100 sealed bytes and a tail of 30, reading 50 at
    // offset 90 takes 10 from the segment and 30 from the tail, then returns 40 with ErrEndOfData.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(file_len - loc.off, int64_t(p.size() - n)));
    IOResult r = (*f)->ReadAt(p.subspan(n, want), loc.off);
    (loc.seg ? readSealed_ : readTail_).fetch_add(static_cast<int64_t>(r.n));
    // Counted before the error is looked at, so bytes delivered ahead of a failure are reported
    // with it.
    n += r.n;
    off += static_cast<int64_t>(r.n);
    if (r.err) return {n, r.err};
  }
  return {n, {}};
}

Error PackSet::Close() {
  // Waits for running reads to end; reads that start later find closed_ set. A second Close does
  // nothing and reports no error.
  std::unique_lock reads(reads_);
  std::map<std::string, std::unique_ptr<PackFile>> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    taken.swap(handles_);
  }
  Error first;
  // Goes on after a failure so that no handle stays open, and keeps the first error.
  for (auto& [path, f] : taken) {
    Error err = f->Close();
    if (err && !first) first = err;
  }
  return first;
}

Error PackSet::CheckAgainst(Catalog& cat) {
  Result<SegmentRows> rows = cat.Segments();
  if (!rows) return rows.error();
  for (const SegmentRow& r : rows->rows) {
    for (const Segment& s : segments_) {
      // Only a segment present on both sides is compared. One wrong length would shift every
      // offset after it, so a single mismatch refuses the pack.
      if (s.Index != r.Index || s.Length == r.Length) continue;
      return Errorf(
          "the sealed segment {} is {} bytes and the catalogue records {}: the bytes below those "
          "offsets are not the ones it describes, so the pack is refused",
          SegmentName(s.Index), s.Length, r.Length);
    }
  }
  return {};
}

Result<int64_t> PackBytesOn(const Dest* d, const std::string& tail) {
  Result<std::vector<Segment>> segs = listSegments(d, platform::AbsoluteFolder(tail));
  if (!segs) {
    if (Is(segs.error(), ErrNotExist)) return int64_t{0};
    return Fail(segs.error());
  }
  // Segments go through openPackSet so that a gap fails here too. A lone tail is only measured,
  // because openPackSet would refuse an empty or missing one, which here simply counts as 0 bytes.
  if (!segs->empty()) {
    Result<std::unique_ptr<PackSet>> set = openPackSet(d, tail, false);
    if (!set) return Fail(set.error());
    const int64_t size = (*set)->Size();
    if (Error err = (*set)->Close()) return Fail(err);
    return size;
  }
  Result<FileInfo> st = stat(d, tail);
  if (!st) {
    if (Is(st.error(), ErrNotExist)) return int64_t{0};
    return Fail(st.error());
  }
  return st->Size;
}

}  // namespace vellbrim::dirbackup
