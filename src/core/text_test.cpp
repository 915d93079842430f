#include "core/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vellbrim {
namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b\t", "a b"},
      {"\r\nvalue\r\n", "value"},
      {"a", "a"},
      {"\x85x\xa0", "\x85x\xa0"},          // Latin-1 bytes are not UTF-8 space
      {"\xc2\x85x\xc2\xa0", "x"},          // U+0085, U+00A0
      {"\xe3\x80\x80x\xe1\x9a\x80", "x"},  // U+3000, U+1680
      // U+2000, U+200A, U+2028, U+2029
      {"\xe2\x80\x80\xe2\x80\x8a" "x\xe2\x80\xa8\xe2\x80\xa9", "x"},
      {"\xe2\x80\xafx\xe2\x81\x9f", "x"},  // U+202F, U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not space
      {"\xe1\xa0\x8ex", "\xe1\xa0\x8ex"},  // nor U+180E
      {" \xc2 x \xc2", "\xc2 x \xc2"},     // a cut sequence stops the trim
      {"x\xe2\x80", "x\xe2\x80"},
      {"\xc2\xc2\x85", "\xc2"},
      {" \xff ", "\xff"},
      {" Z\xfcrich ", "Z\xfcrich"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace vellbrim
