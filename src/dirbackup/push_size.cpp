#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "core/gotext.h"
#include "core/text.h"
#include "dirbackup/push.h"

namespace vellbrim::dirbackup {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int64_t> ParseSize(std::string_view text) {
  std::string s;
  for (char c : text) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  s = std::string(TrimSpace(s));
  if (s.empty()) return Fail(Error::New("empty size"));
  int64_t mult = 1;
  switch (s.back()) {
    case 'K': mult = int64_t{1} << 10; break;
    case 'M': mult = int64_t{1} << 20; break;
    case 'G': mult = int64_t{1} << 30; break;
    case 'T': mult = int64_t{1} << 40; break;
    default: break;
  }
  if (mult != 1) s.pop_back();
  const std::string quoted = Quote(s);
  const std::string_view num = TrimSpace(s);
  auto notASize = [&] { return Fail(Errorf("{} is not a size", quoted)); };
  // A decimal integer with an optional sign and nothing else: any other
  // character ("2,147,483,648", "2 000 000", "2GB") would otherwise leave a
  // step of a few bytes.
  size_t i = 0;
  bool negative = false;
  if (i < num.size() && (num[i] == '+' || num[i] == '-')) negative = num[i++] == '-';
  const size_t digits_at = i;
  // Past 63 bits the number is no size this system can hold.
  bool too_large = false;
  int64_t n = 0;
  for (; i < num.size() && isDigit(num[i]); ++i) {
    const int d = num[i] - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) too_large = true;
    if (!too_large) n = n * 10 + d;
  }
  if (i == digits_at) return notASize();
  // Before a unit a fraction is taken and dropped (1.5G is 1 GiB); a bare
  // fraction of bytes is refused.
  if (mult != 1 && i < num.size() && num[i] == '.' && i + 1 < num.size() && isDigit(num[i + 1])) {
    for (++i; i < num.size() && isDigit(num[i]); ++i) {
    }
  }
  if (i != num.size()) return notASize();
  if (negative || n == 0) return Fail(Errorf("{} is not a positive size", quoted));
  if (too_large || n > std::numeric_limits<int64_t>::max() / mult) return notASize();
  return n * mult;
}

}  // namespace vellbrim::dirbackup
