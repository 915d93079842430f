/*
 * Drives runPS from end to end against a fake PowerShell that answers by rules and records its
 * calls, and checks quoting and line trimming directly. A rule is matched by the operation named
 * in the comment at the top of a script, so the bodies here start with such a line. The tests
 * cover the exact script and arguments sent, the text of each kind of failure, cancellation, and a
 * program that cannot start. Messages are compared in full where their wording is under this
 * code's control, and by prefix where a parser or the system supplies the rest.
 */
#include "vss/runner.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/json_read.h"
#include "platform/process.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/env.h"
#include "vss/wording.h"

namespace vellbrim::vss {
namespace {

using powershellfake::Fixture;

// Python decodes the argument independently of the project's own encoder, from base64 over
// UTF-16LE to UTF-8. A failed run is reported and yields an empty string, so the caller's
// comparison still runs.
std::string PythonDecode(const std::string& b64) {
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {"-c", "import base64,sys; sys.stdout.buffer.write(base64.b64decode(sys.argv[1]).decode('utf-16-le').encode())",
            b64};
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), o);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
  return r ? r->out : "";
}

TEST(RunPS, ScriptAndCommandLineAsTheFakeSeesThem) {
  Fixture fake;
  // The answer has to be some JSON value, since the decoder passed below is not empty and runPS
  // therefore parses the output.
  fake.SetRules({{{"op", "Probe"}, {"json", nlohmann::json::object()}}});
  const std::string body = "\n# Probe\n[Console]::Out.Write('\xF0\x9F\x98\x80')";
  // The literal is split before b because a hex escape would otherwise swallow it as one more
  // digit. Volume is given before id on purpose: the script must still list id first.
  ASSERT_FALSE(runPS(Context::Background(), "probe", "C:", {{"volume", "a\xE2\x80\x99" "b"}, {"id", "it's"}},
                     body, [](const nlohmann::json&) { return Error(); }));
  std::vector<powershellfake::Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const powershellfake::Call& c = calls[0];
  ASSERT_EQ(c.error, "");
  // PowerShell also accepts curly single quotes as string delimiters, so U+2019 is doubled just
  // like the plain one.
  const std::string want = "$id = 'it''s'\n$volume = 'a\xE2\x80\x99\xE2\x80\x99" "b'\ntry {\n\n"
                           "$ErrorActionPreference = 'Stop'\n$ProgressPreference = 'SilentlyContinue'\n" +
                           body + "\n";
  // The prefix pins the text up to the end of the body; the next check compares the rest with what
  // psScript returns.
  EXPECT_TRUE(c.script.starts_with(want)) << c.script;
  EXPECT_EQ(c.script, psScript({{"volume", "a\xE2\x80\x99" "b"}, {"id", "it's"}}, body));
  ASSERT_EQ(c.vars.size(), 2u);
  EXPECT_EQ(c.vars[0], (std::pair<std::string, std::string>{"id", "it's"}));
  EXPECT_EQ(c.Var("volume"), "a\xE2\x80\x99" "b");
  EXPECT_EQ(c.op, "Probe");
  const std::vector<std::string> fixed = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                          "-OutputFormat", "Text", "-EncodedCommand"};
  // Seven fixed arguments, then the encoded script as the eighth.
  ASSERT_EQ(c.args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(c.args.begin(), c.args.begin() + 7), fixed);
  EXPECT_EQ(PythonDecode(c.args[7]), c.script);
  // The character outside the basic plane is one surrogate pair.
  EXPECT_NE(Utf8ToUtf16LE(c.script).find("\x3D\xD8\x00\xDE"), std::string::npos);
}

TEST(PsQuote, DoublesEveryKindOfSingleQuote) {
  EXPECT_EQ(psQuote("it's"), "'it''s'");
  // These are U+2018 to U+201B, each of which has to be doubled as itself and not turned into a
  // plain quote.
  EXPECT_EQ(psQuote("\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B"),
            "'\xE2\x80\x98\xE2\x80\x98\xE2\x80\x99\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'");
  // Dollar signs, backticks and double quotes are literal inside single quotes, so they must pass
  // unchanged.
  EXPECT_EQ(psQuote("$x `\" \xE2\x80\x9C"), "'$x `\" \xE2\x80\x9C'");
}

