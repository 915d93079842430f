/*
 * Walks the header block as views into the caller's text and copies only the names and values it
 * stores.
 */
#include "pbs/http_head.h"

#include <algorithm>
#include <cctype>

namespace vellbrim::pbs {
namespace {

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// A returned line points into lines, and headers read before it stay in the map.
std::optional<std::string_view> ParseHeaderLines(std::string_view lines,
                                                 std::map<std::string, std::string>* headers) {
  while (!lines.empty()) {
    size_t end = lines.find("\r\n");
    std::string_view h = lines.substr(0, end);
    // The last line needs no CR LF: the rest is then emptied, which ends the loop.
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
    size_t colon = h.find(':');
    // A blank line also lands here, giving an engaged but empty result.
    if (colon == std::string_view::npos || colon == 0) return h;
    std::string name(h.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    (*headers)[name] = std::string(TrimBlank(h.substr(colon + 1)));
  }
  return std::nullopt;
}

}  // namespace vellbrim::pbs
