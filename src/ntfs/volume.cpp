/*
 * Lists the files of an NTFS volume from its $MFT, without walking directories on disk. Open reads
 * the boot sector and record 0, checks the $MFT's own runs, and has scan pass each record to
 * index, which fills the per-record tables and one link per kept name. finish then sorts the links
 * by parent and marks those whose parent does not hold. After that Files answers from these tables
 * alone: dirRecord finds the start folder and collect descends from it.
 */
#include "ntfs/volume.h"

#include <algorithm>
#include <unordered_map>

#include "core/gotext.h"
#include "platform/unicode.h"

namespace vellbrim::ntfs {
namespace {

// The most that attributeValue will hold in memory for one non-resident value, 4 MiB.
constexpr int64_t kMaxAttributeValue = 0x400000;
// A file reference: the record number in the low 48 bits, the sequence
// number above.
constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// The lower rank wins when bestNames meets the same name twice. Rank 3 marks names that are hidden
// when the same parent also has a better one.
int rankOf(uint8_t ns) {
  switch (ns) {
    case nsWin32AndDOS:
      return 0;
    case nsWin32:
      return 1;
    case nsPOSIX:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

Result<Volume> Volume::Open(ImageSource& r) {
  auto start = std::chrono::steady_clock::now();
  Volume v;
  v.r_ = &r;
  Result<bootSector> boot = readBoot(r);
  if (!boot) return Fail(boot.error());
  v.boot_ = *boot;

  std::vector<uint8_t> rec0(static_cast<size_t>(v.boot_.RecordSize));
  Result<int64_t> at = clusterOffset(v.boot_, v.boot_.MFTLCN);
  if (!at) return Fail(at.error().Wrap("ntfs: read $MFT record 0"));
  if (ReadAtResult got = r.ReadAt(rec0, static_cast<uint64_t>(*at)); got.err) {
    return Fail(got.err.Wrap("ntfs: read $MFT record 0"));
  }
  // Fixups put back the sector-end bytes that the update sequence replaced on disk, so they have
  // to be undone before the record is parsed.
  if (Error err = applyFixups(rec0, fixupStride)) {
    return Fail(err.Wrap("ntfs: $MFT record 0"));
  }
  Result<record> mftRec = parseRecord(rec0, 0);
  if (!mftRec) return Fail(mftRec.error().Wrap("ntfs: $MFT record 0"));
  // With an attribute list, some of the $MFT's runs may be described in other records, and those
  // are reached through the $MFT itself.
  if (mftRec->hasList) return Fail(ErrMFTAttributeList);

  std::optional<attribute> data;
  (void)eachAttribute(rec0, [&](const attribute& a) -> Error {
    if (!data && a.typ == attrData && a.name.empty()) data = a;
    return {};
  });
  if (!data || !data->nonResident) return Fail(wrapf(ErrBadVolume, "$MFT has no non-resident $DATA"));
  Result<runlist> runs = parseRuns(data->pairs, data->lowestVCN);
  if (!runs) return Fail(runs.error().Wrap("ntfs: $MFT data runs"));
  if (runs->runs.empty()) return Fail(wrapf(ErrBadVolume, "$MFT has no data runs"));
  // Refused before anything is sized from the record count: a sparse or
  // out-of-volume run would have the scan read what the image does not hold.
  for (const run& x : runs->runs) {
    if (x.lcn < 0) return Fail(wrapf(ErrBadVolume, "$MFT run at VCN {} is sparse", x.vcn));
    int64_t end = 0;
    if (__builtin_add_overflow(x.lcn, x.clusters, &end) ||
        __builtin_mul_overflow(end, v.boot_.ClusterSize, &end)) {
      return Fail(wrapf(ErrBadVolume, "$MFT run at VCN {} lies beyond 64-bit offsets", x.vcn));
    }
    // A total of 0 skips this test. Otherwise 800 sectors at 8 per cluster make 100 clusters, and
    // a run of 11 at LCN 90 is refused because only 10 remain. The first comparison keeps the
    // subtraction from wrapping.
    if (v.boot_.TotalSectors != 0) {
      uint64_t clusters = v.boot_.TotalSectors / static_cast<uint64_t>(v.boot_.SectorsPerCluster);
      if (static_cast<uint64_t>(x.lcn) >= clusters ||
          static_cast<uint64_t>(x.clusters) > clusters - static_cast<uint64_t>(x.lcn)) {
        return Fail(wrapf(ErrBadVolume, "$MFT run at LCN {} is past the end of the volume", x.lcn));
      }
    }
  }
  v.mft_ = streamReader(&r, std::move(*runs), v.boot_.ClusterSize, 0);
  v.mftLen_ = data->realSize;
  // Runs cover whole clusters, so they may reach past the real size but must not fall short of it.
  if (v.mft_.length() < v.mftLen_) {
    return Fail(wrapf(ErrBadVolume, "$MFT runs cover {} bytes, real size {}", v.mft_.length(),
                      v.mftLen_));
  }
  if (Error err = v.scan()) return Fail(err);
  v.stats_.Elapsed = std::chrono::steady_clock::now() - start;
  // r_ and ext_ serve attributeValue and resolve, which run during the scan; a later listing needs
  // neither.
  v.r_ = nullptr;
  v.ext_.clear();
  v.ext_.shrink_to_fit();
  return v;
}

Error Volume::scan() {
  int64_t n = mftLen_ / boot_.RecordSize;
  // Checked before the count is narrowed to 32 bits; a real size below one record is refused here
  // too.
  if (n <= 0 || n > maxRecords) return wrapf(ErrBadVolume, "$MFT holds {} records", n);
  count_ = static_cast<uint32_t>(n);
  const int64_t rs = boot_.RecordSize;
  // Whole records only: a partial last record is not read.
  const int64_t whole = n * rs;
  listAllowance_ = listAllowanceTotal();
  // Rounded down to whole records, and to one record at least, so that no record is split between
  // two reads. A scanChunk of 10000 with records of 4096 bytes would give 8192.
  int64_t chunk = std::max(scanChunk, rs) / rs * rs;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(chunk, whole)));
  for (int64_t base = 0; base < whole; base += chunk) {
    int64_t want = std::min(chunk, whole - base);
    std::span<uint8_t> got(buf.data(), static_cast<size_t>(want));
    // A failed read ends the whole scan, unlike a damaged record, which index counts before it
    // goes on.
    if (ReadAtResult rd = mft_.ReadAt(got, static_cast<uint64_t>(base)); rd.err) {
      return rd.err.Wrapf("ntfs: read $MFT at {}", base);
    }
    // The per-record tables grow with what was read, never from the count
    // the $MFT claims.
    size_t have = static_cast<size_t>(std::min<int64_t>(n, (base + want) / rs));
    // Has to come before index, which writes at the record's number. New entries are zero, so a
    // record that index leaves early counts as not in use.
    recSeq_.resize(have);
    recFlags_.resize(have);
    for (int64_t pos = 0; pos + rs <= want; pos += rs) {
      index(got.subspan(static_cast<size_t>(pos), static_cast<size_t>(rs)),
            static_cast<uint32_t>((base + pos) / rs));
    }
  }
  recSeq_.resize(count_);
  recFlags_.resize(count_);
  // Has to wait for the last record, since a parent folder may have a higher number than its
  // children.
  finish();
  return {};
}

// Each list entry, at most 32 bytes on a healthy volume, stands for an
// attribute of at least 24 bytes held in a record: twice the $MFT, plus one
// largest list, is more than any healthy volume's lists take.
int64_t Volume::listAllowanceTotal() const {
  return 2 * static_cast<int64_t>(count_) * boot_.RecordSize + kMaxAttributeValue;
}

// Leaves the record out and lets the scan continue. Each one is counted, but the first error alone
// is kept.
void Volume::torn(const Error& err) {
  ++stats_.Torn;
  if (!scanErr_) scanErr_ = err;
}

void Volume::index(std::span<uint8_t> rec, uint32_t num) {
  ++stats_.Records;
  // A record of zeros was never written; it counts in Records but is not torn.
  if (allZero(rec)) return;
  if (Error err = applyFixups(rec, fixupStride)) return torn(err.Wrapf("ntfs: record {}", num));
  Result<record> parsed = parseRecord(rec, num);
  if (!parsed) return torn(parsed.error().Wrapf("ntfs: record {}", num));
  record& r = *parsed;
  if (!r.inUse) return;
  if (r.haveListAttr && r.list.empty()) {
    // Lists read from outside the $MFT share one allowance, so that lists
    // claimed by many records cost no more than the $MFT itself.
    if (r.listAttr.realSize > listAllowance_) {
      return torn(wrapf(ErrCorruptRecord, "attribute lists exceed {} bytes in all", listAllowanceTotal())
                      .Wrapf("ntfs: record {}: $ATTRIBUTE_LIST", num));
    }
    Result<std::vector<uint8_t>> value = attributeValue(r.listAttr);
    if (!value) return torn(value.error().Wrapf("ntfs: record {}: $ATTRIBUTE_LIST", num));
    listAllowance_ -= static_cast<int64_t>(value->size());
    auto list = attributeListOf(*value);
    if (!list) return torn(list.error().Wrapf("ntfs: record {}", num));
    r.list = std::move(*list);
  }
  if (r.hasList) {
    // ext_ and foreign_ are shared by the resolve calls of one merge, so both are cleared before
    // the next one. resolve reports trouble through foreign_, because its own result can only say
    // that no attribute was found.
    extNum_.reset();
    foreign_ = {};
    r.mergeExtensions([this, num](const listEntry& e) { return resolve(e, num); });
    if (foreign_) return torn(foreign_.Wrapf("ntfs: record {}", num));
  }
  // Reached after the last check that can reject the record. A torn folder therefore keeps zero
  // flags, and finish makes orphans of its children.
  ++stats_.InUse;
  recSeq_[num] = r.seq;
  recFlags_[num] = static_cast<uint8_t>(recInUse | (r.dir ? recDir : 0) | (r.reparse ? recReparse : 0));
  // An extension record, whose base is not 0, brings no links of its own, and neither does a file
  // without a known size. Both still count as in use.
  if (r.base != 0 || (!r.dir && !r.haveSize)) return;
  std::vector<nameAttr> names = bestNames(std::move(r.names), num);
  // The first name is the file itself, so three names add two hard links.
  if (names.size() > 1) stats_.HardLinks += static_cast<int64_t>(names.size()) - 1;
  for (nameAttr& n : names) {
    links_.push_back(link{.name = std::move(n.name),
                          .parent = static_cast<uint32_t>(n.parent),
                          .parentSeq = static_cast<uint16_t>(n.parent >> 48),
                          .size = r.size,
                          .mtime = r.mtime,
                          .attrs = r.attrs,
                          .seq = r.seq,
                          .record = num});
  }
}

// Copies a resident value, or reads a non-resident one through its runs. The size is bounded
// before the buffer is made, and a short read is an error, so a returned value is complete.
Result<std::vector<uint8_t>> Volume::attributeValue(const attribute& a) {
  if (!a.nonResident) return std::vector<uint8_t>(a.value.begin(), a.value.end());
  if (a.realSize < 0 || a.realSize > kMaxAttributeValue) {
    return Fail(wrapf(ErrCorruptRecord, "attribute 0x{:x} value is {} bytes", a.typ, a.realSize));
  }
  Result<runlist> runs = parseRuns(a.pairs, a.lowestVCN);
  if (!runs) return Fail(runs.error());
  // The runs start at lowestVCN, so the reader is shifted to make its offset 0 fall there: VCN 3
  // with clusters of 4096 bytes gives 12288.
  int64_t base = 0;
  if (a.lowestVCN < 0 || __builtin_mul_overflow(a.lowestVCN, boot_.ClusterSize, &base)) {
    return Fail(wrapf(ErrCorruptRecord, "attribute 0x{:x} lowest VCN {}", a.typ, a.lowestVCN));
  }
  streamReader s(r_, std::move(*runs), boot_.ClusterSize, base);
  std::vector<uint8_t> out(static_cast<size_t>(a.realSize));
  if (ReadAtResult got = s.ReadAt(out, 0); got.err) return Fail(got.err);
  return out;
}

// Reads through the $MFT's runs, so the record is found in a fragmented $MFT too. buf is
// overwritten even when this fails.
Error Volume::recordAt(uint32_t num, std::vector<uint8_t>& buf) {
  buf.resize(static_cast<size_t>(boot_.RecordSize));
  int64_t at = static_cast<int64_t>(num) * boot_.RecordSize;
  if (ReadAtResult got = mft_.ReadAt(buf, static_cast<uint64_t>(at)); got.err) return got.err;
  return applyFixups(buf, fixupStride);
}

std::optional<attribute> Volume::resolve(const listEntry& e, uint32_t base) {
  uint32_t num = static_cast<uint32_t>(e.ref);
  // Once foreign_ is set, the remaining entries of the list are turned away without a read.
  if (foreign_ || num == 0 || num >= count_) return std::nullopt;
  // Entries in a row that name the same extension record reuse ext_ instead of reading it again.
  if (extNum_ != num) {
    // Cleared before the read, so that a failure cannot leave the old number standing for a buffer
    // with other contents.
    extNum_.reset();
    // An extension that cannot be read, or that belongs to another record,
    // ends the merge and the record is left out: a list naming other
    // records' extensions would have their attributes counted once per
    // record naming them. The rest of such a list is not read.
    if (Error err = recordAt(num, ext_)) {
      foreign_ = err.Wrapf("extension record {}", num);
      return std::nullopt;
    }
    // The reference to the base record lies at byte 32 of the record header.
    uint64_t owner = le::U64(ext_.data() + 32) & kRecordNumberMask;
    if (owner != base) {
      foreign_ = wrapf(ErrCorruptRecord, "attribute list names record {}, whose base record is {}", num, owner);
      return std::nullopt;
    }
    extNum_ = num;
  }
  std::optional<attribute> found;
  (void)eachAttribute(ext_, [&](const attribute& a) -> Error {
    // The id decides for most types. A $DATA piece is also accepted by its lowest VCN, and the
    // first match in the record is taken.
    if (!found && a.typ == e.typ &&
        (a.id == e.id || (a.typ == attrData && a.lowestVCN == e.lowestVCN))) {
      found = a;
    }
    return {};
  });
  return found;
}

std::vector<nameAttr> Volume::bestNames(std::vector<nameAttr> names, uint32_t self) {
  // A name leads nowhere if its parent is record 0 or the record itself, as with the root folder,
  // which names itself as parent.
  auto dropped = [self](const nameAttr& n) {
    uint32_t parent = static_cast<uint32_t>(n.parent);
    return parent == 0 || parent == self || n.name.empty();
  };
  if (names.size() == 1) {
    // The common case: one name, nothing to collapse or hide.
    if (dropped(names[0])) names.clear();
    return names;
  }
  struct group {
    uint32_t parent;
    std::vector<pick> picks;
    std::unordered_map<std::string, size_t> seen;
  };
  std::vector<group> groups;
  // Maps a parent to its place in groups; an index stays valid when the vector grows, where a
  // pointer would not.
  std::unordered_map<uint32_t, size_t> groupOf;
  for (nameAttr& n : names) {
    if (dropped(n)) continue;
    uint32_t parent = static_cast<uint32_t>(n.parent);
    auto [g, added] = groupOf.try_emplace(parent, groups.size());
    if (added) groups.push_back(group{parent, {}, {}});
    group& gr = groups[g->second];
    int rank = rankOf(n.ns);
    // The key is a copy of the name, so moving n into picks afterwards does not disturb it.
    auto [s, fresh] = gr.seen.try_emplace(n.name, gr.picks.size());
    if (fresh) {
      gr.picks.push_back(pick{std::move(n), rank});
    } else if (rank < gr.picks[s->second].rank) {
      gr.picks[s->second].rank = rank;
      gr.picks[s->second].attr.ns = n.ns;
    }
  }
  std::vector<nameAttr> out;
  for (group& g : groups) {
    // Decided per parent: with Program Files at rank 1 and PROGRA~1 at rank 3 in one folder, the
    // second is dropped. A rank 3 name that stands alone is kept, so the file does not vanish from
    // the listing.
    bool haveLong = std::any_of(g.picks.begin(), g.picks.end(), [](const pick& p) { return p.rank <= 2; });
    for (pick& p : g.picks) {
      if (haveLong && p.rank == 3) continue;
      out.push_back(std::move(p.attr));
    }
  }
  return out;
}

void Volume::finish() {
  // childRange searches by parent and relies on this order. Name and record number break ties, so
  // equal input gives equal output.
  std::sort(links_.begin(), links_.end(), [](const link& a, const link& b) {
    if (a.parent != b.parent) return a.parent < b.parent;
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    return a.record < b.record;
  });
  for (link& l : links_) {
    // The bounds test guards the table lookups after it. A record number gets a new sequence
    // number when it is reused, so a mismatch means the folder this name belonged to is gone.
    bool ok = l.parent < count_ && (recFlags_[l.parent] & (recInUse | recDir)) == (recInUse | recDir) &&
              recSeq_[l.parent] == l.parentSeq;
    if (!ok) {
      l.orphan = true;
      ++stats_.Orphans;
    }
  }
}

// Returns a half-open range of indexes into links_, empty when the folder has no links. It holds
// once finish has sorted them.
std::pair<size_t, size_t> Volume::childRange(uint32_t parent) const {
  auto first = std::partition_point(links_.begin(), links_.end(),
                                    [&](const link& l) { return l.parent < parent; });
  auto end = std::partition_point(first, links_.end(), [&](const link& l) { return l.parent <= parent; });
  return {static_cast<size_t>(first - links_.begin()), static_cast<size_t>(end - links_.begin())};
}

std::pair<uint32_t, bool> Volume::child(uint32_t parent, std::string_view name) const {
  auto [first, end] = childRange(parent);
  // Names are matched without regard to case but sorted by bytes, so the range is searched in
  // full. If README and readme both exist, README comes first and wins. Record 0 in the result
  // means not found.
  for (size_t i = first; i < end; ++i) {
    const link& l = links_[i];
    if (l.orphan || l.record < firstUserRecord || !platform::EqualFold(l.name, name)) continue;
    return {l.record, (recFlags_[l.record] & recDir) != 0};
  }
  return {0, false};
}

Result<uint32_t> Volume::dirRecord(std::string_view subdir) const {
  std::string path(subdir);
  std::replace(path.begin(), path.end(), '\\', '/');
  uint32_t cur = rootRecord;
  std::string_view rest = path;
  // Empty parts and single dots are skipped, so a\b//./c leads through a, b and c, and an empty
  // path gives the root.
  while (!rest.empty()) {
    size_t sep = rest.find('/');
    std::string_view c = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (c.empty() || c == ".") continue;
    auto [rec, isDir] = child(cur, c);
    if (rec == 0) return Fail(wrapf(ErrNotFound, "{}", Quote(subdir)));
    if (!isDir) return Fail(wrapf(ErrNotDirectory, "{}", Quote(subdir)));
    cur = rec;
  }
  return cur;
}

FilesResult Volume::Files(std::string_view subdir) const {
  FilesResult res;
  // A copy, so that folders and files skipped in this listing add to its own ReparseSkipped and
  // not to the volume's.
  res.stats = stats_;
  Result<uint32_t> dir = dirRecord(subdir);
  if (!dir) {
    res.err = dir.error();
    return res;
  }
  walk w{&res.files, &res.stats, {}};
  collect(*dir, "", 0, w);
  // The descent does not yield path order: folder a is entered before a.txt is listed, yet a.txt
  // sorts before a/x because the point (0x2E) is below the slash (0x2F). Report::Compare depends
  // on the byte order made here.
  std::sort(res.files.begin(), res.files.end(),
            [](const File& a, const File& b) { return a.RelPath < b.RelPath; });
  return res;
}

void Volume::collect(uint32_t rec, const std::string& prefix, int depth, walk& w) const {
  // A folder is entered once per listing: a loop ends, and a folder linked
  // into its parent several times is not walked once per path to it.
  if (depth > maxDepth || !w.entered.insert(rec).second) return;
  auto [first, end] = childRange(rec);
  for (size_t i = first; i < end; ++i) {
    const link& l = links_[i];
    if (l.orphan || l.record < firstUserRecord) continue;
    uint8_t flags = recFlags_[l.record];
    // Tested before the folder flag, so a folder that is a reparse point is counted and not
    // entered.
    if (flags & recReparse) {
      ++w.stats->ReparseSkipped;
      continue;
    }
    std::string path = prefix.empty() ? l.name : prefix + "/" + l.name;
    if (flags & recDir) {
      collect(l.record, path, depth + 1, w);
      continue;
    }
    // A file with several names gets one entry per name, all with the same FileID. Sequence 5 and
    // record 64 give 0x0005000000000040.
    w.out->push_back(File{.RelPath = std::move(path),
                          .Size = l.size,
                          .ModTime = filetime(l.mtime),
                          .FileID = static_cast<uint64_t>(l.seq) << 48 | l.record,
                          .Attributes = l.attrs});
  }
}

}  // namespace vellbrim::ntfs
