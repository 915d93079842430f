// mft-probe against a real NTFS image: the $MFT side reads an image, the
// walk side the same volume mounted with ntfs-3g.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/little_endian.h"
#include "e2e.h"
#include "ntfs/runlist.h"
#include "ntfs/test_image.h"
#include "ntfs/volume.h"

namespace vellbrim::e2e {
namespace {

// A failed start is recorded with EXPECT, because ASSERT needs a function returning void. The
// caller then goes on with a default-constructed result, so it still has to check the exit code.
platform::ProcessResult RunTool(const std::string& program, std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(env);
  o.timeout = std::chrono::minutes(2);
  auto r = platform::RunProcess(Context::Background(), o);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : platform::ProcessResult{};
}

// A populated image mounted read-write at mnt, with a copy of it taken
// before the mount standing in for the raw device.
class Mounted {
 public:
  // Failure is reported through ok() and why() rather than thrown, so that the test can skip.
  // mounted_ is set only as the last step, after ntfs-3g has exited with 0.
  explicit Mounted(const TempDir& home) : mnt_(home / "mnt") {
    auto made = RunTool("python3", {std::string(VB_NTFS_IMAGES) + "/make_image.py", home / "live.img"});
    if (made.exit_code != 0) {
      why_ = "make_image.py: " + made.err;
      return;
    }
    // From here on writes through the mount reach live.img alone. The comparison test relies on
    // that to make the two sides differ.
    RunTool("cp", {"--sparse=always", home / "live.img", home / "device.img"});
    std::filesystem::create_directory(mnt_);
    auto mount = RunTool("ntfs-3g", {home / "live.img", mnt_});
    if (mount.exit_code != 0) {
      why_ = "cannot mount: " + mount.err;
      return;
    }
    mounted_ = true;
  }
  // The unmount has to come before the temporary folder holding the mount point is removed.
  // Declaring the TempDir before the Mounted object ensures this, as locals are destroyed in
  // reverse order.
  ~Mounted() {
    if (mounted_) RunTool("fusermount", {"-u", mnt_});
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& mnt() const { return mnt_; }

 private:
  std::string mnt_;
  std::string why_;
  bool mounted_ = false;
};

TEST(MftProbe, ComparesTheImageWithTheMount) {
  TempDir home;
  Mounted m(home);
  if (!m.ok()) GTEST_SKIP() << m.why();
  std::string volumes = home.Write(
      "volumes.json", nlohmann::json::array({{{"volume", "E:"}, {"path", m.mnt()}, {"device", home / "device.img"}}})
                          .dump());
  std::vector<std::pair<std::string, std::string>> env = {{"VELLBRIM_VOLUMES", volumes}, {"ProgramData", home.path()}};

  auto same = RunTool(VB_VELLBRIM_EXE, {"mft-probe", "-root", "E:\\"}, env);
  ASSERT_EQ(same.exit_code, 0) << same.err << same.out;
  auto doc = nlohmann::json::parse(same.out);
  EXPECT_EQ(doc["identical"], true);
  EXPECT_EQ(doc["device"], "\\\\.\\E:");
  EXPECT_EQ(doc["mft"]["files"], doc["walk"]["files"]);
  EXPECT_EQ(doc["mft"]["stats"]["reparse_skipped"], 1);
  // Two empty listings would be identical as well; the lower bound rules that out.
  EXPECT_GT(doc["mft"]["files"].template get<int>(), 300);

  // Adds five bytes to a file that is empty in device.img, hence "0" against "5" below. The
  // unnamed stream closes at the end of this statement, so the bytes are written before the probe
  // walks the mount.
  std::ofstream(m.mnt() + "/empty.txt", std::ios::app) << "grown";
  auto differ = RunTool(VB_VELLBRIM_EXE, {"mft-probe", "-root", "E:\\", "-diff", "5"}, env);
  // Exit 3 means that the probe ran and found differences, unlike exit 1 for a side that could not
  // be read.
  ASSERT_EQ(differ.exit_code, 3) << differ.err;
  doc = nlohmann::json::parse(differ.out);
  EXPECT_EQ(doc["identical"], false);
  EXPECT_EQ(doc["differences"]["size_mismatch"]["count"], 1);
  EXPECT_EQ(doc["differences"]["size_mismatch"]["examples"][0],
            nlohmann::json({{"path", "empty.txt"}, {"mft", "0"}, {"walk", "5"}}));

  // A subfolder, and a device named directly as an image file.
  auto sub = RunTool(VB_VELLBRIM_EXE, {"mft-probe", "-root", "E:\\Users\\Public", "-device", home / "device.img"}, env);
  // The file grown above lies outside this subfolder, so both sides agree again and the exit code
  // is back to 0.
  ASSERT_EQ(sub.exit_code, 0) << sub.err << sub.out;
  EXPECT_EQ(nlohmann::json::parse(sub.out)["mft"]["files"], 3);

  // volumes.json has no entry for F:, so opening the device fails. The report is still printed as
  // JSON, with the reason under "mft". The double colon is the device name's own followed by the
  // separator.
  auto missing = RunTool(VB_VELLBRIM_EXE, {"mft-probe", "-root", "F:\\"}, env);
  EXPECT_EQ(missing.exit_code, 1);
  doc = nlohmann::json::parse(missing.out);
  EXPECT_TRUE(doc["mft"]["error"].get<std::string>().starts_with("open \\\\.\\F:: ")) << missing.out;
}

TEST(MftProbe, RootIsRequired) {
  TempDir home;
  auto r = RunTool(VB_VELLBRIM_EXE, {"mft-probe"}, {{"ProgramData", home.path()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "mft-probe: -root is required, e.g. -root E:\\Shared Files\n");
  EXPECT_EQ(r.out, "");
  auto unc = RunTool(VB_VELLBRIM_EXE, {"mft-probe", "-root", "\\\\srv\\share"}, {{"ProgramData", home.path()}});
  EXPECT_EQ(unc.exit_code, 1);
  EXPECT_EQ(unc.err, "mft-probe: ntfs: not a local volume path: \\\\srv\\share\n");
}

// Mapping pairs of one run of n clusters, sparse without lcn.
std::vector<uint8_t> OneRun(uint64_t n, std::optional<int64_t> lcn) {
  // Smallest number of bytes that holds v. A signed value also needs its top bit free: 200 fits
  // one byte as a length but takes two as an lcn, or it would read back as negative. A negative v
  // never shifts down to 0 and takes all 8 bytes.
  auto width = [](uint64_t v, bool sign) {
    int w = 1;
    while (w < 8 && (sign ? (static_cast<int64_t>(v) >> (8 * w - 1)) != 0 : (v >> (8 * w)) != 0)) ++w;
    return w;
  };
  int lw = width(n, false), ow = lcn ? width(static_cast<uint64_t>(*lcn), true) : 0;
  // The low four bits give the size of the length field, the high four that of the lcn. A run of
  // 300 clusters at lcn 200 becomes 22 2C 01 C8 00 00, and a sparse one 02 2C 01 00, where a zero
  // lcn size marks the hole.
  std::vector<uint8_t> out{static_cast<uint8_t>(ow << 4 | lw)};
  for (int i = 0; i < lw; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (int i = 0; i < ow; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(*lcn) >> (8 * i)));
  // A zero header byte ends the list of runs.
  out.push_back(0);
  return out;
}

// Replaces the mapping pairs of the non-resident attribute at pos, moving
// the attributes after it.
void SetPairs(std::span<uint8_t> rec, size_t pos, const std::vector<uint8_t>& pairs) {
  size_t len = le::U32(rec.data() + pos + 4), at = le::U16(rec.data() + pos + 32);
  // Attributes are kept at multiples of 8 bytes: pairs starting at 64 and 9 bytes long give (64 +
  // 9 + 7) / 8 * 8 = 80.
  size_t grown = (at + pairs.size() + 7) / 8 * 8;
  size_t used = le::U32(rec.data() + 24);
  // Checked before any byte changes. A failure returns from this function only, so the caller
  // carries on with the record as it was.
  ASSERT_LE(used + grown - len, le::U32(rec.data() + 28));  // the record's allocated size
  // The tail moves first, since a longer attribute would overwrite its start. The two ranges can
  // overlap, which memcpy does not allow.
  std::memmove(rec.data() + pos + grown, rec.data() + pos + len, used - pos - len);
  std::memset(rec.data() + pos + at, 0, grown - at);
  std::memcpy(rec.data() + pos + at, pairs.data(), pairs.size());
  // Both the attribute's length and the record's used size must follow the move, or a reader would
  // look for the next attribute in the wrong place.
  le::Store32(rec.data() + pos + 4, static_cast<uint32_t>(grown));
  le::Store32(rec.data() + 24, static_cast<uint32_t>(used + grown - len));
}

// Inserts attr before the end marker of rec; false when it does not fit.
bool AddAttribute(std::span<uint8_t> rec, std::span<const uint8_t> attr) {
  size_t end = ntfs::testing::AttrOffset(rec, ntfs::attrEnd);
  if (end == 0) end = le::U16(rec.data() + 20);
  size_t used = le::U32(rec.data() + 24);
  // Decided before anything is written, so false leaves the record untouched. In a record of 1024
  // bytes with 700 used, an attribute of up to 316 bytes fits.
  if (used + attr.size() > rec.size() - 8) return false;
  // The moved tail includes the end marker, which therefore still closes the list after the
  // insertion.
  std::memmove(rec.data() + end + attr.size(), rec.data() + end, used - end);
  std::memcpy(rec.data() + end, attr.data(), attr.size());
  le::Store32(rec.data() + 24, static_cast<uint32_t>(used + attr.size()));
  return true;
}

// Damaged and hostile images, each made from a small real one, read by
// mft-probe within a time and memory limit: each ends with a report and exit
// 0, 1 or 3, never a crash, a hang, a sanitizer report or memory that grows
// with what the image claims.
TEST(MftProbe, HostileImagesEndCleanly) {
  TempDir home;
  std::string why;
  if (!ntfs::testing::MakeImage(home / "small.img", {"--size", "8", "--listing", home / "small.json"}, &why)) {
    GTEST_SKIP() << why;
  }
  const std::vector<uint8_t> image = ntfs::testing::ReadBytes(home / "small.img");
  const auto listing = nlohmann::json::parse(Slurp(home / "small.json"));
  // Looks up a record number by path in the listing written along with the image. An unknown path
  // fails the test but still returns 0, as a lambda with a result cannot use ASSERT.
  auto ino = [&](const std::string& path) {
    for (const auto& e : listing) {
      if (e["path"] == path) return e["ino"].get<uint32_t>();
    }
    ADD_FAILURE() << path;
    return uint32_t{0};
  };
  auto boot = ntfs::parseBoot(image);
  ASSERT_TRUE(boot);
  const uint32_t base = ino("many/base.txt");  // 300 names, a non-resident attribute list
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  using Image = std::vector<uint8_t>;
  using Doc = nlohmann::json;

  // Record 0 describes the $MFT itself, so changing its data attribute changes where, and how far,
  // a reader looks for all other records.
  auto mftData = [](Image& img, auto edit) {
    ntfs::testing::EditRecord(img, 0, [&](std::span<uint8_t> rec) { edit(rec, ntfs::testing::AttrOffset(rec, ntfs::attrData)); });
  };
  // Raises the data size at offset 48 by less than one record in both uses, leaving a partial
  // record at the end that must not cost any file. The returned function runs after growMFT has
  // returned, so it captures by value.
  auto growMFT = [&](int64_t by) {
    return [=](Image& img) {
      mftData(img, [&](std::span<uint8_t> rec, size_t d) { le::Store64(rec.data() + d + 48, le::U64(rec.data() + d + 48) + by); });
    };
  };
  // This boot sector byte is signed: a positive value counts clusters, a negative one is a power
  // of two in bytes. 0xF0 is -16 and so claims records of 65536 bytes.
  auto recordSize = [](uint8_t v) { return [=](Image& img) { img[64] = v; }; };
  // The $MFT as one run of n clusters at its own place, the volume's size
  // unknown so that only the run itself can be refused.
  auto mftRun = [&](uint64_t n, bool sparse) {
    return [=, lcn = boot->MFTLCN](Image& img) {
      std::memset(img.data() + 40, 0, 8);
      mftData(img, [&](std::span<uint8_t> rec, size_t d) {
        SetPairs(rec, d, OneRun(n, sparse ? std::nullopt : std::optional<int64_t>(lcn)));
      });
    };
  };
  auto listRun = [&](uint64_t n, bool sparse) {
    return [=](Image& img) {
      ntfs::testing::EditRecord(img, base, [&](std::span<uint8_t> rec) {
        size_t l = ntfs::testing::AttrOffset(rec, ntfs::attrAttributeList);
        // Reads the present pairs to learn where the list really starts. The run that replaces
        // them keeps that place, so only its length is false.
        std::vector<uint8_t> pairs(rec.begin() + l + le::U16(rec.data() + l + 32), rec.begin() + l + le::U32(rec.data() + l + 4));
        auto first = ntfs::parseRuns(pairs, 0);
        ASSERT_TRUE(first && !first->runs.empty());
        SetPairs(rec, l, OneRun(n, sparse ? std::nullopt : std::optional<int64_t>(first->runs[0].lcn)));
      });
    };
  };
  // base.txt's list, naming its extension records, given to 100 other
  // records as well.
  auto sharedList = [&](Image& img) {
    std::vector<uint8_t> attr;
    ntfs::testing::EditRecord(img, base, [&](std::span<uint8_t> rec) {
      size_t l = ntfs::testing::AttrOffset(rec, ntfs::attrAttributeList);
      attr.assign(rec.begin() + l, rec.begin() + l + le::U32(rec.data() + l + 4));
    });
    int given = 0;
    uint64_t records = 0;
    mftData(img, [&](std::span<uint8_t> rec, size_t d) { records = le::U64(rec.data() + d + 48) / boot->RecordSize; });
    for (uint32_t n = ntfs::firstUserRecord; given < 100 && n < records; ++n) {
      size_t at = ntfs::testing::RecordOffset(img, n);
      // Passes over base.txt itself, slots without a record and records not in use, whose flag bit
      // 0 is clear.
      if (n == base || std::memcmp(img.data() + at, "FILE", 4) != 0 || (img[at + 22] & 1) == 0) continue;
      ntfs::testing::EditRecord(img, n, [&](std::span<uint8_t> rec) {
        // Counts a record only if it had no list before and the copy fitted, so given is the
        // number of records really changed.
        if (ntfs::testing::AttrOffset(rec, ntfs::attrAttributeList) == 0 && AddAttribute(rec, attr)) ++given;
      });
    }
    // The check for at least 100 torn records means something only if all 100 copies were placed.
    ASSERT_EQ(given, 100);
  };
  // Each size is the largest int64_t, so adding the second overflows a plain sum. The check
  // expects the total to stay at that maximum.
  auto hugeFiles = [&](Image& img) {
    for (const char* path : {"Users/Public/Documents/big.bin", "Users/Public/Documents/deep/sparse.bin"}) {
      ntfs::testing::EditRecord(img, ino(path), [&](std::span<uint8_t> rec) {
        le::Store64(rec.data() + ntfs::testing::AttrOffset(rec, ntfs::attrData) + 48, static_cast<uint64_t>(kMax));
      });
    }
  };
  auto refused = [](const Doc& d) {
    EXPECT_TRUE(d["mft"]["error"].get<std::string>().starts_with("ntfs: not a usable NTFS volume: ")) << d["mft"];
  };
  auto listTorn = [](const Doc& d) { EXPECT_GE(d["mft"]["stats"]["torn"].get<int>(), 1) << d["mft"]; };
  auto allListed = [&](const Doc& d) { EXPECT_EQ(d["mft"]["files"], listing.size()) << d["mft"]; };

  // Lengths around the points where clusters times cluster size overflows. With clusters of 4096
  // bytes, 2^52 clusters make 2^64 bytes, which wraps to 0 in 64 bits, and c63 clusters make 2^63,
  // one more than int64_t holds.
  const uint64_t c52 = uint64_t{1} << 52, c63 = (uint64_t{1} << 63) / static_cast<uint64_t>(boot->ClusterSize);
  // One damaged image: mutate changes a fresh copy, and check looks at the report. A null check
  // leaves only the limits and exit codes that the loop applies to every mutant.
  struct Mutant {
    std::string name;
    std::function<void(Image&)> mutate;
    std::function<void(const Doc&)> check;
  };
  const std::vector<Mutant> mutants = {
      {"$MFT size +100", growMFT(100), allListed},
      {"$MFT size +record-8", growMFT(boot->RecordSize - 8), allListed},
      {"record size byte 0x13", recordSize(0x13), nullptr},
      {"record size byte 0xF0", recordSize(0xF0), nullptr},
      {"record size byte 0x80", recordSize(0x80), nullptr},
      {"$MFT run 2^52-1", mftRun(c52 - 1, false), refused},
      {"$MFT run 2^52", mftRun(c52, false), refused},
      {"$MFT run 2^63/cluster", mftRun(c63, false), refused},
      {"$MFT sparse run 2^52-1", mftRun(c52 - 1, true), refused},
      {"$MFT sparse run 2^52", mftRun(c52, true), refused},
      {"$MFT sparse run 2^63/cluster", mftRun(c63, true), refused},
      {"list run 2^52-1", listRun(c52 - 1, false), listTorn},
      {"list run 2^52", listRun(c52, false), listTorn},
      {"list run 2^63/cluster", listRun(c63, false), listTorn},
      {"list sparse run 2^52-1", listRun(c52 - 1, true), nullptr},
      {"list sparse run 2^52", listRun(c52, true), nullptr},
      {"list sparse run 2^63/cluster", listRun(c63, true), nullptr},
      {"list shared by 100 records", sharedList,
       [&](const Doc& d) {
         EXPECT_GE(d["mft"]["stats"]["torn"].get<int>(), 100) << d["mft"];
         EXPECT_LE(d["mft"]["files"].get<size_t>(), listing.size()) << d["mft"];
       }},
      {"two files of 2^63-1 bytes", hugeFiles, [&](const Doc& d) { EXPECT_EQ(d["mft"]["bytes"], kMax) << d["mft"]; }},
  };

  // The walk side sees an empty folder, so a mutant whose files can still be listed differs from
  // it and may end with exit 3.
  std::filesystem::create_directory(home / "empty");
  std::string volumes = home.Write(
      "volumes.json", nlohmann::json::array({{{"volume", "E:"}, {"path", home / "empty"}}}).dump());
  for (const Mutant& m : mutants) {
    SCOPED_TRACE(m.name);
    Image img = image;
    m.mutate(img);
    // The unnamed stream is closed when the statement ends, so the whole image is on disk before
    // the probe opens it.
    std::ofstream(home / "mutant.img", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    platform::ProcessOptions o;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves far more address space than it uses: its own
    // limit on resident memory stands in for prlimit.
    o.program = VB_VELLBRIM_EXE;
    o.env = {{"ASAN_OPTIONS", "hard_rss_limit_mb=1024"}};
#else
    // prlimit caps the address space at 1 GiB and then runs the program named after its options.
    // The probe's own arguments must therefore be appended behind it.
    o.program = "prlimit";
    o.args = {"--as=1073741824", VB_VELLBRIM_EXE};
#endif
    for (std::string a : std::vector<std::string>{"mft-probe", "-root", "E:\\", "-device", home / "mutant.img"}) {
      o.args.push_back(a);
    }
    // Appended rather than assigned, to keep the ASAN_OPTIONS entry of a sanitizer build.
    o.env.insert(o.env.end(), {{"VELLBRIM_VOLUMES", volumes}, {"ProgramData", home.path()}});
    o.timeout = std::chrono::seconds(30);
    auto r = platform::RunProcess(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->exit_code == 0 || r->exit_code == 1 || r->exit_code == 3) << r->exit_code << "\n" << r->err;
    EXPECT_EQ(r->err.find("Sanitizer"), std::string::npos) << r->err;
    // Undefined behaviour reports can be printed without changing the exit code, so the text is
    // searched too.
    EXPECT_EQ(r->err.find("runtime error"), std::string::npos) << r->err;
    // With exceptions turned off, broken JSON comes back as a discarded value, and the next line
    // can show the output that caused it.
    auto doc = nlohmann::json::parse(r->out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r->out << r->err;
    if (m.check) m.check(doc);
  }
}

}  // namespace
}  // namespace vellbrim::e2e
