// local-selftest, local-restore and local-recover over stores written by the
// store library on a temporary folder mapped as volume E: (NTFS), beside an
// exFAT volume X: and the share \\nas\store.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "local/disk.h"
#include "local/selftest.h"
#include "local/vm.h"
#include "local/volume_target.h"
#include "platform/volumes.h"
#include "testing/support/crash.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;

// Runs local-selftest, local-restore and local-recover against stores that the test process builds
// itself with the store library. Map creates the folders behind the volumes and writes one JSON
// map that both sides use: map_ applies it here, and env_ hands it to the command. MakeStore
// applies the generations in order; a test may then damage the store or cut a write short, run the
// command, and compare exit code, text and file bytes. Generations differ in known blocks, which
// makes replay counts and rollback records predictable.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBlock = 4 * kMiB;
constexpr char kVM[] = "App Server";
constexpr char kDisk[] = "SCSI-0-0";

// 9 MiB in three blocks, block 1 all zeros; each later generation changes
// the blocks in changed.
std::string NextGen(std::string prev, const std::vector<uint64_t>& changed, uint64_t seed) {
  for (uint64_t i : changed) {
    // The last block is short: for i = 2 it is 9 - 8 = 1 MiB. With this image an index of 3 makes
    // the subtraction wrap, and replace then throws, so changed must name blocks inside prev.
    std::string b = testsupport::RandomBytes(std::min(kBlock, prev.size() - i * kBlock), seed + i);
    prev.replace(i * kBlock, b.size(), b);
  }
  return prev;
}

std::vector<std::string> Generations() {
  std::string g1 = testsupport::RandomBytes(9 * kMiB, 1);
  // Later generations never touch block 1, so these zeros are in all three. They matter for fixed
  // output, where they must take real space, and for dynamic output, where they are left out.
  std::fill_n(g1.begin() + kBlock, kBlock, '\0');
  // The seeds are kept apart so that a rewritten block gets new bytes: block 0 uses seed 20 here,
  // and block 2 uses 30 + 2 = 32 below.
  std::string g2 = NextGen(g1, {0}, 20);
  std::string g3 = NextGen(g2, {2}, 30);
  return {g1, g2, g3};
}

// The fixed-disk footer checked field by field, without the store's code.
void ExpectVHDFooter(const std::string& file, uint64_t size) {
  // A wrong size must end the check here, since the code below reads the 512 bytes that follow the
  // image.
  ASSERT_EQ(file.size(), size + 512);
  const auto* f = reinterpret_cast<const uint8_t*>(file.data() + size);
  // Footer numbers are stored with the high byte first: the bytes 00 00 00 02 at 60 give 2, the
  // type of a fixed disk.
  auto be = [&](int at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | f[at + i];
    return v;
  };
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f), 8), "conectix");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f + 28), 4), "vlbk");
  EXPECT_EQ(be(40, 8), size);
  EXPECT_EQ(be(48, 8), size);
  EXPECT_EQ(be(60, 4), 2u);
  uint32_t sum = 0;
  // The checksum is the inverted sum of the footer's bytes, with its own four, 64 to 67, counted
  // as zero.
  for (int i = 0; i < 512; i++) sum += (i >= 64 && i < 68) ? 0 : f[i];
  EXPECT_EQ(be(64, 4), uint32_t(~sum));
  // A UUID starts at 68; these two checks want version 4 and the standard variant, whose top bits
  // are 10.
  EXPECT_EQ(f[68 + 6] >> 4, 4);
  EXPECT_EQ(f[68 + 8] >> 6, 2);
}

class LocalStoreTest : public ::testing::Test {
 protected:
  // Map runs while map_ is being initialized, so it may use just the members declared above map_:
  // home_, dir_ and map_file_. Moving map_ up would break it. env_ is filled afterwards because it
  // needs the file name that Map set.
  LocalStoreTest() : map_(Map()) {
    gens_ = Generations();
    env_ = {{platform::kVolumesSetting, map_file_}};
  }

