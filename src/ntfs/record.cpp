/*
 * Turns the raw bytes of a boot sector and of file records into the structures a listing works
 * with. The boot sector gives the sizes that the rest depends on. A record buffer must pass
 * through applyFixups once before parseRecord, which walks the attributes, decodes each one and
 * collects names, size, times and flags; mergeExtensions then adds what lies in other records.
 * Lengths and offsets from disk are widened and checked against the buffer before a view is cut,
 * and the views live only as long as that buffer. Failures wrap ErrBadVolume for the volume's
 * geometry and ErrCorruptRecord for a record's content.
 */
#include "ntfs/record.h"

#include <array>
#include <cstring>

#include "core/encoding.h"
#include "core/gotext.h"

namespace vellbrim::ntfs {
namespace {

constexpr int64_t kMaxClusterSize = 0x200000;
constexpr int64_t kMaxRecordSize = 0x100000;

__extension__ typedef unsigned __int128 u128;

// v & (v - 1) clears the lowest set bit, so only a power of two leaves 0: 512 & 511 is 0, but 1000
// & 999 is 992. Zero would pass that test too and is excluded first.
bool isPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Names on disk are UTF-16LE of an even length.
std::string utf16Text(Bytes b) {
  return Utf16LEToUtf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

Result<bootSector> readBoot(ImageSource& r) {
  std::array<uint8_t, 512> b{};
  ReadAtResult got = r.ReadAt(b, 0);
  // The source's error enters as text only. Through Is a caller finds ErrBadVolume, not the read
  // error.
  if (got.err) return Fail(wrapf(ErrBadVolume, "read boot sector: {}", got.err.Message()));
  return parseBoot(b);
}

Result<bootSector> parseBoot(Bytes b) {
  if (b.size() < 512) return Fail(wrapf(ErrBadVolume, "boot sector is {} bytes", b.size()));
  std::string oem(reinterpret_cast<const char*>(b.data() + 3), 8);
  if (oem != "NTFS    ") {
    return Fail(wrapf(ErrBadVolume, "OEM id is {}, not {}", Quote(oem), Quote("NTFS    ")));
  }
  bootSector s;
  s.BytesPerSector = le::U16(b.data() + 11);
  // The lower bound also keeps the later divisions by the sector size away from zero.
  if (!isPowerOfTwo(s.BytesPerSector) || s.BytesPerSector < 256 || s.BytesPerSector > 4096) {
    return Fail(wrapf(ErrBadVolume, "{} bytes per sector", s.BytesPerSector));
  }
  uint8_t v = b[13];
  // Values up to 128 are a plain sector count and higher ones mean 2^(256 - v): 0xF4 is 244, so
  // 2^12 = 4096 sectors. Exponents of 64 and more, such as 127 for 0x81, are refused here with the
  // same text as a zero.
  if (v == 0 || (v > 128 && 256 - v >= 64)) {
    return Fail(wrapf(ErrBadVolume, "zero sectors per cluster"));
  }
  // A power up to 63 with sectors of at most 4096 bytes: the product is
  // computed in 128 bits so that the refused size is printed exactly when it
  // fits 64 bits, and as the largest value when it does not.
  u128 cluster = static_cast<u128>(s.BytesPerSector) *
                              (v <= 128 ? v : static_cast<u128>(1) << (256 - v));
  if (cluster > kMaxClusterSize) {
    uint64_t shown = cluster > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(cluster);
    return Fail(wrapf(ErrBadVolume, "{} byte clusters", shown));
  }
  s.ClusterSize = static_cast<int64_t>(cluster);
  // This is at least 1, because the cluster size is a nonzero multiple of the sector size.
  // clusterOffset divides by it without a check.
  s.SectorsPerCluster = s.ClusterSize / s.BytesPerSector;
  uint8_t h = b[64];
  if (h == 0) return Fail(wrapf(ErrBadVolume, "zero clusters per file record"));
  int64_t recordSize = 0;
  // The same kind of coding with clusters as the unit: 0xF6 is 246 and gives 2^10 = 1024 bytes
  // whatever the cluster size. An exponent of 64 or more leaves recordSize at 0, and 63 turns it
  // negative; the range check below refuses both.
  if (h <= 128) {
    recordSize = h * s.ClusterSize;
  } else if (256 - h < 64) {
    recordSize = static_cast<int64_t>(uint64_t{1} << (256 - h));
  }
  if (recordSize < 512 || recordSize > kMaxRecordSize || recordSize % s.BytesPerSector != 0) {
    return Fail(wrapf(ErrBadVolume, "{} byte file records", recordSize));
  }
  s.RecordSize = recordSize;
  s.TotalSectors = le::U64(b.data() + 40);
  s.MFTLCN = static_cast<int64_t>(le::U64(b.data() + 48));
  s.MFTMirrLCN = static_cast<int64_t>(le::U64(b.data() + 56));
  s.Serial = le::U64(b.data() + 72);
  // Where a record is smaller than a cluster the division gives 0, as with 1024 / 4096, and 1 is
  // stored.
  s.ClustersPerRecord = std::max<int64_t>(1, s.RecordSize / s.ClusterSize);
  // Without a declared size there is no end to compare with. A negative $MFT cluster is let
  // through here and is refused by clusterOffset once its position is asked for.
  if (s.TotalSectors != 0 && s.MFTLCN >= 0) {
    Result<int64_t> off = clusterOffset(s, s.MFTLCN);
    u128 end = static_cast<u128>(s.BytesPerSector) * s.TotalSectors;
    if (!off || static_cast<u128>(*off) >= end) {
      return Fail(wrapf(ErrBadVolume, "$MFT cluster {} is past the end of the volume", s.MFTLCN));
    }
  }
  return s;
}

Result<int64_t> clusterOffset(const bootSector& boot, int64_t lcn) {
  if (lcn < 0) return Fail(wrapf(ErrBadVolume, "negative cluster {}", lcn));
  if (boot.TotalSectors != 0) {
    // The division rounds down, so a partial cluster at the end does not count. With 8 sectors per
    // cluster, 800 sectors make 100 clusters and the last valid one is 99.
    uint64_t clusters = boot.TotalSectors / static_cast<uint64_t>(boot.SectorsPerCluster);
    if (static_cast<uint64_t>(lcn) >= clusters) {
      return Fail(wrapf(ErrBadVolume, "cluster {} past {} clusters", lcn, clusters));
    }
  }
  int64_t off = 0;
  // Still needed after the check above, which is skipped when no size is declared: cluster 2^60 of
  // 4096 bytes would start at 2^72.
  if (__builtin_mul_overflow(lcn, boot.ClusterSize, &off)) {
    return Fail(wrapf(ErrBadVolume, "cluster {} lies beyond 64-bit offsets", lcn));
  }
  return off;
}

// Works in place and must run once per read. After a success the sector ends hold their real data,
// which a second pass would compare with the sequence number. After ErrTornRecord the sectors
// before the bad one are already rewritten, so the buffer is neither the disk's form nor the
// finished one.
Error applyFixups(std::span<uint8_t> rec, int64_t sectorSize) {
  if (rec.size() < 48 || std::memcmp(rec.data(), "FILE", 4) != 0) return ErrCorruptRecord;
  int64_t offset = le::U16(rec.data() + 4);
  int64_t count = le::U16(rec.data() + 6);
  if (sectorSize <= 0 || count == 0) {
    return wrapf(ErrCorruptRecord, "update sequence array offset {} count {}", offset, count);
  }
  int64_t len = static_cast<int64_t>(rec.size());
  // The count includes the sequence number itself, so a count of 3 covers two sectors, and 1024 /
  // 512 = 2 is just enough.
  if (len / sectorSize < count - 1 || offset < 42 || offset + 2 * count > len) {
    return wrapf(ErrCorruptRecord, "update sequence array offset {} count {} does not fit {} bytes",
                 offset, count, len);
  }
  const uint8_t* usn = rec.data() + offset;
  for (int64_t i = 1; i < count; ++i) {
    // The last two bytes of sector i: with 512-byte sectors, 510 and 511 for the first and 1022
    // and 1023 for the second.
    uint8_t* end = rec.data() + i * sectorSize - 2;
    if (end[0] != usn[0] || end[1] != usn[1]) return ErrTornRecord;
    end[0] = usn[2 * i];
    end[1] = usn[2 * i + 1];
  }
  return {};
}

Error eachAttribute(Bytes rec, const AttributeFn& fn) {
  int64_t len = static_cast<int64_t>(rec.size());
  // A record too short to hold the offset gets -1, which the range check below turns into an
  // error.
  int64_t first = len >= 22 ? le::U16(rec.data() + 20) : -1;
  if (first < 24 || first + 4 > len) {
    return wrapf(ErrCorruptRecord, "first attribute offset {} in {} bytes", first, len);
  }
  int64_t pos = first;
  while (true) {
    // Only the end marker ends the walk well. Running out of bytes without one is an error.
    if (len - pos < 4) return wrapf(ErrCorruptRecord, "attribute header at {} past record", pos);
    uint32_t typ = le::U32(rec.data() + pos);
    if (typ == attrEnd) return {};
    if (len - pos < 16) return wrapf(ErrCorruptRecord, "attribute at {} truncated", pos);
    int64_t alen = le::U32(rec.data() + pos + 4);
    // The minimum of 16 makes pos grow on every round, so the loop ends, and the maximum keeps pos
    // within the record.
    if (alen < 16 || alen > len - pos) {
      return wrapf(ErrCorruptRecord, "attribute 0x{:x} length {} at {}", typ, alen, pos);
    }
    // The attribute sees only its own bytes, so offsets inside it cannot reach into its neighbour.
    Result<attribute> a = decodeAttribute(rec.subspan(pos, alen));
    if (!a) return a.error();
    if (Error err = fn(*a)) return err;
    pos += alen;
  }
}

Result<attribute> decodeAttribute(Bytes b) {
  int64_t len = static_cast<int64_t>(b.size());
  if (len < 16) return Fail(wrapf(ErrCorruptRecord, "attribute header is {} bytes", len));
  attribute a;
  a.typ = le::U32(b.data());
  a.nonResident = b[8] != 0;
  a.id = le::U16(b.data() + 14);
  int64_t nameLen = b[9];
  // The length counts UTF-16 units of two bytes. An unnamed attribute skips the check, so its name
  // offset may hold anything.
  if (nameLen != 0) {
    int64_t nameOff = le::U16(b.data() + 10);
    if (nameOff < 16 || nameOff + 2 * nameLen > len) {
      return Fail(wrapf(ErrCorruptRecord, "attribute name at {}/{}", nameOff, nameLen));
    }
    a.name = utf16Text(b.subspan(nameOff, 2 * nameLen));
  }
  if (a.nonResident) {
    if (len < 64) return Fail(wrapf(ErrCorruptRecord, "non-resident attribute header is {} bytes", len));
    a.lowestVCN = static_cast<int64_t>(le::U64(b.data() + 16));
    int64_t pairsOff = le::U16(b.data() + 32);
    a.realSize = static_cast<int64_t>(le::U64(b.data() + 48));
    if (pairsOff < 64 || pairsOff > len) {
      return Fail(wrapf(ErrCorruptRecord, "mapping pairs at {} of {}", pairsOff, len));
    }
    // The view runs to the attribute's end and may include padding after the last run; finding the
    // end of the runs is left to whoever reads them.
    a.pairs = b.subspan(pairsOff);
  } else {
    if (len < 24) return Fail(wrapf(ErrCorruptRecord, "resident attribute header is {} bytes", len));
    int64_t valueLen = le::U32(b.data() + 16);
    int64_t valueOff = le::U16(b.data() + 20);
    // A 32-bit length plus a 16-bit offset cannot overflow in int64_t, so a huge length fails here
    // and does not wrap to a small sum.
    if (valueOff < 24 || valueOff + valueLen > len) {
      return Fail(wrapf(ErrCorruptRecord, "resident value at {} len {} of {}", valueOff, valueLen, len));
    }
    a.value = b.subspan(valueOff, valueLen);
  }
  return a;
}

Result<nameAttr> fileNameOf(Bytes value) {
  int64_t len = static_cast<int64_t>(value.size());
  if (len < 66) return Fail(wrapf(ErrCorruptRecord, "$FILE_NAME is {} bytes", len));
  int64_t nameLen = value[64];
  if (66 + 2 * nameLen > len) {
    return Fail(wrapf(ErrCorruptRecord, "$FILE_NAME name length {} of {}", nameLen, len));
  }
  return nameAttr{le::U64(value.data()), value[65], utf16Text(value.subspan(66, 2 * nameLen))};
}

Result<std::vector<listEntry>> attributeListOf(Bytes value) {
  std::vector<listEntry> out;
  int64_t len = static_cast<int64_t>(value.size());
  int64_t pos = 0;
  // 26 bytes is the smallest entry. A shorter rest, a zero type or the end marker closes the list
  // without an error.
  while (len - pos >= 26) {
    const uint8_t* p = value.data() + pos;
    uint32_t typ = le::U32(p);
    if (typ == 0 || typ == attrEnd) break;
    int64_t elen = le::U16(p + 4);
    if (elen < 26 || elen > len - pos) {
      return Fail(wrapf(ErrCorruptRecord, "attribute list entry length {} at {}", elen, pos));
    }
    // The name is not kept, but its length must still fit: 4 characters need 26 + 8 = 34 bytes.
    if (elen < 26 + 2 * static_cast<int64_t>(p[6])) {
      return Fail(wrapf(ErrCorruptRecord, "attribute list entry name at {}", pos));
    }
    out.push_back(listEntry{typ, static_cast<int64_t>(le::U64(p + 8)), le::U64(p + 16), le::U16(p + 24)});
    pos += elen;
  }
  return out;
}

std::optional<StandardInformation> standardInformationOf(Bytes value) {
  if (value.size() < 36) return std::nullopt;
  return StandardInformation{static_cast<int64_t>(le::U64(value.data() + 8)), le::U32(value.data() + 32)};
}

Time filetime(int64_t ft) {
  constexpr int64_t kTicks = 10'000'000;
  int64_t sec = ft / kTicks - 11'644'473'600;
  int64_t ns = (ft % kTicks) * 100;
  // Division truncates toward zero, so times before 1601 leave a negative remainder. For -1 tick,
  // ns is -100 and becomes 999999900 with one second less.
  if (ns < 0) {
    ns += 1'000'000'000;
    sec -= 1;
  }
  return Time{sec, static_cast<int32_t>(ns)};
}

namespace {

// The unnamed $DATA size rule shared by a record and its extensions: the
// extent with lowest VCN 0 wins over later ones.
void takeSize(record& r, const attribute& a) {
  // An extent with another lowest VCN only fills in until one starting at 0 comes along. Resident
  // data keeps the default VCN 0 and so replaces such a size too.
  if (!a.name.empty() || (r.haveSize && a.lowestVCN != 0)) return;
  r.size = a.nonResident ? a.realSize : static_cast<int64_t>(a.value.size());
  r.haveSize = true;
}

void takeSI(record& r, const attribute& a) {
  // The first usable value wins. One that is too short leaves haveSI unset, so a later one, also
  // from an extension record, can still fill the fields.
  if (r.haveSI) return;
  if (auto si = standardInformationOf(a.value)) {
    r.mtime = si->mtime;
    r.attrs = si->attrs;
    r.haveSI = r.haveMtime = true;
  }
}

}  // namespace

Result<record> parseRecord(Bytes rec, uint32_t num) {
  record r;
  r.num = num;
  if (rec.size() < 48) return Fail(wrapf(ErrCorruptRecord, "record is {} bytes", rec.size()));
  r.seq = le::U16(rec.data() + 16);
  uint16_t flags = le::U16(rec.data() + 22);
  r.inUse = (flags & flagInUse) != 0;
  r.dir = (flags & flagDir) != 0;
  uint32_t base = static_cast<uint32_t>(le::U64(rec.data() + 32));
  // Only the low 32 bits of the reference count. A record that names itself as its base is treated
  // as having none.
  r.base = base != num ? base : 0;
  Error err = eachAttribute(rec, [&](const attribute& a) -> Error {
    switch (a.typ) {
      case attrStandardInformation:
        takeSI(r, a);
        break;
      case attrAttributeList:
        r.hasList = true;
        if (a.nonResident) {
          // The copy still views rec through its mapping pairs, so the buffer must live until the
          // list has been read.
          r.listAttr = a;
          r.haveListAttr = true;
        } else {
          auto list = attributeListOf(a.value);
          if (!list) return list.error();
          r.list = std::move(*list);
        }
        break;
      case attrFileName: {
        auto n = fileNameOf(a.value);
        if (!n) return n.error();
        // Reading at 56 needs no check of its own, since fileNameOf has refused values under 66
        // bytes. The flag can make the record a directory even if the header does not say so.
        if (n->ns != nsDOS && (le::U32(a.value.data() + 56) & FileAttributeDirectory) != 0) r.dir = true;
        r.names.push_back(std::move(*n));
        break;
      }
      case attrData:
        takeSize(r, a);
        break;
      case attrReparsePoint:
        r.reparse = true;
        break;
      default:
        break;
    }
    return {};
  });
  if (err) return Fail(err);
  return r;
}

void record::mergeExtensions(
    const std::function<std::optional<attribute>(const listEntry&)>& resolver) {
  if (!hasList || !resolver) return;
  for (const listEntry& e : list) {
    // Entries for this record's own attributes were handled by parseRecord; taking them again
    // would double the names. A second call would double the extension names in the same way.
    if (static_cast<uint32_t>(e.ref) == num) continue;
    std::optional<attribute> a = resolver(e);
    if (!a) continue;
    switch (a->typ) {
      case attrStandardInformation:
        takeSI(*this, *a);
        break;
      case attrFileName:
        // A malformed name in an extension record is dropped, whereas in the record itself it
        // makes parseRecord fail.
        if (auto n = fileNameOf(a->value)) names.push_back(std::move(*n));
        break;
      case attrData:
        takeSize(*this, *a);
        break;
      case attrReparsePoint:
        reparse = true;
        break;
      default:
        break;
    }
  }
}

}  // namespace vellbrim::ntfs
