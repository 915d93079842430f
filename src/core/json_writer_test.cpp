/*
 * Checks the JSON text against literal strings, first for the two free functions and then for the
 * writer. The function tests run tables of input and wanted text. The writer tests send one call
 * sequence through the compact and the indented layout, so the two expectations differ only in
 * whitespace, and finish with values that stand at the top level.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace vellbrim {
namespace {

TEST(JsonQuoteTest, EscapesAsGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // encoded surrogate
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"日本語 µ \xef\xbf\xbd", "\"日本語 µ \xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.want;
}

TEST(JsonFloatTest, GoForms) {
  struct Case {
    double v;
    std::string want;
  };
  // The rows sit on both sides of the switch in form: 0.000001 and 1e20 are still written out,
  // 1e-7 and 1e21 take an exponent. A one-digit exponent gets no padding zero.
  const Case cases[] = {
      {0, "0"},
      {100, "100"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1.25e-10, "1.25e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonFloat(c.v), c.want) << c.want;
}

void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("name").String("vm <1>");
  w.Key("size").Uint(18446744073709551615u);
  w.Key("delta").Int(-3);
  w.Key("ratio").Float(0.5);
  w.Key("ok").Bool(true);
  w.Key("warnings").BeginArray().EndArray();
  w.Key("errors").Null();
  w.Key("disks").BeginArray();
  // An object with members, then an empty one, so the comma between elements is checked after
  // nested containers have closed.
  w.BeginObject().Key("id").Int(1).Key("tags").BeginArray().String("a").String("b").EndArray().EndObject();
  w.BeginObject().EndObject();
  w.EndArray();
  w.Key("meta").BeginObject().EndObject();
  w.EndObject();
}

TEST(JsonWriterTest, Compact) {
  JsonWriter w;
  WriteSample(w);
  EXPECT_EQ(w.str(),
            R"({"name":"vm \u003c1\u003e","size":18446744073709551615,"delta":-3,"ratio":0.5,)"
            R"("ok":true,"warnings":[],"errors":null,"disks":[{"id":1,"tags":["a","b"]},{}],)"
            R"("meta":{}})");

  JsonWriter opt;
  // The left-out member comes first, so a comma counted for it would show up before "site".
  opt.BeginObject().OptString("empty", "").OptString("site", "s").Key("l").Strings({"x", "y"});
  EXPECT_EQ(opt.EndObject().str(), R"({"site":"s","l":["x","y"]})");
}

TEST(JsonWriterTest, IndentedLikeMarshalIndent) {
  JsonWriter w(true);
  WriteSample(w);
  EXPECT_EQ(w.str(), R"({
  "name": "vm \u003c1\u003e",
  "size": 18446744073709551615,
  "delta": -3,
  "ratio": 0.5,
  "ok": true,
  "warnings": [],
  "errors": null,
  "disks": [
    {
      "id": 1,
      "tags": [
        "a",
        "b"
      ]
    },
    {}
  ],
  "meta": {}
})");
}

TEST(JsonWriterTest, TopLevelValues) {
  struct Case {
    bool indent;
    void (*build)(JsonWriter&);
    std::string want;
  };
  const Case cases[] = {
      {false, [](JsonWriter& w) { w.BeginArray().Int(1).Int(2).EndArray(); }, "[1,2]"},
      {true, [](JsonWriter& w) { w.BeginArray().Int(1).Int(2).EndArray(); }, "[\n  1,\n  2\n]"},
      {true, [](JsonWriter& w) { w.BeginObject().EndObject(); }, "{}"},
      {true, [](JsonWriter& w) { w.Null(); }, "null"},
      {false, [](JsonWriter& w) { w.String("<"); }, R"("\u003c")"},
  };
  for (const Case& c : cases) {
    JsonWriter w(c.indent);
    c.build(w);
    EXPECT_EQ(w.str(), c.want);
  }
}

}  // namespace
}  // namespace vellbrim
