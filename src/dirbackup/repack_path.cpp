#include "dirbackup/repack_path.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/gotext.h"
#include "core/text.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string Backslashed(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Trimmed, with '\' separators and no trailing separator.
std::string NormalizedForParent(std::string_view p) {
  std::string s = Backslashed(TrimSpace(p));
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

bool IsSharePath(std::string_view p) { return p.size() > 2 && IsSep(p[0]) && IsSep(p[1]) && !IsSep(p[2]); }

// Whether p is absolute by the Windows rules once it is neither a share nor
// a drive path: two leading separators, or a volume prefix and a separator.
bool IsOtherAbsolute(std::string_view p) {
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) return true;
  if (p.size() >= 3 && p[1] == ':' && IsSep(p[2])) return true;
  if (p.size() > 4 && p[0] == '\\' && p[1] == '?' && p[2] == '?' && p[3] == '\\') {
    size_t end = p.find_first_of("\\/", 4);
    return end != std::string_view::npos;
  }
  return false;
}

}  // namespace

std::vector<std::string> splitRepackPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSep(p[i])) ++i;
    size_t start = i;
    while (i < p.size() && !IsSep(p[i])) ++i;
    if (i > start) out.emplace_back(p.substr(start, i - start));
  }
  return out;
}

bool isReservedDeviceName(std::string_view name) {
  std::string n = platform::ToUpper(TrimSpace(name));
  if (n == "AUX" || n == "CON" || n == "NUL" || n == "PRN") return true;
  return n.size() == 4 && (n.starts_with("COM") || n.starts_with("LPT")) && n[3] >= '1' &&
         n[3] <= '9';
}

Error checkPlainComponent(std::string_view name) {
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return Errorf("the component {} ends with a dot or a space, which Windows strips: it is not the "
                  "name it looks like",
                  Quote(name));
  }
  if (name.find(':') != std::string_view::npos) {
    return Errorf("the component {} holds a colon, which names an alternate data stream rather "
                  "than a folder",
                  Quote(name));
  }
  for (std::string_view rest = name; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(r.size));
    if (r.rune < 0x20 || std::u32string_view(U"<>\"|?*").find(r.rune) != std::u32string_view::npos) {
      return Errorf("the component {} holds a character a folder name cannot hold", Quote(name));
    }
  }
  if (isReservedDeviceName(name.substr(0, name.find('.')))) {
    return Errorf("the component {} is a reserved device name on Windows", Quote(name));
  }
  return {};
}

Error checkPlainAbsolutePath(std::string_view p) {
  if (p.empty()) return Error::New("the path is empty");
  std::string lowered = platform::ToLower(Backslashed(p));
  if (lowered.starts_with("\\\\?\\") || lowered.starts_with("\\\\.\\")) {
    return Errorf("the path {} uses an extended-length or device prefix: it names a path the rest "
                  "of the system does not compare the same way, so it is refused",
                  p);
  }
  if (IsSep(p.back())) return Errorf("the path {} ends with a separator: name the folder itself", p);

  std::vector<std::string> checked;
  if (IsSharePath(p)) {
    std::vector<std::string> parts = splitRepackPath(p);
    if (parts.size() < 3) {
      return Errorf("the path {} is not a complete share path (\\\\server\\share\\folder)", p);
    }
    checked.assign(parts.begin() + 2, parts.end());
  } else if (p.size() >= 2 && IsAsciiLetter(p[0]) && p[1] == ':') {
    if (p.size() == 2 || !IsSep(p[2])) {
      return Errorf("the path {} is drive-relative: an output path has to be absolute, for example "
                    "{}\\folder",
                    p, p.substr(0, 2));
    }
    checked = splitRepackPath(p.substr(3));
  } else if (IsOtherAbsolute(p)) {
    checked = splitRepackPath(p);
  } else {
    return Errorf("the path {} is not absolute: an output path has to name the whole path on the "
                  "destination",
                  p);
  }
  for (const std::string& c : checked) {
    if (c == "." || c == "..") {
      return Errorf("the path {} holds a {} component: an output path is a plain folder name, and "
                    "a relative step in it cannot be scoped",
                    p, Quote(c));
    }
    if (Error err = checkPlainComponent(c)) return err.Wrap(fmt::format("the path {}", p));
  }
  return {};
}

