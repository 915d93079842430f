/*
 * Decodes the packed run list of a non-resident attribute and reads the attribute's stream through
 * it. parseRuns turns the bytes into runs that ascend by VCN without holes between them.
 * streamReader::ReadAt maps each stream position to a cluster, asks lookup for its run, and reads
 * from the volume or fills zeros, run by run.
 */
#include "ntfs/runlist.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vellbrim::ntfs {

std::optional<run> runlist::lookup(int64_t vcn) const {
  if (runs.empty() || vcn < 0 || vcn >= total()) return std::nullopt;
  // Finds the first run starting past vcn and steps back one. With runs at VCN 0 (4 clusters) and
  // 4 (6 clusters), vcn 5 gives the end, and the step back gives the second run.
  auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                             [](int64_t v, const run& r) { return v < r.vcn; });
  // Reached when the list starts above VCN 0 and vcn lies before its first run.
  if (it == runs.begin()) return std::nullopt;
  --it;
  if (vcn - it->vcn < it->clusters) return *it;
  return std::nullopt;
}

int64_t runlist::total() const {
  if (runs.empty()) return 0;
  return runs.back().vcn + runs.back().clusters;
}

Result<runlist> parseRuns(Bytes pairs, int64_t lowestVCN) {
  runlist rl;
  int64_t vcn = lowestVCN;
  int64_t lcn = 0;
  size_t pos = 0;
  while (pos < pairs.size() && pairs[pos] != 0) {
    // The low four bits give the number of length bytes, the high four the number of offset bytes.
    // The bytes 21 04 10 02 mean 4 clusters at LCN 0x0210, which is 528; a following 11 04 F0
    // moves back 16, to LCN 512.
    uint8_t header = pairs[pos];
    size_t lenSize = header & 0x0F;
    size_t offSize = header >> 4;
    if (lenSize < 1 || lenSize > 8 || offSize > 8) {
      return Fail(wrapf(ErrCorruptRecord, "run header 0x{:02x} at {}", header, pos));
    }
    // pos is below the size here, so the subtraction cannot wrap.
    if (pairs.size() - pos - 1 < lenSize + offSize) {
      return Fail(wrapf(ErrCorruptRecord, "run data truncated at {}", pos + 1));
    }
    const uint8_t* p = pairs.data() + pos + 1;
    uint64_t length = 0;
    for (size_t i = 0; i < lenSize; ++i) length |= static_cast<uint64_t>(p[i]) << (8 * i);
    // Refusing empty runs keeps the VCNs strictly ascending, as the binary search in lookup needs.
    if (length == 0) return Fail(wrapf(ErrCorruptRecord, "zero-length run at {}", pos + 1 + lenSize));
    int64_t clusters = static_cast<int64_t>(length);
    int64_t next = 0;
    if (clusters < 0 || __builtin_add_overflow(vcn, clusters, &next)) {
      return Fail(wrapf(ErrCorruptRecord, "run of {} clusters at VCN {} overflows", length, vcn));
    }
    if (offSize == 0) {
      // A sparse run leaves lcn alone, so the next offset counts from the last run that has a
      // place on the volume.
      rl.runs.push_back(run{vcn, -1, clusters});
    } else {
      const uint8_t* q = p + lenSize;
      uint64_t raw = 0;
      for (size_t i = 0; i < offSize; ++i) raw |= static_cast<uint64_t>(q[i]) << (8 * i);
      // Offsets are signed: the top bit of the last byte is spread upwards, so F0 becomes -16.
      // Eight bytes fill the value already, and a shift by 64 would be undefined.
      if (offSize < 8 && (q[offSize - 1] & 0x80) != 0) raw |= ~uint64_t{0} << (8 * offSize);
      int64_t delta = static_cast<int64_t>(raw);
      if (__builtin_add_overflow(lcn, delta, &lcn)) {
        return Fail(wrapf(ErrCorruptRecord, "run at VCN {} overflows its LCN", vcn));
      }
      if (lcn < 0) return Fail(wrapf(ErrCorruptRecord, "run at LCN {}", lcn));
      rl.runs.push_back(run{vcn, lcn, clusters});
    }
    vcn = next;
    pos += 1 + lenSize + offSize;
  }
  return rl;
}

int64_t streamReader::length() const {
  int64_t out = 0;
  if (__builtin_mul_overflow(rl_.total(), clusterSize_, &out)) {
    return std::numeric_limits<int64_t>::max();
  }
  return out;
}

ReadAtResult streamReader::ReadAt(std::span<uint8_t> p, uint64_t off) {
  // Past this limit the casts below would turn the offset negative.
  if (off > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return {0, Errorf("ntfs: negative stream offset {}", static_cast<int64_t>(off))};
  }
  const int64_t end = length();
  size_t done = 0;
  while (done < p.size()) {
    int64_t pos = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(off), static_cast<int64_t>(done), &pos) ||
        __builtin_add_overflow(pos, base_, &pos) || pos < 0 || pos >= end) {
      break;
    }
    int64_t vcn = pos / clusterSize_;
    int64_t within = pos % clusterSize_;
    std::optional<run> r = rl_.lookup(vcn);
    if (!r) break;
    // The rest of the run from pos, at least one byte since vcn lies in it;
    // a run reaching past 63 bits of bytes is cut to the request, which is
    // shorter.
    int64_t piece = static_cast<int64_t>(p.size() - done);
    int64_t left = 0;
    if (!__builtin_mul_overflow(r->vcn + r->clusters - vcn, clusterSize_, &left)) {
      piece = std::min(piece, left - within);
    }
    std::span<uint8_t> dst = p.subspan(done, static_cast<size_t>(piece));
    if (r->lcn < 0) {
      std::memset(dst.data(), 0, dst.size());
    } else {
      int64_t at = 0;
      if (__builtin_add_overflow(r->lcn, vcn - r->vcn, &at) ||
          __builtin_mul_overflow(at, clusterSize_, &at) ||
          __builtin_add_overflow(at, within, &at)) {
        return {done, wrapf(ErrCorruptRecord, "run at LCN {} lies beyond 64-bit offsets", r->lcn)};
      }
      ReadAtResult got = r_->ReadAt(dst, static_cast<uint64_t>(at));
      // done counts finished pieces; bytes that a failing read may have delivered are not
      // included.
      if (got.err) return {done, got.err};
    }
    done += dst.size();
  }
  // An empty request ends here without an error, whatever its offset.
  if (done == p.size()) return {done, {}};
  return {done, done > 0 ? ErrUnexpectedEndOfData : ErrEndOfData};
}

}  // namespace vellbrim::ntfs