  platform::VolumeMap Map() {
    for (const char* sub : {"e", "x", "n", "nas"}) ::mkdir((dir_ / sub).c_str(), 0750);
    // Doubled braces are literal for fmt. Backslashes stay as written in a raw string and JSON
    // then halves them, so the remote is \\nas\store.
    std::string json = fmt::format(R"([
      {{"volume": "E:", "path": "{0}/e", "filesystem": "NTFS"}},
      {{"volume": "X:", "path": "{0}/x", "filesystem": "exFAT"}},
      {{"volume": "N:", "path": "{0}/n", "drivetype": "remote", "remote": "\\\\nas\\store"}},
      {{"volume": "\\\\nas\\store", "path": "{0}/nas", "filesystem": "NTFS"}}
    ])", dir_.path());
    map_file_ = dir_.Write("volumes.json", json);
    Result<platform::VolumeMap> m = platform::VolumeMap::Parse(json);
    // EXPECT and an empty map are used because ASSERT cannot leave a function that returns a
    // value.
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : platform::VolumeMap();
  }

  RunResult Run(std::vector<std::string> args) {
    return Vellbrim(home_.path(), std::move(args), "", env_);
  }

  // Turns a path relative to E:, with forward slashes, into the real path on the test machine.
  std::string Host(const std::string& rel) const { return dir_ / ("e/" + rel); }

  std::shared_ptr<local::VolumeTarget> Target(const std::string& root) {
    Result<std::shared_ptr<local::VolumeTarget>> t = local::OpenVolumeTarget(root);
    EXPECT_TRUE(t) << t.error().Message();
    // A failed open records a test failure and returns null; MakeStore stops on that.
    return t ? *t : nullptr;
  }

  // A store at E:\<root> (or at the target t) with one VM and its disk
  // holding gens.
  void MakeStore(const std::string& root, const std::vector<std::string>& gens,
                 std::shared_ptr<local::VolumeTarget> t = nullptr) {
    // With a target given, root is ignored. The share tests use this, because their store is not
    // under E:.
    if (!t) t = Target("E:\\" + root);
    ASSERT_TRUE(t);
    Result<local::VM> vm = local::CreateVM(t, "vms/vm-1", kVM, "store-1");
    ASSERT_TRUE(vm) << vm.error().Message();
    Result<local::Disk> d = vm->CreateDiskAt(kDisk, "SCSI:0:0");
    ASSERT_TRUE(d) << d.error().Message();
    // Generations are numbered from 1, so gens[0] becomes generation 1. A failed ASSERT in Apply
    // leaves only Apply, not this loop.
    for (size_t i = 0; i < gens.size(); i++) Apply(*d, i + 1, gens[i], {});
  }

  void Apply(local::Disk& d, uint64_t n, const std::string& img, const local::ApplyOptions& o) {
    local::memChange cs(img, std::nullopt, "");
    local::ApplyResult r;
    // Error is true when something went wrong, the opposite of Result, hence ASSERT_FALSE here and
    // ASSERT_TRUE on results.
    Error err = d.Apply(n, cs, o, r);
    ASSERT_FALSE(err) << err.Message();
  }

  Result<local::Disk> Open(const std::string& root) {
    return local::OpenDisk(Target("E:\\" + root), std::string("vms/vm-1/") + kDisk);
  }

  // Every file under E: with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    // Covers regular files under E: only; a new empty folder or a change on the share does not
    // show up in a comparison.
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "e")) {
      if (e.is_regular_file()) out[e.path().string()] = testsupport::ReadText(e.path().string());
    }
    return out;
  }

  TempDir home_;
  TempDir dir_;
  std::string map_file_;
  platform::ScopedVolumeMap map_;
  EnvList env_;
  std::vector<std::string> gens_;
};

