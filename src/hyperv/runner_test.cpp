/*
 * Checks how runPS builds the PowerShell command line and script text, passes variables, decodes
 * output and reports failures. Most tests give a fake PowerShell a rule for the probe script, call
 * runPS, and compare the decoded value, the message or the recorded calls. The quoting test needs
 * no process: it parses the built text directly. Cancellation and concurrent calls are tested with
 * real threads.
 */
#include "hyperv/runner.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/json_read.h"
#include "hyperv/records.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/powershell_fake/script.h"
#include "testing/support/env.h"

namespace vellbrim::hyperv {
namespace {

using nlohmann::json;
using powershellfake::Fixture;

// The fake takes the op name that its rules match on from the comment in the first line.
constexpr char kProbe[] = "# Probe\nWrite-Output 1";

// Reads the output as a JSON string.
struct StringOut {
  std::string value;
  // The decoder keeps a pointer to this object, so the object must live until runPS returns. A
  // temporary in the argument list is enough, since it lasts to the end of the full expression.
  Decoder decoder() {
    return [this](const json& v) { return decodeString(v, value); };
  }
};

TEST(Runner, CommandLineAndScriptText) {
  Fixture fake;
  fake.SetRules(json::array({{{"op", "Probe"}, {"json", "ok"}}}));
  // The variables are given as b, a, but must appear as a, b in the script, because the map orders
  // them by name.
  ASSERT_FALSE(runPS(Context::Background(), {{"b", "it's"}, {"a", "x"}}, kProbe, {}));
  ASSERT_FALSE(runPS(Context::Background(), {}, kProbe, {}));

  std::vector<powershellfake::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string> fixed = {"-NoProfile",    "-NonInteractive", "-ExecutionPolicy",
                                          "Bypass",        "-OutputFormat",   "Text",
                                          "-EncodedCommand"};
  for (const auto& c : calls) {
    // Seven fixed arguments and the encoded script make eight.
    ASSERT_EQ(c.args.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.end() - 1), fixed);
    // Decoding the last argument must give back the script text, which shows that it is Base64
    // over UTF-16LE.
    EXPECT_EQ(Utf16LEToUtf8(Base64Decode(c.args.back()).value()), c.script);
    EXPECT_EQ(c.op, "Probe");
    EXPECT_EQ(c.body, kProbe);
    EXPECT_TRUE(c.error.empty()) << c.error;
    EXPECT_TRUE(c.script.ends_with("exit 1 }\n")) << c.script;
  }
  EXPECT_TRUE(calls[0].script.starts_with(
      "$a = 'x'\n$b = 'it''s'\n\n$ErrorActionPreference = 'Stop'\n"))
      << calls[0].script;
  // With no variables the text begins directly with the prelude's own empty line.
  EXPECT_TRUE(calls[1].script.starts_with("\n$ErrorActionPreference = 'Stop'\n")) << calls[1].script;
}

// The quoting of every value survives PowerShell's reading of the literal.
TEST(Runner, QuotingRoundTrips) {
  struct Case {
    std::string value;
    std::string read;  // what PowerShell sees
  };
  // PowerShell also accepts the typographic quotes U+2018 to U+201B as single quotes, so each is
  // tried alone and in pairs. The others cover an attempt to end the literal early, characters
  // that are special in double quotes, line breaks, a NUL byte and invalid UTF-8. The NUL case
  // gives its length, 8, because the literal would otherwise stop at the NUL.
  const Case cases[] = {
      {"'", "'"},
      {"\u2018", "\u2018"},
      {"\u2019", "\u2019"},
      {"\u201A", "\u201A"},
      {"\u201B", "\u201B"},
      {"\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201B", "\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201B"},
      {"Bob\u2019s VM'; Remove-VM *; '", "Bob\u2019s VM'; Remove-VM *; '"},
      {"$x $(Get-Date)", "$x $(Get-Date)"},
      {"a`b", "a`b"},
      {"say \"hi\"", "say \"hi\""},
      {"two\r\nlines\n", "two\r\nlines\n"},
      {"", ""},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"bad \xff\xfe utf-8", "bad \uFFFD\uFFFD utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string text = psScriptText({{"v", c.value}}, kProbe);
    // The runner's own encoding step: invalid bytes become U+FFFD.
    text = Utf16LEToUtf8(Utf8ToUtf16LE(text));
    Result<powershellfake::Script> s = powershellfake::ParseScript(text);
    ASSERT_TRUE(s) << s.error().Message();
    // Exactly one variable must come back: a value that broke out of its literal would not read as
    // a single assignment.
    ASSERT_EQ(s->vars.size(), 1u);
    EXPECT_EQ(s->vars[0].second, c.read);
  }
  EXPECT_EQ(psQuote(""), "''");
  EXPECT_EQ(psQuote("it's"), "'it''s'");

  // Doubling the apostrophe alone lets a typographic quote end the literal.
  std::string ascii_only = "$v = 'Bob\u2019s VM'\n" + psScriptText({}, kProbe);
  // The typographic quote closes the literal after "Bob", and the rest of the line no longer
  // parses.
  EXPECT_FALSE(powershellfake::ParseScript(ascii_only));
}

TEST(Runner, ValuesReachTheProcessIntact) {
  Fixture fake;
  fake.SetRules(json::array({{{"op", "Probe"}, {"json", nullptr}}}));
  // In the last value, 0xC3 opens a two-byte sequence but "(" cannot continue it. The byte
  // therefore arrives as U+FFFD while the "(" is kept.
  const Vars vars = {{"a", "Bob\u2019s 'VM' $(x) `\" \u201B"}, {"b", "line\nbreak"}, {"c", "\xc3("}};
  ASSERT_FALSE(runPS(Context::Background(), vars, kProbe, {}));
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Var("a"), vars.at("a"));
  EXPECT_EQ(calls[0].Var("b"), vars.at("b"));
  EXPECT_EQ(calls[0].Var("c"), "\uFFFD(");
}

