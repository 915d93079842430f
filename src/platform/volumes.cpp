/*
 * Translates between Windows paths and host paths through a list of volumes, each tying a volume
 * name to a host folder. Entries come from a JSON list or a built-in default, and Put checks them
 * and brings them to one form. A lookup splits the path into a root and components, picks the
 * volume whose name matches the most of them and joins what is left to the other side's root;
 * volume GUID paths are matched by GUID instead. The free functions share one map for the process,
 * loaded on first use and replaceable for a scope.
 */
#include "platform/volumes.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/hash.h"
#include "core/json_read.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

// A path taken apart for matching against volume names: its volume in one
// spelling (long forms read as "C:" and "\\srv\share") and the components
// below it with "." and ".." resolved.
struct Parsed {
  std::string root;  // empty when the path names no volume
  std::vector<std::string> below;
  bool dotted = false;  // a "." or ".." was present
  bool above = false;   // a ".." led above the root
};

Parsed ParsePath(std::string_view path) {
  Parsed out;
  PathRoot r = SplitRoot(path);
  // A rest that does not start with a separator, as in "C:docs", depends on a current folder, so
  // it counts as naming no volume.
  if (r.kind == RootKind::kNone || (!r.rest.empty() && r.rest[0] != '\\' && r.rest[0] != '/')) {
    return out;
  }
  std::string_view root = r.root;
  if (r.kind == RootKind::kDrive) {
    // Keeps the last two characters, so "\\?\C:" and "C:" compare as the same root.
    root = root.substr(root.size() - 2);
  } else if (r.kind == RootKind::kShare && root[2] == '?') {
    // Taking 7 characters off "\\?\UNC\srv\share" leaves "\srv\share"; the backslash put in front
    // makes it "\\srv\share", the short spelling.
    root.remove_prefix(7);  // "\\?\UNC"
    out.root = "\\";
  }
  for (char c : root) out.root += c == '/' ? '\\' : c;
  std::string_view rest = r.rest;
  while (!rest.empty()) {
    size_t sep = rest.find_first_of("\\/");
    std::string_view c = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    // Doubled and trailing separators give empty components, which do not count.
    if (c.empty()) continue;
    if (c == "." || c == "..") out.dotted = true;
    if (c == ".") continue;
    if (c == "..") {
      // In "C:\a\..\..\b" the first ".." removes "a" and the second finds nothing left. Parsing
      // stops there, and callers must check above before using the components.
      if (out.below.empty()) {
        out.above = true;
        return out;
      }
      out.below.pop_back();
      continue;
    }
    out.below.emplace_back(c);
  }
  return out;
}

// Whether name (a volume's) holds path: the same root and name's components
// leading path's, compared without case.
bool Holds(const Parsed& name, const Parsed& path) {
  // Whole components are compared, so a name ending in "data" does not hold a path that goes on
  // with "database".
  if (!EqualFold(name.root, path.root) || name.below.size() > path.below.size()) return false;
  for (size_t i = 0; i < name.below.size(); ++i) {
    if (!EqualFold(name.below[i], path.below[i])) return false;
  }
  return true;
}

Result<Volume> VolumeFromJSON(const nlohmann::json& j, size_t index) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("volume map: entry {}: {}", index, why)); };
  if (!j.is_object()) return bad("not an object");
  Volume v;
  // A missing key leaves the field as it was and counts as success; only a value of another type
  // fails. That is why the two required fields are also tested for being empty.
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("volume", v.volume) || v.volume.empty()) return bad("\"volume\" must be a non-empty string");
  if (!text("path", v.path) || v.path.empty()) return bad("\"path\" must be a non-empty string");
  if (!text("filesystem", v.filesystem)) return bad("\"filesystem\" must be a string");
  if (!text("guid", v.guid)) return bad("\"guid\" must be a string");
  if (!text("label", v.label)) return bad("\"label\" must be a string");
  if (!text("drivetype", v.drivetype)) return bad("\"drivetype\" must be a string");
  if (!text("remote", v.remote)) return bad("\"remote\" must be a string");
  if (!text("device", v.device)) return bad("\"device\" must be a string");
  if (v.filesystem.empty()) v.filesystem = "NTFS";
  if (!text("state", v.state)) return bad("\"state\" must be a string");
  if (!v.state.empty() && v.state.front() != '/') return bad("\"state\" must be an absolute host path");
  if (auto it = j.find("serial"); it != j.end()) {
    // Refuses negative numbers, fractions and numbers written as strings.
    if (!it->is_number_unsigned()) return bad("\"serial\" must be a non-negative integer");
    v.serial = it->get<uint64_t>();
  }
  return v;
}

// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in hexadecimal digits.
bool IsGuid(std::string_view g) {
  if (g.size() != 36) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? g[i] != '-' : !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
  }
  return true;
}

// The GUID between the braces of "\\?\Volume{...}", or empty.
std::string_view GuidOfRoot(std::string_view root) {
  size_t open = root.find('{');
  size_t close = root.find('}');
  // Missing or reversed braces give an empty GUID, which ResolveGuid matches to no volume.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return root.substr(open + 1, close - open - 1);
}

struct Current {
  std::mutex mu;
  // Null until first use. It holds the whole result, so a failed load is kept too and each later
  // call gets the same error without another try.
  std::shared_ptr<const Result<VolumeMap>> map;
};

Current& TheCurrent() {
  static Current c;
  return c;
}

std::shared_ptr<const Result<VolumeMap>> CurrentMap() {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  // Loading under the lock makes threads that arrive together share one load. The returned pointer
  // keeps the map alive for a caller even if a ScopedVolumeMap replaces it meanwhile.
  if (!c.map) c.map = std::make_shared<const Result<VolumeMap>>(LoadVolumeMapFromEnvironment());
  return c.map;
}

}  // namespace

struct VolumeMap::Resolved {
  // Points into the map's own list, so it is good only while that map lives and is not changed.
  const Volume* volume = nullptr;
  std::vector<std::string> rest;
};

VolumeMap VolumeMap::Default() {
  VolumeMap m;
  (void)m.Put(Volume{.volume = "C:", .path = "/", .filesystem = "NTFS", .serial = kDefaultVolumeSerial});
  return m;
}

std::string DerivedVolumeGuid(std::string_view volume_name) {
  // The hash of the lower-case name gives a volume the same GUID on every run, whatever the case
  // of its name. The first 16 bytes make 32 hex digits, cut as 8, 4, 4, 4 and 12.
  Sha256Digest d = Sha256(ToLower(volume_name));
  std::string hex = HexEncode(std::span<const uint8_t>(d.data(), 16));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

// Checks and normalises an entry, then replaces the volume of the same name or adds a new one.
// Every check comes before the list is touched, so a refused entry leaves the map as it was.
Error VolumeMap::Put(Volume v) {
  Parsed name = ParsePath(v.volume);
  // Dots are refused in a name because they would be resolved away, and the stored text would
  // differ from what is matched.
  if (name.root.empty() || name.dotted) {
    return Errorf("volume map: \"{}\" is not a drive letter, share root or device path", v.volume);
  }
  if (v.guid.size() >= 2 && v.guid.front() == '{' && v.guid.back() == '}') {
    v.guid = v.guid.substr(1, v.guid.size() - 2);
  }
  // Given GUIDs are stored in lower case without braces, the same form as derived ones.
  v.guid = v.guid.empty() ? DerivedVolumeGuid(v.volume) : ToLower(v.guid);
  if (!IsGuid(v.guid)) return Errorf("volume map: volume \"{}\": \"{}\" is not a GUID", v.volume, v.guid);
  if (v.drivetype.empty()) v.drivetype = "fixed";
  if (v.path.empty() || v.path.front() != '/') {
    return Errorf("volume map: volume \"{}\": host path \"{}\" is not absolute", v.volume, v.path);
  }
  for (Volume& have : volumes_) {
    Parsed other = ParsePath(have.volume);
    // Equal depth together with Holds means the same name apart from case and spelling, so "c:"
    // replaces "C:" in its place.
    if (other.below.size() == name.below.size() && Holds(other, name)) {
      have = std::move(v);
      return {};
    }
  }
  volumes_.push_back(std::move(v));
  return {};
}

Result<VolumeMap> VolumeMap::Parse(std::string_view json) {
  auto parsed = ParseJson(json);
  if (!parsed) return Fail(parsed.error().Wrap("volume map: not valid JSON"));
  const nlohmann::json& doc = *parsed;
  if (!doc.is_array()) return Fail(Error::New("volume map: not a list of volumes"));
  VolumeMap m;
  // The first bad entry fails the whole list; no partial map is returned.
  for (size_t i = 0; i < doc.size(); ++i) {
    Result<Volume> v = VolumeFromJSON(doc[i], i);
    if (!v) return Fail(v.error());
    size_t before = m.volumes_.size();
    if (Error e = m.Put(*v)) return Fail(e);
    // Put replaces a volume of the same name, so an unchanged size shows a duplicate: "C:"
    // followed by "c:" leaves the size at 1 and is refused here.
    if (m.volumes_.size() == before) return Fail(Errorf("volume map: volume \"{}\" is listed twice", v->volume));
  }
  return m;
}

Result<VolumeMap> VolumeMap::Load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(Errorf("load volume map {}: cannot open the file", file));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(Errorf("load volume map {}: cannot read the file", file));
  Result<VolumeMap> m = Parse(text.str());
  if (!m) return Fail(m.error().Wrapf("load volume map {}", file));
  return m;
}