TEST_F(LocalStoreTest, SelfTestPassesOnNTFSAndRefusesExFAT) {
  RunResult r = Run({"local-selftest", "-path", "E:\\vbtest"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("\nSELFTEST PASSED\n")) << r.out;
  // The steps themselves are not fixed here, just that there are more than five lines of output.
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 5);
  EXPECT_EQ(r.err, "");

  // On exFAT the reason is wanted twice, in the verdict on stdout and in the error line on stderr.
  r = Run({"local-selftest", "-path", "X:\\vbtest"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("SELFTEST FAILED: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the store needs NTFS or ReFS"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find("the store needs NTFS or ReFS"), std::string::npos) << r.err;

  r = Run({"local-selftest", "-config", "c.json", "-path", "E:\\vbtest"});
  // An unknown flag is a usage error with code 2, while the missing -path below is refused with
  // code 1.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -config"), std::string::npos) << r.err;
  r = Run({"local-selftest"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: -path is required, for example -path E:\\vellbrim\n");
}

TEST_F(LocalStoreTest, RestoresFixedAndDynamicDisks) {
  MakeStore("s", gens_);
  ASSERT_EQ(::mkdir(Host("r").c_str(), 0750), 0);
  const std::string root = Target("E:\\s")->Root();

  // An older generation as a fixed VHD: not checked against the map.
  RunResult r = Run({"local-restore", "-config", "none.json", "-path", "E:\\s", "-vm", kVM, "-gen",
                     "2", "-out", "E:\\r\\g2.vhd"});
  // none.json was never created and the restore still works, so -config does not need an existing
  // file here.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 9 MiB is about 0.0088 GiB, printed as 0.01. Three blocks are counted as restored although
  // block 1 is all zeros.
  EXPECT_EQ(r.out, "store    : " + root + "  vm \"App Server\"  disk SCSI-0-0\n"
                   "generation: 2 of 3 (oldest restorable 0)  size 0.01 GiB\n"
                   "restored : 3 blocks, 0.01 GiB\n"
                   "verified : not possible for a generation older than the map (newest is 3)\n"
                   "wrote    : E:\\r\\g2.vhd (fixed VHD: raw image plus footer)\n"
                   "next     : Convert-VHD -Path <file> -DestinationPath <file>.vhdx -VHDType "
                   "Dynamic\n");
  std::string vhd = testsupport::ReadText(Host("r/g2.vhd"));
  EXPECT_TRUE(vhd.compare(0, gens_[1].size(), gens_[1]) == 0);
  ExpectVHDFooter(vhd, gens_[1].size());
  struct stat st;
  ASSERT_EQ(::stat(Host("r/g2.vhd").c_str(), &st), 0);
  // st_blocks counts allocated units of 512 bytes. A hole in place of block 1 would leave about 5
  // MiB, less than the 9 MiB wanted.
  EXPECT_GE(uint64_t(st.st_blocks) * 512, gens_[1].size()) << "zero blocks must be written";
  if (testsupport::HaveQemuImg()) {
    testsupport::QemuImgRun info = testsupport::QemuImg({"info", "-f", "vpc", Host("r/g2.vhd")});
    EXPECT_EQ(info.exit_code, 0) << info.out;
    EXPECT_NE(info.out.find("file format: vpc"), std::string::npos) << info.out;
    // qemu-img sizes a disk of an unknown creator by its geometry unless
    // told to take the footer's current size.
    info = testsupport::QemuImg(
        {"info", "--image-opts", "driver=vpc,force_size_calc=current_size,file.filename=" +
                                     Host("r/g2.vhd")});
    // 9 MiB is 9 * 1048576 = 9437184 bytes, without the 512 of the footer.
    EXPECT_NE(info.out.find("virtual size: 9 MiB (9437184 bytes)"), std::string::npos) << info.out;
  }

  // The newest one replaces the existing file and is checked.
  r = Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-out", "E:\\r\\g2.vhd"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Without -gen the newest generation is taken. The map describes that one, so here the blocks
  // can be verified.
  EXPECT_NE(r.out.find("generation: 3 of 3 (oldest restorable 0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nverified : 3 blocks against the map, 0 mismatches\n"), std::string::npos)
      << r.out;
  vhd = testsupport::ReadText(Host("r/g2.vhd"));
  EXPECT_TRUE(vhd.compare(0, gens_[2].size(), gens_[2]) == 0);
  ExpectVHDFooter(vhd, gens_[2].size());

  // A refused restore leaves the existing file as it was, and nothing else.
  r = Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-gen", "7", "-out", "E:\\r\\g2.vhd"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: local: generation 7 is newer than 3\n");
  // vhd holds generation 3 from the restore before, so equality shows that the refusal left the
  // output alone.
  EXPECT_EQ(testsupport::ReadText(Host("r/g2.vhd")), vhd);

  // A dynamic VHDX of generation 1 (its zero block never written).
  r = Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-gen", "1", "-vhdx", "-out",
           "E:\\r\\g1.vhdx"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("wrote    : E:\\r\\g1.vhdx (dynamic VHDX: one pass, no conversion)\n"
                              "next     : attach it as it is, or convert it to a fixed disk first "
                              "if the VM lives on one\n"))
      << r.out;
  if (testsupport::HaveQemuImg()) {
    const std::string raw = dir_.Write("g1.raw", gens_[0]);
    testsupport::QemuImgRun check =
        testsupport::QemuImg({"check", "-f", "vhdx", Host("r/g1.vhdx")});
    EXPECT_EQ(check.exit_code, 0) << check.out;
    // Comparing contents with a raw copy shows that the unwritten block reads back as zeros.
    testsupport::QemuImgRun cmp =
        testsupport::QemuImg({"compare", "-f", "vhdx", "-F", "raw", Host("r/g1.vhdx"), raw});
    EXPECT_EQ(cmp.exit_code, 0) << cmp.out;
  } else {
    GTEST_LOG_(INFO) << testsupport::kNoQemuImg;
  }

  // A VHDX never replaces.
  const std::string before = testsupport::ReadText(Host("r/g1.vhdx"));
  r = Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-vhdx", "-out", "E:\\r\\g1.vhdx"});
  // Unlike the fixed VHD above, an existing VHDX is refused, and the bytes read before must still
  // be there.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: E:\\r\\g1.vhdx already exists: remove it or choose another -out\n");
  EXPECT_EQ(testsupport::ReadText(Host("r/g1.vhdx")), before);

  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(Host("r"))) {
    EXPECT_TRUE(e.path().filename().string().starts_with("g1.vhdx") ||
                e.path().filename() == "g2.vhd")
        << e.path();
  }
}

// A share root, and a network drive standing for it, reach the store
// through the share layer; the account's password never shows.
TEST_F(LocalStoreTest, ReadsAStoreOnAShare) {
  // The share path is opened in this process through map_, with a default Credential, to build the
  // store the command will read.
  Result<std::shared_ptr<local::VolumeTarget>> t =
      local::OpenPathTarget("\\\\nas\\store\\s", local::Credential{});
  ASSERT_TRUE(t) << t.error().Message();
  MakeStore("", gens_, *t);
  RunResult r = Run({"local-recover", "-path", "\\\\nas\\store\\s", "-vm", kVM, "-share-user",
                     " backup ", "-share-secret", "s3cret"});
  // The user name has a space at both ends and the command still succeeds.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("store     : \\\\nas\\store\\s\n")) << r.out;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos);

  r = Run({"local-restore", "-path", "N:\\s", "-vm", kVM, "-gen", "1", "-out", "E:\\g1.vhd"});
  EXPECT_EQ(r.code, 0) << r.err;
  // N: is mapped as a remote drive for \\nas\store, so the store is reported by its share path and
  // not by the drive letter.
  EXPECT_TRUE(r.out.starts_with("store    : \\\\nas\\store\\s  vm")) << r.out;
  std::string vhd = testsupport::ReadText(Host("g1.vhd"));
  EXPECT_TRUE(vhd.compare(0, gens_[0].size(), gens_[0]) == 0);
}

TEST_F(LocalStoreTest, RecoverRollsBackAnInterruptedWrite) {
  // One place to stop a write: point names it, in_recover says that it lies in Recover and not in
  // Apply, and replayed is the number of blocks the later local-recover has to put back.
  struct Case {
    const char* point;
    bool in_recover;
    int replayed;
  };
  // Generation 4 changes blocks 0 and 2, so two is the most that can be replayed; the three Apply
  // points stop with 0, 1 and 2 of them to undo. The Recover rows expect 2 again, because a repair
  // cut short is done over from the start.
  const std::vector<Case> cases = {
      {local::kCrashApply1, false, 0},
      {local::kCrashApply2, false, 1},
      {local::kCrashApply3, false, 2},
      {local::kCrashRecoverReplayed, true, 2},
      {local::kCrashRecoverMapTmp, true, 2},
  };
  const std::string g4 = NextGen(gens_[2], {0, 2}, 40);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    // Each case gets its own store, c1 to c5, so one case cannot affect the next.
    const std::string store = fmt::format("c{}", ++n);
    const std::string path = "E:\\" + store;
    MakeStore(store, gens_);
    local::ApplyOptions o;
    o.SyncEvery = 1;
    if (c.in_recover) {
      Result<local::Disk> d = Open(store);
      ASSERT_TRUE(d);
      // Recover needs an interrupted write to work on. Apply is made to stop with an error here,
      // which is why its result is checked with ASSERT_TRUE.
      o.CrashPhase = 3;
      local::memChange cs(g4, std::nullopt, "");
      local::ApplyResult res;
      ASSERT_TRUE(d->Apply(4, cs, o, res));
    }
    // The callback opens the store anew instead of sharing a handle, so it starts from what is on
    // disk.
    Error crashed = testsupport::CrashAt(c.point, [&]() -> Error {
      Result<local::Disk> d = Open(store);
      if (!d) return d.error();
      if (c.in_recover) {
        int replayed = 0;
        return d->Recover(replayed);
      }
      local::memChange cs(g4, std::nullopt, "");
      local::ApplyResult res;
      return d->Apply(4, cs, o, res);
    });
    ASSERT_FALSE(crashed) << crashed.Message();

    const std::string out = "E:\\" + store + "-after.vhd";
    RunResult r = Run({"local-restore", "-path", path, "-vm", kVM, "-out", out});
    // Before the repair a restore must refuse, name both generations, give the exact recover
    // command, and leave no output file.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: " + path +
                         " is mid-write: generation 4 is still in flight (txn.json) while "
                         "store.json records generation 3, so current.img does not match "
                         "current.map and a restore would serve the wrong bytes; run `vellbrim "
                         "local-recover -path " + path +
                         " -vm \"App Server\" -disk SCSI-0-0` first\n");
    EXPECT_FALSE(fs::exists(Host(store + "-after.vhd")));

    // Opened before the repair: its metadata still describes generation 3, and the digest taken
    // from it is what the repaired map has to match.
    Result<local::Disk> d = Open(store);
    ASSERT_TRUE(d) << d.error().Message();
    // head and tail are the same for the run that repairs and for the second one that finds
    // nothing to do.
    const std::string head = fmt::format(
        "store     : {}\n"
        "vm        : \"App Server\" (vms/vm-1)\n"
        "disk      : SCSI-0-0 (vms/vm-1/SCSI-0-0)\n"
        "committed : generation 3, size 0.01 GiB, oldest restorable 0\n",
        Target(path)->Root());
    const std::string tail = fmt::format(
        "verified  : current.map sha256 {} matches store.json; txn.json is gone\n"
        "result    : consistent at generation 3; local-restore can read this store now\n",
        d->Meta().MapSHA256);
    // Without -disk the VM's only disk is chosen; the repeat below names it and must print the
    // same head.
    r = Run({"local-recover", "-path", path, "-vm", kVM});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, head +
                         "txn       : generation 4 was in flight, store.json still records "
                         "generation 3; rollback rb-000004.dat\n"
                         "writing   : replaying the rollback into current.img and current.map "
                         "(this command writes to the store)\n" +
                         fmt::format("recovered : rolled back - {} block(s) replayed from "
                                     "rb-000004.dat; the store still serves generation 3\n",
                                     c.replayed) +
                         tail);

    // A second run finds no marker, yet it still verifies the map and ends with code 0.
    r = Run({"local-recover", "-path", path, "-vm", kVM, "-disk", kDisk});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, head +
                         "txn       : none - no interrupted write on this store\n"
                         "writing   : nothing to repair; verifying what is on disk\n"
                         "recovered : nothing to do - no transaction was present\n" +
                         tail);

    r = Run({"local-restore", "-path", path, "-vm", kVM, "-out", out});
    EXPECT_EQ(r.code, 0) << r.err;
    // Generation 3 comes back byte for byte, followed by the 512 bytes of the footer, with nothing
    // of g4 in it.
    std::string vhd = testsupport::ReadText(Host(store + "-after.vhd"));
    EXPECT_TRUE(vhd.size() == gens_[2].size() + 512 &&
                vhd.compare(0, gens_[2].size(), gens_[2]) == 0);
  }
}