// What a failed or odd run reads as, from the rules the fake answers with.
TEST(RunPS, FailureTexts) {
  // An expected text that ends in an open bracket is a prefix, because the words after it come
  // from the JSON reader.
  struct Case {
    std::string name;
    nlohmann::json rules;
    std::string text;
  };
  // The probe merges its standard error into its output, which is why the x of one case follows
  // the finding. The wrong-type case returns valid JSON in which a string stands where the decoder
  // wants a number.
  const Case cases[] = {
      {"stderr lines", {{{"op", "CreateShadow"}, {"stderr", "a\r\nb\nc"}, {"exit", 1}}},
       "create shadow of C: (powershell exited 1): a | b | c"},
      {"stdout when stderr is blank", {{{"op", "CreateShadow"}, {"stdout", "out\n"}, {"stderr", " \n"}, {"exit", 2}}},
       "create shadow of C: (powershell exited 2): out"},
      {"blank outputs and an empty probe",
       {{{"op", "CreateShadow"}, {"stdout", " "}, {"exit", 1}}, {{"op", "DiagnosticProbe"}, {"stdout", ""}}},
       "create shadow of C: (powershell exited 1): the host wrote nothing and the diagnostic probe found nothing"},
      {"blank outputs and a probe finding",
       {{{"op", "CreateShadow"}, {"exit", 1}},
        {{"op", "DiagnosticProbe"}, {"stdout", "services: VSS=Stopped\n"}, {"stderr", "x"}}},
       "create shadow of C: (powershell exited 1): diagnostic probe: services: VSS=Stopped\nx"},
      {"failing probe", {{{"op", "CreateShadow"}, {"exit", 1}}, {{"op", "DiagnosticProbe"}, {"exit", 3}}},
       "create shadow of C: (powershell exited 1): diagnostic probe: the diagnostic probe itself failed: exit "
       "status 3"},
      {"bad JSON", {{{"op", "CreateShadow"}, {"stdout", "[1, 2"}}},
       "create shadow: powershell: bad JSON output ("},
      {"wrong type", {{{"op", "CreateShadow"}, {"json", {{"ReturnValue", "0"}}}}},
       "create shadow: powershell: bad JSON output ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps the rules of one case from answering another.
    Fixture fake;
    fake.SetRules(c.rules);
    Error err = runPS(Context::Background(), "create shadow", "C:", {}, "\n# CreateShadow\n",
                      [](const nlohmann::json& doc) {
                        uint64_t v = 0;
                        return ReadMember(doc, "ReturnValue", v);
                      });
    ASSERT_TRUE(err);
    if (c.text.ends_with("(")) {
      EXPECT_TRUE(err.Message().starts_with(c.text)) << err.Message();
    } else {
      // Probe findings keep their own line breaks until oneLine.
      std::string want = c.text;
      // Replacing the first break is enough, as no expected text here holds more than one.
      if (size_t nl = want.find('\n'); nl != std::string::npos) want.replace(nl, 1, " | ");
      EXPECT_EQ(err.Message(), want);
    }
  }
}

TEST(RunPS, FailureRecordAndItsWordingInASnapshotError) {
  Fixture fake;
  fake.SetRules({{{"op", "CreateShadow"}, {"stderr", "a\r\nb\nc"}, {"exit", 1}}});
  Error err = runPS(Context::Background(), "create shadow", "C:", {}, "\n# CreateShadow\n", nullptr);
  // The record travels inside the error, so its raw streams stay available with their original
  // line breaks.
  const PSFailure* f = As<PSFailure>(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Op, "create shadow of C:");
  EXPECT_EQ(f->ExitCode, 1);
  EXPECT_EQ(f->Stderr, "a\r\nb\nc");
  // The volume is dropped from the operation because the message already names C:, and the outer
  // wrapping does not show. The D: failure below keeps its volume, since it differs from the one
  // being snapshotted.
  EXPECT_EQ(CouldNotSnapshot("c:\\data", err.Wrap("outer")).Message(),
            "could not snapshot C: - create shadow (powershell exited 1): a | b | c");
  PSFailure other{.Op = "read shadow storage of D:", .ExitCode = 1, .Stderr = "x"};
  EXPECT_EQ(CouldNotSnapshot("c:\\data", Error::Of(other)).Message(),
            "could not snapshot C: - read shadow storage of D: (powershell exited 1): x");
  EXPECT_EQ((PSFailure{.ExitCode = 1, .Stdout = "y"}).Text(), "powershell (powershell exited 1): y");
}

// The fake would sleep for 20 seconds and is cancelled after 300 milliseconds. A killed process
// has no exit status, hence -1, and its blank output would call for a probe if the context were
// still live.
TEST(RunPS, CancelledRunKillsTheProcessAndRunsNoProbe) {
  Fixture fake;
  fake.SetRules({{{"op", "CreateShadow"}, {"sleep_ms", 20000}}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel({});
  });
  Error err = runPS(ctx, "create shadow", "C:", {}, "\n# CreateShadow\n", nullptr);
  EXPECT_EQ(err.Message(), "create shadow of C: (powershell exited -1): run cancelled: context canceled");
  for (const powershellfake::Call& c : fake.Calls()) EXPECT_NE(c.op, "DiagnosticProbe");
}

TEST(RunPS, ProgramThatCannotStart) {
  testsupport::EnvOverride env("VELLBRIM_POWERSHELL", "/nonexistent/powershell");
  Error err = runPS(Context::Background(), "create shadow", "C:", {}, "\n# x\n", nullptr);
  EXPECT_TRUE(err.Message().starts_with("create shadow: could not run powershell: ")) << err.Message();
  // Nothing ran, so there is no exit code or output to record and the error is a plain one.
  EXPECT_EQ(As<PSFailure>(err), nullptr);
}

TEST(OneLine, BreaksAndCuts) {
  EXPECT_EQ(oneLine("a\r\nb\nc\rd\n\ne"), "a | b | c | d |  | e");
  // Exactly 1500 bytes is still within the limit and gets no marker.
  EXPECT_EQ(oneLine(std::string(1500, 'x')), std::string(1500, 'x'));
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";  // 2000 bytes
  // The leading x puts each two-byte character at an odd offset, so the last one starts at byte
  // 1499 and is split by the limit. Dropping its half leaves 1 + 749 * 2 = 1499 bytes.
  std::string cut = oneLine("x" + accents);
  ASSERT_TRUE(cut.ends_with(" [truncated]"));
  std::string kept = cut.substr(0, cut.size() - 12);
  EXPECT_EQ(kept.size(), 1499u);
  EXPECT_EQ(kept, "x" + accents.substr(0, 1498));
  std::string euro;
  for (int i = 0; i < 700; ++i) euro += "\xE2\x82\xAC";
  // 1500 bytes hold exactly 500 three-byte characters, so nothing more is dropped.
  EXPECT_EQ(oneLine(euro), euro.substr(0, 1500) + " [truncated]");
  // After two plain bytes, 1498 remain: 499 whole characters and one stray byte, which goes.
  EXPECT_EQ(oneLine("ab" + euro).substr(0, 1499), "ab" + euro.substr(0, 1497));
}

}  // namespace
}  // namespace vellbrim::vss