std::string repackParent(std::string_view p) {
  std::string s = NormalizedForParent(p);
  size_t i = s.rfind('\\');
  if (i == std::string::npos) return "";
  return platform::ToLower(std::string_view(s).substr(0, i));
}

std::string repackBase(std::string_view p) {
  std::string s = NormalizedForParent(p);
  size_t i = s.rfind('\\');
  return i == std::string::npos ? s : s.substr(i + 1);
}

std::string foldRepackName(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return platform::ToLower(name);
}

std::string volumeOf(std::string_view p) { return platform::VolumeName(p); }

bool sameRepackVolume(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  std::string va = volumeOf(a);
  std::string vb = volumeOf(b);
  if (va.empty() && vb.empty()) return true;
  if (va.empty() || vb.empty()) return false;
  return platform::EqualFold(va, vb);
}

RepackAnchor repackAnchor(std::string_view path) {
  std::string p = Backslashed(TrimSpace(path));
  RepackAnchor out;
  out.separator = "\\";
  if (IsSharePath(p)) {
    std::vector<std::string> parts = splitRepackPath(p);
    if (parts.size() < 2) {
      out.anchor = p;
      return out;
    }
    out.anchor = fmt::format("\\\\{}\\{}", parts[0], parts[1]);
    out.components.assign(parts.begin() + 2, parts.end());
  } else if (p.size() > 1 && IsAsciiLetter(p[0]) && p[1] == ':') {
    out.anchor = p.substr(0, 2);
    out.components = splitRepackPath(std::string_view(p).substr(2));
  } else if (!p.empty() && p[0] == '\\') {
    out.anchor = "\\";
    out.components = splitRepackPath(p);
  } else {
    out.components = splitRepackPath(p);
  }
  return out;
}

std::vector<std::string> repackPathsBelow(std::string_view path) {
  RepackAnchor a = repackAnchor(path);
  std::vector<std::string> out;
  std::string cur = a.anchor;
  for (const std::string& c : a.components) {
    if (cur.empty()) {
      cur = c;
    } else if (IsSep(cur.back())) {
      cur += c;
    } else {
      cur += a.separator + c;
    }
    out.push_back(cur);
  }
  return out;
}

Error CheckRepackOutputPath(std::string_view jobDirIn, std::string_view outDir) {
  std::string_view jobDir = TrimSpace(jobDirIn);
  if (TrimSpace(outDir).empty()) {
    return Error::New("no output directory given: a repack writes a new set and never replaces "
                      "the one it reads, so it needs somewhere to put it");
  }
  if (Error err = checkPlainAbsolutePath(outDir)) return err;
  if (Error err = checkPlainAbsolutePath(jobDir)) {
    return err.Wrap(fmt::format("the source job directory {}", jobDir));
  }
  std::string parent = repackParent(jobDir);
  if (repackParent(outDir) != parent) {
    return Errorf("the output directory {} is not a sibling of the source job directory {}: a "
                  "replacement set is published by renaming a directory beside the pack, so it "
                  "has to be a new folder in {}",
                  outDir, jobDir, parent);
  }
  std::string base = repackBase(outDir);
  if (base.empty()) return Errorf("the output directory {} names no folder", outDir);
  if (foldRepackName(base) == foldRepackName(repackBase(jobDir))) {
    return Errorf("the output directory {} has the same name as the source job directory: a "
                  "repack never replaces the set it reads",
                  outDir);
  }
  return {};
}

}  // namespace vellbrim::dirbackup