// Markers that need no replay: one left by a write that committed, which
// does not stop a restore, and one whose rollback file never landed, which
// does until local-recover drops it.
TEST_F(LocalStoreTest, MarkersWithoutAReplay) {
  // restore_code is the exit code of a restore tried while the marker is still there: 0 for the
  // committed write, 1 for one in flight.
  struct Case {
    const char* marker;
    int restore_code;
    std::string lines;
    std::string rb = "";  // the pending rollback file, when there is one
  };
  // store.json records generation 3, so a marker for 3 is a leftover while one for 4 is a write in
  // flight. The last row adds a rollback file of 9 bytes, shorter than the 34-byte header, and it
  // is handled like one that never landed.
  const std::vector<Case> cases = {
      {R"({"gen": 3, "rb": "rb-000003.dat"})", 0,
       "txn       : generation 3 was in flight, but store.json already records generation 3: "
       "the write committed\n"
       "writing   : dropping the leftover marker (this command writes to the store)\n"
       "recovered : marker dropped only - generation 3 had committed, so no blocks were "
       "replayed\n"},
      {R"({"gen": 4, "rb": "rb-000004.dat"})", 1,
       "txn       : generation 4 was in flight, store.json still records generation 3; rollback "
       "rb-000004.dat is missing (the write died before its header landed)\n"
       "writing   : replaying the rollback into current.img and current.map (this command "
       "writes to the store)\n"
       "recovered : marker dropped only - rb-000004.dat never landed, so there was nothing to "
       "replay\n"},
      {R"({"gen": 4, "rb": "rb-000004.dat"})", 1,
       "txn       : generation 4 was in flight, store.json still records generation 3; rollback "
       "rb-000004.dat is shorter than its header (the write died before its header landed)\n"
       "writing   : replaying the rollback into current.img and current.map (this command "
       "writes to the store)\n"
       "recovered : marker dropped only - rb-000004.dat never landed, so there was nothing to "
       "replay\n",
       "VLBRRB01\x04"},
  };
  // One store serves all the cases, so each has to end without marker and rollback file for the
  // next to start from the same state.
  MakeStore("s", gens_);
  const std::string marker = Host("s/vms/vm-1/SCSI-0-0/txn.json");
  const std::string rb = Host("s/vms/vm-1/SCSI-0-0/rb-000004.dat");
  const std::vector<std::string> restore = {"local-restore", "-path", "E:\\s", "-vm", kVM,
                                            "-out", "E:\\g3.vhd"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    ASSERT_FALSE(WriteFileAtomic(marker, c.marker, 0644));
    if (!c.rb.empty()) {
      ASSERT_FALSE(WriteFileAtomic(rb, c.rb, 0644));
    }
    RunResult r = Run(restore);
    EXPECT_EQ(r.code, c.restore_code) << r.err;

    r = Run({"local-recover", "-path", "E:\\s", "-vm", kVM});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.lines), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(rb));
    // The same command again, now with the marker dropped; it must work in each case, replacing
    // the earlier output where there is one.
    r = Run(restore);
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

