#include "platform/ps_script.h"

#include <gtest/gtest.h>

namespace vellbrim::platform {
namespace {

TEST(PsScript, TextAndExcerpt) {
  EXPECT_EQ(psScriptText({{"b", "it's"}, {"a", "x"}}, "$p = 1\n", "Get-Thing"),
            "$a = 'x'\n$b = 'it''s'\n$p = 1\ntry {\nGet-Thing\n"
            "} catch { [Console]::Error.WriteLine($_.Exception.Message + ' @ ' + "
            "$_.InvocationInfo.PositionMessage); exit 1 }\n");

  std::string euros;
  for (int i = 0; i < 600; ++i) euros += "\u20AC";
  EXPECT_EQ(psExcerpt(euros), euros.substr(0, 500 * 3));
  EXPECT_EQ(psExcerpt("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(psExcerpt(""), "");
}

}  // namespace
}  // namespace vellbrim::platform
