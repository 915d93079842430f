/*
 * Turns parsed JSON into plain structs and writes some of them back as JSON. Each object decoder
 * passes through IsRecord, then hands the results of its member reads to First, so a call reports
 * one error at most. The list helpers take an element decoder as an argument, which is how a
 * VMInfo reaches its disks and NICs. Writers emit keys in a fixed order, and what they leave out
 * or write as null is read back as the default, so a record survives the round trip. No state is
 * kept between calls.
 */
#include "hyperv/records.h"

#include <limits>

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/json_read.h"

namespace vellbrim::hyperv {
namespace {

// null (nothing to read) or an object; anything else is an error.
Result<bool> IsRecord(const nlohmann::json& v, std::string_view what) {
  // Null is a success holding false, so callers check the Result for failure first and its value
  // second.
  if (v.is_null()) return false;
  if (!v.is_object()) return Fail(Errorf("json: cannot read {} as {}", v.type_name(), what));
  return true;
}

// Reads through a 64-bit value so that a number too large for int is reported instead of being cut
// off by the cast.
Error ReadInt(const nlohmann::json& obj, std::string_view key, int& out) {
  // Starts from the current value, so that a read which finds nothing to store writes the same
  // number back.
  int64_t v = out;
  if (Error err = ReadMember(obj, key, v)) return err;
  // With a 32-bit int, 2147483647 passes and 2147483648 is an error.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Errorf("json: {}: number {} out of range for int", key, v);
  }
  out = static_cast<int>(v);
  return {};
}

// Absent and null both leave out untouched, while an empty string sets it: "" and no value stay
// distinct.
Error ReadOptional(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  auto s = JsonString(*v);
  if (!s) return s.error().Wrapf("json: {}", key);
  out = std::move(*s);
  return {};
}

// A list member; null or absent leaves out unchanged.
template <class T, class Decode>
Error ReadList(const nlohmann::json& v, std::string_view what, std::vector<T>& out, Decode decode) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Errorf("json: cannot read {} as a list of {}", v.type_name(), what);
  // One default item per element, filled in place. A null element that its decoder accepts stays a
  // default item, so [null] gives a list of one, not an empty one.
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (Error err = decode(v[i], items[i])) return err;
  }
  // Assigned only after each element has decoded, so an error leaves the old list whole. An empty
  // array does replace it, unlike null.
  out = std::move(items);
  return {};
}

// The key serves twice: as the description in ReadList's own error and as the context wrapped
// around an error from an element.
template <class T, class Decode>
Error ReadListMember(const nlohmann::json& obj, std::string_view key, std::vector<T>& out,
                     Decode decode) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr) return {};
  if (Error err = ReadList(*v, key, out, decode)) return err.Wrapf("json: {}", key);
  return {};
}

// Has the signature ReadList expects of an element decoder. A null element becomes an empty string
// and keeps its position.
Error ReadStringElem(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return {};
  auto s = JsonString(v);
  if (!s) return s.error();
  out = std::move(*s);
  return {};
}

// The first error of the steps.
Error First(std::initializer_list<Error> errs) {
  // The braced list is evaluated in full, left to right, before this loop runs. Later members are
  // therefore still read after one has failed, out may be left partly filled, and the order in the
  // list decides which of several errors is returned.
  for (const Error& e : errs) {
    if (e) return e;
  }
  return {};
}

// The key is written even without a value, so a reader sees null rather than a missing key; a
// present but empty string is written as "".
void WriteOptional(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

// The key order is part of the output: the stored text is compared byte for byte in the tests, so
// a new key must go in its declared place.
void WriteDisk(JsonWriter& w, const DiskDrive& d) {
  w.BeginObject();
  w.Key("ControllerType").String(d.ControllerType);
  w.Key("ControllerNumber").Int(d.ControllerNumber);
  w.Key("ControllerLocation").Int(d.ControllerLocation);
  w.Key("Path").String(d.Path);
  // An empty chain is left out, not written as []. The decoder gives an empty vector for either
  // form.
  if (!d.Chain.empty()) {
    w.Key("Chain").BeginArray();
    for (const std::string& p : d.Chain) w.String(p);
    w.EndArray();
  }
  if (!d.ChainError.empty()) w.Key("ChainError").String(d.ChainError);
  if (!d.Archive.empty()) w.Key("Archive").String(d.Archive);
  // Zero means not set here, and a record read without the key has zero again.
  if (d.VirtualSize != 0) w.Key("VirtualSize").Uint(d.VirtualSize);
  w.EndObject();
}

// Writes each field regardless of its value, so a VlanID of 0 appears as "VlanId":0.
void WriteNIC(JsonWriter& w, const NIC& n) {
  w.BeginObject();
  w.Key("Name").String(n.Name);
  w.Key("SwitchName").String(n.SwitchName);
  w.Key("MacAddress").String(n.MacAddress);
  w.Key("DynamicMac").Bool(n.DynamicMac);
  w.Key("VlanMode").String(n.VlanMode);
  w.Key("VlanId").Int(n.VlanID);
  w.EndObject();
}

}  // namespace