// A failed repair and a store that does not verify each end with advice
// that tells whether a re-run helps.
TEST_F(LocalStoreTest, RecoverFailuresSayWhetherToRerun) {
  MakeStore("s", gens_);
  const std::string disk = "s/vms/vm-1/SCSI-0-0/";
  // The name points out of the disk's folder, so the repair is refused and the marker stays, which
  // keeps a re-run possible.
  ASSERT_FALSE(WriteFileAtomic(Host(disk + "txn.json"), R"({"gen": 4, "rb": "../x.dat"})", 0644));
  RunResult r = Run({"local-recover", "-path", "E:\\s", "-vm", kVM});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: recovery failed: local: store is corrupt: txn.json names \"../x.dat\" for "
            "generation 4 (txn.json is still in place, so the repair is not marked complete and "
            "this command is safe to re-run)\n");

  // A committed marker lets the map be opened unchecked; once the marker
  // is dropped the map no longer matches.
  ASSERT_FALSE(WriteFileAtomic(Host(disk + "txn.json"), R"({"gen": 3, "rb": "rb-000003.dat"})",
                               0644));
  std::string map = testsupport::ReadText(Host(disk + "current.map"));
  // One flipped bit keeps the length of the map, so it takes the digest in store.json to show the
  // change.
  map.back() ^= 1;
  ASSERT_FALSE(WriteFileAtomic(Host(disk + "current.map"), map, 0644));
  r = Run({"local-recover", "-path", "E:\\s", "-vm", kVM});
  EXPECT_EQ(r.code, 1);
  // Output stops after the recovered line: the verified and result lines must not follow.
  EXPECT_TRUE(r.out.ends_with("recovered : marker dropped only - generation 3 had committed, so "
                              "no blocks were replayed\n"))
      << r.out;
  // The advice comes first and the error line last. Re-running cannot help, because the marker
  // that explained the mismatch is gone.
  EXPECT_TRUE(r.err.starts_with(
      "the marker is gone but the store does not verify: this is no longer the interrupted-write "
      "window, so do not re-run blindly - a restore from this store would serve an image that "
      "does not match its map\nerror: "))
      << r.err;
}

