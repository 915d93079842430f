/*
 * Checks the quoting against fixed texts, then both directions together in a round trip, then the
 * splitter on raw lines, some of which the quoting side never writes.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace vellbrim::platform {
namespace {

TEST(CommandLine, QuoteArg) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\Program Files\x.exe)", R"("C:\Program Files\x.exe")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteArg(c.arg), c.quoted) << c.arg;
}

// Whatever the quoting writes, the splitter gives back unchanged.
TEST(CommandLine, RoundTrip) {
  // The first part is read back by the program name's rule, which knows no escapes, so it has a
  // blank but no quote. The empty last part shows that a trailing "" is not lost.
  const std::vector<std::string> parts = {
      R"(C:\Program Files\vellbrim\vellbrim.exe)",
      "service",
      "",
      "two words",
      "tab\tinside",
      R"(quote"inside)",
      R"("quoted")",
      R"(back\\slashes\\)",
      R"(slash before quote\")",
      R"(trailing slash \)",
      R"(\\server\share\dir\)",
      "",
  };
  auto split = SplitCommandLine(JoinCommandLine(parts));
  ASSERT_TRUE(split.has_value()) << split.error().Message();
  EXPECT_EQ(*split, parts);
}

TEST(CommandLine, WindowsRules) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"(prog a\\b "c d" e)", {"prog", R"(a\\b)", "c d", "e"}},
      {R"("C:\a b\p.exe" x)", {R"(C:\a b\p.exe)", "x"}},
      {R"("C:\dir\"x y)", {R"(C:\dir\)", "x", "y"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p a\\\\"b c")", {"p", R"(a\\b c)"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {"  p\t\t a  ", {"p", "a"}},
      {R"(p "open)", {"p", "open"}},
  };
  for (const Case& c : cases) {
    auto split = SplitCommandLine(c.line);
    ASSERT_TRUE(split.has_value()) << c.line;
    EXPECT_EQ(*split, c.args) << c.line;
  }
  EXPECT_FALSE(SplitCommandLine("").has_value());
  EXPECT_FALSE(SplitCommandLine(" \t ").has_value());
  // An open quote is refused only in the program name; the table above accepts one in an argument.
  EXPECT_FALSE(SplitCommandLine(R"("C:\never closed)").has_value());
}

}  // namespace
}  // namespace vellbrim::platform