// Uses the type text exactly as it was read, without changing its case. FirstBootDisk holds keys
// of this same form, so a change to the format would stop the two from matching.
std::string DiskDrive::Key() const {
  return fmt::format("{}:{}:{}", ControllerType, ControllerNumber, ControllerLocation);
}

// Null succeeds and leaves out as passed in; a caller that needs zero values must hand over a
// fresh record.
Error decodeVMSummary(const nlohmann::json& v, VMSummary& out) {
  auto rec = IsRecord(v, "VMSummary");
  if (!rec) return rec.error();
  if (!*rec) return {};
  return First({ReadMember(v, "Name", out.Name), ReadMember(v, "Id", out.ID),
                ReadMember(v, "State", out.State), ReadInt(v, "Generation", out.Generation),
                ReadMember(v, "Version", out.Version)});
}

Error decodeDiskDrive(const nlohmann::json& v, DiskDrive& out) {
  auto rec = IsRecord(v, "DiskDrive");
  if (!rec) return rec.error();
  if (!*rec) return {};
  // The two controller fields are int and go through ReadInt for its range check; VirtualSize is
  // 64 bits wide and is read directly.
  return First({ReadMember(v, "ControllerType", out.ControllerType),
                ReadInt(v, "ControllerNumber", out.ControllerNumber),
                ReadInt(v, "ControllerLocation", out.ControllerLocation),
                ReadMember(v, "Path", out.Path),
                ReadListMember(v, "Chain", out.Chain, ReadStringElem),
                ReadMember(v, "ChainError", out.ChainError), ReadMember(v, "Archive", out.Archive),
                ReadMember(v, "VirtualSize", out.VirtualSize)});
}

Error decodeNIC(const nlohmann::json& v, NIC& out) {
  auto rec = IsRecord(v, "NIC");
  if (!rec) return rec.error();
  if (!*rec) return {};
  return First({ReadMember(v, "Name", out.Name), ReadMember(v, "SwitchName", out.SwitchName),
                ReadMember(v, "MacAddress", out.MacAddress),
                ReadMember(v, "DynamicMac", out.DynamicMac),
                ReadMember(v, "VlanMode", out.VlanMode), ReadInt(v, "VlanId", out.VlanID)});
}

Error decodeVMInfo(const nlohmann::json& v, VMInfo& out) {
  auto rec = IsRecord(v, "VMInfo");
  if (!rec) return rec.error();
  if (!*rec) return {};
  // BackupTime is text in JSON but a time point in the struct, so it is held here and converted
  // once the other members have been read without error.
  std::string backup_time;
  if (Error err = First(
          {ReadMember(v, "Name", out.Name), ReadMember(v, "Id", out.ID),
           ReadMember(v, "State", out.State), ReadInt(v, "Generation", out.Generation),
           ReadMember(v, "Version", out.Version), ReadInt(v, "ProcessorCount", out.ProcessorCount),
           ReadMember(v, "MemoryStartup", out.MemoryStartup),
           ReadMember(v, "DynamicMemory", out.DynamicMemory),
           ReadMember(v, "MemoryMinimum", out.MemoryMinimum),
           ReadMember(v, "MemoryMaximum", out.MemoryMaximum), ReadMember(v, "Notes", out.Notes),
           ReadMember(v, "Path", out.Path), ReadOptional(v, "SecureBoot", out.SecureBoot),
           ReadOptional(v, "SecureBootTemplate", out.SecureBootTemplate),
           ReadMember(v, "TpmEnabled", out.TpmEnabled),
           ReadOptional(v, "FirstBootDisk", out.FirstBootDisk),
           ReadListMember(v, "Disks", out.Disks, decodeDiskDrive),
           ReadListMember(v, "Nics", out.Nics, decodeNIC), ReadMember(v, "Host", out.Host),
           ReadMember(v, "Consistency", out.Consistency),
           ReadMember(v, "BackupTime", backup_time),
           ReadMember(v, "AgentVersion", out.AgentVersion),
           ReadMember(v, "HasVmgs", out.HasVmgs)})) {
    return err;
  }
  // Empty text means no backup time was given and keeps the field as it is. Text that does not
  // parse is an error, stricter than decodeReferencePoint is with CreationTime.
  if (!backup_time.empty()) {
    auto t = ParseRFC3339(backup_time);
    if (!t) return t.error().Wrap("json: BackupTime");
    out.BackupTime = *t;
  }
  return {};
}

