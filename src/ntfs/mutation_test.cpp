// Damaged volumes: a small real image mutated a few thousand ways with a
// fixed seed. Every mutant must open or fail cleanly, list or fail cleanly,
// and every error must be one of the package's ("ntfs: ...").
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ntfs/test_image.h"
#include "ntfs/volume.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::ntfs {
namespace {

using testing::AttrOffset;
using testing::EditRecord;
using testing::MemImage;
using testing::ValueOffset;

// The tests hold this through a const pointer and do their damage in the bytes of a MemImage built
// from it, so one image serves them all.
struct Small {
  std::vector<uint8_t> bytes;
  nlohmann::json listing;
};

// Builds the image on the first call that succeeds and returns the same object afterwards. A
// failure is not remembered: it returns null with the reason in why, and the next caller tries
// again.
const Small* SmallImage(std::string* why) {
  static std::optional<Small> made;
  if (made) return &*made;
  testsupport::TempDir dir;
  if (!testing::MakeImage(dir / "small.img", {"--size", "8", "--listing", dir / "small.json"}, why)) return nullptr;
  // Both files are read whole into memory here, because the temporary directory holding them lasts
  // only for this call.
  made = Small{testing::ReadBytes(dir / "small.img"), nlohmann::json::parse(testsupport::ReadText(dir / "small.json"))};
  return &*made;
}

// Returns 0 for a path that is not in the listing. Since 0 is also the number of $MFT's own
// record, callers must pass paths that the image really contains.
uint32_t InoOf(const Small& s, const std::string& path) {
  for (const auto& e : s.listing) {
    if (e["path"] == path) return e["ino"].get<uint32_t>();
  }
  return 0;
}

// Opens and lists; every error text must be the package's.
void Check(ImageSource& img, const std::string& what) {
  auto vol = Volume::Open(img);
  if (!vol) {
    EXPECT_TRUE(vol.error().Message().starts_with("ntfs: ")) << what << ": " << vol.error().Message();
    return;
  }
  // An open volume can still carry an error from its scan. The check goes on to the listing all
  // the same, so damage met by the scan is also met by Files.
  if (Error e = vol->ScanError()) {
    EXPECT_TRUE(e.Message().starts_with("ntfs: ")) << what << ": " << e.Message();
  }
  FilesResult r = vol->Files("");
  if (r.err) {
    EXPECT_TRUE(r.err.Message().starts_with("ntfs: ")) << what << ": " << r.err.Message();
  }
}

// Shows only the first size bytes of another source, which must outlive it. With size 100, an
// 8-byte read at 96 delivers 4 bytes and ErrUnexpectedEndOfData, while a read at 100 delivers none
// and ErrEndOfData.
class Truncated : public ImageSource {
 public:
  Truncated(ImageSource& in, uint64_t size) : in_(in), size_(size) {}
  ReadAtResult ReadAt(std::span<uint8_t> p, uint64_t off) override {
    if (off >= size_) return {0, ErrEndOfData};
    size_t n = static_cast<size_t>(std::min<uint64_t>(p.size(), size_ - off));
    ReadAtResult r = in_.ReadAt(p.first(n), off);
    // The inner read was asked for n bytes only, so its success says nothing about the cut. An
    // inner error goes first, and a shortened read is reported as such.
    if (r.err || n == p.size()) return r;
    return {n, ErrUnexpectedEndOfData};
  }

