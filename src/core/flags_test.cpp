/*
 * Pins what a caller can observe of FlagSet: the values stored, the arguments left over, the error
 * texts and the exact bytes of the usage. A Fixture holds a set covering the built-in value kinds
 * and a custom one, with its output sent to a string stream so that printed text can be compared
 * whole. The table-driven tests build a new Fixture for each row, because values and the record of
 * given flags stay in a set between calls. Tests of the set's name or of the layout itself build a
 * bare FlagSet instead.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vellbrim {
namespace {

using namespace std::chrono_literals;

// A repeatable flag collecting every value given.
class Multi : public FlagValue {
 public:
  // Takes any text, the empty string included, and cannot fail. Each occurrence appends instead of
  // replacing, so "-vm a -vm=b" leaves {"a", "b"}.
  Error Set(std::string_view s) override {
    values.emplace_back(s);
    return {};
  }
  // Joins the values with commas, {"a", "b"} giving "a,b". With no values it returns "", which
  // equals the inherited ZeroString(), so the usage shows no default for such a flag.
  std::string String() const override {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
  }
  std::vector<std::string> values;
};

// The pointers are storage owned by fs and are valid only while the Fixture lives. out is declared
// before fs, so the stream the set points to is destroyed after the set.
struct Fixture {
  Fixture() : fs("backup") {
    fs.SetOutput(out);
    config = fs.String("config", "", "path to the configuration `file`");
    n = fs.Int("n", 3, "number of workers");
    b = fs.Bool("b", false, "verbose output");
    d = fs.DurationFlag("timeout", 30s, "time limit");
    f = fs.Float64("ratio", 0.5, "share of the disk");
    u = fs.Uint64("size", 0, "bytes to copy");
    i64 = fs.Int64("offset", 0, "first byte");
    name = fs.String("name", "default", "the job name");
    fs.Var(&vm, "vm", "a VM to back up (repeatable)");
  }
  std::ostringstream out;
  FlagSet fs;
  std::string* config;
  int* n;
  bool* b;
  Duration* d;
  double* f;
  uint64_t* u;
  int64_t* i64;
  std::string* name;
  Multi vm;
};

// The whole usage for the Fixture's flags. Entries come in name order, not in the order of
// definition. Only the one-letter boolean has its help on the same line. Defaults that equal the
// kind's zero value (-config, -offset, -size, -b) are left out, and "file" comes from the back
// quotes in the help text.
const char kUsage[] =
    "Usage of backup:\n"
    "  -b\tverbose output\n"
    "  -config file\n"
    "    \tpath to the configuration file\n"
    "  -n int\n"
    "    \tnumber of workers (default 3)\n"
    "  -name string\n"
    "    \tthe job name (default \"default\")\n"
    "  -offset int\n"
    "    \tfirst byte\n"
    "  -ratio float\n"
    "    \tshare of the disk (default 0.5)\n"
    "  -size uint\n"
    "    \tbytes to copy\n"
    "  -timeout duration\n"
    "    \ttime limit (default 30s)\n"
    "  -vm value\n"
    "    \ta VM to back up (repeatable)\n";

// Covers both ways of attaching a value, one and two dashes, number bases, the limits of the
// integer types and the points where parsing stops.
TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Fixture&)> check;
  };
  const Case cases[] = {
      {{"-b"}, [](Fixture& x) { EXPECT_TRUE(*x.b); }},
      {{"-b=false"}, [](Fixture& x) { EXPECT_FALSE(*x.b); }},
      {{"--b=T"}, [](Fixture& x) { EXPECT_TRUE(*x.b); }},
      {{"-b", "false"},
       [](Fixture& x) {
         // A boolean never takes the next argument as its value, so "false" is the first non-flag
         // argument: it ends parsing and is left in Args().
         EXPECT_TRUE(*x.b);
         EXPECT_EQ(x.fs.Args(), std::vector<std::string>{"false"});
       }},
      {{"--n=1"}, [](Fixture& x) { EXPECT_EQ(*x.n, 1); }},
      {{"-n", "-4"}, [](Fixture& x) { EXPECT_EQ(*x.n, -4); }},
      {{"-n=0x1f"}, [](Fixture& x) { EXPECT_EQ(*x.n, 31); }},
      {{"-n=010"}, [](Fixture& x) { EXPECT_EQ(*x.n, 8); }},
      {{"-n=0b101"}, [](Fixture& x) { EXPECT_EQ(*x.n, 5); }},
      {{"-n=1_000"}, [](Fixture& x) { EXPECT_EQ(*x.n, 1000); }},
      {{"-offset", "-9223372036854775808"},
       [](Fixture& x) { EXPECT_EQ(*x.i64, INT64_MIN); }},
      {{"-size", "18446744073709551615"}, [](Fixture& x) { EXPECT_EQ(*x.u, UINT64_MAX); }},
      {{"-ratio", "1e3"}, [](Fixture& x) { EXPECT_EQ(*x.f, 1000); }},
      {{"-ratio=-Inf"}, [](Fixture& x) { EXPECT_EQ(*x.f, -std::numeric_limits<double>::infinity()); }},
      {{"-timeout", "1h30m"}, [](Fixture& x) { EXPECT_EQ(*x.d, 90min); }},
      {{"-config=a=b"}, [](Fixture& x) { EXPECT_EQ(*x.config, "a=b"); }},
      {{"-config", ""}, [](Fixture& x) { EXPECT_EQ(*x.config, ""); }},
      {{"-vm", "a", "-vm=b"},
       [](Fixture& x) { EXPECT_EQ(x.vm.values, (std::vector<std::string>{"a", "b"})); }},
      {{"-n", "5", "rest", "-b"},
       [](Fixture& x) {
         // "rest" ends parsing, so the "-b" after it is an ordinary argument and the flag keeps
         // its default.
         EXPECT_EQ(*x.n, 5);
         EXPECT_FALSE(*x.b);
         EXPECT_EQ(x.fs.Args(), (std::vector<std::string>{"rest", "-b"}));
         EXPECT_EQ(x.fs.NArg(), 2u);
         EXPECT_EQ(x.fs.Arg(1), "-b");
         EXPECT_EQ(x.fs.Arg(2), "");
       }},
      {{"-b", "--", "-n", "1"},
       [](Fixture& x) {
         // "--" ends parsing and is itself dropped, while the flag-like arguments after it stay
         // unparsed.
         EXPECT_EQ(*x.n, 3);
         EXPECT_EQ(x.fs.Args(), (std::vector<std::string>{"-n", "1"}));
       }},
      {{"-", "-b"}, [](Fixture& x) { EXPECT_EQ(x.fs.NArg(), 2u); }},
  };
  // The failure message reads c.args[0], so each row needs at least one argument. ASSERT_TRUE
  // leaves the whole test at the first row that fails to parse.
  for (const Case& c : cases) {
    Fixture x;
    Error err = x.fs.Parse(c.args);
    ASSERT_TRUE(err.ok()) << c.args[0] << ": " << err.Message();
    // A successful parse must print nothing.
    EXPECT_EQ(x.out.str(), "");
    c.check(x);
  }
}

// The error returned and the text printed must agree: the output is the message, a newline and
// then the full usage. The message names the flag with one dash even when two were given, as in
// "--no-such=1".
TEST(FlagSetTest, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no-such=1"}, "flag provided but not defined: -no-such"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "99999999999"}, R"(invalid value "99999999999" for flag -n: value out of range)"},
      {{"-n=1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-size=-1"}, R"(invalid value "-1" for flag -size: parse error)"},
      {{"-ratio=1e999"}, R"(invalid value "1e999" for flag -ratio: value out of range)"},
      {{"-ratio=0x1.8"}, R"(invalid value "0x1.8" for flag -ratio: parse error)"},
      {{"-timeout", "5"}, R"(invalid value "5" for flag -timeout: parse error)"},
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
      {{"-b="}, R"(invalid boolean value "" for -b: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Fixture x;
    Error err = x.fs.Parse(c.args);
    EXPECT_EQ(err.Message(), c.want);
    // Callers pick the exit code by this distinction, so a real error must not match ErrHelp.
    EXPECT_FALSE(Is(err, ErrHelp));
    EXPECT_EQ(x.out.str(), c.want + "\n" + kUsage);
  }
}

// Help ends the parse at once, wherever it stands: "-n 9" comes after it, so n is still 3.
TEST(FlagSetTest, HelpPrintsUsage) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    Fixture x;
    Error err = x.fs.Parse({"-b", arg, "-n", "9"});
    EXPECT_TRUE(Is(err, ErrHelp));
    EXPECT_EQ(err.Message(), "flag: help requested");
    EXPECT_EQ(x.out.str(), kUsage);
    EXPECT_EQ(*x.n, 3);
  }
  Fixture x;
  // A replaced usage serves both paths: alone for help, and after the message for an unknown flag.
  x.fs.SetUsage([&] { x.out << "usage: vellbrim backup [-vm <name>]\n"; });
  EXPECT_TRUE(Is(x.fs.Parse({"-h"}), ErrHelp));
  EXPECT_FALSE(x.fs.Parse({"-zzz"}).ok());
  EXPECT_EQ(x.out.str(),
            "usage: vellbrim backup [-vm <name>]\n"
            "flag provided but not defined: -zzz\n"
            "usage: vellbrim backup [-vm <name>]\n");
}

// Once the set defines "h", "-h" is a plain boolean, but the undefined "-help" still asks for
// help. The empty set name also shortens the heading to "Usage:".
TEST(FlagSetTest, DefinedHelpFlagIsNotSpecial) {
  std::ostringstream out;
  FlagSet fs("");
  fs.SetOutput(out);
  bool* h = fs.Bool("h", false, "");
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(*h);
  EXPECT_TRUE(Is(fs.Parse({"-help"}), ErrHelp));
  EXPECT_EQ(out.str(), "Usage:\n  -h\t\n");
}

// Layout corner cases: continuation lines get the same indent, quotes inside a string default are
// escaped, a zero duration is not shown as a default, and only the first back-quoted word becomes
// the type word. An unpaired back quote is left in the text.
TEST(FlagSetTest, UsageLayout) {
  std::ostringstream out;
  FlagSet fs("x");
  fs.SetOutput(out);
  fs.String("s", "a \"q\"", "first line\nsecond line");
  fs.Bool("on", true, "enabled");
  fs.DurationFlag("zero", 0s, "unset");
  fs.Float64("g", 1e6, "big");
  fs.Int("i", 0, "only `one` back-quoted `word`");
  fs.String("q", "", "has `unterminated quote");
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -g float\n    \tbig (default 1e+06)\n"
            "  -i one\n    \tonly one back-quoted `word`\n"
            "  -on\n    \tenabled (default true)\n"
            "  -q string\n    \thas `unterminated quote\n"
            "  -s string\n    \tfirst line\n    \tsecond line (default \"a \\\"q\\\"\")\n"
            "  -zero duration\n    \tunset\n");
}

TEST(FlagSetTest, VisitLookupAndSet) {
  Fixture x;
  ASSERT_TRUE(x.fs.Parse({"-size", "9", "-b"}).ok());
  EXPECT_TRUE(x.fs.Set("name", "nightly").ok());
  EXPECT_EQ(x.fs.Set("nope", "1").Message(), "no such flag -nope");
  // Set returns the bare cause, without the "invalid value ... for flag" wrapping that Parse adds.
  EXPECT_EQ(x.fs.Set("n", "z").Message(), "parse error");
  std::vector<std::string> set;
  x.fs.Visit([&](const Flag& f) { set.push_back(f.name + "=" + f.value->String()); });
  // Flags given to Parse and to Set are both listed, in name order. n is absent because its Set
  // failed.
  EXPECT_EQ(set, (std::vector<std::string>{"b=true", "name=nightly", "size=9"}));
  size_t all = 0;
  x.fs.VisitAll([&](const Flag&) { all++; });
  EXPECT_EQ(all, 9u);
  const Flag* t = x.fs.Lookup("timeout");
  ASSERT_NE(t, nullptr);
  // def_value is the text form taken at definition, so it reads "30s" and not a count of
  // nanoseconds.
  EXPECT_EQ(t->def_value, "30s");
  EXPECT_EQ(x.fs.Lookup("missing"), nullptr);
  EXPECT_TRUE(x.fs.Parsed());
}

}  // namespace
}  // namespace vellbrim
