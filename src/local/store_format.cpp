/*
 * Turns the four store documents into JSON text and back, and loads a disk's store.json with its
 * checks. Each mustJSON writes its keys one by one through a JsonWriter. Each unmarshalJSON goes
 * through parseObject, then copies members into the caller's struct and stops at the first error,
 * so a failed read can leave that struct partly filled. Missing keys keep the caller's values, so
 * a caller that wants defaults has to pass a fresh struct, as readDiskMeta does. Only readDiskMeta
 * compares format and block size with the constants of this build.
 */
#include "local/store_format.h"

#include <fmt/format.h>

#include <limits>

#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "local/store_files.h"

namespace vellbrim::local {

namespace {

// A missing or null key succeeds and leaves out untouched. A value that is not a string, or not an
// RFC 3339 time, fails with the key added to the error; out is assigned only after both steps
// succeed.
Error readTime(const nlohmann::json& obj, std::string_view key, Clock::time_point& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  Result<std::string> s = JsonString(*v);
  if (!s) return s.error().Wrapf("{}", key);
  Result<Clock::time_point> t = ParseRFC3339(*s);
  if (!t) return t.error().Wrapf("{}", key);
  out = *t;
  return {};
}

// Parses text as one object; JSON null counts as an empty object.
Result<nlohmann::json> parseObject(std::string_view text) {
  Result<nlohmann::json> v = ParseJson(text);
  if (!v) return v;
  if (v->is_null()) return nlohmann::json::object();
  if (!v->is_object()) return Fail(Errorf("a JSON {} where an object belongs", v->type_name()));
  return v;
}

// Fills p from one element of the generations array. A null element succeeds and leaves p as
// given, which is a default Point when unmarshalJSON calls; a number such as 1 is refused.
Error readPoint(const nlohmann::json& obj, Point& p) {
  if (obj.is_null()) return {};
  if (!obj.is_object())
    return Errorf("generations: a JSON {} where an object belongs", obj.type_name());
  if (Error e = ReadMember(obj, "gen", p.Gen)) return e;
  if (Error e = readTime(obj, "time", p.Time)) return e;
  if (Error e = ReadMember(obj, "consistency", p.Consistency)) return e;
  return ReadMember(obj, "rct_id", p.RCTID);
}

}  // namespace

bool DiskMeta::operator==(const DiskMeta& o) const {
  // Flattens the optional record into a tuple. The leading bool keeps an absent record unequal to
  // a present one whose strings are all empty.
  auto prov = [](const std::optional<rctprov::Record>& r) {
    return r ? std::make_tuple(true, r->Boot, r->VMMS, r->VMID, r->VMCreated, r->DiskKey, r->Chain,
                               r->ChainError)
             : std::make_tuple(false, std::string(), std::string(), std::string(), std::string(),
                               std::string(), std::string(), std::string());
  };
  return Format == o.Format && StoreID == o.StoreID && DiskKey == o.DiskKey &&
         BlockSize == o.BlockSize && Size == o.Size && Generation == o.Generation &&
         RCTID == o.RCTID && prov(Provenance) == prov(o.Provenance) && MapSHA256 == o.MapSHA256 &&
         OldestGeneration == o.OldestGeneration;
}

std::string mustJSON(const VMMeta& v) {
  JsonWriter w(true);
  w.BeginObject();
  w.Key("format").Int(v.Format);
  w.Key("name").String(v.Name);
  w.Key("store_id").String(v.StoreID);
  // The instant is converted to UTC: 10:15:30.25+02:00 is written as 08:15:30.25Z.
  w.Key("created").String(FormatRFC3339Nano(v.Created, true));
  w.EndObject();
  return w.str();
}

std::string mustJSON(const Points& v) {
  JsonWriter w(true);
  w.BeginObject();
  w.Key("generations");
  // An empty list is written as null, not as []; read into a fresh Points, both give an empty list
  // again.
  if (v.Generations.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Point& p : v.Generations) {
      w.BeginObject();
      w.Key("gen").Uint(p.Gen);
      // The offset is that of the local zone, so the same points give different bytes on machines
      // in different time zones.
      w.Key("time").String(FormatRFC3339Nano(p.Time, false));
      if (!p.Consistency.empty()) w.Key("consistency").String(p.Consistency);
      if (!p.RCTID.empty()) w.Key("rct_id").String(p.RCTID);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.str();
}

std::string mustJSON(const DiskMeta& v) {
  JsonWriter w(true);
  w.BeginObject();
  w.Key("format").Int(v.Format);
  w.Key("store_id").String(v.StoreID);
  w.Key("disk_key").String(v.DiskKey);
  w.Key("block_size").Uint(v.BlockSize);
  w.Key("size").Uint(v.Size);
  w.Key("generation").Uint(v.Generation);
  if (!v.RCTID.empty()) w.Key("rct_id").String(v.RCTID);
  if (v.Provenance) {
    w.Key("provenance");
    rctprov::WriteRecord(w, *v.Provenance);
  }
  w.Key("map_sha256").String(v.MapSHA256);
  w.Key("oldest_generation").Uint(v.OldestGeneration);
  w.EndObject();
  return w.str();
}

std::string mustJSON(const txn& v) {
  JsonWriter w(true);
  w.BeginObject();
  w.Key("gen").Uint(v.Gen);
  w.Key("rb").String(v.RB);
  w.EndObject();
  return w.str();
}

Error unmarshalJSON(std::string_view text, VMMeta& out) {
  Result<nlohmann::json> v = parseObject(text);
  if (!v) return v.error();
  if (Error e = ReadMember(*v, "format", out.Format)) return e;
  if (Error e = ReadMember(*v, "name", out.Name)) return e;
  if (Error e = ReadMember(*v, "store_id", out.StoreID)) return e;
  return readTime(*v, "created", out.Created);
}

Error unmarshalJSON(std::string_view text, Points& out) {
  Result<nlohmann::json> v = parseObject(text);
  if (!v) return v.error();
  const nlohmann::json* gens = FindMember(*v, "generations");
  // Points already in out survive a null or missing key; nothing is cleared here.
  if (gens == nullptr || gens->is_null()) return {};
  if (!gens->is_array()) {
    return Errorf("generations: a JSON {} where an array belongs", gens->type_name());
  }
  // Earlier points are replaced by defaults first, so a key missing from an element reads as 0 or
  // empty and not as a leftover.
  out.Generations.assign(gens->size(), Point{});
  for (size_t i = 0; i < gens->size(); ++i) {
    if (Error e = readPoint((*gens)[i], out.Generations[i])) return e;
  }
  return {};
}

Error unmarshalJSON(std::string_view text, DiskMeta& out) {
  Result<nlohmann::json> v = parseObject(text);
  if (!v) return v.error();
  // Read through 64 bits so that a number too large is refused instead of cut: 4294967296 would
  // become 0 in a uint32_t. Starting from out.BlockSize keeps the current value when the key is
  // missing.
  uint64_t block_size = out.BlockSize;
  if (Error e = ReadMember(*v, "format", out.Format)) return e;
  if (Error e = ReadMember(*v, "store_id", out.StoreID)) return e;
  if (Error e = ReadMember(*v, "disk_key", out.DiskKey)) return e;
  if (Error e = ReadMember(*v, "block_size", block_size)) return e;
  if (block_size > std::numeric_limits<uint32_t>::max()) {
    return Errorf("block_size: {} does not fit 32 bits", block_size);
  }
  out.BlockSize = static_cast<uint32_t>(block_size);
  if (Error e = ReadMember(*v, "size", out.Size)) return e;
  if (Error e = ReadMember(*v, "generation", out.Generation)) return e;
  if (Error e = ReadMember(*v, "rct_id", out.RCTID)) return e;
  if (const nlohmann::json* p = FindMember(*v, "provenance"); p != nullptr && !p->is_null()) {
    Result<rctprov::Record> r = rctprov::ReadRecord(*p);
    if (!r) return r.error().Wrap("provenance");
    out.Provenance = *r;
  }
  if (Error e = ReadMember(*v, "map_sha256", out.MapSHA256)) return e;
  return ReadMember(*v, "oldest_generation", out.OldestGeneration);
}

Error unmarshalJSON(std::string_view text, txn& out) {
  Result<nlohmann::json> v = parseObject(text);
  if (!v) return v.error();
  if (Error e = ReadMember(*v, "gen", out.Gen)) return e;
  return ReadMember(*v, "rb", out.RB);
}

Error corrupt(std::string_view what) {
  // ErrCorrupt is attached as the cause because callers match it with Is, which does not look at
  // the text.
  return Error::WithCause(fmt::format("{}: {}", ErrCorrupt.Message(), what), ErrCorrupt);
}

Error badJSON(std::string_view name, const Error& cause) {
  return sentinelError(ErrCorrupt, name, cause);
}

Result<DiskMeta> readDiskMeta(Target& t, std::string_view dir) {
  Result<std::string> text = readDocument(t, storeName(dir, "store.json"));
  // Passed on unchanged, so an absent file still matches ErrTargetAbsent.
  if (!text) return Fail(text.error());
  DiskMeta m;
  if (Error e = unmarshalJSON(*text, m)) return Fail(badJSON("store.json", e));
  // Format is judged before block size, and its error does not match ErrCorrupt, which separates
  // another format from damage. A document of {} leaves Format at 0 and is refused here.
  if (m.Format != FormatVersion) {
    return Fail(Errorf("local: store format {}, this build writes {}", m.Format, FormatVersion));
  }
  if (m.BlockSize != BlockSize)
    return Fail(corrupt(fmt::format("store block size {}", m.BlockSize)));
  return m;
}

}  // namespace vellbrim::local
