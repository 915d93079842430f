/*
 * Runs RestoreVM from end to end against a fake backup server and faked PowerShell operations,
 * with drive D: mapped to a temporary folder. A test writes source disks, uploads them with a
 * description as a snapshot, restores it, and then checks the files, the log text and the recorded
 * calls. The source disks must be written before the snapshot is taken, because the upload opens
 * them by path. The last test covers safeFileName alone.
 */
#include "agent/restore.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/config_bundle.h"
#include "hyperv/records.h"
#include "pbs/backup_writer.h"
#include "pbs/digest.h"
#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/fake_pbs.h"
#include "testing/support/qemu_img.h"
#include "testing/support/temp_dir.h"
#include "vdisk/disk.h"

namespace vellbrim::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t kMiB = 1 << 20;
// Has to match the size in which images are cut for upload: a test below hashes the first kChunk
// bytes of a disk to name the stored chunk it damages.
constexpr uint64_t kChunk = 4 * kMiB;
// The fake returns this ID for both ImportVM and CreateVM, so only the recorded operation tells
// which one ran. It also names the files in the bundle.
constexpr char kNewID[] = "9f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";
constexpr int64_t kTime = 1767225600;  // 2026-01-01T00:00:00Z

// Archive and VirtualSize stay at their defaults; a disk left like that has no image in the
// snapshot and is passed over by the restore.
hyperv::DiskDrive Drive(const char* type, int number, int location, std::string path) {
  hyperv::DiskDrive d;
  d.ControllerType = type;
  d.ControllerNumber = number;
  d.ControllerLocation = location;
  d.Path = std::move(path);
  return d;
}

class RestoreTest : public ::testing::Test {
 protected:
  // The volume map needs the path of the temporary folder, so dir_ has to be declared before
  // volumes_.
  RestoreTest() : volumes_(Map(dir_.path())), fake_(testsupport::StartFake()) {
    auto c = pbs::NewClient(fake_->ClientConfig());
    EXPECT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
    fs::create_directories(dir_ / "src");
    fs::create_directories(dir_ / "cfg");
    // Both operations are answered in advance, so a test that registers a VM needs no rules of its
    // own.
    ps_.SetRules(nlohmann::json::array({{{"op", "ImportVM"}, {"json", kNewID}},
                                        {{"op", "CreateVM"}, {"json", kNewID}}}));
  }

  static platform::VolumeMap Map(const std::string& root) {
    platform::VolumeMap m;
    // An Error is true when something failed, so EXPECT_FALSE on one means success; a Result is
    // the other way round and is checked with EXPECT_TRUE.
    EXPECT_FALSE(m.Put({"D:", root, "NTFS", 1}));
    return m;
  }

  // A source VHDX of size bytes: random data with a zero chunk and a
  // seed-specific first chunk; its content.
  std::string SourceDisk(const std::string& path, uint64_t size, uint64_t seed) {
    std::string data = testsupport::RandomBytes(size, seed);
    // With more than 8 MiB the bytes from 4 to 8 MiB are cleared. The system disk of 12 MiB + 4096
    // gets this zero chunk, while the data disk of exactly 8 MiB stays random throughout.
    if (size > 2 * kChunk) std::fill_n(data.begin() + kChunk, kChunk, '\0');
    auto c = vdisk::CreateAttached(path, size);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return data;
    EXPECT_FALSE(c->disk->WriteAt(testsupport::Bytes(data), 0));
    // Passing true keeps the file; restoreDisk passes false after a failure to have it deleted.
    EXPECT_FALSE(c->finish(true));
    return data;
  }

  // The VM web01 with two disks (os boot disk, data) and one pass-through.
  hyperv::VMInfo Info() {
    hyperv::VMInfo info;
    info.Name = "web01";
    info.ID = "5b1a1c2e-0a0b-4c4d-8e8f-101112131415";
    info.Generation = 2;
    info.ProcessorCount = 2;
    info.MemoryStartup = uint64_t{2} << 30;
    info.FirstBootDisk = "SCSI:0:0";
    info.TpmEnabled = true;
    info.Disks = {Drive("SCSI", 0, 0, "D:\\src\\os.vhdx"), Drive("SCSI", 0, 1, ""),
                  Drive("SCSI", 0, 2, "D:\\src\\data.vhdx")};
    info.Disks[0].Archive = "drive-sata0.img.fidx";
    // Three full chunks and a rest of 4096 bytes, so the restore also meets an image that does not
    // end on a chunk boundary. The data disk below is exactly two chunks.
    info.Disks[0].VirtualSize = 12 * kMiB + 4096;
    info.Disks[2].Archive = "drive-sata1.img.fidx";
    info.Disks[2].VirtualSize = 8 * kMiB;
    return info;
  }

