/*
 * Checks a parsed manifest and rebuilds it from nothing, so a member that is not copied by name
 * does not reach the result. CanonicalManifest handles the top level and passes each entry of
 * "files" to FileRow. Both fetch required members through Member or TypedMember and return the
 * first error they meet, so the order of the checks decides which message a client gets.
 */
#include "testing/pbs_fake/manifest.h"

#include <string>
#include <string_view>

#include "testing/pbs_fake/params.h"

namespace vellbrim::pbsfake {

namespace {

using nlohmann::json;

// Names the JSON type for error messages; objects fall under the default as "map".
std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

Error WrongType(const json& v, std::string_view want) {
  return Errorf("invalid type: {}, expected {}", KindOf(v), want);
}

// The member key of obj, which must be present.
Result<const json*> Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Fail(Errorf("missing field `{}`", key));
  // Points into obj, so the result is valid only while obj lives and is not changed.
  return &*it;
}

// The member key of obj, which must be present and of the kind is accepts.
Result<const json*> TypedMember(const json& obj, const char* key, bool (*is)(const json&),
                                std::string_view want) {
  auto v = Member(obj, key);
  // A missing member skips this test and keeps its own error.
  if (v && !is(**v)) return Fail(WrongType(**v, want));
  return v;
}

bool IsString(const json& v) { return v.is_string(); }
// True only for numbers stored as unsigned. The JSON parser stores non-negative integers that way,
// so a parsed 5 passes while -1 and 5.0 fail. A value built in C++ from a signed int fails even
// when it is positive.
bool IsU64(const json& v) { return v.is_number_unsigned(); }
// Accepts both signed and unsigned storage, so negative times pass as well.
bool IsI64(const json& v) { return v.is_number_integer(); }
bool IsList(const json& v) { return v.is_array(); }

Result<json> FileRow(const json& row) {
  if (!row.is_object()) return Fail(WrongType(row, "struct FileInfo"));
  json out = json::object();
  auto name = TypedMember(row, "filename", IsString, "a string");
  if (!name) return Fail(name.error());
  out["filename"] = **name;
  auto size = TypedMember(row, "size", IsU64, "u64");
  if (!size) return Fail(size.error());
  out["size"] = **size;
  auto csum = Member(row, "csum");
  if (!csum) return Fail(csum.error());
  // A wrong type and a malformed string get the same message; upper-case digits are refused too.
  if (!(*csum)->is_string() || !IsDigestHex((*csum)->get<std::string>())) {
    return Fail(Error::New("invalid csum: expected 64 hexadecimal digits"));
  }
  out["csum"] = **csum;
  // Used when the row has no "crypt-mode"; the rebuilt row always names one. An explicit null is a
  // type error.
  std::string mode = "none";
  if (auto it = row.find("crypt-mode"); it != row.end()) {
    if (!it->is_string()) return Fail(WrongType(*it, "a string"));
    mode = it->get<std::string>();
    if (mode != "none" && mode != "encrypt" && mode != "sign-only") {
      return Fail(Errorf("unknown variant `{}`, expected one of `none`, `encrypt`, `sign-only`", mode));
    }
  }
  out["crypt-mode"] = mode;
  return out;
}

}  // namespace

Result<json> CanonicalManifest(const json& m) {
  if (!m.is_object()) return Fail(WrongType(m, "struct BackupManifest"));
  json out = json::object();
  auto type = Member(m, "backup-type");
  if (!type) return Fail(type.error());
  // A type that is not a string becomes "" and then fails the variant check below.
  std::string t = (*type)->is_string() ? (*type)->get<std::string>() : "";
  if (t != "vm" && t != "ct" && t != "host") {
    return Fail(Errorf("unknown variant `{}`, expected one of `vm`, `ct`, `host`", t));
  }
  out["backup-type"] = t;
  auto id = TypedMember(m, "backup-id", IsString, "a string");
  if (!id) return Fail(id.error());
  out["backup-id"] = **id;
  auto time = TypedMember(m, "backup-time", IsI64, "i64");
  if (!time) return Fail(time.error());
  out["backup-time"] = **time;
  auto files = TypedMember(m, "files", IsList, "a sequence");
  if (!files) return Fail(files.error());
  out["files"] = json::array();
  // One bad row fails the whole manifest.
  for (const json& row : **files) {
    auto r = FileRow(row);
    if (!r) return Fail(r.error());
    out["files"].push_back(std::move(*r));
  }
  auto unprotected = m.find("unprotected");
  // Copied whole, without looking inside. Any other type is replaced by an empty object rather
  // than refused, unlike a signature of the wrong type.
  out["unprotected"] = unprotected != m.end() && unprotected->is_object() ? *unprotected : json::object();
  auto signature = m.find("signature");
  if (signature != m.end() && !signature->is_null() && !signature->is_string()) {
    return Fail(WrongType(*signature, "a string"));
  }
  // An absent signature is written out as null, so the member is always present.
  out["signature"] = signature != m.end() ? *signature : json(nullptr);
  return out;
}

// Walks unprotected, verify_state and state, and gives "" as soon as a step is missing or has the
// wrong type. It reports no error, so callers cannot tell these cases apart.
std::string VerifyState(const json& m) {
  if (!m.is_object()) return "";
  auto u = m.find("unprotected");
  if (u == m.end() || !u->is_object()) return "";
  auto v = u->find("verify_state");
  if (v == u->end() || !v->is_object()) return "";
  auto state = v->find("state");
  return state != v->end() && state->is_string() ? state->get<std::string>() : "";
}

}  // namespace vellbrim::pbsfake
