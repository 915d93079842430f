/*
 * Checks the listing against answers that come from elsewhere: a JSON listing made together with
 * the image, or the output of ntfsls. Populated makes an image once per geometry, and a test
 * either opens it through OpenImage or copies its bytes into memory, damages one record and opens
 * the copy. A test whose image cannot be made is skipped, not failed. Damage to one file's record
 * must leave Open working and cost one listed file, while damage to record 0 must make Open itself
 * fail.
 */
#include "ntfs/volume.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ntfs/device.h"
#include "ntfs/test_image.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::ntfs {
namespace {

using testing::EditRecord;
using testing::MemImage;
using testsupport::TempDir;

// The listing is an array compared with the files index by index, so its entries must be in the
// byte order of their paths, as FilesResult::files is.
struct Made {
  std::string image;
  nlohmann::json listing;
};

// Populated images, made once per geometry for the whole binary.
const Made* Populated(const std::vector<std::string>& geometry, std::string* why) {
  // Callers keep pointers into this map while later geometries are added; std::map leaves its
  // elements in place on insert, which a vector or a flat map would not.
  static std::map<std::vector<std::string>, Made> made;
  // Static, so the images outlast the test that first asked for them.
  static TempDir dir;
  if (auto it = made.find(geometry); it != made.end()) return &it->second;
  // The options become part of the file name: {"-c", "512"} gives "img-c512" and no options give
  // "img", so geometries do not overwrite each other in the shared folder.
  std::string name = "img";
  for (const std::string& g : geometry) name += g;
  std::vector<std::string> args = geometry;
  args.insert(args.end(), {"--listing", dir / (name + ".json")});
  // A failure is not remembered: the map gets no entry, and the next test with this geometry tries
  // again.
  if (!testing::MakeImage(dir / name, args, why)) return nullptr;
  Made m{dir / name, nlohmann::json::parse(testsupport::ReadText(dir / (name + ".json")))};
  return &made.emplace(geometry, std::move(m)).first->second;
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body. It declares var in the caller's scope, so it cannot be wrapped in a block. Braces do not
// shield commas from the preprocessor, so a geometry with several options must be passed as a
// variable or in parentheses.
#define NEED_IMAGE(var, geometry)                              \
  std::string why_##var;                                       \
  const Made* var = Populated(geometry, &why_##var);           \
  if (var == nullptr) GTEST_SKIP() << why_##var;

// The device is destroyed on return, so the Volume handed back has to answer from the index that
// Open built.
Result<Volume> OpenImage(const std::string& path) {
  auto dev = OpenDevice(path);
  if (!dev) return Fail(dev.error());
  return Volume::Open(**dev);
}

class Geometry : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(Geometry, FilesEqualTheMountsListing) {
  NEED_IMAGE(img, GetParam());
  auto vol = OpenImage(img->image);
  ASSERT_TRUE(vol) << vol.error().Message();
  FilesResult got = vol->Files("");
  ASSERT_FALSE(got.err) << got.err.Message();
  // Must be an ASSERT: the loop below uses the index of a listed file to look into the expected
  // array.
  ASSERT_EQ(got.files.size(), img->listing.size());
  for (size_t i = 0; i < got.files.size(); ++i) {
    const File& f = got.files[i];
    const auto& want = img->listing[i];
    SCOPED_TRACE(want["path"].get<std::string>());
    EXPECT_EQ(f.RelPath, want["path"].get<std::string>());
    EXPECT_EQ(f.Size, want["size"].get<int64_t>());
    // Both parts are joined into nanoseconds: sec 2 and nsec 5 give 2000000005.
    EXPECT_EQ(f.ModTime.sec * 1'000'000'000 + f.ModTime.nsec, want["mtime_ns"].get<int64_t>());
    // The low 48 bits are the record number and the upper 16 the sequence: sequence 3 of record 64
    // is 3 << 48 | 64, which the mask turns back into 64.
    EXPECT_EQ(f.FileID & 0xFFFFFFFFFFFF, want["ino"].get<uint64_t>());
    EXPECT_EQ(f.FileID >> 48, want["seq"].get<uint64_t>());
  }
  // small.txt once more in another folder, base.txt 300 more names.
  EXPECT_EQ(got.stats.HardLinks, 301);
  EXPECT_EQ(got.stats.ReparseSkipped, 1);
  EXPECT_EQ(got.stats.Torn, 0);
  EXPECT_EQ(got.stats.Orphans, 0);
  EXPECT_FALSE(vol->ScanError());
  // Gives 0 for a path that is not listed. The check against 0 below is therefore needed, as two
  // missing paths would otherwise compare equal.
  auto ids = [&](const std::string& p) {
    auto it = std::find_if(got.files.begin(), got.files.end(), [&](const File& f) { return f.RelPath == p; });
    return it == got.files.end() ? 0 : it->FileID;
  };
  EXPECT_NE(ids("other/hardlink.txt"), 0u);
  EXPECT_EQ(ids("other/hardlink.txt"), ids("Users/Public/small.txt"));
}

// Each vector goes to MakeImage as it stands and is also the cache key, so the empty one shares
// its image with the later tests that pass no options.
INSTANTIATE_TEST_SUITE_P(Images, Geometry,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-c", "512"},
                                           std::vector<std::string>{"-c", "65536"},
                                           std::vector<std::string>{"-s", "4096"},
                                           std::vector<std::string>{"-s", "4096", "-c", "8192"}));

TEST(Files, SubdirsByName) {
  NEED_IMAGE(img, std::vector<std::string>{});
  auto vol = OpenImage(img->image);
  ASSERT_TRUE(vol) << vol.error().Message();
  FilesResult base = vol->Files("Users\\Public");
  ASSERT_FALSE(base.err) << base.err.Message();
  std::vector<std::string> paths;
  for (const File& f : base.files) paths.push_back(f.RelPath);
  // Paths start below the listed folder, and byte order puts "D" (0x44) before "s" (0x73).
  EXPECT_EQ(paths, (std::vector<std::string>{"Documents/big.bin", "Documents/deep/sparse.bin", "small.txt"}));
  // Leading, trailing and doubled slashes and "." parts do not change the folder meant, and letter
  // case is ignored.
  for (const char* same : {"/Users/Public/", "users/public", "./Users//Public"}) {
    FilesResult r = vol->Files(same);
    ASSERT_FALSE(r.err) << same;
    EXPECT_EQ(r.files.size(), base.files.size()) << same;
  }
  for (const char* root : {"", "/", "."}) EXPECT_EQ(vol->Files(root).files.size(), img->listing.size());

  struct Case {
    const char* dir;
    Error want;
    const char* text;
  };
  // An existing file is told apart from a missing name. $Extend is a real system folder of NTFS
  // but has to read as not found, and ".." is not followed upwards. The message quotes the path as
  // the caller gave it.
  for (const Case& c : {Case{"Users/Public/small.txt", ErrNotDirectory,
                             "ntfs: that path is a file, not a directory: \"Users/Public/small.txt\""},
                        Case{"Users/nope", ErrNotFound, "ntfs: no such directory on the volume: \"Users/nope\""},
                        Case{"$Extend", ErrNotFound, "ntfs: no such directory on the volume: \"$Extend\""},
                        Case{"..", ErrNotFound, "ntfs: no such directory on the volume: \"..\""}}) {
    FilesResult r = vol->Files(c.dir);
    EXPECT_TRUE(Is(r.err, c.want)) << c.dir;
    EXPECT_EQ(r.err.Message(), c.text);
    EXPECT_TRUE(r.files.empty());
  }
}

TEST(Files, NtfscpImageEqualsNtfsls) {
  TempDir dir;
  std::string why;
  if (!testing::MakeImage(dir / "cp.img", {"--content", "ntfscp"}, &why)) GTEST_SKIP() << why;
  auto vol = OpenImage(dir / "cp.img");
  ASSERT_TRUE(vol) << vol.error().Message();
  FilesResult got = vol->Files("");
  platform::ProcessOptions o;
  o.program = "ntfsls";
  o.args = {"-R", "-l", dir / "cp.img"};
  auto ls = platform::RunProcess(Context::Background(), o);
  ASSERT_TRUE(ls && ls->exit_code == 0);
  // Lines of the root: "<size> <date...> <name>", folders with size 0 are
  // not in this image.
  std::vector<std::pair<std::string, int64_t>> want;
  std::istringstream in(ls->out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    int64_t size;
    // Lines that do not begin with a number are not file entries.
    if (!(l >> size)) continue;
    std::string word, name;
    // Passes over the date's four words; the body is empty because the condition does the reading.
    // What remains of the line is the name, inner spaces included.
    for (int i = 0; i < 4 && l >> word; ++i) {
    }
    std::getline(l >> std::ws, name);
    want.emplace_back(name, size);
  }
  std::vector<std::pair<std::string, int64_t>> have;
  for (const File& f : got.files) have.emplace_back(f.RelPath, f.Size);
  // Only the expected side is sorted, so the comparison also checks that Files returns its names
  // in order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(have, want);
  // Keeps two empty lists from passing as equal.
  EXPECT_EQ(have.size(), 3u);
}

struct Damaged {
  Result<Volume> vol;
  FilesResult files;
};

TEST(Damage, RecordLevelProblemsHideOnlyTheirFiles) {
  NEED_IMAGE(img, std::vector<std::string>{});
  auto bytes = testing::ReadBytes(img->image);
  // A path the listing lacks gives 0, the $MFT's own record, and the damage would then hit that
  // instead of a file.
  auto inoOf = [&](const std::string& p) {
    for (const auto& e : img->listing) {
      if (e["path"] == p) return e["ino"].get<uint32_t>();
    }
    return 0u;
  };
  {
    auto b = bytes;
    uint32_t num = inoOf("Users/Public/Documents/big.bin");
    // Offsets 510 and 511 end the record's first 512-byte stride, where the update sequence number
    // is stored on disk. Flipping all bits of one byte makes it differ whatever its value was.
    b[testing::RecordOffset(b, num) + 510] ^= 0xFF;
    MemImage m(b);
    auto vol = Volume::Open(m);
    ASSERT_TRUE(vol) << vol.error().Message();
    FilesResult r = vol->Files("");
    EXPECT_EQ(r.stats.Torn, 1);
    EXPECT_EQ(vol->ScanError().Message(),
              fmt::format("ntfs: record {}: ntfs: uncertain MFT record (update sequence mismatch)", num));
    EXPECT_TRUE(Is(vol->ScanError(), ErrTornRecord));
    // The torn record costs its own file and nothing else; Files still lists the rest.
    EXPECT_EQ(r.files.size(), img->listing.size() - 1);
  }
  {
    auto b = bytes;
    EditRecord(b, inoOf("empty.txt"), [](std::span<uint8_t> rec) {
      size_t fn = testing::ValueOffset(rec, testing::AttrOffset(rec, attrFileName));
      // A file name value starts with the parent reference: six bytes of record number, then two
      // of sequence. The number still leads to the root, but a sequence changed from, say, 5 to 4
      // no longer matches it, so the name is an orphan.
      rec[fn + 6] ^= 0x01;  // the parent's sequence
    });
    MemImage m(b);
    auto vol = Volume::Open(m);
    ASSERT_TRUE(vol);
    FilesResult r = vol->Files("");
    EXPECT_EQ(r.stats.Orphans, 1);
    EXPECT_EQ(r.files.size(), img->listing.size() - 1);
    EXPECT_TRUE(std::none_of(r.files.begin(), r.files.end(), [](const File& f) { return f.RelPath == "empty.txt"; }));
  }
}

TEST(Damage, VolumeLevelProblemsFailOpen) {
  NEED_IMAGE(img, std::vector<std::string>{});
  auto bytes = testing::ReadBytes(img->image);
  struct Case {
    const char* name;
    std::function<void(std::span<uint8_t>)> edit;
    Error want;
    const char* contains;
  };
  auto data = [](std::span<uint8_t> rec) { return testing::AttrOffset(rec, attrData); };
  std::vector<Case> cases = {
      {"short runs",
       [&](std::span<uint8_t> rec) {
         // Offset 48 of a non-resident attribute holds its data size. Adding 64 MiB there while
         // the runs stay as they are makes the size claim more than they cover.
         size_t d = data(rec);
         uint64_t real = le::U64(rec.data() + d + 48) + (64 << 20);
         std::memcpy(rec.data() + d + 48, &real, 8);
       },
       ErrBadVolume, "runs cover"},
      {"list in record 0",
       [](std::span<uint8_t> rec) {
         size_t si = testing::AttrOffset(rec, attrStandardInformation);
         // Standard information is type 0x10 and an attribute list 0x20, so changing the type's
         // low byte turns one into the other.
         rec[si] = 0x20;
         std::memset(rec.data() + testing::ValueOffset(rec, si), 0, 4);
       },
       ErrMFTAttributeList, "$MFT's data is in an attribute list"},
      {"sparse run",
       [&](std::span<uint8_t> rec) {
         size_t d = data(rec);
         // Offset 32 holds where the run list starts, counted from the attribute's own start.
         size_t pairs = d + le::U16(rec.data() + d + 32);
         auto runs = parseRuns(rec.subspan(pairs, rec.size() - pairs), 0);
         // Taken before the runs are overwritten. The count has to fit 16 bits, as the new run has
         // a two-byte length: header 0x02 means two length bytes and no offset bytes, which marks
         // a sparse run. A total of 300 gives 02 2C 01, and the final 0 ends the list.
         uint16_t total = static_cast<uint16_t>(runs->total());
         // One sparse run as long as the real ones.
         uint8_t sparse[] = {0x02, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 0};
         std::memcpy(rec.data() + pairs, sparse, sizeof sparse);
       },
       ErrBadVolume, "is sparse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so edits do not add up.
    auto b = bytes;
    EditRecord(b, 0, c.edit);
    MemImage m(b);
    auto vol = Volume::Open(m);
    ASSERT_FALSE(vol);
    EXPECT_TRUE(Is(vol.error(), c.want)) << vol.error().Message();
    EXPECT_NE(vol.error().Message().find(c.contains), std::string::npos) << vol.error().Message();
  }
}

}  // namespace
}  // namespace vellbrim::ntfs
