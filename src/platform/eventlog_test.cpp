/*
 * Tests the event log calls against a temporary folder that kEventLogEnv points to, checking both
 * the stored registration and the errors that come back.
 */
#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/winerror.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

TEST(EventLogTest, InstallOnceThenRemove) {
  testsupport::TempDir dir;
  testsupport::EnvOverride env(kEventLogEnv, dir.path());
  ASSERT_FALSE(InstallEventSource("vellbrim", "C:\\vellbrim.exe", 7));
  // The path passed above holds one backslash; the raw string shows two because JSON escapes it.
  EXPECT_EQ(testsupport::ReadText(dir / "sources/vellbrim.json"),
            R"({"CustomSource":1,"EventMessageFile":"C:\\vellbrim.exe","TypesSupported":7})");
  Error again = InstallEventSource("vellbrim", "C:\\vellbrim.exe", 7);
  EXPECT_EQ(again.Message(), "vellbrim registry key already exists");
  EXPECT_FALSE(RemoveEventSource("vellbrim"));
  // The call before took the registration away, so this one finds nothing to remove and fails.
  EXPECT_TRUE(RemoveEventSource("vellbrim"));
  EXPECT_TRUE(InstallEventSource("../x", "m", 7));
}

TEST(EventLogTest, FaultsFailTheNamedOperation) {
  testsupport::TempDir dir;
  testsupport::EnvOverride env(kEventLogEnv, dir.path());
  auto src = RegisterEventSource("vellbrim");
  ASSERT_TRUE(src);
  // Written after src was registered, so Report picks up its fault when called; deregister is not
  // listed and still succeeds.
  dir.Write("faults.json", R"({"register": 5, "report": 1502})");
  auto refused = RegisterEventSource("vellbrim");
  ASSERT_FALSE(refused);
  EXPECT_EQ(WinErrorOf(refused.error())->Code, 5u);
  EXPECT_EQ(WinErrorOf(src->Report(kEventError, 0, 1, {"x"}))->Code, 1502u);
  EXPECT_FALSE(src->Deregister());
}

}  // namespace
}  // namespace vellbrim::platform
