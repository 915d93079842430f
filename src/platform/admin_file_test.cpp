#include "platform/admin_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/posix_security.h"
#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

// Written through the volume map over an earlier file that everyone could
// read and over a link planted in its place: the new file is the process's
// own with an owner-only DACL, and the link's target is left alone.
TEST(AdminOnlyFile, ReplacesWithOwnerOnlyRights) {
  testsupport::TempDir dir;
  ::mkdir((dir.path() + "/e").c_str(), 0750);
  Result<VolumeMap> m =
      VolumeMap::Parse(fmt::format(R"([{{"volume": "E:", "path": "{}/e"}}])", dir.path()));
  ASSERT_TRUE(m) << m.error().Message();
  ScopedVolumeMap map(std::move(*m));
  const std::string host = dir.path() + "/e/data/secret";

  // A folder that is missing is made.
  ASSERT_FALSE(WriteAdminOnlyFile("E:\\data\\secret", "one\n"));
  EXPECT_EQ(testsupport::ReadText(host), "one\n");
  ASSERT_EQ(::chmod(host.c_str(), 0644), 0);
  ASSERT_FALSE(WriteAdminOnlyFile("E:\\data\\secret", "two\n"));
  EXPECT_EQ(testsupport::ReadText(host), "two\n");
  Result<Descriptor> sd = PosixSecurity().Describe(host);
  ASSERT_TRUE(sd) << sd.error().Message();
  Result<PosixOwnership> own = ParsePosixSDDL(sd->SDDL);
  ASSERT_TRUE(own) << sd->SDDL;
  EXPECT_EQ(own->uid, ::geteuid());
  EXPECT_EQ(own->mode, 0600u) << sd->SDDL;

  const std::string elsewhere = dir.path() + "/elsewhere";
  std::ofstream(elsewhere) << "keep";
  std::filesystem::remove(host);
  std::filesystem::create_symlink(elsewhere, host);
  ASSERT_FALSE(WriteAdminOnlyFile("E:\\data\\secret", "three\n"));
  EXPECT_FALSE(std::filesystem::is_symlink(host));
  EXPECT_EQ(testsupport::ReadText(host), "three\n");
  EXPECT_EQ(testsupport::ReadText(elsewhere), "keep");
  EXPECT_FALSE(std::filesystem::exists(host + ".tmp"));

  // A path on no volume of the map fails with the path as given.
  Error err = WriteAdminOnlyFile("Q:\\secret", "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("write Q:\\secret: ")) << err.Message();
}

}  // namespace
}  // namespace vellbrim::platform