  // Writes the source disks of info and a snapshot at t with their images
  // (archives as in info, unless images names others), the description
  // and, when given, the bundle.
  void Snapshot(int64_t t, const hyperv::VMInfo& info, const std::string* bundle,
                std::map<std::string, std::string> images = {}) {
    // Disks of size 0 are left out, so an excluded disk appears in the description but has no
    // image. The map is taken by value because it is filled in here.
    if (images.empty()) {
      for (const hyperv::DiskDrive& d : info.Disks) {
        if (d.VirtualSize != 0) images[d.Archive] = d.Path;
      }
    }
    auto w = pbs::StartBackup(*client_, Context::Background(), "vm", "web01",
                              Clock::from_time_t(t), &quiet_);
    // A failed ASSERT in this helper ends only the helper; the test that called it goes on.
    ASSERT_TRUE(w) << w.error().Message();
    for (const auto& [archive, path] : images) {
      auto d = vdisk::Open(path, true);
      ASSERT_TRUE(d) << d.error().Message();
      ASSERT_FALSE((*d)->Attach());
      auto size = (*d)->VirtualSize();
      ASSERT_TRUE(size);
      pbs::ImageOptions o;
      auto stats = (*w)->UploadImage(Context::Background(), archive, **d, *size, o);
      ASSERT_TRUE(stats) << stats.error().Message();
      ASSERT_FALSE((*d)->Close());
    }
    ASSERT_FALSE((*w)->UploadBlob(Context::Background(), kVMDescriptionBlob,
                                  hyperv::VMInfoJSON(info)));
    if (bundle) {
      ASSERT_FALSE((*w)->UploadBlob(Context::Background(), kConfigBundleBlob, *bundle));
    }
    // A restore without a time considers finished snapshots only, so the upload has to be
    // completed for the tests that rely on that default.
    ASSERT_FALSE((*w)->Finish(Context::Background()));
  }

  // The files are written through the host path and zipped through "D:\cfg", which the volume map
  // leads to the same folder.
  std::string Bundle() {
    dir_.Write("cfg/" + std::string(kNewID) + ".vmcx", "vmcx bytes");
    dir_.Write("cfg/" + std::string(kNewID) + ".vmgs", "vmgs bytes");
    auto zip = zipFiles({"D:\\cfg\\" + std::string(kNewID) + ".vmcx",
                         "D:\\cfg\\" + std::string(kNewID) + ".vmgs"});
    EXPECT_TRUE(zip) << zip.error().Message();
    return zip.value_or("");
  }

  // Fills in the group and destination when they are empty and sets Workers to 3 whatever the
  // caller chose. The log text is handed back before the error is returned, so it can be checked
  // after a failed restore too.
  Error Restore(RestoreOptions o, std::string* log_text = nullptr) {
    if (o.BackupID.empty()) o.BackupID = "web01";
    if (o.DestDir.empty()) o.DestDir = "D:\\restore";
    o.Workers = 3;
    auto capture = std::make_shared<CaptureHandler>();
    Error err = RestoreVM(Context::Background(), *client_, o, Logger(capture));
    if (log_text) *log_text = capture->Text();
    return err;
  }

  void ExpectSame(const std::string& a, const std::string& b) {
    // Without qemu-img the test is marked as skipped, but the macro returns only from this helper,
    // so the caller's remaining checks still run.
    if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
    // Compares what a guest would read from the two disks, not the bytes of the files, which may
    // differ in layout. Exit code 0 means equal content.
    testsupport::QemuImgRun cmp =
        testsupport::QemuImg({"compare", "-f", "vhdx", "-F", "vhdx", a, b});
    EXPECT_EQ(cmp.exit_code, 0) << cmp.out;
  }

  // Members are destroyed in reverse order, so the temporary folder outlives the volume map, the
  // server and the client that are set up after it.
  testsupport::TempDir dir_;
  platform::ScopedVolumeMap volumes_;
  std::unique_ptr<pbsfake::Fake> fake_;
  std::optional<pbs::Client> client_;
  powershellfake::Fixture ps_;
  Logger quiet_;  // discards the uploads' records
};

