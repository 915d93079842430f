/*
 * Takes Windows paths apart and rebuilds them as text. SplitRoot cuts a path into a root and a
 * rest, leaving device prefixes to SplitDevice; Clean and Dir send the rest through CleanRest,
 * which resolves "." and "..", and put the root back in front, while RelPath compares two cleaned
 * paths piece by piece. PathRoot holds views into the string given to SplitRoot, so that string
 * must outlive it. The functions from HostFile on ask IsWindowsForm whether these rules or the
 * host's own apply.
 */
#include "platform/winpath.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/unicode.h"
#include "platform/volumes.h"

namespace vellbrim::platform {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsDrive(std::string_view s) {
  // Looks at the first two characters and no further, so "C:a" passes as well; a caller that needs
  // a bare drive must check the size too.
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool IsDots(std::string_view c) { return c == "." || c == ".."; }

bool EqualAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool StartsAscii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualAscii(s.substr(0, prefix.size()), prefix);
}

// The end of the component that starts at pos.
size_t ComponentEnd(std::string_view s, size_t pos) {
  while (pos < s.size() && !IsSep(s[pos])) ++pos;
  return pos;
}

// The component that starts right after the separator at pos, or "" when
// none does.
std::string_view ComponentAfter(std::string_view s, size_t pos) {
  // At the end of s there is no separator to step over, and substr(pos + 1) would throw.
  // SplitDevice relies on this when the server or device is missing, since the position it
  // computes next may lie past the end.
  if (pos >= s.size()) return {};
  return s.substr(pos + 1, ComponentEnd(s, pos + 1) - pos - 1);
}

// "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
bool IsVolumeGUID(std::string_view c) {
  constexpr std::string_view kPattern = "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (c.size() != kPattern.size() || !StartsAscii(c, "Volume{")) return false;
  // Starts after the 7 characters of "Volume{". The size check above keeps kPattern[i] in range;
  // an 'x' there calls for a hex digit, and other characters must match exactly.
  for (size_t i = 7; i < c.size(); ++i) {
    bool hex = std::isxdigit(static_cast<unsigned char>(c[i]));
    if (kPattern[i] == 'x' ? !hex : c[i] != kPattern[i]) return false;
  }
  return true;
}

bool IsShadowCopyName(std::string_view c) {
  constexpr std::string_view kPrefix = "HarddiskVolumeShadowCopy";
  // A name no longer than the prefix has no number and is refused, so at least one digit must
  // follow.
  if (c.size() <= kPrefix.size() || !StartsAscii(c, kPrefix)) return false;
  for (char d : c.substr(kPrefix.size())) {
    if (!std::isdigit(static_cast<unsigned char>(d))) return false;
  }
  return true;
}

PathRoot Take(std::string_view p, size_t end, RootKind kind) {
  // root and rest together are p again, character for character; callers turn "/" into "\" later.
  return PathRoot{.kind = kind, .root = p.substr(0, end), .rest = p.substr(end)};
}

// p starts with "\\?\" or "\\.\".
PathRoot SplitDevice(std::string_view p) {
  const bool long_form = p[2] == '?';
  const size_t first_end = ComponentEnd(p, 4);
  const std::string_view first = p.substr(4, first_end - 4);
  if (first.empty() || IsDots(first)) return Take(p, 0, RootKind::kNone);
  // The drive must fill the whole component. "\\.\C:" is the raw volume and falls through to
  // kDevice at the end.
  if (long_form && first.size() == 2 && IsDrive(first)) return Take(p, first_end, RootKind::kDrive);
  if (EqualAscii(first, "UNC")) {
    std::string_view server = ComponentAfter(p, first_end);
    // The 1 steps over the separator. For "\\?\UNC\srv\share\a" first_end is 7, server_end 11 and
    // the root ends at 17, which leaves "\a" as the rest.
    size_t server_end = first_end + 1 + server.size();
    std::string_view share = ComponentAfter(p, server_end);
    if (!server.empty() && !IsDots(server) && !share.empty() && !IsDots(share)) {
      return Take(p, server_end + 1 + share.size(), RootKind::kShare);
    }
    return Take(p, first_end, RootKind::kNone);
  }
  // The object namespace's root is no volume; only a device below it is, so
  // that no path walks from one device to another.
  if (EqualAscii(first, "GLOBALROOT")) {
    std::string_view device = ComponentAfter(p, first_end);
    size_t device_end = first_end + 1 + device.size();
    std::string_view name = ComponentAfter(p, device_end);
    if (!EqualAscii(device, "Device") || name.empty() || IsDots(name)) {
      return Take(p, first_end, RootKind::kNone);
    }
    return Take(p, device_end + 1 + name.size(),
                IsShadowCopyName(name) ? RootKind::kShadowCopy : RootKind::kDevice);
  }
  if (long_form && IsVolumeGUID(first)) return Take(p, first_end, RootKind::kVolume);
  return Take(p, first_end, RootKind::kDevice);
}

std::string Backslashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// rest, the part of a path after its root, cleaned on its own; "." when
// nothing is left.
std::string CleanRest(std::string_view rest, bool has_root) {
  const bool rooted = !rest.empty() && IsSep(rest[0]);
  std::string out = rooted ? "\\" : "";
  size_t floor = out.size();  // ".." never removes what lies before floor
  for (size_t i = 0; i < rest.size();) {
    if (IsSep(rest[i])) {
      ++i;
      continue;
    }
    size_t end = ComponentEnd(rest, i);
    std::string_view c = rest.substr(i, end - i);
    i = end;
    if (c == ".") continue;
    if (c == "..") {
      // Cuts the last element with its separator: "a\b" becomes "a", and "\a" becomes "\". With
      // nothing left to cut, a rooted path drops the "..", while a relative one keeps it and
      // raises floor, so "..\..\a" stays whole and a later ".." can remove the "a" but not the
      // leading dots.
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '\\';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    // A rooted result already begins with "\", so its first element needs no separator.
    if (out.size() > (rooted ? 1u : 0u)) out += '\\';
    out += c;
  }
  if (out.empty()) return ".";
  // A relative path whose first element holds a colon would read as a
  // drive ("a\..\c:" is not "c:").
  if (!has_root && !rooted && out.substr(0, out.find('\\')).find(':') != std::string::npos) {
    return ".\\" + out;
  }
  return out;
}

}  // namespace

PathRoot SplitRoot(std::string_view p) {
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    // Must come before the share case, which would otherwise take "?" for a server name. The size
    // check lets SplitDevice read p[2] and start at 4.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && IsSep(p[3])) return SplitDevice(p);
    const size_t server_end = ComponentEnd(p, 2);
    const std::string_view server = p.substr(2, server_end - 2);
    if (server.empty() || IsDots(server)) return Take(p, 0, RootKind::kNone);
    std::string_view share = ComponentAfter(p, server_end);
    if (!share.empty() && !IsDots(share)) {
      return Take(p, server_end + 1 + share.size(), RootKind::kShare);
    }
    return Take(p, server_end, RootKind::kNone);
  }
  if (IsDrive(p)) return Take(p, 2, RootKind::kDrive);
  return Take(p, 0, RootKind::kNone);
}

std::string Clean(std::string_view p) {
  PathRoot r = SplitRoot(p);
  std::string root = Backslashed(r.root);
  // A bare drive means the current folder on that drive, so "C:" becomes "C:."; adding "\" instead
  // would name the drive's top folder. An empty path has an empty root and gives ".".
  if (r.rest.empty()) return root.starts_with("\\\\") ? root : root + ".";
  return root + CleanRest(r.rest, !root.empty());
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string out;
  for (std::string_view e : elems) {
    if (out.empty()) {
      // The first non-empty element is taken as it stands.
    } else if (IsSep(out.back())) {
      // Separators that would turn "\" + "\x" into a share path go.
      while (!e.empty() && IsSep(e.front())) e.remove_prefix(1);
    } else if (out.back() != ':') {
      // After a bare drive the path stays relative to that drive.
      out += '\\';
    }
    out += e;
  }
  return out.empty() ? "" : Clean(out);
}

std::string Dir(std::string_view p) {
  PathRoot r = SplitRoot(p);
  size_t last = r.rest.find_last_of("\\/");
  // The last separator stays in the folder part, so "C:\a" leaves "\" and gives "C:\", while "C:a"
  // leaves nothing and gives "C:.".
  std::string_view folder = r.rest.substr(0, last == std::string_view::npos ? 0 : last + 1);
  std::string dir = CleanRest(folder, !r.root.empty());
  std::string root = Backslashed(r.root);
  // A share or device root stands for its own folder.
  if (dir == "." && root.starts_with("\\\\")) return root;
  return root + dir;
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSep(p.back())) p.remove_suffix(1);
  // With the root gone, a share name can't pass for a last element: "\\srv\share" gives "\", not
  // "share".
  p.remove_prefix(SplitRoot(p).root.size());
  size_t last = p.find_last_of("\\/");
  if (last != std::string_view::npos) p.remove_prefix(last + 1);
  if (p.empty()) return "\\";
  return std::string(p);
}