 private:
  ImageSource& in_;
  uint64_t size_;
};

// Appends a $FILE_NAME naming parent (a full reference) to a folder record.
void AddName(std::span<uint8_t> rec, uint64_t parent, const std::u16string& name) {
  // Starts at the first attribute and steps by the length at offset 4 of each until the end
  // marker. The lengths are not checked here, so the record must be intact.
  size_t end = le::U16(rec.data() + 20);
  while (le::U32(rec.data() + end) != attrEnd) end += le::U32(rec.data() + end + 4);
  size_t valueLen = 66 + 2 * name.size();
  // The 24-byte header and the value are rounded up to a multiple of 8. For u"loop" the value is
  // 66 + 8 = 74 bytes, and 24 + 74 = 98 becomes 104.
  size_t len = (24 + valueLen + 7) / 8 * 8;
  // The extra 8 bytes leave room for the end marker that is written again behind the new
  // attribute. On failure the function returns before it has changed anything.
  ASSERT_LE(end + len + 8, rec.size());
  uint8_t* a = rec.data() + end;
  std::memset(a, 0, len);
  a[0] = 0x30;
  uint32_t l = static_cast<uint32_t>(len), vl = static_cast<uint32_t>(valueLen);
  std::memcpy(a + 4, &l, 4);
  std::memcpy(a + 16, &vl, 4);
  a[20] = 24;
  std::memcpy(a + 24, &parent, 8);
  // parseRecord reads this flag at byte 56 of the value and marks the record as a directory from
  // it.
  uint32_t dirFlag = FileAttributeDirectory;
  std::memcpy(a + 24 + 56, &dirFlag, 4);
  a[24 + 64] = static_cast<uint8_t>(name.size());
  a[24 + 65] = nsPOSIX;
  std::memcpy(a + 24 + 66, name.data(), 2 * name.size());
  // The new attribute took the place of the old end marker, so a new one must follow or the walk
  // would run on into stale bytes.
  std::memset(a + len, 0xFF, 4);
  uint32_t used = static_cast<uint32_t>(end + len + 8);
  std::memcpy(rec.data() + 24, &used, 4);
}

// A full reference has the sequence number in its top 16 bits and the record number below: record
// 5 with sequence 5 gives 0x0005000000000005.
uint64_t RefOf(const std::vector<uint8_t>& img, uint32_t num) {
  size_t at = testing::RecordOffset(img, num);
  return static_cast<uint64_t>(le::U16(img.data() + at + 16)) << 48 | num;
}

TEST(Mutants, RandomDamageNeverEscapes) {
  std::string why;
  const Small* s = SmallImage(&why);
  if (s == nullptr) GTEST_SKIP() << why;
  auto boot = parseBoot(s->bytes);
  ASSERT_TRUE(boot);
  std::vector<uint32_t> records = {0, 5, InoOf(*s, "many/base.txt"), InoOf(*s, "Users/Public/small.txt"),
                                   InoOf(*s, "Users/Public/Documents/big.bin")};
  for (uint32_t n = 24; n < 100; ++n) records.push_back(n);  // the extension records among them
  std::mt19937 rng(1717);
  // One image is reused for all rounds, so each round that edits it must put the old bytes back,
  // or damage would pile up and a mutant would no longer depend on its own change alone.
  MemImage img(s->bytes);
  for (int i = 0; i < 3000; ++i) {
    int kind = static_cast<int>(rng() % 4);
    std::string what = fmt::format("mutant {} kind {}", i, kind);
    if (kind == 0) {
      // The 80 bytes reach to the end of the last field parseBoot reads, the serial number at 72
      // to 79.
      size_t off = rng() % 80;
      uint8_t save = img.bytes[off];
      // The XOR value lies in 1 to 255 and is never 0, so the byte always changes.
      img.bytes[off] ^= static_cast<uint8_t>(1 + rng() % 255);
      Check(img, what);
      img.bytes[off] = save;
      continue;
    }
    if (kind == 3) {
      Truncated t(img, rng() % img.bytes.size());
      Check(t, what);
      continue;
    }
    uint32_t num = records[rng() % records.size()];
    size_t at = testing::RecordOffset(img.bytes, num);
    std::vector<uint8_t> save(img.bytes.begin() + static_cast<long>(at),
                              img.bytes.begin() + static_cast<long>(at + boot->RecordSize));
    // applyFixups rewrites its buffer, so it is tried on a copy and save keeps the bytes exactly
    // as they lie in the image.
    std::vector<uint8_t> probe = save;
    if (applyFixups(probe, 512)) continue;  // not a record to edit in place
    EditRecord(img.bytes, num, [&](std::span<uint8_t> rec) {
      // The used size comes from the record itself and is capped so that no offset drawn from it
      // can pass the buffer.
      size_t used = std::min<size_t>(le::U32(rec.data() + 24), rec.size());
      size_t off;
      if (kind == 1) {
        off = rng() % 48;  // header words
      } else {
        // Inside the attributes: headers, lengths, names, runs, list entries.
        off = 24 + rng() % std::max<size_t>(used - 24, 1);
      }
      rec[off] ^= static_cast<uint8_t>(1 << (rng() % 8));
    });
    Check(img, what);
    std::memcpy(img.bytes.data() + at, save.data(), save.size());
  }
}

TEST(Mutants, Targeted) {
  std::string why;
  const Small* s = SmallImage(&why);
  if (s == nullptr) GTEST_SKIP() << why;
  // Each case edits a MemImage of its own, so nothing has to be restored between them.
  auto edited = [&](uint32_t num, auto edit) {
    MemImage m(s->bytes);
    EditRecord(m.bytes, num, edit);
    return m;
  };
  uint32_t file = InoOf(*s, "Users/Public/Documents/big.bin");
  {
    size_t at = 0;
    MemImage m = edited(file, [&](std::span<uint8_t> rec) {
      at = AttrOffset(rec, attrData);
      // The length becomes 4294967295, more than the record has left, so eachAttribute refuses it.
      // The volume still opens, and the damage to this one file's record shows up in ScanError.
      std::memset(rec.data() + at + 4, 0xFF, 4);
    });
    auto vol = Volume::Open(m);
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->ScanError().Message(),
              fmt::format("ntfs: record {}: ntfs: corrupt MFT record: attribute 0x80 length 4294967295 at {}", file,
                          at));
  }
  {
    MemImage m = edited(file, [](std::span<uint8_t> rec) {
      size_t d = AttrOffset(rec, attrData);
      // Header 0x88 announces 8 length bytes and 8 offset bytes, the widest run whose fields fit
      // 64 bits; with the header that makes 17 bytes.
      uint8_t maximal[17] = {0x88};
      std::memset(maximal + 1, 0xFF, 16);
      std::memcpy(rec.data() + d + le::U16(rec.data() + d + 32), maximal, 17);
    });
    Check(m, "run header 0x88");
  }
  {
    // 200 million records behind one sparse run: refused before anything
    // is sized from the claim.
    MemImage m = edited(0, [](std::span<uint8_t> rec) {
      size_t d = AttrOffset(rec, attrData);
      int64_t real = int64_t{200'000'000} * 1024;
      std::memcpy(rec.data() + d + 48, &real, 8);
      uint8_t sparse[] = {0x04, 0x00, 0x00, 0x00, 0x10, 0x00};  // 2^28 clusters, no LCN
      std::memcpy(rec.data() + d + le::U16(rec.data() + d + 32), sparse, sizeof sparse);
    });
    auto vol = Volume::Open(m);
    ASSERT_FALSE(vol);
    EXPECT_EQ(vol.error().Message(), "ntfs: not a usable NTFS volume: $MFT run at VCN 0 is sparse");
  }
  {
    // The same claim behind a run past the volume's end.
    MemImage m = edited(0, [](std::span<uint8_t> rec) {
      size_t d = AttrOffset(rec, attrData);
      int64_t real = int64_t{200'000'000} * 1024;
      std::memcpy(rec.data() + d + 48, &real, 8);
      // Header 0x14 means 4 length bytes and 1 offset byte: 2^28 clusters starting at LCN 4. The
      // start is low, so it is the length that carries the run past the end.
      uint8_t far[] = {0x14, 0x00, 0x00, 0x00, 0x10, 0x04, 0x00};
      std::memcpy(rec.data() + d + le::U16(rec.data() + d + 32), far, sizeof far);
    });
    auto vol = Volume::Open(m);
    ASSERT_FALSE(vol);
    EXPECT_EQ(vol.error().Message(), "ntfs: not a usable NTFS volume: $MFT run at LCN 4 is past the end of the volume");
  }
}

