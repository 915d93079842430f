/*
 * Table-driven checks of quoting, durations, floats and RFC 3339 times: a loop runs the function
 * under test over an array of inputs and compares the result with the exact text or value wanted.
 * Formatting and parsing are covered by separate tests, and one time is also sent through both in
 * turn. Time cases are built with At from a UTC calendar day, so the expected instants don't
 * depend on the machine's zone; where local time matters, ScopedTZ sets the zone before the
 * formatter runs.
 */
#include "core/gotext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "testing/support/env.h"

namespace vellbrim {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Inputs hold the real bytes, while the raw literals hold the backslashes as the output must show
// them. An undecodable sequence is escaped byte by byte, so the three bytes of the encoded
// surrogate give three \x escapes. A real U+FFFD also decodes to kRuneError, but with size 3
// instead of 1, and must come through unescaped.
TEST(QuoteTest, MatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-byte input needs its explicit length of 3: its first byte is NUL, which would end
  // a plain literal and leave an empty string.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong '/'
      {"日本語 µ", "\"日本語 µ\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},    // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  // The wanted text labels a failure because it is printable, whereas the input may hold control
  // bytes or broken UTF-8.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Below one second the largest fitting unit is used alone, with a fraction: 1100 ns is "1.1µs".
// From one minute up the smaller units stay even at zero, so one hour is "1h0m0s".
TEST(DurationTest, FormatsAsGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  // The last two rows guard the int64 limits. The magnitude of Duration::min() is one nanosecond
  // more than that of Duration::max(), hence the endings 808 and 807, so negating it as a signed
  // value would overflow.
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1µs"},
      {microseconds(2), "2µs"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(850), "850ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + seconds(3), "1h2m3s"},
      {-minutes(1), "-1m0s"},
      {-microseconds(1), "-1µs"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// Digits may be absent on one side of the point (".5s", "5.s"). Both micro signs, U+00B5 and the
// Greek letter U+03BC, look alike but are different bytes, so each has its own row. The final row
// needs a magnitude of 2^63, which is accepted with a minus sign only.
TEST(DurationTest, ParsesGoSyntax) {
  struct Case {
    std::string in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration::zero()},
      {"-0", Duration::zero()},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"-1.5h", -minutes(90)},
      {"+5s", seconds(5)},
      {"500ms", milliseconds(500)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1us", microseconds(1)},
      {"1µs", microseconds(1)},
      {"1μs", microseconds(1)},
      {"10ns", nanoseconds(10)},
      {"1h2m3.4s", hours(1) + minutes(2) + milliseconds(3400)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    // ASSERT leaves the test at the first failed case, before the next line would dereference a
    // result that holds an error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The messages quote the whole input, and the unknown-unit ones also the unit, with the same
// escapes as Quote. Two rows overflow: 9223372036854775808 ns is one past the maximum, and
// 3000000h is 1.08e19 ns against a limit of about 9.22e18.
TEST(DurationTest, RejectsWithGoMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// For 'g' the rows bracket the switch to exponent form: 123456 and 0.0001 stay plain, while 1e6
// and 0.00001 get an exponent of at least two digits. 'f' and 'e' keep their form whatever the
// size. Comparing text also tells -0.0 from 0, which are equal as numbers.
TEST(FormatFloatTest, ShortestForms) {
  struct Case {
    double v;
    char fmt;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0.1 + 0.2 needs all 17 digits, because any shorter text would read back as a neighbouring
  // double; 5e-324 is the smallest positive double.
  const Case cases[] = {
      {1, 'g', "1"},
      {0, 'g', "0"},
      {-0.0, 'g', "-0"},
      {0.5, 'g', "0.5"},
      {-2.25, 'g', "-2.25"},
      {100, 'g', "100"},
      {123456, 'g', "123456"},
      {1e6, 'g', "1e+06"},
      {1234567, 'g', "1.234567e+06"},
      {1e21, 'g', "1e+21"},
      {0.0001, 'g', "0.0001"},
      {0.00001, 'g', "1e-05"},
      {1.5e-7, 'g', "1.5e-07"},
      {1e100, 'g', "1e+100"},
      {0.1 + 0.2, 'g', "0.30000000000000004"},
      {0.000001, 'f', "0.000001"},
      {1e21, 'f', "1000000000000000000000"},
      {123.456, 'f', "123.456"},
      {1e-7, 'e', "1e-07"},
      {123.456, 'e', "1.23456e+02"},
      {0, 'e', "0e+00"},
      {5e-324, 'e', "5e-324"},
      {inf, 'g', "+Inf"},
      {-inf, 'f', "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), 'g', "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt), c.want) << c.want;
}


// Turns a UTC day and an offset from its midnight into an instant. The offset may be negative,
// which is how the cases before 1970 are made. The sum is cast because the time_point is built
// from the clock's own tick type.
Clock::time_point At(std::chrono::sys_days day, Duration since_midnight) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(day.time_since_epoch() +
                                                                       since_midnight));
}

// The nine fraction digits all differ, so a dropped, rounded or misplaced digit shows up in the
// output.
const Clock::time_point kT =
    At(std::chrono::year(2026) / 12 / 17, hours(19) + minutes(22) + seconds(4) + nanoseconds(123456789));

// Runs the three formatters on the same instant; they must agree on everything but the fraction.
// The first row asks for UTC while the local zone is an hour off, which proves that the flag
// overrides the zone.
TEST(RFC3339Test, FormatsUTCAndLocal) {
  using std::chrono::year;
  struct Case {
    const char* tz;
    Clock::time_point t;
    bool utc;
    std::string secs, nano, millis;
  };
  // POSIX zone strings count hours west of Greenwich as positive: "XXX-1" is therefore +01:00 and
  // turns 19:22 into 20:22, and "NST3:30" is -03:30 and gives 15:52. The July row needs the
  // daylight rule to reach +02:00. Half a second before 1970 must round down to second 59 with .5
  // left over, not towards zero to 00:00:00.
  const Case cases[] = {
      {"XXX-1", kT, true, "2026-12-17T19:22:04Z", "2026-12-17T19:22:04.123456789Z",
       "2026-12-17T19:22:04.123Z"},
      {"XXX-1", kT, false, "2026-12-17T20:22:04+01:00", "2026-12-17T20:22:04.123456789+01:00",
       "2026-12-17T20:22:04.123+01:00"},
      {"NST3:30", kT, false, "2026-12-17T15:52:04-03:30", "2026-12-17T15:52:04.123456789-03:30",
       "2026-12-17T15:52:04.123-03:30"},
      // A local zone at offset zero is written with "Z".
      {"UTC0", kT, false, "2026-12-17T19:22:04Z", "2026-12-17T19:22:04.123456789Z",
       "2026-12-17T19:22:04.123Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(year(2026) / 7 / 1, hours(10) + milliseconds(120)), false,
       "2026-07-01T12:00:00+02:00", "2026-07-01T12:00:00.12+02:00", "2026-07-01T12:00:00.120+02:00"},
      {"UTC0", At(year(2026) / 1 / 1, Duration::zero()), true, "2026-01-01T00:00:00Z",
       "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.000Z"},
      {"UTC0", At(year(1970) / 1 / 1, -milliseconds(500)), true, "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"UTC0", At(year(2024) / 2 / 29, hours(23) + minutes(59) + seconds(59) + nanoseconds(999999999)),
       true, "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.999999999Z", "2024-02-29T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each row is formatted under its own zone.
    testsupport::ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339(c.t, c.utc), c.secs);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.utc), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(c.t, c.utc), c.millis);
  }
}

// Inputs with different offsets must give the same instant: 20:22:04+01:00 and 15:52:04-03:30 are
// both 19:22:04Z. A tenth fraction digit is accepted and dropped.
TEST(RFC3339Test, ParsesZAndOffsets) {
  struct Case {
    std::string in;
    Clock::time_point want;
  };
  // The same instant without its .123456789, for the inputs that carry no fraction.
  const Clock::time_point whole = std::chrono::floor<seconds>(kT);
  const Case cases[] = {
      {"2026-12-17T19:22:04Z", whole},
      {"2026-12-17T20:22:04+01:00", whole},
      {"2026-12-17T15:52:04-03:30", whole},
      {"2026-12-17T19:22:04.123456789Z", kT},
      {"2026-12-17T20:22:04.123456789+01:00", kT},
      {"2026-12-17T19:22:04.1234567891Z", kT},
      {"2026-12-17T19:22:04.5Z", whole + milliseconds(500)},
      {"1969-12-31T23:59:59.5Z", At(std::chrono::year(1970) / 1 / 1, -milliseconds(500))},
  };
  for (const Case& c : cases) {
    Result<Clock::time_point> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  testsupport::ScopedTZ tz("NST3:30");
  // The round trip needs the nanosecond form, since the shorter ones lose digits, and it checks
  // that the written -03:30 offset is undone on reading.
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(kT, false)), kT);
}

// The rows break the shape (no zone, a space or lower-case t, an offset without colon, a point
// without digits, trailing text, a two-digit year) or a range (29 February in a common year, month
// 13, hour 24, minute or second 60, a 24-hour offset).
TEST(RFC3339Test, RejectsMalformed) {
  for (const char* in :
       {"", "2026-12-17", "2026-12-17T19:22:04", "2026-12-17 19:22:04Z", "2026-12-17t19:22:04Z",
        "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-17T24:00:00Z",
        "2026-12-17T19:60:00Z", "2026-12-17T19:22:60Z", "2026-12-17T19:22:04+0100",
        "2026-12-17T19:22:04+24:00", "2026-12-17T19:22:04.Z", "2026-12-17T19:22:04Zx",
        "26-12-17T19:22:04Z"}) {
    Result<Clock::time_point> got = ParseRFC3339(in);
    EXPECT_FALSE(got.has_value()) << in;
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only if there is one.
    if (!got) {
      EXPECT_NE(got.error().Message().find("parsing time"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vellbrim
