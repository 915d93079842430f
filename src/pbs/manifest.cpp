/*
 * Converts between the manifest document and its struct. Reading goes from the blob through
 * decoding and JSON parsing to a member by member check of types, and the first error ends it, so
 * no partial manifest is returned. Writing gives the plain JSON text and leaves blob encoding to
 * the caller.
 */
#include "pbs/manifest.h"

#include "core/json_read.h"
#include "core/json_writer.h"
#include "pbs/blob.h"

namespace vellbrim::pbs {
namespace {

using nlohmann::json;

// A string in place of the file list, for example, reads: read member "files": json: cannot read
// string as array.
Error KindError(const json& v, std::string_view key, std::string_view want) {
  return Errorf("read member \"{}\": json: cannot read {} as {}", key, v.type_name(), want);
}

Result<ManifestFile> ReadFile(const json& v) {
  ManifestFile f;
  // A null row counts as an empty one and still takes its place in the list.
  if (v.is_null()) return f;
  if (!v.is_object()) return Fail(KindError(v, "files", "object"));
  if (Error e = ReadMember(v, "filename", f.Filename)) return Fail(e);
  if (Error e = ReadMember(v, "crypt-mode", f.CryptMode)) return Fail(e);
  if (Error e = ReadMember(v, "size", f.Size)) return Fail(e);
  if (Error e = ReadMember(v, "csum", f.Csum)) return Fail(e);
  return f;
}

Result<Manifest> ReadManifest(const json& doc) {
  Manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) {
    return Fail(Errorf("json: cannot read {} as a manifest", doc.type_name()));
  }
  if (Error e = ReadMember(doc, "backup-type", m.BackupType)) return Fail(e);
  if (Error e = ReadMember(doc, "backup-id", m.BackupID)) return Fail(e);
  if (Error e = ReadMember(doc, "backup-time", m.BackupTime)) return Fail(e);
  // Null is treated like an absent member, here and for the two members below, so the field keeps
  // its default.
  if (const json* files = FindMember(doc, "files"); files != nullptr && !files->is_null()) {
    if (!files->is_array()) return Fail(KindError(*files, "files", "array"));
    for (const json& row : *files) {
      Result<ManifestFile> f = ReadFile(row);
      if (!f) return Fail(f.error());
      m.Files.push_back(std::move(*f));
    }
  }
  if (const json* u = FindMember(doc, "unprotected"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) return Fail(KindError(*u, "unprotected", "object"));
    m.Unprotected = *u;
  }
  if (const json* s = FindMember(doc, "signature"); s != nullptr && !s->is_null()) {
    if (!s->is_string()) return Fail(KindError(*s, "signature", "string"));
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

// A missing file is an error, which keeps it distinct from a file of size 0.
Result<uint64_t> Manifest::ImageSize(std::string_view name) const {
  const ManifestFile* f = File(name);
  if (f == nullptr) return Fail(Errorf("archive {} not in snapshot", name));
  return f->Size;
}

Result<Manifest> ParseManifest(std::string_view blob) {
  Result<std::string> text = DecodeBlob(blob);
  if (!text) return Fail(text.error());
  Result<json> doc = ParseJson(*text);
  // Only JSON errors get this prefix; errors from decoding the blob pass through unchanged.
  if (!doc) return Fail(doc.error().Wrap("parse json"));
  return ReadManifest(*doc);
}

// Members appear in the order of these calls, which therefore fixes the text produced.
std::string MarshalManifest(const Manifest& m) {
  JsonWriter w(/*indent=*/true);
  w.BeginObject();
  w.Key("backup-type").String(m.BackupType);
  w.Key("backup-id").String(m.BackupID);
  w.Key("backup-time").Int(m.BackupTime);
  w.Key("files").BeginArray();
  for (const ManifestFile& f : m.Files) {
    w.BeginObject();
    w.Key("filename").String(f.Filename);
    w.Key("crypt-mode").String(f.CryptMode);
    w.Key("size").Uint(f.Size);
    w.Key("csum").String(f.Csum);
    w.EndObject();
  }
  w.EndArray();
  // Whatever m holds in Unprotected and Signature is not written, so reading a manifest and
  // marshalling it again drops both.
  w.Key("unprotected").BeginObject().EndObject();
  w.Key("signature").Null();
  w.EndObject();
  return w.str();
}

}  // namespace vellbrim::pbs
