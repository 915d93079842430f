/*
 * Converts between text and runes, durations, floating-point numbers and times, following Go's
 * text forms. DecodeRune and AppendHex sit under both quoting functions, which the parsers use to
 * show bad input in their errors. Durations are written backwards and reversed at the end, and are
 * read back by summing number-and-unit pairs in unsigned arithmetic. Times are split into civil
 * fields before formatting, while parsing turns the fields into a day count and then a time point.
 * The functions keep no state between calls, but local-time output depends on the process's time
 * zone.
 */
#include "core/gotext.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace vellbrim {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, high nibble first, padding with zeros and ignoring
// higher bits: v = 0xA with two digits gives "0a".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

}  // namespace

// Picks the shortest encoding by range; U+00B5 becomes C2 B5. The rune is not checked, so
// surrogates and values above U+10FFFF are the caller's concern.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes the first rune and its length in bytes. Size 0 means empty input; size 1 with kRuneError
// means an invalid or cut-off sequence, so a caller that skips size bytes always moves forward.
// For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC with size 3.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 are not accepted as lead bytes because they could only start overlong forms of
  // ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range excludes overlong forms and surrogates.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    // ED A0 80 would be U+D800, the first surrogate; stopping at 9F ends the range at U+D7FF.
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    // F4 90 80 80 would be U+110000, just past the last code point.
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                    (b(3) & 0x3F)),
              4};
    }
  }
  return {kRuneError, 1};
}

// Letters, marks, numbers, punctuation and symbols are printable. ASCII space is the only space
// that counts: U+00A0 falls to the default case, like controls, format characters and unassigned
// code points.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // The size tells a broken byte from a correctly encoded replacement character, which has size
    // 3. A broken byte is shown by its raw value, such as \xff, so nothing of the input is lost.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    s.remove_prefix(d.size);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      AppendUtf8(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec's fraction (".123", trailing zeros dropped, nothing
// when zero) in front of the text built so far; returns v / 10^prec.
uint64_t PrependFraction(std::string& rev, uint64_t v, int prec) {
  // Digits come out lowest first, so skipping until the first non-zero one drops the trailing
  // zeros. With v = 1500 and prec = 3, two zeros are skipped, "5." is appended and 1 is returned,
  // which reads "1.5" once reversed.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// Appends the digits lowest first, for the caller to reverse. Zero needs its own case because the
// loop would write nothing.
void PrependInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Below one second a single unit is used with a fraction; from one second on, hours, minutes and
// seconds are used, and smaller units stay even when zero. 90 minutes is 5400 s: 0 seconds, then
// 90 minutes leaving 30, then 1 hour, giving "1h30m0s".
std::string FormatDuration(Duration d) {
  // Built back to front, then reversed; "µ" is pushed in reverse byte order.
  std::string rev;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has no
  // signed form.
  if (neg) u = -u;
  rev += 's';
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";
    } else {
      prec = 6;
      rev += 'm';
    }
    u = PrependFraction(rev, u, prec);
    PrependInt(rev, u);
  } else {
    u = PrependFraction(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

namespace {

// The duration parser's own quoting: bytes outside printable ASCII as \xNN.
std::string DurationQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80 || c < ' ') {
      int width = d.size;
      if (d.rune == kRuneError && s.substr(0, 3) == "\xEF\xBF\xBD") width = 3;
      for (int j = 0; j < width; j++) {
        out += "\\x";
        AppendHex(out, static_cast<unsigned char>(s[j]), 2);
      }
      s.remove_prefix(width);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    s.remove_prefix(1);
  }
  return out + "\"";
}

// 2^63 is one more than the largest int64 but is the magnitude of the smallest, so the parser
// allows it until the sign is applied.
constexpr uint64_t kOverflowLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds in one unit, or 0 for an unknown name. Microseconds may be spelled with the micro
// sign (U+00B5) or the Greek letter mu (U+03BC), which look alike but differ in bytes.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

// Reads an optional sign and then number-and-unit pairs in any order, adding them up. "1.5h" has v
// = 1, f = 5 and scale = 10, so it gives 3.6e12 + 5 * 3.6e11 = 5.4e12 ns.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + DurationQuote(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, and it may carry a sign. An empty string or a
  // lone sign fails on the next line.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Testing before the multiplication keeps v * 10 plus a digit within 64 bits, so the check
      // after it sees the true value.
      if (v > kOverflowLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOverflowLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); i++) {
        // Fraction digits beyond what f can hold are still consumed but ignored: they cost
        // precision and do not make the input invalid.
        if (overflow) continue;
        if (f > (kOverflowLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kOverflowLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the point are enough, so "1.s" and ".5s" pass while ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point. A sign inside the text therefore becomes part
    // of the unit: "1h-30m" fails with the unknown unit "h-".
    for (i = 0; i < s.size() && s[i] != '.' && !IsDigit(s[i]); i++) {
    }
    if (i == 0) return Fail(Error::New("time: missing unit in duration " + DurationQuote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Fail(Error::New("time: unknown unit " + DurationQuote(u) + " in duration " +
                             DurationQuote(orig)));
    }
    // Dividing the limit tests the product without computing it, since v * unit could wrap around.
    if (v > kOverflowLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflowLimit) return invalid();
    }
    total += v;
    if (total > kOverflowLimit) return invalid();
  }
  // A total of exactly 2^63 is valid only here, where negation gives the smallest int64; the next
  // line rejects it for positive durations.
  if (neg) return Duration(static_cast<int64_t>(-total));
  if (total > kOverflowLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Always writes a sign and at least two digits: 6 gives "e+06" and -300 gives "e-300".
void AppendExponent(std::string& out, char e, int exp) {
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

}  // namespace

// Formats 'e' with an exponent, 'g' by magnitude and any other fmt as a plain decimal. The digits
// and the point's position are taken apart first: 1234.5 gives digits "12345" and dp = 4. For
// 0.05, digits is "5" and dp is -1, so the plain form needs zeros between the point and the
// digits.
std::string FormatFloat(double v, char fmt) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits from the library, laid out as Go does.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // std::from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to
  // read.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp10 + 1;  // position of the decimal point within digits

  bool use_e = fmt == 'e';
  if (fmt == 'g') {
    int exp = dp - 1;
    // 'g' stays plain for exponents from -4 to 5: 100000 is written out, while 1e6 becomes
    // "1e+06".
    use_e = exp < -4 || exp >= 6;
  }
  if (use_e) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExponent(out, 'e', v == 0 ? 0 : dp - 1);
    return out;
  }
  if (dp > 0) {
    // Pads with zeros when the number has fewer digits than integer places, as for 100000 with its
    // single digit "1".
    for (int i = 0; i < dp; i++) out += i < nd ? digits[i] : '0';
  } else {
    out += '0';
  }
  int prec = nd - dp;
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      // j is negative for the zeros right after the point: for 0.05 it runs over -1 and 0, giving
      // "05".
      int j = dp + i - 1;
      out += j >= 0 && j < nd ? digits[j] : '0';
    }
  }
  return out;
}

