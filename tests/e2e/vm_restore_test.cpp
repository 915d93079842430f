// vellbrim restore against the fake PBS server and the fake PowerShell: a VM
// snapshot written with the PBS client, restored into VHDX files and
// imported again.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pbs/backup_writer.h"
#include "pbs/client.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "tests/e2e/pbs_fixture.h"

namespace vellbrim::e2e {
namespace {

using nlohmann::json;

constexpr char kNewID[] = "9f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";

class StringImage : public ImageSource {
 public:
  explicit StringImage(const std::string& data) : data_(data) {}
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    if (offset >= data_.size()) return {0, ErrEndOfData};
    const size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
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
    std::ofstream(dir_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", dir_ / "d"}}}).dump();
    env_ = {{"VELLBRIM_VOLUMES", dir_ / "volumes.json"}};
  }

  // A snapshot vm/web01 with two disk images, the description and a bundle.
  void Snapshot(const std::string& os, const std::string& data) {
    pbs::Config cfg{server_.address(), "store1", "", FakeServer::kTokenID, FakeServer::kSecret,
                    server_.fingerprint()};
    auto client = pbs::NewClient(cfg);
    ASSERT_TRUE(client) << client.error().Message();
    Logger quiet;
    auto w = pbs::StartBackup(*client, Context::Background(), "vm", "web01",
                              Clock::from_time_t(1767225600), &quiet);
    ASSERT_TRUE(w) << w.error().Message();
    for (const auto& [archive, bytes] : {std::pair{"drive-sata0.img.fidx", &os},
                                         std::pair{"drive-sata1.img.fidx", &data}}) {
      StringImage src(*bytes);
      ASSERT_TRUE((*w)->UploadImage(Context::Background(), archive, src, bytes->size(), {}));
    }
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
    ASSERT_FALSE((*w)->UploadBlob(Context::Background(), "hyperv-vm.json.blob", info.dump()));
    ASSERT_FALSE((*w)->UploadBlob(Context::Background(), "hyperv-config.zip.blob", Bundle()));
    ASSERT_FALSE((*w)->Finish(Context::Background()));
  }

  // A ZIP holding one .vmcx, written by python3.
  std::string Bundle() {
    std::string zip = dir_ / "bundle.zip";
    platform::ProcessOptions o;
    o.program = "python3";
    o.args = {"-c",
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    z.writestr(sys.argv[2] + '.vmcx', b'vmcx')\n",
              zip, kNewID};
    auto r = platform::RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->exit_code == 0);
    return Slurp(zip);
  }

  RunResult Restore(std::vector<std::string> args) {
    args.insert(args.begin(), "restore");
    return Vellbrim(dir_.path(), args, "", env_);
  }

  powershellfake::Fixture ps_;
  EnvList env_;
};

TEST_F(VMRestoreTest, RequiredFlagsAfterAGoodLoad) {
  RunResult r = Restore({"-id", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: -id and -dest are required\n");

  std::ofstream(dir_ / "vellbrim/config.json") << "{\"pbs\": ";
  r = Restore({"-id", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err, "error: -id and -dest are required\n");
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
}

TEST_F(VMRestoreTest, RestoresAndImports) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  std::string os = testsupport::RandomBytes(9 * kMiB, 11);
  std::fill_n(os.begin() + 4 * kMiB, 4 * kMiB, '\0');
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
    testsupport::QemuImgRun cmp = testsupport::QemuImg(
        {"compare", "-f", "raw", "-F", "vhdx", dir_ / (std::string(name) + ".raw"),
         vm + "/Virtual Hard Disks/" + name + ".vhdx"});
    EXPECT_EQ(cmp.exit_code, 0) << name << ": " << cmp.out;
  }
  EXPECT_FALSE(fs::exists(vm + "/_export"));

  auto calls = ps_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "ImportVM");
  EXPECT_EQ(calls[0].Var("stage"), "D:\\restore\\web01-r\\_export");
  EXPECT_EQ(calls[0].Var("name"), "web01-r");
  EXPECT_EQ(calls[0].Var("dest"), "D:\\restore\\web01-r");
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

}  // namespace
}  // namespace vellbrim::e2e
