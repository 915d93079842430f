/*
 * Checks the JSON readers on small documents: the exact wording and position of syntax errors, the
 * repair of invalid UTF-8, key lookup with and without case folding, typed conversion with its
 * errors, and reading members into variables that already hold a value.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

namespace vellbrim {
namespace {

TEST(JsonReadTest, ParseCatchesSyntaxErrors) {
  Result<nlohmann::json> ok = ParseJson(R"({"a": [1, 2]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], 2);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"{\n  \"a\": 1,\n  \"b\": x\n}",
       "line 3, column 8: syntax error while parsing value - invalid literal"},
      {"{bad", "line 1, column 2: syntax error while parsing object key - invalid literal; "
               "expected string literal"},
      // Columns count characters, not bytes.
      {"[\"\xc3\xbc\xc3\xbc\", nul]", "line 1, column 11: syntax error while parsing value - "
                                         "invalid literal"},
      {"  \n", "line 2, column 1: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal"},
      // The text read is not repeated: it may be a secret.
      {"{\"token\": \"s3cret\n\"}",
       "line 1, column 18: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n"},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> r = ParseJson(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// The single byte 0xFC is not valid UTF-8; it must become the three bytes of U+FFFD and not fail
// the parse.
TEST(JsonReadTest, ParseReadsInvalidUtf8AsReplacement) {
  Result<nlohmann::json> r = ParseJson("{\"site\": \"Z\xfcrich\"}");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)["site"], "Z\xef\xbf\xbdrich");
}

TEST(JsonReadTest, FindMemberExactThenFolded) {
  // "Name" and "name" are both present, so a lookup that folded case before trying an exact match
  // would mix up 1 and 2. The values start at 1, which leaves 0 free to mean no member.
  nlohmann::json doc = *ParseJson(R"({"Name": 1, "name": 2, "BACKUP_ID": 3, "k": 4, "Straße": 5})");
  struct Case {
    std::string key;
    int want;  // 0: no member
  };
  const Case cases[] = {
      {"Name", 1},  {"name", 2}, {"backup_id", 3}, {"Backup_Id", 3},
      {"\xe2\x84\xaa", 4},  // KELVIN SIGN folds to 'k'
      {"STRASSE", 0},       // full folding is not used
      {"straße", 5},      {"nam", 0},   {"", 0},
  };
  for (const Case& c : cases) {
    const nlohmann::json* m = FindMember(doc, c.key);
    if (c.want == 0) {
      EXPECT_EQ(m, nullptr) << c.key;
    } else {
      ASSERT_NE(m, nullptr) << c.key;
      EXPECT_EQ(*m, c.want) << c.key;
    }
  }
  // A non-object has no members, even for a key that looks like an array index.
  EXPECT_EQ(FindMember(nlohmann::json::array({1}), "0"), nullptr);
}

TEST(JsonReadTest, TypedValues) {
  // The values sit on the borders between number kinds: u is the largest uint64 and too big for
  // int64, while e is a whole number but is stored as a float because of its exponent.
  nlohmann::json doc = *ParseJson(
      R"({"s": "x", "i": -5, "u": 18446744073709551615, "f": 1.5, "e": 1e3, "b": true, "n": null})");
  EXPECT_EQ(*JsonString(doc["s"]), "x");
  EXPECT_EQ(*JsonInt(doc["i"]), -5);
  EXPECT_EQ(*JsonUint(doc["u"]), 18446744073709551615u);
  EXPECT_EQ(*JsonNumber(doc["f"]), 1.5);
  EXPECT_EQ(*JsonNumber(doc["i"]), -5.0);
  EXPECT_EQ(*JsonBool(doc["b"]), true);

  struct Case {
    Error err;
    std::string want;
  };
  // Each row calls error() without asking first, so any conversion added here must be one that
  // fails. 1e3 is refused as an integer and appears as 1000.0, the form in which the library
  // prints the stored float.
  const Case cases[] = {
      {JsonInt(doc["s"]).error(), "json: cannot read string as int64"},
      {JsonInt(doc["f"]).error(), "json: cannot read number 1.5 as int64"},
      {JsonInt(doc["e"]).error(), "json: cannot read number 1000.0 as int64"},
      {JsonInt(doc["u"]).error(), "json: number 18446744073709551615 out of range for int64"},
      {JsonUint(doc["i"]).error(), "json: number -5 out of range for uint64"},
      {JsonString(doc["n"]).error(), "json: cannot read null as string"},
      {JsonBool(doc["i"]).error(), "json: cannot read number -5 as bool"},
      {JsonNumber(doc["b"]).error(), "json: cannot read bool as float64"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

TEST(JsonReadTest, ReadMemberLikeAFieldDecode) {
  nlohmann::json doc = *ParseJson(R"({"Workers": 8, "name": null, "Enabled": "yes"})");
  // Starts at a value other than the document's 8, so that the write is visible.
  int64_t workers = 4;
  EXPECT_TRUE(ReadMember(doc, "workers", workers).ok());
  EXPECT_EQ(workers, 8);
  std::string name = "keep";
  // A null member and a missing one both succeed and leave "keep" in place.
  EXPECT_TRUE(ReadMember(doc, "name", name).ok());
  EXPECT_TRUE(ReadMember(doc, "absent", name).ok());
  EXPECT_EQ(name, "keep");
  bool enabled = true;
  Error err = ReadMember(doc, "enabled", enabled);
  // The message names the key that was asked for, "enabled", not the document's spelling
  // "Enabled".
  EXPECT_EQ(err.Message(), R"(read member "enabled": json: cannot read string as bool)");
  // The failed read must not have touched the variable.
  EXPECT_TRUE(enabled);
}

}  // namespace
}  // namespace vellbrim