std::string VolumeName(std::string_view p) {
  PathRoot r = SplitRoot(p);
  // kNone can still come with a root, such as "\\srv", which names no volume.
  if (r.kind == RootKind::kNone) return "";
  return Backslashed(r.root);
}

Result<std::string> RelPath(std::string_view base, std::string_view target) {
  auto fail = [&] {
    return Fail(Errorf("cannot make {} relative to {}", target, base));
  };
  const std::string b = Clean(base);
  const std::string t = Clean(target);
  // The roots and elements below are views into b and t, so both strings must stay alive and
  // unchanged until the result is built.
  const PathRoot br = SplitRoot(b);
  const PathRoot tr = SplitRoot(t);
  if (!EqualFold(br.root, tr.root)) return fail();
  // A share or device root is always the top of its volume.
  auto rooted = [](const PathRoot& r) {
    return r.root.starts_with("\\\\") || (!r.rest.empty() && r.rest[0] == '\\');
  };
  const bool b_rooted = rooted(br);
  const bool t_rooted = rooted(tr);
  if (b_rooted != t_rooted) return fail();
  auto elements = [](std::string_view rest) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < rest.size();) {
      size_t end = ComponentEnd(rest, i);
      std::string_view c = rest.substr(i, end - i);
      if (!c.empty() && c != ".") out.push_back(c);
      i = end + 1;
    }
    return out;
  };
  const std::vector<std::string_view> be = elements(br.rest);
  const std::vector<std::string_view> te = elements(tr.rest);
  size_t same = 0;
  while (same < be.size() && same < te.size() && EqualFold(be[same], te[same])) ++same;
  std::string out;
  // Each element left in base costs one "..", then the rest of target follows: from "C:\a\b" to
  // "c:\A\c\d" one element matches, "b" gives "..", and the result is "..\c\d".
  for (size_t i = same; i < be.size(); ++i) {
    // An element of base that is ".." after cleaning cannot be undone.
    if (be[i] == "..") return fail();
    out += out.empty() ? ".." : "\\..";
  }
  for (size_t i = same; i < te.size(); ++i) {
    if (!out.empty()) out += '\\';
    out += te[i];
  }
  return out.empty() ? "." : out;
}