Result<VolumeMap::Resolved> VolumeMap::Resolve(std::string_view windows_path) const {
  // Host calls that take C strings would stop at the NUL and reach a different path.
  if (windows_path.find('\0') != std::string_view::npos) {
    return Fail(Error::New("volume map: path holds a NUL character"));
  }
  PathRoot split = SplitRoot(windows_path);
  // A GUID root is matched by the entry's GUID, not by its name, so it goes another way.
  if (split.kind == RootKind::kVolume) return ResolveGuid(windows_path, split.root, split.rest);
  Parsed path = ParsePath(windows_path);
  if (path.above) {
    return Fail(Errorf("volume map: \"{}\" leads above its volume root", windows_path));
  }
  Resolved r;
  size_t best = 0;
  for (const Volume& v : volumes_) {
    Parsed name = ParsePath(v.volume);
    if (path.root.empty() || !Holds(name, path)) continue;
    // The deepest name wins whatever the list order. With "D:" and "D:\data" listed, "D:\data\x"
    // belongs to the second, at depth 1.
    if (r.volume == nullptr || name.below.size() > best) {
      best = name.below.size();
      r.volume = &v;
    }
  }
  if (r.volume == nullptr) return Fail(Errorf("volume map: no volume holds \"{}\"", windows_path));
  // Drops the components that belong to the volume's name, so "D:\data\x" in the volume "D:\data"
  // leaves only "x".
  r.rest.assign(path.below.begin() + static_cast<std::ptrdiff_t>(best), path.below.end());
  return r;
}

Result<VolumeMap::Resolved> VolumeMap::ResolveGuid(std::string_view windows_path,
                                                   std::string_view root,
                                                   std::string_view rest) const {
  std::string_view guid = GuidOfRoot(root);
  Resolved r;
  for (const Volume& v : volumes_) {
    // There is no early exit, so when two entries share a GUID the later one is used.
    if (!guid.empty() && EqualFold(v.guid, guid)) r.volume = &v;
  }
  if (r.volume == nullptr) return Fail(Errorf("volume map: no volume holds \"{}\"", windows_path));
  // The rest below the GUID root, read as if it were below a drive.
  Parsed below = ParsePath(std::string("C:") + std::string(rest));
  // A rest that does not begin with a separator leaves the root empty and is refused with the same
  // error.
  if (below.above || below.root.empty()) {
    return Fail(Errorf("volume map: \"{}\" leads above its volume root", windows_path));
  }
  r.rest = std::move(below.below);
  return r;
}

Result<Volume> VolumeMap::VolumeOf(std::string_view windows_path) const {
  Result<Resolved> r = Resolve(windows_path);
  if (!r) return Fail(r.error());
  return *r->volume;
}

