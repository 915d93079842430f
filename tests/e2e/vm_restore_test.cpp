// vellbrim restore against the fake PBS server and the fake PowerShell: a VM
// snapshot written with the PBS client, restored into VHDX files and
// imported again.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "pbs/backup_writer.h"
#include "pbs/blob.h"
#include "pbs/client.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/relist.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "tests/e2e/pbs_fixture.h"

namespace vellbrim::e2e {
namespace {

using nlohmann::json;

// Used twice: as the name of the .vmcx file inside the bundle and as the ID the fake answers for
// ImportVM.
constexpr char kNewID[] = "9f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";
// In seconds since the epoch. The last test derives its other snapshots from it: one at 100
// seconds earlier and one copy per case at +1, +2 and so on.
constexpr int64_t kSnapshotTime = 1767225600;

// Lets UploadImage read from a string in memory. It keeps only a reference, so the string must
// outlive the object and must not be a temporary.
class StringImage : public ImageSource {
 public:
  explicit StringImage(const std::string& data) : data_(data) {}
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    // Checked first because the subtraction below is unsigned and would wrap around for an offset
    // past the end.
    if (offset >= data_.size()) return {0, ErrEndOfData};
    const size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
    // A short read returns its bytes together with ErrEndOfData. With 3 MiB + 512 bytes of data, a
    // 4 MiB read at 0 gives 3146240 bytes and ErrEndOfData, while a read that stops exactly at the
    // end gives no error.
    return {n, n < buf.size() ? ErrEndOfData : Error()};
  }

