/*
 * Changes case and separators in a copy, but trims separators by narrowing the view, so a trimmed
 * result lives only as long as the caller's text.
 */
#include "local/path_text.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace vellbrim::local {

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for negative values, which bytes above 127 become where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Backslashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string_view TrimLeadingSeparators(std::string_view p) {
  while (!p.empty() && (p.front() == '\\' || p.front() == '/')) p.remove_prefix(1);
  return p;
}

std::string_view TrimTrailingSeparators(std::string_view p) {
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  return p;
}

// Spaces go first, or a blank after the last separator would shield it.
std::string_view TrimRoot(std::string_view root) { return TrimTrailingSeparators(TrimSpace(root)); }

}  // namespace vellbrim::local