TEST_F(RestoreTest, ImportsTheBundleAroundTheRestoredDisks) {
  hyperv::VMInfo info = Info();
  SourceDisk("D:\\src\\os.vhdx", info.Disks[0].VirtualSize, 1);
  SourceDisk("D:\\src\\data.vhdx", info.Disks[2].VirtualSize, 2);
  const std::string bundle = Bundle();
  Snapshot(kTime, info, &bundle);

  std::string log;
  ASSERT_FALSE(Restore({.Register = true}, &log)) << log;
  const std::string vm = dir_ / "restore/web01 (restored)";
  ExpectSame(dir_ / "src/os.vhdx", vm + "/Virtual Hard Disks/os.vhdx");
  ExpectSame(dir_ / "src/data.vhdx", vm + "/Virtual Hard Disks/data.vhdx");
  // The export was unpacked here for the import and must be gone once RestoreVM has returned.
  EXPECT_FALSE(fs::exists(vm + "/_export"));

  auto calls = ps_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "ImportVM");
  // The pairs are compared in order, here sorted by name. The disks value has no "SCSI:0:1", since
  // the pass-through disk was never restored.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"connect", "false"},
      {"dest", "D:\\restore\\web01 (restored)"},
      {"disks",
       R"({"SCSI:0:0":"D:\\restore\\web01 (restored)\\Virtual Hard Disks\\os.vhdx",)"
       R"("SCSI:0:2":"D:\\restore\\web01 (restored)\\Virtual Hard Disks\\data.vhdx"})"},
      {"keepMac", "false"},
      {"name", "web01 (restored)"},
      {"stage", "D:\\restore\\web01 (restored)\\_export"}};
  EXPECT_EQ(calls[0].vars, want);
  EXPECT_THAT(log, HasSubstr("msg=\"restoring disk\" snapshot=vm/web01/2026-01-01T00:00:00Z "
                             "archive=drive-sata0.img.fidx"));
  // 12 MiB + 4096 bytes is about 0.012 GiB, which one decimal shows as 0.0.
  EXPECT_THAT(log, HasSubstr("size_gib=0.0"));
  // This restore is far shorter than the progress interval, so the line can be expected only
  // because the last call is always logged.
  EXPECT_THAT(log, HasSubstr("msg=progress snapshot=vm/web01/2026-01-01T00:00:00Z "
                             "archive=drive-sata1.img.fidx pct=100.0"));
  EXPECT_THAT(log, HasSubstr("msg=\"VM restored (powered off)\" snapshot=vm/web01/"
                             "2026-01-01T00:00:00Z name=\"web01 (restored)\" id=" +
                             std::string(kNewID)));

  // A second restore into the same folder refuses the first disk and
  // overwrites nothing.
  const std::string before = testsupport::ReadText(vm + "/Virtual Hard Disks/os.vhdx");
  // Register is off this time: the refusal comes from planning the disks, before registration
  // matters. The name and destination default to the same values as in the first run.
  Error again = Restore({});
  EXPECT_EQ(again.Message(),
            "D:\\restore\\web01 (restored)\\Virtual Hard Disks\\os.vhdx already exists");
  EXPECT_EQ(testsupport::ReadText(vm + "/Virtual Hard Disks/os.vhdx"), before);
}

TEST_F(RestoreTest, CreatesTheVMFromSettingsWithoutABundle) {
  hyperv::VMInfo info = Info();
  SourceDisk("D:\\src\\os.vhdx", info.Disks[0].VirtualSize, 1);
  SourceDisk("D:\\src\\data.vhdx", info.Disks[2].VirtualSize, 2);
  // A disk the backup excluded has an archive name and no size.
  info.Disks.push_back(Drive("SCSI", 0, 3, "D:\\src\\skipped.vhdx"));
  info.Disks.back().Archive = "drive-sata2.img.fidx";
  Snapshot(kTime, info, nullptr);

  std::string log;
  ASSERT_FALSE(Restore({.NewName = "a:b/c", .Register = true, .KeepMAC = true}, &log)) << log;
  // The colon and the slash are replaced in the folder name only; the document checked further
  // down still carries "a:b/c" as the VM's name.
  EXPECT_TRUE(fs::exists(dir_ / "restore/a_b_c/Virtual Hard Disks/os.vhdx"));
  EXPECT_FALSE(fs::exists(dir_ / "restore/a_b_c/Virtual Hard Disks/skipped.vhdx"));
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"disk was excluded from this backup and is not "
                             "restored\" snapshot=vm/web01/2026-01-01T00:00:00Z "
                             "archive=drive-sata2.img.fidx path=D:\\src\\skipped.vhdx"));
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"snapshot has no configuration export (older "
                             "backup); rebuilding VM from settings - UEFI boot entries and vTPM "
                             "are not preserved\""));
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"original VM had a virtual TPM; the restored VM "
                             "gets a new one, so BitLocker inside the guest will ask for its "
                             "recovery key\""));

  auto calls = ps_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "CreateVM");
  const std::string doc = calls[0].Var("json");
  // The excluded disk at SCSI:0:3 must be missing from DiskPaths as well, or the new VM would
  // refer to a file that was never written.
  EXPECT_THAT(doc, HasSubstr(R"("opt":{"Name":"a:b/c","Path":"D:\\restore",)"
                             R"("DiskPaths":{"SCSI:0:0":"D:\\restore\\a_b_c\\Virtual Hard Disks\\os.vhdx",)"
                             R"("SCSI:0:2":"D:\\restore\\a_b_c\\Virtual Hard Disks\\data.vhdx"},)"
                             R"("KeepMAC":true,"Connect":false,"SwitchMap":null})"));
}

