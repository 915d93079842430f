#include "platform/volumes.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

// The components of a volume name, without a trailing separator.
std::vector<std::string> VolumeComponents(std::string_view name) {
  std::vector<std::string> c = SplitWindowsPath(name);
  if (c.size() > 1 && c.back().empty()) c.pop_back();
  return c;
}

bool ValidVolumeName(const std::vector<std::string>& c) {
  if (c.size() == 1) {
    return c[0].size() == 2 && std::isalpha(static_cast<unsigned char>(c[0][0])) && c[0][1] == ':';
  }
  if (c.size() < 4 || !c[0].empty() || !c[1].empty()) return false;
  for (size_t i = 2; i < c.size(); ++i) {
    if (c[i].empty() || c[i] == "." || c[i] == "..") return false;
  }
  return true;
}

bool PrefixFold(const std::vector<std::string>& prefix, const std::vector<std::string>& of) {
  if (prefix.size() > of.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!EqualFold(prefix[i], of[i])) return false;
  }
  return true;
}

Result<Volume> VolumeFromJSON(const nlohmann::json& j, size_t index) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("volume map: entry {}: {}", index, why)); };
  if (!j.is_object()) return bad("not an object");
  Volume v;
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
  if (v.filesystem.empty()) v.filesystem = "NTFS";
  if (auto it = j.find("serial"); it != j.end()) {
    if (!it->is_number_unsigned()) return bad("\"serial\" must be a non-negative integer");
    v.serial = it->get<uint64_t>();
  }
  return v;
}

struct Current {
  std::mutex mu;
  std::shared_ptr<const Result<VolumeMap>> map;
};

Current& TheCurrent() {
  static Current c;
  return c;
}

std::shared_ptr<const Result<VolumeMap>> CurrentMap() {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  if (!c.map) c.map = std::make_shared<const Result<VolumeMap>>(LoadVolumeMapFromEnvironment());
  return c.map;
}

}  // namespace

struct VolumeMap::Resolved {
  const Volume* volume = nullptr;
  std::vector<std::string> rest;
};

VolumeMap VolumeMap::Default() {
  VolumeMap m;
  m.volumes_.push_back(Volume{.volume = "C:", .path = "/", .filesystem = "NTFS", .serial = kDefaultVolumeSerial});
  return m;
}

Error VolumeMap::Put(Volume v) {
  std::vector<std::string> name = VolumeComponents(v.volume);
  if (!ValidVolumeName(name)) {
    return Errorf("volume map: \"{}\" is not a drive letter, share root or device path", v.volume);
  }
  if (v.path.empty() || v.path.front() != '/') {
    return Errorf("volume map: volume \"{}\": host path \"{}\" is not absolute", v.volume, v.path);
  }
  for (Volume& have : volumes_) {
    std::vector<std::string> other = VolumeComponents(have.volume);
    if (other.size() == name.size() && PrefixFold(other, name)) {
      have = std::move(v);
      return {};
    }
  }
  volumes_.push_back(std::move(v));
  return {};
}

Result<VolumeMap> VolumeMap::Parse(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(Error::New("volume map: not valid JSON"));
  if (!doc.is_array()) return Fail(Error::New("volume map: not a list of volumes"));
  VolumeMap m;
  for (size_t i = 0; i < doc.size(); ++i) {
    Result<Volume> v = VolumeFromJSON(doc[i], i);
    if (!v) return Fail(v.error());
    size_t before = m.volumes_.size();
    if (Error e = m.Put(*v)) return Fail(e);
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
  if (windows_path.find('\0') != std::string_view::npos) {
    return Fail(Error::New("volume map: path holds a NUL character"));
  }
  std::vector<std::string> comps = SplitWindowsPath(windows_path);
  Resolved r;
  size_t best = 0;
  for (const Volume& v : volumes_) {
    std::vector<std::string> name = VolumeComponents(v.volume);
    if (name.size() > best && PrefixFold(name, comps)) {
      best = name.size();
      r.volume = &v;
    }
  }
  if (r.volume == nullptr) return Fail(Errorf("volume map: no volume holds \"{}\"", windows_path));
  for (size_t i = best; i < comps.size(); ++i) {
    const std::string& c = comps[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (r.rest.empty()) return Fail(Errorf("volume map: \"{}\" leads above its volume root", windows_path));
      r.rest.pop_back();
      continue;
    }
    r.rest.push_back(c);
  }
  return r;
}

Result<Volume> VolumeMap::VolumeOf(std::string_view windows_path) const {
  Result<Resolved> r = Resolve(windows_path);
  if (!r) return Fail(r.error());
  return *r->volume;
}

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

Result<VolumeMap> LoadVolumeMapFromEnvironment() {
  const char* file = std::getenv(kVolumesSetting);
  if (file == nullptr || *file == '\0') return VolumeMap::Default();
  Result<VolumeMap> m = VolumeMap::Load(file);
  if (!m) return Fail(m.error().Wrapf("setting {}", kVolumesSetting));
  return m;
}

Result<Volume> VolumeOf(std::string_view windows_path) {
  auto map = CurrentMap();
  if (!*map) return Fail(map->error());
  return (*map)->VolumeOf(windows_path);
}

Result<std::string> HostPath(std::string_view windows_path) {
  auto map = CurrentMap();
  if (!*map) return Fail(map->error());
  return (*map)->HostPath(windows_path);
}

ScopedVolumeMap::ScopedVolumeMap(VolumeMap map) {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  previous_ = std::move(c.map);
  c.map = std::make_shared<const Result<VolumeMap>>(std::move(map));
}

ScopedVolumeMap::~ScopedVolumeMap() {
  Current& c = TheCurrent();
  std::lock_guard lock(c.mu);
  c.map = std::move(previous_);
}

}  // namespace vellbrim::platform