// A damaged or cut rollback file fails every restore that reads it, naming
// the file, and leaves an existing output as it was.
TEST_F(LocalStoreTest, DamagedRollbackFilesFailOlderRestores) {
  MakeStore("s", gens_);
  const std::string rb = Host("s/vms/vm-1/SCSI-0-0/rb-000003.dat");
  // Generation 3 changed block 2 alone, so this file holds one record and then the finish record.
  const std::string good = testsupport::ReadText(rb);
  // The header is 34 bytes and the store id's 7; the first record's
  // compressed bytes follow its 52-byte head.
  constexpr size_t kRecord = 41;
  // The record starts at 34 + 7 = 41, and its compressed bytes at 41 + 52 = 93.
  constexpr size_t kData = kRecord + 52;
  // Flips one bit in a copy; good stays intact for the other cases and for the last restore.
  auto flip = [&](size_t at) {
    std::string b = good;
    b[at] ^= 0x20;
    return b;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string why;
  };
  // The offsets pick different parts: 93 + 1000 = 1093 is in the block's data and 41 + 20 = 61 in
  // the record's head. The last 48 bytes are the finish record, so size - 5 lies inside it and
  // cutting at size - 48 removes it whole.
  const std::vector<Case> cases = {
      {"a byte of a block", flip(kData + 1000),
       "record 1 (the first, naming block 2) is damaged or cut short"},
      {"a byte of a record's old digest", flip(kRecord + 20),
       "record 1 (the first, naming block 2) is damaged or cut short"},
      {"a byte of the finish record", flip(good.size() - 5),
       "its records do not match the digest of its finish record"},
      {"cut at 1,000 bytes", good.substr(0, 1000),
       "record 1 (the first, naming block 2) is damaged or cut short"},
      {"cut before the finish record", good.substr(0, good.size() - 48),
       "ends after 1 record(s) without its finish record"},
  };
  const std::string out = Host("old.vhd");
  ASSERT_FALSE(WriteFileAtomic(out, "earlier output", 0644));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteFileAtomic(rb, c.bytes, 0644));
    // Going back to 1 or to 2 means undoing generation 3 first, so both restores read this file.
    for (const char* gen : {"1", "2"}) {
      RunResult r =
          Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-gen", gen, "-out", "E:\\old.vhd"});
      EXPECT_EQ(r.code, 1) << r.out;
      // A reason that begins with "ends" continues the sentence after the file name; the others
      // follow a colon.
      const std::string want =
          "error: local: store is corrupt: vms/vm-1/SCSI-0-0/rb-000003.dat" +
          std::string(c.why.starts_with("ends") ? " " : ": ") + c.why + "\n";
      EXPECT_EQ(r.err, want);
      EXPECT_EQ(testsupport::ReadText(out), "earlier output");
    }
  }
  // Whole again, both restore.
  ASSERT_FALSE(WriteFileAtomic(rb, good, 0644));
  RunResult r = Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-gen", "1", "-out",
                     "E:\\old.vhd"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Only the start is compared, because the footer follows the image.
  EXPECT_TRUE(testsupport::ReadText(out).starts_with(gens_[0]));
}

