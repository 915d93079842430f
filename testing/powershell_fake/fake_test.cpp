/*
 * Runs the fake in-process on scripts built by hand and checks its exit code, its output and what
 * it logs. Text lays out a script the way the parser expects it, and RunText encodes that script
 * and passes it with the accepted arguments. A Fixture has to be alive during a run, because it
 * names the folder where Run finds its rules and writes its log. The last test calls ParseScript
 * directly and needs no folder.
 */
#include "testing/powershell_fake/fake.h"

#include <sstream>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/powershell_fake/script.h"

namespace vellbrim::powershellfake {
namespace {

using nlohmann::json;

constexpr char kPrelude[] = "\n$ErrorActionPreference = 'Stop'\n$ns = 'root\\virtualization\\v2'\n";
constexpr char kCatch[] = "} catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }\n";

std::string Text(const std::string& vars, const std::string& body) {
  return vars + kPrelude + "try {\n" + body + "\n" + kCatch;
}

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome RunText(const std::string& text) {
  std::vector<std::string> args = {"-NoProfile",    "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                   "-OutputFormat", "Text",            "-EncodedCommand",
                                   Base64Encode(Utf8ToUtf16LE(text))};
  std::ostringstream out, err;
  int code = powershellfake::Run(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Fake, RefusesOtherCommandLines) {
  Fixture fake;
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-OutputFormat", "Text", "-Command",
       "x"},
      {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-OutputFormat", "Text",
       "-EncodedCommand", "eA==", "extra"},
  };
  for (const auto& args : bad) {
    std::ostringstream out, err;
    EXPECT_EQ(powershellfake::Run(args, out, err), kUsageExit);
    EXPECT_TRUE(err.str().starts_with("fake powershell: ")) << err.str();
  }
  // A refused command line is turned away before anything is logged.
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(Fake, MalformedScriptsGetParseErrors) {
  Fixture fake;
  // This rule would answer the operation "Op" with exit code 0, so an exit code of 1 below shows
  // that the script was stopped before the rules were consulted.
  fake.SetRules(json::array({{{"op", "Op"}, {"json", 1}}}));
  const std::string body = "# Op\nGet-VM";
  struct Case {
    const char* name;
    std::string text;
    std::string where;  // "At line:N char:M"
  };
  // In "unterminated" the quote at char 9 closes the literal, so the stray s at char 10 is the
  // error. "no empty line" drops the prelude's first newline, which puts the preference line where
  // a variable or the empty line is due.
  const Case cases[] = {
      {"unsorted", Text("$b = 'x'\n$a = 'y'\n", body), "At line:2 char:1"},
      {"duplicate", Text("$a = 'x'\n$a = 'y'\n", body), "At line:2 char:1"},
      {"unterminated", Text("$a = 'it's'\n", body), "At line:1 char:10"},
      {"bad name", Text("$a-b = 'x'\n", body), "At line:1 char:3"},
      {"no empty line", std::string(kPrelude).substr(1) + "try {\n" + body + "\n" + kCatch, "At line:1 char:1"},
      {"no prelude", "$a = 'x'\n\ntry {\n" + body + "\n" + kCatch, "At line:3 char:1"},
      {"no catch", "\n$ErrorActionPreference = 'Stop'\ntry {\n" + body + "\n}\n", "At line:6 char:1"},
      {"no final newline", Text("", body).substr(0, Text("", body).size() - 1), "At line:"},
      {"no operation", Text("", "Get-VM"), "At line:5 char:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunText(c.text);
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with(c.where)) << o.err;
    EXPECT_NE(o.err.find("ParserError"), std::string::npos) << o.err;
  }
  auto calls = fake.Calls();
  // Scripts that do not parse are logged too, one call each.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_FALSE(calls[0].error.empty());

  // Text that is not base64 of UTF-16LE.
  std::ostringstream out, err;
  std::vector<std::string> args = {"-NoProfile",    "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                   "-OutputFormat", "Text",            "-EncodedCommand", "eA"};
  EXPECT_EQ(powershellfake::Run(args, out, err), 1);
  args.back() = "eA==";  // one byte: not UTF-16
  EXPECT_EQ(powershellfake::Run(args, out, err), 1);
}

TEST(Fake, RulesInOrderWithVarsAndTimes) {
  Fixture fake;
  // The first rule answers once, so the second call with id "a" falls through to the second rule.
  // Id "b" fails the "vars" of both and reaches the third, which accepts any variables.
  fake.SetRules(json::array({
      {{"op", "GetVM"}, {"vars", {{"id", "a"}}}, {"times", 1}, {"json", {{"Name", "first"}}}},
      {{"op", "GetVM"}, {"vars", {{"id", "a"}}}, {"stdout", "raw"}, {"stderr", "warn"}, {"exit", 3}},
      {{"op", "GetVM"}, {"throw", "VM b not found"}},
  }));
  const std::string body = "# GetVM\n$vm = Get-VM -Id $id";
  Outcome first = RunText(Text("$id = 'a'\n", body));
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "{\"Name\":\"first\"}\n");
  Outcome second = RunText(Text("$id = 'a'\n", body));
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.out, "raw");
  EXPECT_EQ(second.err, "warn");
  Outcome thrown = RunText(Text("$id = 'b'\n", body));
  EXPECT_EQ(thrown.code, 1);
  EXPECT_EQ(thrown.err, "VM b not found @ At line:7 char:1\n+ $vm = Get-VM -Id $id\n+ ~\n");
  // The fixture wrote no host.json, so the host model gives no answer either, although it knows
  // ListVMs.
  Outcome none = RunText(Text("", "# ListVMs\nGet-VM"));
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "fake powershell: no rule for ListVMs\n");

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "GetVM");
  EXPECT_EQ(calls[0].Var("id"), "a");
  EXPECT_EQ(calls[0].body, body);
  EXPECT_EQ(calls[3].op, "ListVMs");
}

TEST(Script, QuotesEndAndDouble) {
  struct Case {
    std::string literal;  // as written after "$v = "
    std::string value;
  };
  // Typographic single quotes count as quotes: a doubled one stands for one, and in a mixed pair
  // the second is kept. Dollar signs and backticks stay literal.
  const Case cases[] = {
      {"'plain'", "plain"},
      {"''", ""},
      {"'it''s'", "it's"},
      {"\u2018x\u2019", "x"},
      {"'a\u2019\u2019b'", "a\u2019b"},
      {"'a'\u2018b'", "a\u2018b"},
      {"'$x `n \"'", "$x `n \""},
  };
  for (const Case& c : cases) {
    Result<Script> s = ParseScript(Text("$v = " + c.literal + "\n", "# Op"));
    ASSERT_TRUE(s) << c.literal << ": " << s.error().Message();
    EXPECT_EQ(s->vars.at(0).second, c.value) << c.literal;
  }
  // A single typographic quote closes the literal, which leaves b' behind it as an error.
  EXPECT_FALSE(ParseScript(Text("$v = 'a\u2019b'\n", "# Op")));
}

}  // namespace
}  // namespace vellbrim::powershellfake
