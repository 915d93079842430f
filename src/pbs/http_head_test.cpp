/*
 * Checks the header line parser with accepted blocks and with blocks that hold a line without a
 * name.
 */
#include "pbs/http_head.h"

#include <gtest/gtest.h>

namespace vellbrim::pbs {
namespace {

using Headers = std::map<std::string, std::string>;

TEST(ParseHeaderLinesTest, ReadsNamesAndValues) {
  struct Case {
    std::string_view lines;
    Headers want;
  };
  // Only the first colon separates, so "12:30:00" keeps its own.
  const Case cases[] = {
      {"", {}},
      {"Upgrade: proxmox-backup-protocol-v1",
       {{"upgrade", "proxmox-backup-protocol-v1"}}},
      {"Content-Length:\t 12 \t\r\nX-Empty:", {{"content-length", "12"}, {"x-empty", ""}}},
      {"A: 1\r\na: 2", {{"a", "2"}}},
      {"Time: 12:30:00", {{"time", "12:30:00"}}},
  };
  for (const Case& c : cases) {
    Headers got;
    EXPECT_EQ(ParseHeaderLines(c.lines, &got), std::nullopt) << c.lines;
    EXPECT_EQ(got, c.want) << c.lines;
  }
}

TEST(ParseHeaderLinesTest, StopsAtALineWithoutName) {
  for (std::string_view lines : {"A: 1\r\nno colon\r\nB: 2", "A: 1\r\n: no name\r\nB: 2",
                                 "A: 1\r\n\r\nB: 2"}) {
    Headers got;
    auto bad = ParseHeaderLines(lines, &got);
    ASSERT_TRUE(bad.has_value()) << lines;
    // "A: 1" and its CR LF take six characters, so the bad line starts at 6. For "no colon" the
    // next break is at 14, giving length 8; for the blank line it is at 6, giving 0.
    EXPECT_EQ(*bad, lines.substr(6, lines.find("\r\nB") - 6)) << lines;
    EXPECT_EQ(got, (Headers{{"a", "1"}})) << lines;
  }
}

}  // namespace
}  // namespace vellbrim::pbs
