#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "core/gotext.h"
#include "core/text.h"
#include "dirbackup/push.h"

namespace vellbrim::dirbackup {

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
  // A decimal integer with an optional sign; what follows it is ignored
  // unless it holds a letter.
  size_t i = 0;
  bool negative = false;
  if (i < num.size() && (num[i] == '+' || num[i] == '-')) negative = num[i++] == '-';
  const size_t digits_at = i;
  // Past 63 bits the number is no size this system can hold.
  bool too_large = false;
  int64_t n = 0;
  for (; i < num.size() && num[i] >= '0' && num[i] <= '9'; ++i) {
    const int d = num[i] - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) too_large = true;
    if (!too_large) n = n * 10 + d;
  }
  if (i == digits_at) return Fail(Errorf("{} is not a size", quoted));
  // A letter left after the number is a unit this reading does not know
  // ("2GB", "10 MIB"): taking the number alone would make a step of bytes.
  for (; i < num.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(num[i]))) {
      return Fail(Errorf("{} is not a size", quoted));
    }
  }
  if (negative || n == 0) return Fail(Errorf("{} is not a positive size", quoted));
  if (too_large || n > std::numeric_limits<int64_t>::max() / mult) {
    return Fail(Errorf("{} is not a size", quoted));
  }
  return n * mult;
}

}  // namespace vellbrim::dirbackup
