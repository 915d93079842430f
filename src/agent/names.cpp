#include "agent/names.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/gotext.h"
#include "platform/unicode.h"

namespace vellbrim::agent {
bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

namespace {

std::u32string Runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

// The backslash separates path components: * and ? never match it, and it
// is never an escape.
constexpr char32_t kSep = U'\\';

// One term of a character class at p[i]: a rune that is not "-" or "]" and
// is not the pattern's end. Advances i; false for a malformed class.
bool ClassRune(std::u32string_view p, size_t& i, char32_t& r) {
  if (i >= p.size() || p[i] == U'-' || p[i] == U']') return false;
  r = p[i++];
  return i < p.size();
}

// Matches the class at p[i] (just after "[") against c. Advances i past the
// closing "]"; false in *valid for a malformed class.
bool MatchClass(std::u32string_view p, size_t& i, char32_t c, bool* valid) {
  bool negated = false;
  if (i < p.size() && p[i] == U'^') {
    negated = true;
    ++i;
  }
  bool match = false;
  for (int ranges = 0;; ++ranges) {
    if (i < p.size() && p[i] == U']' && ranges > 0) {
      ++i;
      break;
    }
    char32_t lo = 0;
    if (!ClassRune(p, i, lo)) {
      *valid = false;
      return false;
    }
    char32_t hi = lo;
    if (p[i] == U'-') {
      ++i;
      if (!ClassRune(p, i, hi)) {
        *valid = false;
        return false;
      }
    }
    if (lo <= c && c <= hi) match = true;
  }
  return match != negated;
}

// Whether the pattern is a well-formed glob.
bool ValidGlob(std::u32string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i++] != U'[') continue;
    bool valid = true;
    MatchClass(p, i, 0, &valid);
    if (!valid) return false;
  }
  return true;
}

// The leading stars and the chunk up to the next star outside a class.
struct Chunk {
  bool star = false;
  std::u32string_view text;
};

Chunk ScanChunk(std::u32string_view& p) {
  Chunk c;
  while (!p.empty() && p.front() == U'*') {
    p.remove_prefix(1);
    c.star = true;
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    if (p[i] == U'[') in_class = true;
    if (p[i] == U']') in_class = false;
    if (p[i] == U'*' && !in_class) break;
  }
  c.text = p.substr(0, i);
  p.remove_prefix(i);
  return c;
}

// Matches the chunk at the start of s; on success s is left with the rest.
bool MatchChunk(std::u32string_view chunk, std::u32string_view& s) {
  std::u32string_view p = chunk;
  std::u32string_view rest = s;
  for (size_t i = 0; i < p.size();) {
    if (rest.empty()) return false;
    char32_t c = rest.front();
    if (p[i] == U'[') {
      ++i;
      bool valid = true;
      if (!MatchClass(p, i, c, &valid)) return false;
    } else if (p[i] == U'?') {
      if (c == kSep) return false;
      ++i;
    } else {
      if (p[i] != c) return false;
      ++i;
    }
    rest.remove_prefix(1);
  }
  s = rest;
  return true;
}

// Each starred chunk takes its leftmost match that leaves a match possible
// for the last chunk; a star never spans a separator.
bool Glob(std::u32string_view p, std::u32string_view s) {
  while (!p.empty()) {
    Chunk c = ScanChunk(p);
    if (c.star && c.text.empty()) return s.find(kSep) == std::u32string_view::npos;
    std::u32string_view t = s;
    if (MatchChunk(c.text, t) && (t.empty() || !p.empty())) {
      s = t;
      continue;
    }
    bool found = false;
    if (c.star) {
      for (size_t i = 0; i < s.size() && s[i] != kSep; ++i) {
        t = s.substr(i + 1);
        if (!MatchChunk(c.text, t)) continue;
        if (p.empty() && !t.empty()) continue;
        s = t;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return s.empty();
}

}  // namespace

std::string dashRuns(std::string_view s, bool (*keep)(char)) {
  std::string out;
  bool in_run = false;
  for (char c : s) {
    if (keep(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

std::string BackupID(std::string_view prefix, std::string_view vm_name) {
  std::string id = dashRuns(std::string(prefix) + std::string(vm_name), idChar);
  size_t b = id.find_first_not_of("-.");
  if (b == std::string::npos) return "vm";
  size_t e = id.find_last_not_of("-.");
  return id.substr(b, e - b + 1);
}

bool matchName(const std::vector<std::string>& patterns, std::string_view name) {
  const std::u32string s = Runes(platform::ToLower(name));
  for (const std::string& pattern : patterns) {
    const std::u32string p = Runes(platform::ToLower(pattern));
    if (ValidGlob(p) && Glob(p, s)) return true;
  }
  return false;
}

}  // namespace vellbrim::agent