TEST_F(RestoreTest, FileNamesStayInsideTheDiskFolder) {
  struct Case {
    std::string new_name;
    std::string os_path;    // backed-up path of the first disk
    std::string data_path;  // and of the second
    std::string folder;     // the VM folder below "restore"
    std::vector<std::string> files;
    std::string err;
  };
  // In the first case the name ".." becomes the folder "__", and the path ending in ".." is cut at
  // its last dot to ".", which becomes "_". In the second, ".vhdx" has no stem, so the archive
  // name is used. In the third, both disks map to "disk.vhdx" and the restore is refused before a
  // file exists.
  const Case cases[] = {
      {"..", "C:\\x\\..", "a:b.vhdx", "__", {"_.vhdx", "b.vhdx"}, ""},
      {".", "C:\\VMs\\.vhdx", "C:\\VMs\\data.vhdx", "_", {"drive-sata0.vhdx", "data.vhdx"}, ""},
      {"web01", "C:\\a\\disk.vhdx", "C:\\b\\disk.vhdx", "web01", {},
       "D:\\restore\\web01\\Virtual Hard Disks\\disk.vhdx already exists"},
  };
  hyperv::VMInfo info = Info();
  SourceDisk("D:\\src\\os.vhdx", info.Disks[0].VirtualSize, 1);
  SourceDisk("D:\\src\\data.vhdx", info.Disks[2].VirtualSize, 2);
  int64_t t = kTime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_name);
    // The paths in the description are made up for each case, so the images are taken from the
    // real source files instead.
    std::map<std::string, std::string> images = {{"drive-sata0.img.fidx", "D:\\src\\os.vhdx"},
                                                 {"drive-sata1.img.fidx", "D:\\src\\data.vhdx"}};
    hyperv::VMInfo named = info;
    named.Disks[0].Path = c.os_path;
    named.Disks[2].Path = c.data_path;
    // Each case gets its own snapshot time and restores exactly that one, so an earlier case
    // cannot be picked by mistake.
    Snapshot(++t, named, nullptr, images);
    fs::remove_all(dir_ / "restore");
    Error err = Restore({.BackupTime = t, .NewName = c.new_name});
    EXPECT_EQ(err.Message(), c.err);
    std::vector<std::string> files;
    // A refused restore creates no folder, and the iterator below would throw on a missing one.
    fs::create_directories(dir_ / "restore");
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "restore")) {
      if (e.is_regular_file() && e.path().extension() != ".vbstate") {
        // Paths are taken relative to the expected disk folder, so a file written anywhere else
        // shows up with ".." in front and fails the comparison.
        files.push_back(fs::relative(e.path(), dir_ / ("restore/" + c.folder + "/Virtual Hard Disks")));
      }
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(files.begin(), files.end());
    std::vector<std::string> want = c.files;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
  }
}

