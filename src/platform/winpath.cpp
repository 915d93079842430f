#include "platform/winpath.h"

#include <cctype>

namespace vellbrim::platform {
namespace {

bool IsDrive(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

}  // namespace

std::vector<std::string> SplitWindowsPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  constexpr std::string_view kLong = "\\\\?\\";
  if (s.starts_with(kLong)) {
    std::string_view rest = std::string_view(s).substr(kLong.size());
    if (IsDrive(rest) && (rest.size() == 2 || rest[2] == '\\')) {
      s = std::string(rest);
    } else if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
               (rest[2] == 'C' || rest[2] == 'c') && rest[3] == '\\') {
      s = "\\\\" + std::string(rest.substr(4));
    }
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t sep = s.find('\\', start);
    parts.push_back(s.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return parts;
}

}  // namespace vellbrim::platform