TEST(Mutants, LoopsAndDoubleLinksEndWithTheSameListing) {
  std::string why;
  const Small* s = SmallImage(&why);
  if (s == nullptr) GTEST_SKIP() << why;
  // The folders Users, Public, Documents and deep, each linked into its parent
  // a second time, so that each level doubles the paths; and Users given a
  // name under its own grandchild, a loop.
  MemImage m(s->bytes);
  // Takes the record number from the low 32 bits of the parent reference in a $FILE_NAME. It works
  // on a copy with the fixups applied and expects 1024-byte records.
  auto parentOf = [&](uint32_t num) {
    size_t at = testing::RecordOffset(m.bytes, num);
    std::vector<uint8_t> rec(m.bytes.begin() + static_cast<long>(at), m.bytes.begin() + static_cast<long>(at + 1024));
    EXPECT_FALSE(applyFixups(rec, 512));
    return static_cast<uint32_t>(le::U64(rec.data() + ValueOffset(rec, AttrOffset(rec, attrFileName))));
  };
  uint32_t deep = parentOf(InoOf(*s, "Users/Public/Documents/deep/sparse.bin"));
  uint32_t documents = parentOf(deep), pub = parentOf(documents), users = parentOf(pub);
  // The two arrays go in pairs: folders[i] gets its second name inside parents[i].
  uint32_t parents[] = {rootRecord, users, pub, documents};
  uint32_t folders[] = {users, pub, documents, deep};
  for (int i = 0; i < 4; ++i) {
    EditRecord(m.bytes, folders[i], [&](std::span<uint8_t> rec) { AddName(rec, RefOf(m.bytes, parents[i]), u"again"); });
  }
  EditRecord(m.bytes, users, [&](std::span<uint8_t> rec) { AddName(rec, RefOf(m.bytes, documents), u"loop"); });
  auto vol = Volume::Open(m);
  ASSERT_TRUE(vol) << vol.error().Message();
  FilesResult r = vol->Files("");
  ASSERT_FALSE(r.err);
  // The count equals that of the undamaged image, so neither the doubled paths nor the loop may
  // add or lose an entry.
  EXPECT_EQ(r.files.size(), s->listing.size());
  FilesResult again = vol->Files("again/again");  // a second path still names Public
  ASSERT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.files.size(), 3u);
}

}  // namespace
}  // namespace vellbrim::ntfs
