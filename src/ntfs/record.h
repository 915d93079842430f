// On-disk structures of an NTFS volume that a file listing needs: the boot
// sector, file records with their update-sequence fixups, the attributes
// read from them, and the merge of extension records into a base record.
// Parsing works in place: attribute values and mapping pairs are views into
// the record buffer and stay valid as long as it does. All integers on disk
// are little-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/block_image.h"
#include "core/error.h"
#include "core/little_endian.h"
#include "ntfs/errors.h"
#include "ntfs/time.h"

namespace vellbrim::ntfs {

using Bytes = std::span<const uint8_t>;

inline constexpr uint32_t attrStandardInformation = 0x10;
inline constexpr uint32_t attrAttributeList = 0x20;
inline constexpr uint32_t attrFileName = 0x30;
inline constexpr uint32_t attrData = 0x80;
inline constexpr uint32_t attrReparsePoint = 0xC0;
inline constexpr uint32_t attrEnd = 0xFFFFFFFF;

inline constexpr uint16_t flagInUse = 1;
inline constexpr uint16_t flagDir = 2;

inline constexpr uint32_t FileAttributeDirectory = 0x10;

// $FILE_NAME namespaces.
inline constexpr uint8_t nsPOSIX = 0;
inline constexpr uint8_t nsWin32 = 1;
inline constexpr uint8_t nsDOS = 2;
inline constexpr uint8_t nsWin32AndDOS = 3;

struct bootSector {
  int64_t BytesPerSector = 0;
  int64_t SectorsPerCluster = 0;
  int64_t ClusterSize = 0;
  uint64_t TotalSectors = 0;
  int64_t MFTLCN = 0;
  int64_t MFTMirrLCN = 0;
  int64_t ClustersPerRecord = 0;
  int64_t RecordSize = 0;
  uint64_t Serial = 0;
};

// Reads the first 512 bytes of r and parses them.
Result<bootSector> readBoot(ImageSource& r);
Result<bootSector> parseBoot(Bytes b);
// The byte offset of cluster lcn, refused when negative, past the volume's
// clusters (when it declares its size) or beyond 64 bits.
Result<int64_t> clusterOffset(const bootSector& boot, int64_t lcn);

// Verifies the update sequence of a record and puts the saved words back.
// A short record or a missing "FILE" gives ErrCorruptRecord itself and a
// sector whose last word does not match gives ErrTornRecord itself.
Error applyFixups(std::span<uint8_t> rec, int64_t sectorSize);

struct attribute {
  uint32_t typ = 0;
  uint16_t id = 0;
  std::string name;
  bool nonResident = false;
  int64_t lowestVCN = 0;
  int64_t realSize = 0;
  Bytes pairs;  // non-resident: the mapping pairs to the attribute's end
  Bytes value;  // resident: the value
};

using AttributeFn = std::function<Error(const attribute&)>;

// Hands each attribute of a fixed-up record to fn in order; fn's error stops
// the walk and is returned.
Error eachAttribute(Bytes rec, const AttributeFn& fn);
Result<attribute> decodeAttribute(Bytes b);

struct nameAttr {
  uint64_t parent = 0;
  uint8_t ns = 0;
  std::string name;
};

struct listEntry {
  uint32_t typ = 0;
  int64_t lowestVCN = 0;
  uint64_t ref = 0;
  uint16_t id = 0;
};

Result<nameAttr> fileNameOf(Bytes value);
Result<std::vector<listEntry>> attributeListOf(Bytes value);

struct StandardInformation {
  int64_t mtime = 0;
  uint32_t attrs = 0;
};
std::optional<StandardInformation> standardInformationOf(Bytes value);

// FILETIME (100 ns ticks since 1601-01-01 UTC) as a point in time.
Time filetime(int64_t ft);

struct record {
  uint32_t num = 0;
  uint16_t seq = 0;
  bool inUse = false;
  bool dir = false;
  uint32_t base = 0;
  int64_t mtime = 0;
  bool haveMtime = false;
  uint32_t attrs = 0;
  bool haveSI = false;
  int64_t size = 0;
  bool haveSize = false;
  std::vector<nameAttr> names;
  bool reparse = false;
  bool hasList = false;
  std::vector<listEntry> list;
  attribute listAttr;  // a non-resident list still to be read
  bool haveListAttr = false;

  // Folds the attributes that the attribute list places in extension
  // records into this record; resolver fetches one entry's attribute.
  void mergeExtensions(const std::function<std::optional<attribute>(const listEntry&)>& resolver);
};

// Parses a record whose fixups were applied.
Result<record> parseRecord(Bytes rec, uint32_t num);

}  // namespace vellbrim::ntfs
