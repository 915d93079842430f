/*
 * Reads a summary's JSON text back into the Summary record. ParseSummary parses the text, checks
 * that the top level is an object and hands each member to a reader chosen by the field's type;
 * nested objects and lists go through helpers that take a decode function for one record. Readers
 * leave plain fields alone when a member is absent or null, so the values set beforehand act as
 * defaults. Errors travel up as return values, gaining the name of each enclosing member on the
 * way, and one error rejects the whole document.
 */
#include <limits>
#include <nlohmann/json.hpp>

#include "core/gotext.h"
#include "core/json_read.h"
#include "runsummary/summary.h"

namespace vellbrim::runsummary {
namespace {

using Json = nlohmann::json;

// A member that is absent or null leaves its field as it is.
const Json* member(const Json& obj, std::string_view key) {
  // Folds absent and null into one null pointer. Callers that must tell them apart, such as
  // readRecord, call FindMember themselves.
  const Json* v = FindMember(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Strings, booleans, floats and 64-bit integers read as the core reader does.
template <class T>
Error read(const Json& obj, std::string_view key, T& out) {
  // The non-template overloads below win for int, time points and string lists; the other field
  // types land here.
  return ReadMember(obj, key, out);
}

Error read(const Json& obj, std::string_view key, int& out) {
  // Reads into 64 bits first so that a number too big for int can be reported instead of cut
  // short: 99999999999 fits int64_t but fails the range check. Starting from out keeps the old
  // value when the member is absent.
  int64_t v = out;
  if (Error err = ReadMember(obj, key, v)) return err;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Errorf("read member {}: number {} out of range", Quote(key), v);
  }
  out = static_cast<int>(v);
  return {};
}

Error read(const Json& obj, std::string_view key, Clock::time_point& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  auto s = JsonString(*v);
  if (!s) return s.error().Wrapf("read member {}", Quote(key));
  auto t = ParseRFC3339(*s);
  if (!t) return t.error().Wrapf("read member {}", Quote(key));
  out = *t;
  return {};
}

Error read(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  // Unlike the scalar readers, a list is emptied first, so an absent or null member gives an empty
  // list and not the previous one.
  out.clear();
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Errorf("read member {}: not a list", Quote(key));
  // Elements must be strings; a null inside the list is not skipped the way a null member is. On
  // an error, out keeps the elements read so far.
  for (const Json& e : *v) {
    auto s = JsonString(e);
    if (!s) return s.error().Wrapf("read member {}", Quote(key));
    out.push_back(std::move(*s));
  }
  return {};
}

// The object member key, or null; an error when it is something else.
Result<const Json*> object(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (v != nullptr && !v->is_object()) {
    return Fail(Errorf("read member {}: not an object", Quote(key)));
  }
  return v;
}

// Reads member key into out, an optional record, with decode: null
// clears it, an object fills a fresh record.
template <class T, class F>
Error readRecord(const Json& obj, std::string_view key, std::optional<T>& out, F decode) {
  // The null check needs its own lookup, because object() returns a null pointer for both null and
  // absent. Null clears out, while absent leaves it as it was.
  const Json* found = FindMember(obj, key);
  if (found != nullptr && found->is_null()) out.reset();
  auto v = object(obj, key);
  if (!v) return v.error();
  if (*v == nullptr) return {};
  T rec{};
  if (Error err = decode(**v, rec)) return err.Wrapf("{}", key);
  // Assigned only once decode has succeeded, so a failure leaves out without a half-filled record.
  out = std::move(rec);
  return {};
}

// The list form of readRecord: each element must be an object and is decoded into a fresh record,
// so nothing carries over from one element to the next. The key is put in front of an element's
// error, but not its index.
template <class T, class F>
Error readList(const Json& obj, std::string_view key, std::vector<T>& out, F decode) {
  out.clear();
  const Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return Errorf("read member {}: not a list", Quote(key));
  for (const Json& e : *v) {
    if (!e.is_object()) return Errorf("{}: not an object", key);
    T rec{};
    if (Error err = decode(e, rec)) return err.Wrapf("{}", key);
    out.push_back(std::move(rec));
  }
  return {};
}

// Returns the leftmost error. The braced list is evaluated in order and in full before this runs,
// so later reads still take place after one has failed; callers must treat the record as unusable
// on error.
Error firstError(std::initializer_list<Error> errs) {
  for (const Error& err : errs) {
    if (err) return err;
  }
  return {};
}

Error decodeDisk(const Json& o, DiskReport& d) {
  return firstError({read(o, "archive", d.archive), read(o, "path", d.path),
                     read(o, "size_bytes", d.size_bytes), read(o, "total_chunks", d.total_chunks),
                     read(o, "reused_chunks", d.reused_chunks),
                     read(o, "uploaded_chunks", d.uploaded_chunks),
                     read(o, "uploaded_bytes", d.uploaded_bytes), read(o, "seconds", d.seconds),
                     read(o, "read_mode", d.read_mode), read(o, "rct_missed", d.rct_missed),
                     read(o, "bytes_read", d.bytes_read),
                     read(o, "bytes_written", d.bytes_written)});
}

// The optional backup_time is read apart from the rest: it is set only when the member is present
// and not null, so a missing time stays unset instead of becoming the zero instant.
Error decodeVM(const Json& o, VMReport& vm) {
  Error err = firstError({read(o, "vm", vm.vm), read(o, "backup_id", vm.backup_id),
                          read(o, "consistency", vm.consistency), read(o, "seconds", vm.seconds),
                          read(o, "error", vm.error), read(o, "warnings", vm.warnings),
                          readList(o, "disks", vm.disks, decodeDisk)});
  if (err || member(o, "backup_time") == nullptr) return err;
  Clock::time_point t{};
  if (Error e = read(o, "backup_time", t)) return e;
  vm.backup_time = t;
  return {};
}

Error decodeHost(const Json& o, HostInfo& h) {
  return firstError({read(o, "name", h.Name), read(o, "os", h.OS), read(o, "os_name", h.OSName),
                     read(o, "os_version", h.OSVersion), read(o, "os_build", h.OSBuild),
                     read(o, "arch", h.Arch)});
}

Error decodePBS(const Json& o, PBSInfo& p) {
  return firstError({read(o, "server", p.Server), read(o, "datastore", p.Datastore),
                     read(o, "namespace", p.Namespace)});
}

Error decodeDestination(const Json& o, DestinationInfo& d) {
  return firstError({read(o, "name", d.name), read(o, "type", d.type)});
}

Error decodeChain(const Json& o, ChainRef& c) {
  return firstError({read(o, "id", c.id), read(o, "stage", c.stage), read(o, "of", c.of)});
}

Error decodeFile(const Json& o, FileReport& f) {
  return firstError({read(o, "job", f.job), read(o, "id", f.id),
                     read(o, "pack_format", f.pack_format),
                     read(o, "pack_format_requested", f.pack_format_requested),
                     read(o, "files", f.files), read(o, "changed", f.changed),
                     read(o, "skipped", f.skipped), read(o, "bytes", f.bytes)});
}

// A nested object that is always written: null or absent leaves it empty.
template <class T, class F>
Error readNested(const Json& obj, std::string_view key, T& out, F decode) {
  // Decodes straight into out rather than a fresh record, so members missing from the object keep
  // the values out already had.
  auto v = object(obj, key);
  if (!v) return v.error();
  if (*v == nullptr) return {};
  if (Error err = decode(**v, out)) return err.Wrapf("{}", key);
  return {};
}

}  // namespace

Result<Summary> ParseSummary(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  Summary s;
  // A new Summary starts with the current schema version and ok = true. Both are reset, or a
  // document without these keys would read as version 1 and successful.
  s.schema_version = 0;
  s.ok = false;
  // A document that is just null gives the zero record, not an error. Empty text is different: it
  // fails in ParseJson above.
  if (doc->is_null()) return s;
  if (!doc->is_object()) return Fail(Error::New("the run summary is not a JSON object"));
  const Json& o = *doc;
  Error err = firstError(
      {read(o, "schema_version", s.schema_version), read(o, "agent_version", s.agent_version),
       read(o, "agent_id", s.agent_id), read(o, "site", s.site), read(o, "command", s.command),
       readNested(o, "host", s.host, decodeHost), readNested(o, "pbs", s.pbs, decodePBS),
       read(o, "started_at", s.started_at), read(o, "finished_at", s.finished_at),
       read(o, "duration_seconds", s.duration_seconds), read(o, "ok", s.ok),
       read(o, "error", s.error), read(o, "vm_count", s.vm_count),
       read(o, "failed_count", s.failed_count), read(o, "warning_count", s.warning_count),
       readList(o, "vms", s.vms, decodeVM),
       readRecord(o, "destination", s.destination, decodeDestination),
       readRecord(o, "chain", s.chain, decodeChain), readRecord(o, "file", s.file, decodeFile),
       read(o, "warnings", s.warnings)});
  if (err) return Fail(err);
  return s;
}

}  // namespace vellbrim::runsummary
