#include "platform/ps_quote.h"

#include "core/gotext.h"

namespace vellbrim::platform {
namespace {

bool IsQuote(char32_t r) { return r == U'\'' || (r >= 0x2018 && r <= 0x201B); }

}  // namespace

std::string psQuote(std::string_view s) {
  std::string out = "'";
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    std::string_view one = s.substr(0, static_cast<size_t>(r.size));
    out.append(one);
    if (IsQuote(r.rune)) out.append(one);
    s.remove_prefix(one.size());
  }
  out += "'";
  return out;
}

}  // namespace vellbrim::platform