TEST(Runner, BadVariableNameStartsNothing) {
  Fixture fake;
  // An empty name, a space, a hyphen, a dollar sign and a non-ASCII letter are each refused, and
  // the empty call list below shows that the check comes before the process.
  for (const char* name : {"", "a b", "a-b", "a$b", "\u00e9"}) {
    Error err = runPS(Context::Background(), {{name, "x"}}, kProbe, {});
    ASSERT_TRUE(err) << name;
    EXPECT_NE(err.Message().find("variable name"), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(Runner, Errors) {
  // Multi-byte characters tell a limit in characters from one in bytes: 600 of them are 1800
  // bytes, and the expected excerpt of 500 is 1500 bytes.
  std::string six_hundred;
  for (int i = 0; i < 600; ++i) six_hundred += "\u20AC";  // three bytes each
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "\u20AC";
  struct Case {
    const char* name;
    json rule;
    std::string want;  // the whole message, or its start when prefix
    bool prefix = false;
  };
  // The second and third cases fix where the detail comes from: standard output is used only if
  // standard error is blank after trimming. In the last case the message ends in a newline,
  // because the excerpt is taken from the untrimmed output.
  const Case cases[] = {
      {"thrown", {{"throw", "VM 6b1c6a4e not found"}},
       "powershell: exit status 1: VM 6b1c6a4e not found @ At line:", true},
      {"stdout when stderr is empty", {{"stdout", "  partial\n"}, {"stderr", " \n"}, {"exit", 3}},
       "powershell: exit status 3: partial"},
      {"stderr first", {{"stdout", "out"}, {"stderr", "\n err \n"}, {"exit", 2}},
       "powershell: exit status 2: err"},
      {"not JSON", {{"stdout", six_hundred}}, "powershell: bad JSON output (", true},
      {"empty output", {{"stdout", ""}}, "powershell: bad JSON output (", true},
      {"wrong kind", {{"json", 5}}, "powershell: bad JSON output (json: cannot read number 5 as string): 5\n"},
  };
  Fixture fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the rule is copied before the op is added.
    json rule = c.rule;
    rule["op"] = "Probe";
    fake.SetRules(json::array({rule}));
    StringOut out;
    Error err = runPS(Context::Background(), {}, kProbe, out.decoder());
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }

  // The excerpt is the first 500 characters, never a split one.
  fake.SetRules(json::array({{{"op", "Probe"}, {"stdout", six_hundred}}}));
  Error err = runPS(Context::Background(), {}, kProbe, StringOut().decoder());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with("): " + five_hundred)) << err.Message();

  // The thrown text comes with PowerShell's position excerpt.
  fake.SetRules(json::array({{{"op", "Probe"}, {"throw", "VM 6b1c6a4e not found"}}}));
  // No decoder is passed, and the failure must still be reported, as runPS looks at the exit
  // status first.
  err = runPS(Context::Background(), {}, kProbe, {});
  EXPECT_NE(err.Message().find(" @ At line:"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("\n+ Write-Output 1\n+ ~"), std::string::npos) << err.Message();
}

TEST(Runner, MissingProgramIsNamed) {
  // The variable names a program that does not exist, so the start itself fails and there is no
  // process output to quote.
  testsupport::EnvOverride env("VELLBRIM_POWERSHELL", "/nonexistent/pwsh-missing");
  Error err = runPS(Context::Background(), {}, kProbe, {});
  ASSERT_TRUE(err);
  // Only the start and end of the message are compared, which leaves the wording between them
  // open.
  EXPECT_TRUE(err.Message().starts_with("powershell: ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(
      "start: No such file or directory (no program \"/nonexistent/pwsh-missing\" found; "
      "VELLBRIM_POWERSHELL names the PowerShell program to run)"))
      << err.Message();
}

TEST(Runner, SuccessfulOutputDecodes) {
  Fixture fake;
  // The blank lines and spaces around the JSON must be trimmed, and a warning on standard error
  // must not turn a successful run into a failure.
  fake.SetRules(json::array({{{"op", "Probe"},
                              {"stdout", "\r\n\n  \"6b1c6a4e\"  \r\n\n"},
                              {"stderr", "WARNING: something\n"}}}));
  StringOut out;
  ASSERT_FALSE(runPS(Context::Background(), {}, kProbe, out.decoder()));
  EXPECT_EQ(out.value, "6b1c6a4e");

  // Without a target the output is not read at all.
  fake.SetRules(json::array({{{"op", "Probe"}, {"stdout", "not json"}}}));
  EXPECT_FALSE(runPS(Context::Background(), {}, kProbe, {}));
}

TEST(Runner, CancelKillsTheProcess) {
  Fixture fake;
  // The script would sleep for 60 seconds, so a quick return can only come from the cancellation.
  fake.SetRules(json::array({{{"op", "Probe"}, {"sleep_ms", 60000}, {"json", "late"}}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel comes after 300 ms from a second thread, because runPS blocks this one. The jthread
  // joins when the test ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel(ErrCanceled);
  });
  // The limit of 20 seconds below is far under the 60 of the sleep, yet leaves room for a slow
  // machine.
  auto start = std::chrono::steady_clock::now();
  StringOut out;
  Error err = runPS(ctx, {}, kProbe, out.decoder());
  ASSERT_TRUE(err);
  // The cause must stay reachable through the text that runPS puts around it.
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("powershell: ")) << err.Message();
  // RunProcess reaps the child before it returns: the process is gone well
  // before its sleep would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The decoder must not have run for a killed process.
  EXPECT_TRUE(out.value.empty());
}

TEST(Runner, ConcurrentCallsGetTheirOwnAnswers) {
  Fixture fake;
  json rules = json::array();
  for (int i = 0; i < 8; ++i) {
    // Each rule matches one value of the id variable, so an answer that reached the wrong call
    // would show as a wrong name.
    rules.push_back({{"op", "Probe"}, {"vars", {{"id", std::to_string(i)}}}, {"json", "vm-" + std::to_string(i)}});
  }
  fake.SetRules(rules);
  // Both vectors get their full size beforehand, so each thread writes its own element and none
  // needs a lock.
  std::vector<std::string> got(8);
  std::vector<std::string> errs(8);
  {
    // The threads are joined when this vector goes out of scope at the end of the block, so the
    // checks below read finished results.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value, since the loop changes i while the threads run.
      threads.emplace_back([&, i] {
        StringOut out;
        Error err = runPS(Context::Background(), {{"id", std::to_string(i)}}, kProbe, out.decoder());
        // A call without an error is expected to give an empty message, so the text alone shows
        // success or the reason for failure.
        errs[i] = err.Message();
        got[i] = out.value;
      });
    }
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errs[i], "") << i;
    EXPECT_EQ(got[i], "vm-" + std::to_string(i));
  }
  // Eight recorded calls show that no call was lost or run twice.
  EXPECT_EQ(fake.Calls().size(), 8u);
}

}  // namespace
}  // namespace vellbrim::hyperv
