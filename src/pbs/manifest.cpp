#include "pbs/manifest.h"

#include <cctype>
#include <limits>

#include "pbs/blob.h"

namespace vellbrim::pbs {
namespace {

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A member matched by exact key first, then case-insensitively, as the
// documents' producers expect of a reader.
const json* Member(const json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error TypeError(const json& v, std::string_view field) {
  return Errorf("json: cannot unmarshal {} into manifest field {}", v.type_name(), field);
}

// Each reader leaves the target as it is for an absent or null member.
Error ReadString(const json& obj, std::string_view key, std::string* out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, key);
  *out = v->get<std::string>();
  return {};
}

Error ReadUint(const json& obj, std::string_view key, uint64_t* out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number_unsigned()) return TypeError(*v, key);
  *out = v->get<uint64_t>();
  return {};
}

Error ReadInt(const json& obj, std::string_view key, int64_t* out) {
  const json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(*v, key);
    }
  } else if (!v->is_number_integer()) {
    return TypeError(*v, key);
  }
  *out = v->get<int64_t>();
  return {};
}

Result<ManifestFile> ReadFile(const json& v) {
  ManifestFile f;
  if (v.is_null()) return f;
  if (!v.is_object()) return Fail(TypeError(v, "files"));
  if (Error e = ReadString(v, "filename", &f.Filename)) return Fail(e);
  if (Error e = ReadString(v, "crypt-mode", &f.CryptMode)) return Fail(e);
  if (Error e = ReadUint(v, "size", &f.Size)) return Fail(e);
  if (Error e = ReadString(v, "csum", &f.Csum)) return Fail(e);
  return f;
}

Result<Manifest> ReadManifest(const json& doc) {
  Manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object())
    return Fail(Errorf("json: cannot unmarshal {} into manifest", doc.type_name()));
  if (Error e = ReadString(doc, "backup-type", &m.BackupType)) return Fail(e);
  if (Error e = ReadString(doc, "backup-id", &m.BackupID)) return Fail(e);
  if (Error e = ReadInt(doc, "backup-time", &m.BackupTime)) return Fail(e);
  if (const json* files = Member(doc, "files"); files != nullptr && !files->is_null()) {
    if (!files->is_array()) return Fail(TypeError(*files, "files"));
    for (const json& row : *files) {
      Result<ManifestFile> f = ReadFile(row);
      if (!f) return Fail(f.error());
      m.Files.push_back(std::move(*f));
    }
  }
  if (const json* u = Member(doc, "unprotected"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) return Fail(TypeError(*u, "unprotected"));
    m.Unprotected = *u;
  }
  if (const json* s = Member(doc, "signature"); s != nullptr && !s->is_null()) {
    if (!s->is_string()) return Fail(TypeError(*s, "signature"));
    m.Signature = s->get<std::string>();
  }
  return m;
}

}  // namespace

const ManifestFile* Manifest::File(std::string_view name) const {
  for (const ManifestFile& f : Files) {
    if (f.Filename == name) return &f;
  }
  return nullptr;
}

Result<uint64_t> Manifest::ImageSize(std::string_view name) const {
  const ManifestFile* f = File(name);
  if (f == nullptr) return Fail(Errorf("archive {} not in snapshot", name));
  return f->Size;
}

Result<Manifest> ParseManifest(std::string_view blob) {
  Result<std::string> text = DecodeBlob(blob);
  if (!text) return Fail(text.error());
  json doc;
  try {
    doc = json::parse(*text);
  } catch (const json::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
  return ReadManifest(doc);
}

std::string MarshalManifest(const Manifest& m) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const ManifestFile& f : m.Files) {
    nlohmann::ordered_json row;
    row["filename"] = f.Filename;
    row["crypt-mode"] = f.CryptMode;
    row["size"] = f.Size;
    row["csum"] = f.Csum;
    files.push_back(std::move(row));
  }
  nlohmann::ordered_json doc;
  doc["backup-type"] = m.BackupType;
  doc["backup-id"] = m.BackupID;
  doc["backup-time"] = m.BackupTime;
  doc["files"] = std::move(files);
  doc["unprotected"] = nlohmann::ordered_json::object();
  doc["signature"] = nullptr;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vellbrim::pbs