// Joins by text alone: components keep the case they were given, and nothing checks that the
// result exists. "D:\docs\a.txt" with D: at "/srv/d" gives "/srv/d/docs/a.txt".
Result<std::string> VolumeMap::HostPath(std::string_view windows_path) const {
  Result<Resolved> r = Resolve(windows_path);
  if (!r) return Fail(r.error());
  std::string out = r->volume->path;
  for (const std::string& c : r->rest) {
    if (!out.ends_with('/')) out.push_back('/');
    out += c;
  }
  return out;
}

Result<std::string> VolumeMap::WindowsPathOf(std::string_view host_path) const {
  auto components = [](std::string_view p) {
    std::vector<std::string_view> out;
    while (!p.empty()) {
      size_t sep = p.find('/');
      std::string_view c = p.substr(0, sep);
      p = sep == std::string_view::npos ? std::string_view() : p.substr(sep + 1);
      if (!c.empty() && c != ".") out.push_back(c);
    }
    return out;
  };
  if (host_path.empty() || host_path.front() != '/') {
    return Fail(Errorf("volume map: host path \"{}\" is not absolute", host_path));
  }
  std::vector<std::string_view> path = components(host_path);
  const Volume* best = nullptr;
  size_t depth = 0;
  for (const Volume& v : volumes_) {
    std::vector<std::string_view> root = components(v.path);
    // Host components are compared with case, unlike Windows names.
    if (root.size() > path.size() || !std::equal(root.begin(), root.end(), path.begin())) continue;
    // The deepest host folder wins. With C: at "/" and D: at "/srv/d", "/srv/d/x" becomes "D:\x"
    // while "/srv/dx" becomes "C:\srv\dx".
    if (best == nullptr || root.size() > depth) {
      best = &v;
      depth = root.size();
    }
  }
  if (best == nullptr) return Fail(Errorf("volume map: no volume holds host path \"{}\"", host_path));
  std::string out = best->volume;
  for (size_t i = depth; i < path.size(); ++i) {
    if (!out.ends_with('\\')) out.push_back('\\');
    out += path[i];
  }
  // The volume's own folder must give "D:\" and not "D:", which Windows reads as the current
  // folder of that drive.
  if (depth == path.size() && !out.ends_with('\\')) out.push_back('\\');
  return Clean(out);
}

Result<VolumeMap> LoadVolumeMapFromEnvironment() {
  const char* file = std::getenv(kVolumesSetting);
  // An unset and an empty setting both mean the default map. A file that is named but cannot be
  // loaded is an error, with no falling back to the default.
  if (file == nullptr || *file == '\0') return VolumeMap::Default();
  Result<VolumeMap> m = VolumeMap::Load(file);
  if (!m) return Fail(m.error().Wrapf("setting {}", kVolumesSetting));
  return m;
}

Result<Volume> VolumeOf(std::string_view windows_path) {
  auto map = CurrentMap();
  // The outer pointer is always set; this tests the result it holds, which may be a failed load.
  if (!*map) return Fail(map->error());
  return (*map)->VolumeOf(windows_path);
}

Result<std::string> HostPath(std::string_view windows_path) {
  auto map = CurrentMap();
  if (!*map) return Fail(map->error());
  return (*map)->HostPath(windows_path);
}

Result<std::vector<Volume>> MappedVolumes() {
  auto map = CurrentMap();
  if (!*map) return Fail(map->error());
  // Hands out a copy of the list, so it stays good after the map is replaced.
  return (*map)->volumes();
}

Result<std::string> WindowsPathOf(std::string_view host_path) {
  auto map = CurrentMap();
  if (!*map) return Fail(map->error());
  return (*map)->WindowsPathOf(host_path);
}

ScopedVolumeMap::ScopedVolumeMap(VolumeMap map) {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  // The earlier map may be null when nothing has used it yet. Putting null back makes the next use
  // load from the environment. Nested scopes must end in reverse order.
  previous_ = std::move(c.map);
  c.map = std::make_shared<const Result<VolumeMap>>(std::move(map));
}

ScopedVolumeMap::~ScopedVolumeMap() {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  c.map = std::move(previous_);
}

}  // namespace vellbrim::platform