bool IsWindowsForm(std::string_view path) {
  return IsDrive(path) || path.starts_with("\\\\");
}

Result<std::string> HostFile(const std::string& path) {
  if (!IsWindowsForm(path)) return path;
  return HostPath(path);
}

std::string CleanPath(const std::string& path) {
  if (IsWindowsForm(path)) return Clean(path);
  // lexically_normal keeps a trailing slash ("a/b/"), which the loop below removes, sparing a lone
  // "/".
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  if (IsWindowsForm(base)) return Join({base, name});
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::string(name);
  std::string out(base);
  // After the trimming above, just the root "/" can still end in a slash. Unlike the Windows
  // branch, this one doesn't clean the result, so ".." in name stays.
  if (out.back() != '/') out += '/';
  return out + std::string(name);
}

std::string DirPath(const std::string& path) {
  if (IsWindowsForm(path)) return Dir(path);
  const size_t last = path.rfind('/');
  // Keeping the slash makes "/a" give "/"; without it the folder would be empty and come out as
  // ".".
  return CleanPath(path.substr(0, last == std::string::npos ? 0 : last + 1));
}

std::string AbsoluteFolder(std::string_view path) {
  if (IsWindowsForm(path)) return Dir(path);
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::path(path);
  std::filesystem::path dir = p.lexically_normal().parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

}  // namespace vellbrim::platform
