#include "platform/unicode.h"

#include <gtest/gtest.h>

namespace vellbrim::platform {
namespace {

TEST(Unicode, FoldAndLower) {
  struct Case {
    std::string in, fold, lower;
  };
  const Case cases[] = {
      {"ABC xyz 09", "abc xyz 09", "abc xyz 09"},
      {"ÄÖÜ äöü", "äöü äöü", "äöü äöü"},
      {"Straße ẞ", "straße ß", "straße ß"},  // simple mappings only: no "ss"
      {"ΣΊΣΥΦΟΣ ς", "σίσυφοσ σ", "σίσυφοσ ς"},  // folding merges final sigma
      {"\u212A", "k", "k"},                  // Kelvin sign shrinks to one byte
      {"İ", "İ", "i"},  // no simple folding, simple lower-case "i"
      {"a\xff\xc3Z", "a\xff\xc3z", "a\xff\xc3z"},  // invalid bytes kept
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FoldCase(c.in), c.fold);
    EXPECT_EQ(ToLower(c.in), c.lower);
  }
}

TEST(Unicode, Upper) {
  EXPECT_EQ(ToUpper("c: \\\\nas\\teilbar äöü ß"), "C: \\\\NAS\\TEILBAR ÄÖÜ ß");
  EXPECT_EQ(ToUpper("a\xffz"), "A\xffZ");
}

TEST(Unicode, EqualFold) {
  EXPECT_TRUE(EqualFold("Hyper-V ÄRCHIV", "hyper-v ärchiv"));
  EXPECT_TRUE(EqualFold("ΣΑΣ", "σας"));
  EXPECT_TRUE(EqualFold("\u212Aelvin", "KELVIN"));
  EXPECT_FALSE(EqualFold("straße", "STRASSE"));
  EXPECT_FALSE(EqualFold("a", "ab"));
}

}  // namespace
}  // namespace vellbrim::platform