namespace {

struct Civil {
  int64_t seconds;  // Unix seconds, floored
  int64_t nanos;    // 0..999999999
  std::tm tm;
  long offset;  // seconds east of UTC
};

Civil Split(Clock::time_point t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Civil c{};
  c.seconds = ns / 1'000'000'000;
  c.nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 are moved to the floor: -1 ns becomes
  // second -1 with 999999999 ns, and the fraction always counts forward.
  if (c.nanos < 0) {
    c.nanos += 1'000'000'000;
    c.seconds--;
  }
  std::time_t tt = static_cast<std::time_t>(c.seconds);
  if (utc) {
    gmtime_r(&tt, &c.tm);
    c.offset = 0;
  } else {
    localtime_r(&tt, &c.tm);
    c.offset = c.tm.tm_gmtoff;
  }
  return c;
}

// Cuts the fraction to frac_digits without rounding. With trim, trailing zeros go and an all-zero
// fraction disappears along with its point; without it the width is fixed, as in ".000".
std::string Format(const Civil& c, int frac_digits, bool trim) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.tm.tm_year + 1900,
                                c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
  if (frac_digits > 0) {
    std::string frac = fmt::format("{:09d}", c.nanos).substr(0, static_cast<size_t>(frac_digits));
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    if (!frac.empty()) out += "." + frac;
  }
  if (c.offset == 0) {
    out += 'Z';
  } else {
    long off = c.offset / 60;  // minutes; seconds of an offset are not shown
    // The sign is written before off is made positive, so -210 minutes reads "-03:30" with both
    // parts unsigned.
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{:02d}:{:02d}", off / 60, off % 60);
  }
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds the era down for negative years, which January and February of year 0 reach after the
  // shift above.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year and 1900 is not.
int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string FormatRFC3339(Clock::time_point t, bool utc) { return Format(Split(t, utc), 0, false); }

std::string FormatRFC3339Nano(Clock::time_point t, bool utc) {
  return Format(Split(t, utc), 9, true);
}

std::string FormatRFC3339Millis(Clock::time_point t, bool utc) {
  return Format(Split(t, utc), 3, false);
}

// Accepts one strict form: fixed-width fields, capital 'T' and 'Z', and a mandatory zone. num and
// lit advance pos only on success, and the chained conditions stop at the first mismatch, so later
// fields are not read once one has failed.
Result<Clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Error::New("parsing time " + Quote(s) + ": not an RFC 3339 time")); };
  size_t pos = 0;
  auto num = [&](size_t width, int& out) {
    if (pos + width > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < width; i++) {
      char c = s[pos + i];
      if (!IsDigit(c)) return false;
      out = out * 10 + (c - '0');
    }
    pos += width;
    return true;
  };
  auto lit = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    pos++;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day) || !lit('T') ||
      !num(2, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second)) {
    return bad();
  }
  // The month is tested before DaysIn uses it, so this order matters. Second 60 is refused, so
  // leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 1'000'000'000;
    while (pos < s.size() && IsDigit(s[pos])) {
      // Each digit is worth a tenth of the one before: ".5" adds 5 * 100000000 ns. Digits after
      // the ninth are read past but dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
      pos++;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    pos++;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  // Anything after the zone makes the whole text invalid.
  if (pos != s.size()) return bad();
  // Local time minus its offset gives UTC: 1970-01-01T00:00:00+01:00 becomes -3600.
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - offset;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace vellbrim