TEST_F(RestoreTest, FailuresWriteNothingOrKeepEarlierDisks) {
  hyperv::VMInfo info = Info();
  SourceDisk("D:\\src\\os.vhdx", info.Disks[0].VirtualSize, 1);
  const std::string data = SourceDisk("D:\\src\\data.vhdx", info.Disks[2].VirtualSize, 2);
  Snapshot(kTime, info, nullptr);
  const std::string disks = dir_ / "restore/web01 (restored)/Virtual Hard Disks";

  // An unknown time writes nothing.
  EXPECT_EQ(Restore({.BackupTime = 123}).Message(), "snapshot vm/web01/123 not found");
  EXPECT_FALSE(fs::exists(dir_ / "restore"));

  // A corrupt chunk of the second disk deletes that disk only.
  fake_->faults().CorruptChunk(pbs::ChunkDigest(std::string_view(data).substr(0, kChunk)).Hex(),
                               pbsfake::Corruption::kBadDigest);
  Error err = Restore({});
  EXPECT_TRUE(err.Message().starts_with("restore drive-sata1.img.fidx: ")) << err.Message();
  EXPECT_TRUE(fs::exists(disks + "/os.vhdx"));
  EXPECT_FALSE(fs::exists(disks + "/data.vhdx"));
  // The damage and the leftover system disk both have to go, or the cases below would fail for the
  // wrong reason.
  fake_->faults().Reset();
  fs::remove_all(dir_ / "restore");

  // A description whose size differs from the image, an archive missing
  // from the snapshot, and descriptions that do not decode: all refused
  // before any disk is created.
  struct Case {
    std::string description;
    std::string err;
    std::vector<std::string> files;
  };
  hyperv::VMInfo longer = info;
  // 8388608 + 4194304 gives the 12582912 bytes named in the expected message, while the uploaded
  // image keeps its 8 MiB.
  longer.Disks[2].VirtualSize += 4 * kMiB;
  hyperv::VMInfo missing = info;
  missing.Disks[2].Archive = "drive-sata5.img.fidx";
  const Case cases[] = {
      {hyperv::VMInfoJSON(longer),
       "archive drive-sata1.img.fidx holds 8388608 bytes but the VM description says 12582912",
       {}},
      {hyperv::VMInfoJSON(missing),
       "restore drive-sata5.img.fidx: drive-sata5.img.fidx in snapshot vm/web01/", {}},
      {"not json", "line 1, column 2: ", {}},
      {R"({"Name": "web01", "Disks": [{"VirtualSize": "big"}]})", "VirtualSize", {}},
  };
  int64_t t = kTime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The upload is spelled out here because Snapshot writes its description from a VMInfo, and
    // two of these cases need text that cannot be decoded into one.
    auto w = pbs::StartBackup(*client_, Context::Background(), "vm", "web01",
                              Clock::from_time_t(++t), &quiet_);
    ASSERT_TRUE(w);
    for (const char* archive : {"drive-sata0.img.fidx", "drive-sata1.img.fidx"}) {
      // Index 10 is the digit after "drive-sata", which tells the two archives apart.
      auto d = vdisk::Open(archive[10] == '0' ? "D:\\src\\os.vhdx" : "D:\\src\\data.vhdx", true);
      ASSERT_TRUE(d);
      ASSERT_FALSE((*d)->Attach());
      ASSERT_TRUE((*w)->UploadImage(Context::Background(), archive, **d, *(*d)->VirtualSize(), {}));
      ASSERT_FALSE((*d)->Close());
    }
    ASSERT_FALSE((*w)->UploadBlob(Context::Background(), kVMDescriptionBlob, c.description));
    ASSERT_FALSE((*w)->Finish(Context::Background()));
    fs::remove_all(dir_ / "restore");
    Error e = Restore({.BackupTime = t});
    EXPECT_THAT(e.Message(), HasSubstr(c.err));
    std::vector<std::string> files;
    if (fs::exists(disks)) {
      for (const auto& f : fs::directory_iterator(disks)) {
        if (f.path().extension() != ".vbstate") files.push_back(f.path().filename());
      }
    }
    EXPECT_EQ(files, c.files);
    if (c.files.empty()) {
      // Stricter than an empty disk folder: not even the destination may have been created, which
      // shows that the refusal came before makeFolder.
      EXPECT_FALSE(fs::exists(dir_ / "restore"));
    }
  }
  // No restore in this test asks for registration, so neither operation may have been called.
  EXPECT_THAT(ps_.Calls(), IsEmpty());
}

TEST(SafeFileName, Rules) {
  // The explicit length 11 keeps the NUL at the end of the third input, where a plain literal
  // would stop before it. Character 0x7f is kept because only codes below 32 count as control
  // characters here.
  const std::pair<std::string, std::string> cases[] = {
      {"web01 (restored)", "web01 (restored)"},
      {"a<b>c:d/e\\f|g?h*i\"j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("tab\there\x1f\x7f\0", 11), std::string("tab_here_\x7f_", 11)},
      {"..", "__"},
      {".", "_"},
      {"...", "___"},
      {"..a", "..a"},
      {"./", "._"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeFileName(in), want) << in;
}

}  // namespace
}  // namespace vellbrim::agent
