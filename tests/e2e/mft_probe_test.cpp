// mft-probe against a real NTFS image: the $MFT side reads an image, the
// walk side the same volume mounted with ntfs-3g.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e.h"

namespace vellbrim::e2e {
namespace {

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
  explicit Mounted(const TempDir& home) : mnt_(home / "mnt") {
    auto made = RunTool("python3", {std::string(VB_NTFS_IMAGES) + "/make_image.py", home / "live.img"});
    if (made.exit_code != 0) {
      why_ = "make_image.py: " + made.err;
      return;
    }
    RunTool("cp", {"--sparse=always", home / "live.img", home / "device.img"});
    std::filesystem::create_directory(mnt_);
    auto mount = RunTool("ntfs-3g", {home / "live.img", mnt_});
    if (mount.exit_code != 0) {
      why_ = "cannot mount: " + mount.err;
      return;
    }
    mounted_ = true;
  }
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
  EXPECT_GT(doc["mft"]["files"].template get<int>(), 300);

  std::ofstream(m.mnt() + "/empty.txt", std::ios::app) << "grown";
  auto differ = RunTool(VB_VELLBRIM_EXE, {"mft-probe", "-root", "E:\\", "-diff", "5"}, env);
  ASSERT_EQ(differ.exit_code, 3) << differ.err;
  doc = nlohmann::json::parse(differ.out);
  EXPECT_EQ(doc["identical"], false);
  EXPECT_EQ(doc["differences"]["size_mismatch"]["count"], 1);
  EXPECT_EQ(doc["differences"]["size_mismatch"]["examples"][0],
            nlohmann::json({{"path", "empty.txt"}, {"mft", "0"}, {"walk", "5"}}));

  // A subfolder, and a device named directly as an image file.
  auto sub = RunTool(VB_VELLBRIM_EXE, {"mft-probe", "-root", "E:\\Users\\Public", "-device", home / "device.img"}, env);
  ASSERT_EQ(sub.exit_code, 0) << sub.err << sub.out;
  EXPECT_EQ(nlohmann::json::parse(sub.out)["mft"]["files"], 3);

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

}  // namespace
}  // namespace vellbrim::e2e