 private:
  const std::string& data_;
};

class VMRestoreTest : public PbsFixture {
 protected:
  VMRestoreTest() {
    Configure("", true);
    fs::create_directories(dir_ / "d");
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // any vellbrim run can read it.
    std::ofstream(dir_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", dir_ / "d"}}}).dump();
    // Restore passes this on to each run, which is how D:\restore comes to mean dir_/d/restore.
    env_ = {{"VELLBRIM_VOLUMES", dir_ / "volumes.json"}};
  }

  // A snapshot vm/web01 with two disk images, the description and a bundle.
  void Snapshot(const std::string& os, const std::string& data, int64_t time = kSnapshotTime) {
    // Points the real client at the fixture's server and its store1, the same store the last test
    // opens on disk.
    pbs::Config cfg{server_.address(), "store1", "", FakeServer::kTokenID, FakeServer::kSecret,
                    server_.fingerprint()};
    auto client = pbs::NewClient(cfg);
    ASSERT_TRUE(client) << client.error().Message();
    Logger quiet;
    auto w = pbs::StartBackup(*client, Context::Background(), "vm", "web01",
                              Clock::from_time_t(time), &quiet);
    ASSERT_TRUE(w) << w.error().Message();
    // The pairs carry pointers, so the images, several MiB each, are not copied into the list.
    for (const auto& [archive, bytes] : {std::pair{"drive-sata0.img.fidx", &os},
                                         std::pair{"drive-sata1.img.fidx", &data}}) {
      StringImage src(*bytes);
      ASSERT_TRUE((*w)->UploadImage(Context::Background(), archive, src, bytes->size(), {}));
    }
    // Archive has to match the names uploaded above and VirtualSize the image lengths. The file
    // names in Path come back as the names of the restored VHDX files, and type, number and
    // location form keys such as SCSI:0:1.
    json info = {{"Name", "web01"},
                 {"Id", "5b1a1c2e-0a0b-4c4d-8e8f-101112131415"},
                 {"Generation", 2},
                 {"FirstBootDisk", "SCSI:0:0"},
                 {"Disks",
                  {{{"ControllerType", "SCSI"}, {"ControllerNumber", 0}, {"ControllerLocation", 0},
                    {"Path", "C:\\VMs\\os.vhdx"}, {"Archive", "drive-sata0.img.fidx"},
                    {"VirtualSize", os.size()}},
                   {{"ControllerType", "SCSI"}, {"ControllerNumber", 0}, {"ControllerLocation", 1},
                    {"Path", "C:\\VMs\\data.vhdx"}, {"Archive", "drive-sata1.img.fidx"},
                    {"VirtualSize", data.size()}}}}};
    // The upload of a blob returns an error value that is false on success, hence ASSERT_FALSE,
    // whereas UploadImage above returns a result that is true on success.
    ASSERT_FALSE((*w)->UploadBlob(Context::Background(), "hyperv-vm.json.blob", info.dump()));
    ASSERT_FALSE((*w)->UploadBlob(Context::Background(), "hyperv-config.zip.blob", Bundle()));
    // Has to follow all uploads, since it closes the backup.
    ASSERT_FALSE((*w)->Finish(Context::Background()));
  }

  // A ZIP holding one .vmcx, written by python3.
  std::string Bundle() {
    std::string zip = dir_ / "bundle.zip";
    platform::ProcessOptions o;
    o.program = "python3";
    // With -c, sys.argv[0] is "-c" itself, so the zip path is argv[1] and the ID is argv[2].
    o.args = {"-c",
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    z.writestr(sys.argv[2] + '.vmcx', b'vmcx')\n",
              zip, kNewID};
    auto r = platform::RunProcess(Context::Background(), o);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. The && keeps r from being dereferenced when the process could not be run.
    EXPECT_TRUE(r && r->exit_code == 0);
    return Slurp(zip);
  }

  // Takes args by value so that the subcommand can be put in front without touching the caller's
  // list.
  RunResult Restore(std::vector<std::string> args) {
    args.insert(args.begin(), "restore");
    return Vellbrim(dir_.path(), args, "", env_);
  }

  powershellfake::Fixture ps_;
  EnvList env_;
};

// Both runs lack -dest. The first has a readable configuration and gets the flag error, the second
// a broken one and must get a different error, which proves that the configuration is loaded
// before the flags are checked.
TEST_F(VMRestoreTest, RequiredFlagsAfterAGoodLoad) {
  RunResult r = Restore({"-id", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: -id and -dest are required\n");

  // Replaces the configuration with JSON that is cut off after the key, so it cannot be parsed.
  std::ofstream(dir_ / "vellbrim/config.json") << "{\"pbs\": ";
  r = Restore({"-id", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err, "error: -id and -dest are required\n");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
}

TEST_F(VMRestoreTest, RestoresAndImports) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  std::string os = testsupport::RandomBytes(9 * kMiB, 11);
  // Leaves random data on both sides of a 4 MiB run of zeros, so the comparison also covers an
  // all-zero region in the middle of a disk.
  std::fill_n(os.begin() + 4 * kMiB, 4 * kMiB, '\0');
  // The odd 512 bytes make the size no multiple of 1 MiB. The seed differs from the one for os, so
  // swapped disks would fail the comparison.
  std::string data = testsupport::RandomBytes(3 * kMiB + 512, 12);
  Snapshot(os, data);
  std::ofstream(dir_ / "os.raw", std::ios::binary) << os;
  std::ofstream(dir_ / "data.raw", std::ios::binary) << data;
  ps_.SetRules(json::array({{{"op", "ImportVM"}, {"json", kNewID}}}));

  RunResult r = Restore({"-id", "web01", "-dest", "D:\\restore", "-name", "web01-r", "-register"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("msg=\"VM restored (powered off)\""), std::string::npos) << r.err;

  const std::string vm = dir_ / "d/restore/web01-r";
  for (const char* name : {"os", "data"}) {
    // Compares the disk contents as a guest would see them, not the container files; exit code 0
    // means identical.
    testsupport::QemuImgRun cmp = testsupport::QemuImg(
        {"compare", "-f", "raw", "-F", "vhdx", dir_ / (std::string(name) + ".raw"),
         vm + "/Virtual Hard Disks/" + name + ".vhdx"});
    EXPECT_EQ(cmp.exit_code, 0) << name << ": " << cmp.out;
  }
  // The directory handed to ImportVM as its stage must be gone once the import is done.
  EXPECT_FALSE(fs::exists(vm + "/_export"));

  auto calls = ps_.Calls();
  // Fatal, since calls[0] below would be out of range on an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "ImportVM");
  EXPECT_EQ(calls[0].Var("stage"), "D:\\restore\\web01-r\\_export");
  EXPECT_EQ(calls[0].Var("name"), "web01-r");
  EXPECT_EQ(calls[0].Var("dest"), "D:\\restore\\web01-r");
  // This value is itself JSON in a raw string, so each double backslash is a JSON escape for one.
  // In the plain literals above, the doubling belongs to C++.
  EXPECT_EQ(calls[0].Var("disks"),
            R"({"SCSI:0:0":"D:\\restore\\web01-r\\Virtual Hard Disks\\os.vhdx",)"
            R"("SCSI:0:1":"D:\\restore\\web01-r\\Virtual Hard Disks\\data.vhdx"})");
  EXPECT_EQ(calls[0].Var("keepMac"), "false");
  EXPECT_EQ(calls[0].Var("connect"), "false");

  // The per-run log file holds the run.
  bool found = false;
  for (const auto& e : fs::directory_iterator(dir_ / "vellbrim/logs")) {
    found = found || e.path().filename().string().starts_with("restore-");
  }
  EXPECT_TRUE(found);
}

// A snapshot whose files do not agree with its manifest, or whose disk
// images do not fit the VM description, restores nothing: neither through
// restore nor through image-restore. Each case works on its own copy of a
// good snapshot in the fake's datastore on disk.
TEST_F(VMRestoreTest, SnapshotsThatDoNotHoldTogetherRestoreNothing) {
  const std::string os = testsupport::RandomBytes(5 * kMiB, 21);
  const std::string data = testsupport::RandomBytes(6 * kMiB, 22);
  // Same image sizes as the good snapshot but other bytes on the data disk (seed 23, not 22). Its
  // index therefore fails on the checksum and not on the size.
  Snapshot(os, testsupport::RandomBytes(data.size(), 23), kSnapshotTime - 100);
  Snapshot(os, data);
  auto store = pbsfake::Datastore::Open(dir_ / "datastore", "store1");
  ASSERT_TRUE(store) << store.error().Message();
  auto key = [](int64_t t) { return pbsfake::SnapshotKey{{"", "vm", "web01"}, t}; };
  auto file = [&](int64_t t, const std::string& name) {
    return (*store)->Abs(pbsfake::Datastore::SnapshotDir(key(t))) + "/" + name;
  };
  // The listed size of name becomes size.
  auto claim = [&](int64_t t, const std::string& name, uint64_t size) {
    auto m = (*store)->LoadManifest(key(t));
    ASSERT_TRUE(m) << m.error().Message();
    // Only the size changes. The listed checksum and the file on disk stay as they are, so the
    // index still passes its checksum test.
    for (auto& f : (*m)["files"]) {
      if (f["filename"] == name) f["size"] = size;
    }
    ASSERT_FALSE((*store)->StoreManifest(key(t), *m));
  };
  // The description with the data disk's size changed to size, listed as
  // stored unless listed is false.
  auto describe = [&](int64_t t, uint64_t size, const std::string& vm_name = "web01",
                      bool listed = true) {
    auto blob = pbs::DecodeBlob(Slurp(file(t, "hyperv-vm.json.blob")));
    ASSERT_TRUE(blob) << blob.error().Message();
    json info = json::parse(*blob);
    info["Name"] = vm_name;
    // Entry 1 is the data disk, drive-sata1.img.fidx, which the size cases are about.
    info["Disks"][1]["VirtualSize"] = size;
    std::ofstream(file(t, "hyperv-vm.json.blob"), std::ios::binary | std::ios::trunc)
        << pbs::EncodeBlob(info.dump(), false).value();
    // Relisting makes the manifest agree with the rewritten blob, so the restore gets as far as
    // the size checks. Without it the blob itself is refused, which is what the "changed
    // description" case wants.
    if (listed) {
      ASSERT_FALSE(pbsfake::RelistFile(**store, key(t), "hyperv-vm.json.blob"));
    }
  };
  const std::string older_index = file(kSnapshotTime - 100, "drive-sata1.img.fidx");
  // 6 MiB + 8 MiB = 14680064 bytes; smaller is 5 MiB, 5242880 bytes. The real image has 6291456.
  const uint64_t bigger = data.size() + 8 * kMiB;
  const uint64_t smaller = data.size() - kMiB;

  struct Case {
    const char* name;
    // Receives the time of the copy it may change; the snapshot at kSnapshotTime must stay good
    // for the cases that follow.
    std::function<void(int64_t)> tamper;
    std::string err;  // found in standard error; "%t" stands for the snapshot time
    // image-restore of the data disk is refused as well, with this error
    // when it is not empty; with none it is not run.
    std::optional<std::string> image_err;
  };
  const Case cases[] = {
      {"an index from an older snapshot",
       [&](int64_t t) {
         fs::copy_file(older_index, file(t, "drive-sata1.img.fidx"),
                       fs::copy_options::overwrite_existing);
       },
       "drive-sata1.img.fidx in snapshot vm/web01/%t: index checksum ", ""},
      {"a changed description",
       [&](int64_t t) { describe(t, data.size(), "tampered", false); },
       "hyperv-vm.json.blob in snapshot vm/web01/%t: ", std::nullopt},
      {"an index the manifest does not list",
       [&](int64_t t) { ASSERT_FALSE(pbsfake::UnlistFile(**store, key(t), "drive-sata1.img.fidx")); },
       "drive-sata1.img.fidx in snapshot vm/web01/%t: not listed in the snapshot's manifest",
       "archive drive-sata1.img.fidx not in snapshot"},
      {"a manifest and description that claim a longer image",
       [&](int64_t t) {
         // Description and manifest now agree on 14 MiB, so only the size held in the index, 6
         // MiB, can give the mismatch away.
         describe(t, bigger);
         claim(t, "drive-sata1.img.fidx", bigger);
       },
       fmt::format("drive-sata1.img.fidx in snapshot vm/web01/%t: image size {} differs from the "
                   "manifest's {}",
                   data.size(), bigger),
       ""},
      {"a manifest and description that claim a shorter image",
       [&](int64_t t) {
         describe(t, smaller);
         claim(t, "drive-sata1.img.fidx", smaller);
       },
       fmt::format("drive-sata1.img.fidx in snapshot vm/web01/%t: image size {} differs from the "
                   "manifest's {}",
                   data.size(), smaller),
       ""},
      {"an index shorter than the description",
       [&](int64_t t) { describe(t, bigger); },
       fmt::format("archive drive-sata1.img.fidx holds {} bytes but the VM description says {}",
                   data.size(), bigger),
       std::nullopt},
      {"an index longer than the description",
       [&](int64_t t) { describe(t, smaller); },
       fmt::format("archive drive-sata1.img.fidx holds {} bytes but the VM description says {}",
                   data.size(), smaller),
       std::nullopt},
  };
  int64_t t = kSnapshotTime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new time for each case gives it a snapshot directory of its own: the first case uses
    // 1767225601.
    ++t;
    fs::copy(file(kSnapshotTime, ""), file(t, ""));
    c.tamper(t);
    std::string want = c.err;
    // Fills in the time, as in vm/web01/1767225601. Messages without %t are left alone.
    if (size_t at = want.find("%t"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(t));
    }

    RunResult r = Restore({"-id", "web01", "-time", std::to_string(t), "-dest", "D:\\restore"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    // Not even the destination directory may be left behind. The removal after it keeps a failure
    // here from spilling into the next case.
    EXPECT_FALSE(fs::exists(dir_ / "d/restore"));
    fs::remove_all(dir_ / "d/restore");

    if (!c.image_err) continue;
    // An empty image_err keeps want, with the time already filled in, so both commands must report
    // the same error.
    if (!c.image_err->empty()) want = *c.image_err;
    const std::string out = dir_ / "d/data.raw";
    r = Vellbrim(dir_.path(),
                 {"image-restore", "-type", "vm", "-id", "web01", "-time", std::to_string(t),
                  "-archive", "drive-sata1.img.fidx", "-file", out},
                 "", env_);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    fs::remove(out);
  }
  // Checked once after the loop, as the fake collects calls over the whole test.
  EXPECT_TRUE(ps_.Calls().empty());
}

}  // namespace
}  // namespace vellbrim::e2e