// An output inside the store is refused however it is spelled, before
// anything is written.
TEST_F(LocalStoreTest, RefusesAnOutputInsideTheStore) {
  // Two stores with the same layout are made, one on E: and one on the share, so that both
  // spellings of the share can be tried.
  MakeStore("s", gens_);
  Result<std::shared_ptr<local::VolumeTarget>> share =
      local::OpenPathTarget("\\\\nas\\store\\s", local::Credential{});
  ASSERT_TRUE(share) << share.error().Message();
  MakeStore("", gens_, *share);
  ASSERT_EQ(::mkdir(Host("r").c_str(), 0750), 0);
  struct Case {
    std::string path;
    std::string out;
  };
  // The rows cover an existing rollback file, another letter case with .. in the path, a way in
  // through a neighbouring folder, the store folder itself, and the share named by drive letter on
  // one side and by its own name on the other.
  const std::vector<Case> cases = {
      {"E:\\s", "E:\\s\\vms\\vm-1\\SCSI-0-0\\rb-000002.dat"},
      {"E:\\s", "e:\\S\\..\\s\\vms\\new.vhd"},
      {"E:\\s", "E:\\r\\..\\s\\new.vhd"},
      {"E:\\s\\", "E:\\s"},
      {"N:\\s", "\\\\nas\\store\\s\\vms\\vm-1\\SCSI-0-0\\current.img"},
      {"\\\\nas\\store\\s", "N:\\s\\new.vhdx"},
  };
  const std::map<std::string, std::string> before = Files();
  // Files looks under E: only, so a file of the share's store is compared on its own.
  const std::string nas_rb = dir_ / "nas/s/vms/vm-1/SCSI-0-0/rb-000002.dat";
  const std::string nas_before = testsupport::ReadText(nas_rb);
  for (const Case& c : cases) {
    for (bool vhdx : {false, true}) {
      SCOPED_TRACE(c.out + (vhdx ? " -vhdx" : ""));
      std::vector<std::string> args = {"local-restore", "-path", c.path, "-vm", kVM, "-gen", "1",
                                       "-out", c.out};
      if (vhdx) args.push_back("-vhdx");
      RunResult r = Run(args);
      EXPECT_EQ(r.code, 1);
      // The message repeats both paths as they were typed, not in a resolved form.
      EXPECT_EQ(r.err, "error: " + c.out + " is inside the store at " + c.path +
                           ": local-restore writes only outside the store\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(Files(), before);
      EXPECT_EQ(testsupport::ReadText(nas_rb), nas_before);
    }
  }
  // A folder outside the store is no output file, and is refused before
  // the generation is read.
  for (bool vhdx : {false, true}) {
    std::vector<std::string> args = {"local-restore", "-path", "E:\\s", "-vm", kVM, "-out",
                                     "E:\\r"};
    if (vhdx) args.push_back("-vhdx");
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: -out E:\\r is a folder: give the path of the file to write\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Files(), before);
  }
  // Beside the store is outside it.
  RunResult r = Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-out", "E:\\s2.vhd"});
  // E:\s2.vhd starts with the same text as E:\s, so a plain prefix comparison would refuse it
  // wrongly.
  EXPECT_EQ(r.code, 0) << r.err;
}

// A VHDX of an older generation larger than the newest takes that
// generation's size.
TEST_F(LocalStoreTest, DynamicDiskOfALargerOlderGeneration) {
  const std::string shrunk = gens_[0].substr(0, 4 * kMiB);
  // Generation 1 has 9 MiB and generation 2 just 4 MiB, one block.
  MakeStore("s", {gens_[0], shrunk});
  RunResult r = Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-gen", "1", "-vhdx", "-out",
                     "E:\\g1.vhdx"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Three blocks is the count for 9 MiB; the newest image would give one.
  EXPECT_NE(r.out.find("restored : 3 blocks, 0.01 GiB\n"), std::string::npos) << r.out;
  // The skip comes late, so the exit code and the block count are checked even without qemu-img.
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  const std::string raw = dir_.Write("g1.raw", gens_[0]);
  testsupport::QemuImgRun cmp =
      testsupport::QemuImg({"compare", "-f", "vhdx", "-F", "raw", Host("g1.vhdx"), raw});
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out;

  // The newest generation must in turn get its own smaller size, not that of generation 1.
  r = Run({"local-restore", "-path", "E:\\s", "-vm", kVM, "-vhdx", "-out", "E:\\g2.vhdx"});
  ASSERT_EQ(r.code, 0) << r.err;
  cmp = testsupport::QemuImg(
      {"compare", "-f", "vhdx", "-F", "raw", Host("g2.vhdx"), dir_.Write("g2.raw", shrunk)});
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out;
}

