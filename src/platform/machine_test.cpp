/*
 * Runs the host getters on small files written into a temporary folder, and on the live system
 * where a getter takes no path. The file tests cover missing and empty values as well as good
 * ones, because the getters must turn those into errors or fall back to another key.
 */
#include "platform/machine.h"

#include <fstream>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "core/syserror.h"
#include "core/text.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

// The stream is a temporary that closes at the end of the statement, so the data is on file before
// a getter opens it. Old content is replaced, which lets tests reuse one file name.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(MachineID, TrimmedAndRequired) {
  testsupport::TempDir dir;
  WriteFile(dir / "id", "  0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(MachineID(dir / "id").value(), "0123456789abcdef0123456789abcdef");

  WriteFile(dir / "empty", " \n");
  Result<std::string> empty = MachineID(dir / "empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "read machine id: " + (dir / "empty") + " is empty");

  Result<std::string> missing = MachineID(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
}

TEST(ProductName, FromOSRelease) {
  struct Case {
    std::string text;
    std::string want;  // empty: an error
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"# comment\nNAME=Fedora\nVERSION_ID=40\n", "Fedora"},
      {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ now\"\n", "Say \"hi\" \\ now"},
      {"PRETTY_NAME=\"\"\nNAME=Fallback\n", "Fallback"},
      {"ID=debian\n", ""},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir / "os-release", c.text);
    Result<std::string> got = ProductName(dir / "os-release");
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      // Matching the text tells a missing key apart from a failure to read the file.
      EXPECT_NE(got.error().Message().find("neither PRETTY_NAME nor NAME"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(ProductName(dir / "absent"));
}

TEST(DisplayVersion, VersionIDOfOSRelease) {
  testsupport::TempDir dir;
  WriteFile(dir / "os-release", "NAME=Debian\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(DisplayVersion(dir / "os-release").value(), "12");
  // The key is present but has no value, which must fail just as an absent key does.
  WriteFile(dir / "os-release", "NAME=Debian\nVERSION_ID=\n");
  EXPECT_FALSE(DisplayVersion(dir / "os-release"));
}

TEST(BuildNumber, IsTheKernelRelease) {
  Result<std::string> b = BuildNumber();
  ASSERT_TRUE(b) << b.error().Message();
  // The kernel shows the release that uname reports in this file too, followed by a newline that
  // has to be trimmed.
  EXPECT_EQ(*b, TrimSpace(testsupport::ReadText("/proc/sys/kernel/osrelease")));
}

TEST(HostName, IsNotEmpty) {
  Result<std::string> h = HostName();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_FALSE(h->empty());
}

TEST(ToolPrograms, SettingWhenSetAndNotEmpty) {
  // An empty second value stands for the program's own default name, which differs between the two
  // tools.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"/opt/fake tool", "/opt/fake tool"},
  };
  for (const auto& [setting, want] : cases) {
    testsupport::EnvOverride ps(kPowerShellSetting, setting);
    EXPECT_EQ(PowerShellProgram(), want.empty() ? "powershell.exe" : want) << setting.value_or("(unset)");
    testsupport::EnvOverride st(kSchtasksSetting, setting);
    EXPECT_EQ(SchtasksProgram(), want.empty() ? "schtasks.exe" : want) << setting.value_or("(unset)");
  }
}

TEST(ExecutablePath, IsThisTestProgram) {
  Result<std::string> exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(exe->starts_with("/"));
  // Tied to the name of the test binary, so renaming that target means changing this line.
  EXPECT_TRUE(exe->ends_with("/vb_platform_test")) << *exe;
}

}  // namespace
}  // namespace vellbrim::platform
