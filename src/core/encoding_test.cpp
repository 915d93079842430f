/*
 * Checks the encodings against fixed tables. Valid rows are mostly run in both directions, refused
 * rows only need to fail, and malformed text is compared with its exact replacement. Strings
 * holding a zero byte are built with an explicit length, since a plain literal would be cut at the
 * first zero.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellbrim {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  const std::string bytes("\x00\x01\xab\xff\x7f", 5);
  EXPECT_EQ(HexEncode(bytes), "0001abff7f");
  EXPECT_EQ(HexDecode("0001abff7f").value(), bytes);
  EXPECT_EQ(HexDecode("0001ABFF7F").value(), bytes);
  EXPECT_EQ(HexDecode("").value(), "");
  // "0g" and "zz" have an even length and reach the digit check; the other rows are refused for
  // their odd length.
  for (const char* bad : {"0", "abc", "0g", "zz", " 01", "01 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad).has_value());
  }
}

TEST(Base64, KnownVectors) {
  // The RFC 4648 test vectors.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  // The last row covers the two symbols that the others lack: fb ff fe splits into 62, 63, 63, 62,
  // which is "+//+".
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, StrictRefusals) {
  // Rows whose length is not a multiple of four stop at the length check. The rest get as far as
  // the character table or the trailing-bits check.
  for (const char* bad : {
           "Zg",        // padding missing
           "Zg=",       // padding short
           "Zh==",      // stray bits after the last byte
           "Zm9=",      // stray bits, one pad
           "Zm9v\n",    // whitespace
           "Zm 9v",     // whitespace inside
           "Zm9v====",  // padding alone
           "Zg==Zm9v",  // padding in the middle
           "Z===",      // too much padding
           "Zm9-",      // URL alphabet
           "Zm9_",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

TEST(Utf16, ConvertsAndReplacesInvalidInput) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  // The astral row needs a surrogate pair, so it tests splitting in one direction and joining in
  // the other.
  const std::vector<Case> cases = {
      {"ascii", "C:\\vm\\disk.vhdx", u"C:\\vm\\disk.vhdx"},
      {"bmp", "Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5", u"Gr\u00fc\u00df \u65e5"},
      {"astral", "\xf0\x9f\x98\x80", u"\U0001F600"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }

  // Checked one way only, because a replacement loses the original bytes. The count matters: a
  // truncated e6 97 gives two U+FFFD, one for each byte.
  const struct {
    const char* name;
    std::string in;
    std::u16string want;
  } invalid[] = {
      {"lone continuation", "a\x80z", u"a\ufffdz"},
      {"truncated", "a\xe6\x97", u"a\ufffd\ufffd"},
      {"overlong", "\xc0\xaf", u"\ufffd\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
      {"bad lead", "\xff", u"\ufffd"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.in), c.want);
  }

  // The literal is split because the hex escape would otherwise take the b as one more digit.
  const std::u16string lone_high(u"a\xd83d" "b");
  EXPECT_EQ(Utf16ToUtf8(lone_high), "a\xef\xbf\xbd" "b");
  const std::u16string lone_low(1, char16_t{0xDC00});
  EXPECT_EQ(Utf16ToUtf8(lone_low), "\xef\xbf\xbd");
  const std::u16string high_at_end(1, char16_t{0xD83D});
  EXPECT_EQ(Utf16ToUtf8(high_at_end), "\xef\xbf\xbd");
}

// A genuine U+FFFD in the input must pass through as it is, although it decodes to the same rune
// as a bad byte.
TEST(ScrubUTF8, ReplacesEachInvalidByteAndKeepsValidText) {
  const std::string kFFFD = "\xef\xbf\xbd";
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"valid", "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"},
      {"replacement char kept", kFFFD, kFFFD},
      {"embedded nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"latin-1", "Z\xfcrich", "Z" + kFFFD + "rich"},
      {"truncated at end", "a\xe6\x97", "a" + kFFFD + kFFFD},
      {"overlong", "\xc0\xaf", kFFFD + kFFFD},
      {"encoded surrogate", "\xed\xa0\x80x", kFFFD + kFFFD + kFFFD + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScrubUTF8(c.in), c.want);
  }
}

TEST(Utf16, LittleEndianBytes) {
  const std::string utf8 = "A\xc3\xa9\xf0\x9f\x98\x80";  // A, e-acute, U+1F600
  // Four units, low byte first: 0041, 00E9, D83D, DE00.
  const std::string le("A\0\xe9\0\x3d\xd8\x00\xde", 8);
  EXPECT_EQ(Utf8ToUtf16LE(utf8), le);
  EXPECT_EQ(Utf16LEToUtf8(le), utf8);
  // The leftover 'B' is half a unit, so it becomes U+FFFD and not a letter.
  EXPECT_EQ(Utf16LEToUtf8(std::string("A\0B", 3)), "A\xef\xbf\xbd");
}

}  // namespace
}  // namespace vellbrim
