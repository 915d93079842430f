/*
 * Keeps the rows of recorded checkpoints in a JSON file and judges from them whether a checkpoint
 * found on a VM may be removed. Load turns the file into rows and Save replaces the file as a
 * whole; Record, Forget and MarkFailed pass through Update, which holds one lock from load to save
 * so that two threads cannot overwrite each other's change. Rows are matched by instance id, and
 * where several match, the first one counts. Decide, Deltas and DeletedVMEntries use neither the
 * file nor the lock and work on lists the caller passes in.
 */
#include "checkpoint/registry.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <unordered_set>

#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/syserror.h"
#include "core/text.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::checkpoint {
namespace {

// Serialises the load, change and save of Record, Forget and MarkFailed.
std::mutex mu;

// Counted in bytes and without the "..." that Cut appends, so a stored text can be 403 bytes long.
constexpr size_t kMaxLastError = 400;

std::string Encode(const std::vector<Owner>& owners) {
  JsonWriter w(true);
  w.BeginArray();
  for (const Owner& o : owners) {
    w.BeginObject();
    w.Key("vm_id").String(o.VMID);
    w.Key("vm").String(o.VM);
    w.Key("instance_id").String(o.InstanceID);
    if (!o.WMIPath.empty()) w.Key("wmi_path").String(o.WMIPath);
    w.Key("created").String(FormatRFC3339Nano(o.Created, true));
    if (o.PID != 0) w.Key("pid").Int(o.PID);
    if (o.Attempts != 0) w.Key("attempts").Int(o.Attempts);
    if (!o.LastError.empty()) w.Key("last_error").String(o.LastError);
    w.EndObject();
  }
  w.EndArray();
  return w.str();
}

// A null entry becomes an empty Owner, which Decode then drops for its blank instance id; any
// other value that is not an object is an error.
vellbrim::Result<Owner> DecodeOwner(const nlohmann::json& v) {
  Owner o;
  if (v.is_null()) return o;
  if (!v.is_object()) return Fail(Errorf("expected an object, found {}", v.type_name()));
  // The first pair is spelled out because the element type is deduced from it; the braced entries
  // after it could not supply one.
  for (auto [key, field] : {std::pair{"vm_id", &o.VMID},
                            {"vm", &o.VM},
                            {"instance_id", &o.InstanceID},
                            {"wmi_path", &o.WMIPath},
                            {"last_error", &o.LastError}}) {
    if (Error err = ReadMember(v, key, *field)) return Fail(err);
  }
  if (Error err = ReadMember(v, "pid", o.PID)) return Fail(err);
  if (Error err = ReadMember(v, "attempts", o.Attempts)) return Fail(err);
  std::string created;
  if (Error err = ReadMember(v, "created", created)) return Fail(err);
  // A missing or null "created" keeps the zero time, while any other text must parse. The member
  // is looked up again because the string alone does not tell a missing value from an empty one.
  if (const nlohmann::json* c = FindMember(v, "created"); c != nullptr && !c->is_null()) {
    auto t = ParseRFC3339(created);
    if (!t) return Fail(t.error().Wrapf("created {}", Quote(created)));
    o.Created = *t;
  }
  return o;
}

vellbrim::Result<std::vector<Owner>> Decode(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::vector<Owner>{};
  if (!doc->is_array()) return Fail(Errorf("expected an array, found {}", doc->type_name()));
  std::vector<Owner> out;
  for (size_t i = 0; i < doc->size(); ++i) {
    auto o = DecodeOwner((*doc)[i]);
    // One bad entry fails the whole list. Skipping it would let the next save write the registry
    // back without that row.
    if (!o) return Fail(o.error().Wrapf("entry {}", i));
    // This comes after decoding, so a row with a blank id still fails the load when another member
    // has the wrong type. A row dropped here also vanishes from the file at the next save.
    if (TrimSpace(o->InstanceID).empty()) continue;
    out.push_back(std::move(*o));
  }
  return out;
}

// The index of the first row with instance_id, or -1.
ptrdiff_t IndexOf(const std::vector<Owner>& owners, std::string_view instance_id) {
  for (size_t i = 0; i < owners.size(); ++i) {
    if (SameInstance(owners[i].InstanceID, instance_id)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// text cut to at most max bytes without splitting a UTF-8 sequence, with
// "..." after a cut.
std::string Cut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = 0;
  // end advances by whole sequences only. With max 400 and a two-byte character starting at offset
  // 399, 399 + 2 exceeds 400, so the cut falls at 399. The text is longer than max here, so there
  // is always something left to decode.
  while (end < max) {
    int n = DecodeRune(text.substr(end)).size;
    if (end + static_cast<size_t>(n) > max) break;
    end += static_cast<size_t>(n);
  }
  return std::string(text.substr(0, end)) + "...";
}

// Two 32-bit draws make one 64-bit number, so that concurrent writers and leftover temporary files
// are very unlikely to share a name.
std::string TempName() {
  std::random_device rd;
  uint64_t r = (uint64_t{rd()} << 32) | rd();
  return fmt::format(".checkpoints-{}.tmp", r);
}

// Runs change over the loaded rows under mu and saves them when it says so.
template <class Change>
Error Update(const std::string& path, Change change) {
  // The lock is taken before the load, so change sees the rows that its save will replace. The
  // mutex is not recursive: change must not call Record, Forget or MarkFailed.
  std::lock_guard lock(mu);
  auto owners = Load(path);
  // Returning here keeps an unreadable registry from being replaced by a list that lacks its rows.
  if (!owners) return owners.error();
  if (!change(*owners)) return {};
  return Save(path, *owners);
}

}  // namespace

std::string_view String(Kind k) {
  switch (k) {
    case KindRecovery:
      return "recovery";
    case KindStandard:
      return "standard";
    default:
      return "unknown";
  }
}

std::string Path(std::string_view data_dir) {
  return platform::JoinPath(data_dir, "checkpoints.json");
}

vellbrim::Result<std::vector<Owner>> Load(const std::string& path) {
  auto host = platform::HostFile(path);
  if (!host) return Fail(host.error().Wrapf("read checkpoint registry {}", path));
  auto text = ReadFile(*host);
  if (!text) {
    // Only a missing file counts as empty. Any other read error is passed on, since an empty list
    // would make the next Record wipe the existing rows.
    if (Is(text.error(), ErrNotExist)) return std::vector<Owner>{};
    return Fail(text.error().Wrapf("read checkpoint registry {}", path));
  }
  // Blank text is not a JSON document, so it has to be caught before the parser sees it.
  if (TrimSpace(*text).empty()) return std::vector<Owner>{};
  auto owners = Decode(*text);
  if (!owners) return Fail(owners.error().Wrapf("checkpoint registry {}", path));
  return owners;
}

// Each step leaves the registry whole: the rows go to a new temporary file
// that is flushed before the rename publishes it, and the folder is flushed
// after (see WriteFileAtomic); any failure removes the temporary file.
Error Save(const std::string& path, const std::vector<Owner>& owners) {
  auto host = platform::HostFile(path);
  if (!host) return host.error();
  size_t slash = host->find_last_of('/');
  // A bare file name gives ".", a file directly under the root gives "/", and anything else gives
  // the part before the last slash.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : host->substr(0, slash);
  if (Error err = MakeDirs(dir, 0755)) return err;
  // The temporary file lies in the target's own folder because a rename replaces a file atomically
  // only within one file system.
  return WriteFileAtomic(*host, Encode(owners),
                         AtomicWriteOptions{.mode = 0600, .temp = dir + "/" + TempName()});
}

Error Record(const std::string& path, const Owner& o) {
  return Update(path, [&](std::vector<Owner>& owners) {
    ptrdiff_t i = IndexOf(owners, o.InstanceID);
    if (i < 0) {
      owners.push_back(o);
      return true;
    }
    Owner& row = owners[static_cast<size_t>(i)];
    // The new values win except for the failure history, which Decide relies on. If "ABC" has one
    // failure and "abc" is recorded with Attempts 9, the row keeps its place, takes the id "abc"
    // and stays at Attempts 1.
    Owner updated = o;
    updated.Attempts = row.Attempts;
    updated.LastError = std::move(row.LastError);
    row = std::move(updated);
    return true;
  });
}

Error Forget(const std::string& path, std::string_view instance_id) {
  return Update(path, [&](std::vector<Owner>& owners) {
    ptrdiff_t i = IndexOf(owners, instance_id);
    if (i < 0) return false;
    // Only the first match goes; a second row whose id differs just in case stays.
    owners.erase(owners.begin() + i);
    return true;
  });
}

Error MarkFailed(const std::string& path, std::string_view instance_id, const Error& cause) {
  return Update(path, [&](std::vector<Owner>& owners) {
    ptrdiff_t i = IndexOf(owners, instance_id);
    if (i < 0) return false;
    Owner& row = owners[static_cast<size_t>(i)];
    // A count above zero also changes Decide's answer: the process that recorded the checkpoint no
    // longer holds it back for its own final merge.
    ++row.Attempts;
    if (cause) row.LastError = Cut(cause.Message(), kMaxLastError);
    return true;
  });
}

Owner OwnerFor(std::string_view vm_id, std::string_view vm_name, const Checkpoint& cp, int64_t pid,
               Clock::time_point now) {
  return Owner{.VMID = std::string(vm_id),
               .VM = std::string(vm_name),
               .InstanceID = cp.InstanceID,
               .WMIPath = cp.WMIPath,
               .Created = now,
               .PID = pid};
}

bool SameInstance(std::string_view a, std::string_view b) { return platform::EqualFold(a, b); }

const Owner* Find(const std::vector<Owner>& owners, std::string_view instance_id) {
  // The result points into owners, so it is valid only until that vector changes or ends.
  if (instance_id.empty()) return nullptr;
  ptrdiff_t i = IndexOf(owners, instance_id);
  return i < 0 ? nullptr : &owners[static_cast<size_t>(i)];
}

// The checks run in order and the first that applies supplies the verdict and its reason;
// RemoveOwned is reached only when none of them objects.
Verdict Decide(const Checkpoint& cp, const std::vector<Owner>& owners, const Context& ctx) {
  if (cp.Kind != KindRecovery) {
    return {KeepNotRecovery,
            fmt::format("{} checkpoint, and only recovery checkpoints are ours", String(cp.Kind))};
  }
  const Owner* row = Find(owners, cp.InstanceID);
  if (row == nullptr) return {KeepNotRecorded, "no entry in this agent's checkpoint registry"};
  // The VM ids are compared only when both are known; otherwise the instance id match has to
  // suffice.
  if (!row->VMID.empty() && !cp.VMID.empty() && !platform::EqualFold(row->VMID, cp.VMID)) {
    return {KeepOtherVM, fmt::format("recorded for VM {}, not {}", row->VMID, cp.VMID)};
  }
  if (ctx.RunInProgress) {
    return {KeepRunInProgress, "another backup run of this agent is in progress"};
  }
  // The run of this very process removes its own checkpoint at its end,
  // unless a removal has failed already. Process ids are reused (across a
  // host restart above all), so a row older than this process is not its.
  const bool before_start =
      ctx.ProcessStarted != Clock::time_point{} && row->Created < ctx.ProcessStarted;
  // Take process 42, started at 10:00. Its row from 10:05 without failures is kept, the same row
  // with Attempts 1 may be removed, and a row with pid 42 from 09:00 may be removed too, since an
  // earlier process wrote it.
  if (ctx.CurrentPID > 0 && ctx.CurrentPID == row->PID && row->Attempts == 0 && !before_start) {
    return {KeepRunInProgress, "recorded by this process, whose deferred merge has not run yet"};
  }
  return {RemoveOwned, fmt::format("recorded by this agent (pid {}, {})", row->PID,
                                   FormatRFC3339(row->Created, true))};
}

std::vector<std::string> Deltas(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& p : paths) {
    // The trimmed lower-case key serves only for comparing. Of "D:\a.avhdx" and "d:\A.AVHDX" the
    // first is returned, spelled as it was given.
    std::string key = platform::ToLower(TrimSpace(p));
    if (!key.ends_with(".avhdx") && !key.ends_with(".avhd")) continue;
    if (seen.insert(std::move(key)).second) out.push_back(p);
  }
  return out;
}

std::vector<Owner> DeletedVMEntries(const std::vector<Owner>& owners,
                                    const std::vector<std::string>& present) {
  std::unordered_set<std::string> ids;
  for (const std::string& id : present) ids.insert(platform::ToLower(id));
  std::vector<Owner> out;
  for (const Owner& o : owners) {
    // A row without a VM id is left out, as nothing shows that its VM is gone. An empty present
    // list reports every other row, so the caller must pass a complete list and not the result of
    // a failed query.
    if (TrimSpace(o.VMID).empty() || ids.contains(platform::ToLower(o.VMID))) continue;
    out.push_back(o);
  }
  return out;
}

}  // namespace vellbrim::checkpoint