TEST_F(LocalStoreTest, BadInputChangesNothing) {
  MakeStore("s", gens_);
  {
    // A second VM whose record does not read, listed first, and an empty one.
    std::shared_ptr<local::VolumeTarget> t = Target("E:\\s");
    // The disks are created as b, then a, while the message expected below lists [a b], so the
    // order of creation must not show.
    Result<local::VM> vm = local::CreateVM(t, "vms/vm-2", "Two Disks", "store-2");
    ASSERT_TRUE(vm);
    ASSERT_TRUE(vm->CreateDiskAt("b", "b"));
    ASSERT_TRUE(vm->CreateDiskAt("a", "a"));
    ASSERT_TRUE(local::CreateVM(t, "vms/vm-3", "Empty", "store-3"));
    // Disk d gets no generation, which leaves an empty image for the two cases that cannot build a
    // file from it.
    Result<local::VM> empty = local::OpenVM(t, "vms/vm-3");
    ASSERT_TRUE(empty->CreateDiskAt("d", "d"));
    ASSERT_EQ(::mkdir(Host("s/vms/vm-0").c_str(), 0750), 0);
    // vm-0 sorts before the readable ones; looking up a VM by name has to get past it.
    dir_.Write("e/s/vms/vm-0/vm.json", "{not json");
  }
  ASSERT_EQ(::mkdir(Host("t").c_str(), 0750), 0);
  // A folder that exists and has a store.json but no vms folder counts as holding no stores.
  dir_.Write("e/t/store.json", "{}");
  MakeStore("torn", gens_);
  {
    const std::string map = Host("torn/vms/vm-1/SCSI-0-0/current.map");
    // With seven bytes cut off its end, the map can no longer match what store.json records.
    ASSERT_EQ(::truncate(map.c_str(), static_cast<off_t>(fs::file_size(map) - 7)), 0);
  }
  MakeStore("meta", gens_);
  dir_.Write("e/meta/vms/vm-1/SCSI-0-0/store.json", "{\"format\": ");

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the start of the error line
  };
  const std::string out = "E:\\out.vhd";
  // The rows mix missing or misplaced flags, names that match nothing, a VM with two disks, empty
  // images, and stores that do not read. "app server" fails because names are matched with their
  // case.
  const std::vector<Case> cases = {
      {{"local-restore", "-path", "E:\\s", "-vm", kVM},
       "error: -path, -vm and -out are required\n"},
      {{"local-recover", "-vm", kVM}, "error: -path and -vm are required\n"},
      {{"local-restore", "-path", "E:\\s", "-vm", kVM, "-out", out, "-share-secret", "pw"},
       "error: -share-secret needs -share-user\n"},
      {{"local-recover", "-path", "E:\\s", "-vm", kVM, "-share-user", "u"},
       "error: -share-user and -share-secret apply to a share, and E:\\s is not one\n"},
      {{"local-restore", "-path", "E:\\t", "-vm", kVM, "-out", out},
       "error: no stores under E:\\t: "},
      {{"local-restore", "-path", "E:\\s", "-vm", "app server", "-out", out},
       "error: no store for a VM named \"app server\" under E:\\s\n"},
      {{"local-restore", "-path", "E:\\s", "-vm", "Two Disks", "-out", out},
       "error: this VM has 2 disks ([a b]); pass -disk\n"},
      {{"local-restore", "-path", "E:\\s", "-vm", kVM, "-disk", "SCSI-9", "-out", out},
       "error: local: target absent: "},
      {{"local-restore", "-path", "E:\\s", "-vm", "Empty", "-out", out},
       "error: local: cannot build a VHD for an empty image\n"},
      {{"local-restore", "-path", "E:\\s", "-vm", "Empty", "-vhdx", "-out", "E:\\out.vhdx"},
       "error: cannot build a VHDX for an empty image\n"},
      {{"local-restore", "-path", "E:\\torn", "-vm", kVM, "-out", out},
       "error: local: store is corrupt: "},
      {{"local-recover", "-path", "E:\\meta", "-vm", kVM}, "error: local: store is corrupt: "},
      {{"local-recover", "-path", "\\\\nohost\\share\\s", "-vm", kVM, "-share-user", "u",
        "-share-secret", "pw"},
       "error: "},
      {{"local-restore", "-path", "\\\\nas\\store\\none", "-vm", kVM, "-out", out},
       "error: no stores under \\\\nas\\store\\none: "},
  };
  // Taken after the damage is done, so a difference can come only from the commands and not from
  // the setup.
  const std::map<std::string, std::string> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // One newline means that the whole refusal, with its cause, fits on a single error line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("pw"), std::string::npos) << "the secret reached the output";
    EXPECT_EQ(Files(), before);
  }
}

}  // namespace
}  // namespace vellbrim::e2e