// Unlike the other records, this one uses lower-case keys with underscores, such as "vm_id".
Error decodeProvenance(const nlohmann::json& v, Provenance& out) {
  auto rec = IsRecord(v, "Provenance");
  if (!rec) return rec.error();
  if (!*rec) return {};
  return First({ReadMember(v, "boot", out.Boot), ReadMember(v, "vmms", out.VMMS),
                ReadMember(v, "vm_id", out.VMID), ReadMember(v, "vm_created", out.VMCreated)});
}

Error decodeVMSummaries(const nlohmann::json& v, std::vector<VMSummary>& out) {
  return ReadList(v, "VMSummary", out, decodeVMSummary);
}

// Null succeeds and leaves out as it was, so success alone does not show that any text arrived.
Error decodeString(const nlohmann::json& v, std::string& out) { return ReadStringElem(v, out); }

std::string_view String(Consistency c) { return c == AppConsistent ? "application" : "crash"; }

// The checks run from the outermost cause inwards and the first that fails names the state: with
// Present true and Enabled false the answer is "disabled", whatever OK says. The result is "ok"
// exactly when Usable() is true.
std::string GuestVSS::String() const {
  if (!Present) return "no backup integration component";
  if (!Enabled) return "backup integration service disabled";
  if (OK) return "ok";
  return fmt::format("backup integration service not responding ({})", Status);
}

Error decodeCheckpoint(const nlohmann::json& v, Checkpoint& out) {
  auto rec = IsRecord(v, "Checkpoint");
  if (!rec) return rec.error();
  if (!*rec) return {};
  return First({ReadMember(v, "WmiPath", out.WMIPath), ReadMember(v, "InstanceId", out.InstanceID),
                ReadMember(v, "VmId", out.VMID),
                ReadListMember(v, "DiskPaths", out.DiskPaths, ReadStringElem)});
}

Error decodeGuestVSS(const nlohmann::json& v, GuestVSS& out) {
  auto rec = IsRecord(v, "GuestVSS");
  if (!rec) return rec.error();
  if (!*rec) return {};
  return First({ReadMember(v, "Present", out.Present), ReadMember(v, "Enabled", out.Enabled),
                ReadMember(v, "OK", out.OK), ReadMember(v, "Status", out.Status)});
}

// The element decoder is a lambda because no single-record decoder is declared for this type.
Error decodeStaleCheckpoints(const nlohmann::json& v, std::vector<StaleCheckpoint>& out) {
  return ReadList(v, "StaleCheckpoint", out, [](const nlohmann::json& e, StaleCheckpoint& c) {
    auto rec = IsRecord(e, "StaleCheckpoint");
    if (!rec) return rec.error();
    // Spelled Error{} because a lambda without a declared return type cannot deduce one from empty
    // braces.
    if (!*rec) return Error{};
    return First({ReadMember(e, "WmiPath", c.WMIPath), ReadMember(e, "InstanceId", c.InstanceID),
                  ReadMember(e, "Name", c.Name), ReadMember(e, "CreationTime", c.CreationTime),
                  ReadMember(e, "AgeHours", c.AgeHours)});
  });
}

Error decodeReferencePoint(const nlohmann::json& v, ReferencePoint& out) {
  auto rec = IsRecord(v, "ReferencePoint");
  if (!rec) return rec.error();
  if (!*rec) return {};
  std::string created;
  if (Error err =
          First({ReadMember(v, "WmiPath", out.WMIPath), ReadMember(v, "InstanceId", out.InstanceID),
                 ReadMember(v, "ElementName", out.ElementName),
                 ReadMember(v, "CreationTime", created), ReadMember(v, "Type", out.Type),
                 ReadListMember(v, "RctIds", out.RCTIDs, ReadStringElem)})) {
    return err;
  }
  // The script sends null when Hyper-V's date did not convert; an
  // unreadable text is treated the same, as an unknown time.
  auto t = ParseRFC3339(created);
  // Assigned on both paths, so CreationTime is reset even when the key is absent, while other
  // absent members keep their old value.
  out.CreationTime = t ? *t : Clock::time_point{};
  return {};
}

