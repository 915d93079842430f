/*
 * Compares the aligned output with the expected text, for input written whole and byte by byte,
 * and checks that Flush forgets the earlier columns.
 */
#include "core/tabwriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vellbrim {
namespace {

struct Case {
  std::string name;
  int minwidth, tabwidth, padding;
  char padchar;
  std::string in;
  std::string want;
};

TEST(TabWriterTest, AlignsAsGo) {
  // In "nested blocks" the first column spans both lines and is 9 + 2 = 11 wide, while the second
  // exists on the first line alone and is 1 + 2 = 3 wide.
  const Case cases[] = {
      {"columns", 0, 4, 2, ' ', "a\tbbb\tc\naaaa\tb\tc\n", "a     bbb  c\naaaa  b    c\n"},
      {"last cell not aligned", 0, 4, 2, ' ', "ID\tNAME\nlong-id\tx\n", "ID       NAME\nlong-id  x\n"},
      {"one-cell line ends a block", 0, 4, 2, ' ', "x\ty\nlonger\na\tbb\n",
       "x  y\nlonger\na  bb\n"},
      {"nested blocks", 0, 4, 2, ' ', "a\tb\tc\nlong-cell\td\n",
       "a          b  c\nlong-cell  d\n"},
      {"empty cells", 0, 4, 2, ' ', "\tx\nabc\ty\n", "     x\nabc  y\n"},
      {"runes not bytes", 0, 4, 2, ' ', "日本\tx\nab\ty\n", "日本  x\nab  y\n"},
      {"minwidth", 8, 4, 2, ' ', "a\tb\n", "a       b\n"},
      {"padchar", 0, 4, 1, '.', "a\tb\nccc\td\n", "a...b\nccc.d\n"},
      {"tab padding", 0, 8, 1, '\t', "a\tb\nccccccccc\td\n", "a\t\tb\nccccccccc\td\n"},
      {"unterminated text", 0, 4, 2, ' ', "a\tb\ncc\td", "a   b\ncc  d"},
      {"escaped run", 0, 4, 2, ' ', "\xff" "a\tb\xff\tc\nx\ty\n", "\xff" "a\tb\xff  c\nx    y\n"},
      {"empty", 0, 4, 2, ' ', "", ""},
  };
  for (const Case& c : cases) {
    std::ostringstream whole;
    TabWriter w(whole, c.minwidth, c.tabwidth, c.padding, c.padchar);
    w.Write(c.in);
    w.Flush();
    EXPECT_EQ(whole.str(), c.want) << c.name;

    // Written a byte at a time, the result is the same.
    std::ostringstream bytes;
    TabWriter b(bytes, c.minwidth, c.tabwidth, c.padding, c.padchar);
    // This splits runes and escaped runs between calls, so it fails if Write loses state from one
    // call to the next.
    for (char ch : c.in) b.Write(std::string_view(&ch, 1));
    b.Flush();
    EXPECT_EQ(bytes.str(), c.want) << c.name;
  }
}

TEST(TabWriterTest, FlushStartsANewTable) {
  std::ostringstream out;
  TabWriter w(out, 0, 4, 2, ' ');
  // A line of two cells does not make Write flush by itself. The explicit Flush fixes the column
  // at 1 + 2 = 3; in one table with the next line it would be 6 + 2 = 8.
  w.Write("a\tb\n");
  w.Flush();
  w.Write("longer\tc\n");
  w.Flush();
  EXPECT_EQ(out.str(), "a  b\nlonger  c\n");
}

}  // namespace
}  // namespace vellbrim