// The plain members are read first; the nested reference point follows because it goes into an
// optional that must stay empty when there is none.
Error decodeMergeResult(const nlohmann::json& v, MergeResult& out) {
  auto rec = IsRecord(v, "MergeResult");
  if (!rec) return rec.error();
  if (!*rec) return {};
  if (Error err =
          First({ReadMember(v, "Verified", out.Verified), ReadMember(v, "Merged", out.Merged),
                 ReadListMember(v, "ActiveDisks", out.ActiveDisks, ReadStringElem),
                 ReadListMember(v, "Leaked", out.Leaked, ReadStringElem),
                 ReadMember(v, "Seconds", out.Seconds), ReadMember(v, "Note", out.Note)})) {
    return err;
  }
  const nlohmann::json* rp = FindMember(v, "ReferencePoint");
  // Absent and null both mean that no reference point was kept. An empty object is different: it
  // sets the optional to a default record.
  if (rp == nullptr || rp->is_null()) return {};
  // Decoded into a local first, so a failure cannot leave a half-read reference point in out.
  ReferencePoint point;
  if (Error err = decodeReferencePoint(*rp, point)) return err.Wrap("json: ReferencePoint");
  out.ReferencePoint = std::move(point);
  return {};
}

Error decodeReferencePoints(const nlohmann::json& v, std::vector<ReferencePoint>& out) {
  return ReadList(v, "ReferencePoint", out, decodeReferencePoint);
}

void WriteVMInfo(JsonWriter& w, const VMInfo& info) {
  w.BeginObject();
  w.Key("Name").String(info.Name);
  w.Key("Id").String(info.ID);
  w.Key("State").String(info.State);
  w.Key("Generation").Int(info.Generation);
  w.Key("Version").String(info.Version);
  w.Key("ProcessorCount").Int(info.ProcessorCount);
  w.Key("MemoryStartup").Uint(info.MemoryStartup);
  w.Key("DynamicMemory").Bool(info.DynamicMemory);
  w.Key("MemoryMinimum").Uint(info.MemoryMinimum);
  w.Key("MemoryMaximum").Uint(info.MemoryMaximum);
  w.Key("Notes").String(info.Notes);
  w.Key("Path").String(info.Path);
  WriteOptional(w, "SecureBoot", info.SecureBoot);
  WriteOptional(w, "SecureBootTemplate", info.SecureBootTemplate);
  w.Key("TpmEnabled").Bool(info.TpmEnabled);
  WriteOptional(w, "FirstBootDisk", info.FirstBootDisk);
  // Disks and Nics are written even when empty, as [], in contrast to a disk's Chain.
  w.Key("Disks").BeginArray();
  for (const DiskDrive& d : info.Disks) WriteDisk(w, d);
  w.EndArray();
  w.Key("Nics").BeginArray();
  for (const NIC& n : info.Nics) WriteNIC(w, n);
  w.EndArray();
  if (!info.Host.empty()) w.Key("Host").String(info.Host);
  if (!info.Consistency.empty()) w.Key("Consistency").String(info.Consistency);
  // The default time point marks a time that was not set, so a backup time exactly at the clock's
  // epoch would be left out as well.
  if (info.BackupTime != Clock::time_point{}) {
    w.Key("BackupTime").String(FormatRFC3339Nano(info.BackupTime, true));
  }
  if (!info.AgentVersion.empty()) w.Key("AgentVersion").String(info.AgentVersion);
  w.Key("HasVmgs").Bool(info.HasVmgs);
  w.EndObject();
}

std::string VMInfoJSON(const VMInfo& info) {
  JsonWriter w;
  WriteVMInfo(w, info);
  return w.str();
}

// DiskPaths is written as [] when empty; only VmId can be missing.
void WriteCheckpoint(JsonWriter& w, const Checkpoint& cp) {
  w.BeginObject();
  w.Key("WmiPath").String(cp.WMIPath);
  w.Key("InstanceId").String(cp.InstanceID);
  if (!cp.VMID.empty()) w.Key("VmId").String(cp.VMID);
  w.Key("DiskPaths").BeginArray();
  for (const std::string& p : cp.DiskPaths) w.String(p);
  w.EndArray();
  w.EndObject();
}

void WriteReferencePoint(JsonWriter& w, const ReferencePoint& rp) {
  w.BeginObject();
  w.Key("WmiPath").String(rp.WMIPath);
  w.Key("InstanceId").String(rp.InstanceID);
  w.Key("ElementName").String(rp.ElementName);
  w.Key("CreationTime");
  // An unknown time becomes null, which decodeReferencePoint turns back into the zero time.
  if (rp.CreationTime == Clock::time_point{}) {
    w.Null();
  } else {
    w.String(FormatRFC3339Nano(rp.CreationTime, true));
  }
  w.Key("Type").Int(rp.Type);
  w.Key("RctIds").BeginArray();
  for (const std::string& id : rp.RCTIDs) w.String(id);
  w.EndArray();
  w.EndObject();
}

}  // namespace vellbrim::hyperv
