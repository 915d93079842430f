#include "testing/powershell_fake/host.h"

#include <chrono>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/syserror.h"
#include "platform/unicode.h"

namespace vellbrim::powershellfake {
namespace {

using nlohmann::json;

constexpr char kNamespacePath[] = "\\root\\virtualization\\v2:";

std::string Var(const Script& s, std::string_view name) {
  for (const auto& [n, v] : s.vars) {
    if (n == name) return v;
  }
  return "";
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string Str(const json& obj, const char* key) {
  const json* v = FindMember(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

bool Flag(const json& obj, const char* key) {
  const json* v = FindMember(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The member array of obj, created when missing.
json& List(json& obj, const char* key) {
  if (!obj.contains(key) || !obj[key].is_array()) obj[key] = json::array();
  return obj[key];
}

std::string InstanceID(const std::string& guid) { return "Microsoft:" + Upper(guid); }

std::string SettingsPath(const json& host, const std::string& cls, const std::string& guid) {
  return fmt::format("\\\\{}{}{}.InstanceID=\"{}\"", Str(host, "host"), kNamespacePath, cls,
                     InstanceID(guid));
}

int64_t Next(json& host) {
  int64_t n =
      host.contains("next") && host["next"].is_number_integer() ? host["next"].get<int64_t>() : 1;
  host["next"] = n + 1;
  return n;
}

std::string FreshGUID(json& host) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", Next(host), 0x5eed);
}

std::string RctID(json& host) {
  std::string guid = FreshGUID(host);
  for (char& c : guid) {
    if (c == '-') c = ':';
  }
  return fmt::format("rctX:{}:{:08x}", guid, Next(host));
}

json Throw(const std::string& text) { return {{"throw", text}}; }

json VMNotFound(const std::string& id) {
  return Throw(fmt::format("Hyper-V was unable to find a virtual machine with ID {}.", id));
}

// The VM whose id equals id as -eq compares; vanished VMs are found too.
json* FindVM(json& host, const std::string& id) {
  for (json& vm : List(host, "vms")) {
    if (platform::EqualFold(Str(vm, "id"), id)) return &vm;
  }
  return nullptr;
}

const json* Fault(const json& vm, const std::string& op) {
  const json* faults = FindMember(vm, "faults");
  return faults != nullptr ? FindMember(*faults, op) : nullptr;
}

std::vector<std::string> Lower(const json& paths) {
  std::vector<std::string> out;
  if (!paths.is_array()) return out;
  for (const json& p : paths) {
    if (p.is_string()) out.push_back(platform::ToLower(p.get<std::string>()));
  }
  return out;
}

// Removes the snapshot at index i of vm; its differencing disks merge back
// at once, so the VM runs on the checkpoint's disks again.
void RemoveSnapshot(json& vm, size_t i) {
  json& snaps = List(vm, "snapshots");
  json disks = snaps[i].contains("disks") ? snaps[i]["disks"] : json::array();
  if (disks.is_array() && !disks.empty()) vm["disks"] = disks;
  snaps.erase(i);
}

json MergeResult(const json& vm, const std::vector<std::string>& parents, const std::string& note) {
  bool verified = !parents.empty();
  std::string notes = note;
  if (!verified)
    notes +=
        std::string(notes.empty() ? "" : "; ") + "checkpoint disks unknown; merge not verified";
  return {{"Verified", verified},
          {"Merged", verified},
          {"ActiveDisks", verified && vm.contains("disks") ? vm["disks"] : json::array()},
          {"Leaked", json::array()},
          {"Seconds", 0.0},
          {"Note", notes},
          {"ReferencePoint", nullptr}};
}

json ReferencePointRecord(const json& host, const json& vm, const json& rp) {
  const std::string created = Str(rp, "created");
  return {{"WmiPath", SettingsPath(host, "Msvm_VirtualSystemReferencePoint", Str(rp, "guid"))},
          {"InstanceId", InstanceID(Str(rp, "guid"))},
          {"ElementName", Str(vm, "name")},
          {"CreationTime", created.empty() ? json(nullptr) : json(created)},
          {"Type", rp.contains("type") ? rp["type"] : json(1)},
          {"RctIds", rp.contains("rct_ids") ? rp["rct_ids"] : json::array()}};
}

// A fault that throws, removing the snapshot first when it says so.
std::optional<json> ThrowingFault(json& vm, const json* fault, size_t snap) {
  if (fault == nullptr || !fault->contains("throw")) return std::nullopt;
  if (Flag(*fault, "removed")) RemoveSnapshot(vm, snap);
  return Throw(Str(*fault, "throw"));
}

json Create(json& host, const Script& s, int64_t now_unix) {
  const std::string id = Var(s, "id");
  json* vm = FindVM(host, id);
  if (vm == nullptr || Flag(*vm, "vanished")) return Throw(fmt::format("VM {} not found", id));
  if (const json* fault = Fault(*vm, s.op)) {
    if (Flag(*fault, "hang")) return {{"sleep_ms", 3600000}};
    if (const json* code = FindMember(*fault, "reject")) {
      return Throw(fmt::format("CHECKPOINT_REJECTED_BEFORE_JOB: {}", code->dump()));
    }
  }
  const std::string guid = FreshGUID(host);
  json parents = vm->contains("disks") ? (*vm)["disks"] : json::array();
  json deltas = json::array();
  for (const json& d : parents) {
    std::string p = d.get<std::string>();
    size_t dot = p.rfind('.');
    deltas.push_back(p.substr(0, dot) + "_" + Upper(guid) + ".avhdx");
  }
  auto now = Clock::time_point(std::chrono::seconds(now_unix));
  List(*vm, "snapshots")
      .push_back({{"guid", guid},
                  {"kind", "recovery"},
                  {"name", Str(*vm, "name") + " - Backup"},
                  {"created", FormatRFC3339(now, true)},
                  {"disks", parents}});
  (*vm)["disks"] = deltas;
  return {{"json",
           {{"WmiPath", SettingsPath(host, "Msvm_VirtualSystemSettingData", guid)},
            {"InstanceId", InstanceID(guid)},
            {"VmId", Upper(Str(*vm, "id"))},
            {"DiskPaths", parents}}}};
}

json ListRecovery(json& host, const Script& s, int64_t now_unix) {
  json out = json::array();
  for (json& vm : List(host, "vms")) {
    if (!platform::EqualFold(Upper(Str(vm, "id")), Var(s, "id"))) continue;
    for (const json& snap : List(vm, "snapshots")) {
      if (Str(snap, "kind") != "recovery") continue;
      auto created = ParseRFC3339(Str(snap, "created"));
      double age =
          created ? static_cast<double>(now_unix - std::chrono::duration_cast<std::chrono::seconds>(
                                                       created->time_since_epoch())
                                                       .count()) /
                        3600.0
                  : 0;
      out.push_back(
          {{"WmiPath", SettingsPath(host, "Msvm_VirtualSystemSettingData", Str(snap, "guid"))},
           {"InstanceId", InstanceID(Str(snap, "guid"))},
           {"Name", Str(snap, "name")},
           {"CreationTime", Str(snap, "created")},
           {"AgeHours", age}});
    }
  }
  return {{"json", out}};
}

json GuestVSS(json& host, const Script& s) {
  json* vm = FindVM(host, Var(s, "id"));
  const json* vss = vm != nullptr ? FindMember(*vm, "vss") : nullptr;
  if (vss == nullptr || !Flag(*vss, "present")) {
    return {{"json", {{"Present", false}, {"Enabled", false}, {"OK", false}, {"Status", ""}}}};
  }
  std::string status;
  if (const json* st = FindMember(*vss, "status"); st && st->is_array()) {
    for (const json& t : *st) status += (status.empty() ? "" : "; ") + t.get<std::string>();
  }
  return {{"json",
           {{"Present", true},
            {"Enabled", Flag(*vss, "enabled")},
            {"OK", Flag(*vss, "ok")},
            {"Status", status}}}};
}

json ListRefPoints(json& host, const Script& s) {
  json out = json::array();
  for (json& vm : List(host, "vms")) {
    if (!platform::EqualFold(Upper(Str(vm, "id")), Var(s, "id"))) continue;
    for (const json& rp : List(vm, "reference_points"))
      out.push_back(ReferencePointRecord(host, vm, rp));
  }
  return {{"json", out}};
}

json DestroyRefPoint(json& host, const Script& s) {
  for (json& vm : List(host, "vms")) {
    json& rps = List(vm, "reference_points");
    for (size_t i = 0; i < rps.size(); ++i) {
      if (platform::EqualFold(
              SettingsPath(host, "Msvm_VirtualSystemReferencePoint", Str(rps[i], "guid")),
              Var(s, "p"))) {
        rps.erase(i);
        return {{"json", true}};
      }
    }
  }
  return Throw("DestroyReferencePoint failed: WMI return value 32773");
}

json DeleteWMI(json& host, const Script& s, int64_t now_unix) {
  const std::string p = Var(s, "p");
  const std::string mode = Var(s, "mode");
  for (json& vm : List(host, "vms")) {
    json& snaps = List(vm, "snapshots");
    for (size_t i = 0; i < snaps.size(); ++i) {
      if (!platform::EqualFold(
              SettingsPath(host, "Msvm_VirtualSystemSettingData", Str(snaps[i], "guid")), p)) {
        continue;
      }
      const json* fault = Fault(vm, s.op);
      if (auto thrown = ThrowingFault(vm, fault, i)) return *thrown;
      std::vector<std::string> parents =
          Lower(snaps[i].contains("disks") ? snaps[i]["disks"] : json());
      if (fault != nullptr && Flag(*fault, "keep")) return {{"json", MergeResult(vm, parents, "")}};
      const size_t disks = parents.size();
      RemoveSnapshot(vm, i);
      bool convert = platform::EqualFold(mode, "reference_point") ||
                     platform::EqualFold(mode, "reference_point_keep");
      bool keep = platform::EqualFold(mode, "reference_point_keep");
      bool located = convert && (fault == nullptr || !Flag(*fault, "no_reference_point"));
      json rp = nullptr;
      std::string note;
      if (keep && located) {
        json ids = json::array();
        for (size_t d = 0; d < std::max<size_t>(disks, 1); ++d) ids.push_back(RctID(host));
        auto now = Clock::time_point(std::chrono::seconds(now_unix));
        json stored = {{"guid", FreshGUID(host)},
                       {"created", FormatRFC3339(now, true)},
                       {"type", 1},
                       {"rct_ids", ids}};
        List(vm, "reference_points").push_back(stored);
        rp = ReferencePointRecord(host, vm, stored);
      } else if (keep) {
        note = "reference point not located";
      } else if (convert && !located) {
        note = "reference point not located; left in place";
      }
      json out = MergeResult(vm, parents, note);
      out["ReferencePoint"] = rp;
      return {{"json", out}};
    }
  }
  return Throw(
      fmt::format("Cannot convert value \"{}\" to type \"System.Management.ManagementObject\". "
                  "Error: \"Not found \"",
                  p));
}

json DeleteCmdlet(json& host, const Script& s) {
  const std::string vm_id = Var(s, "vmId");
  const std::string snap_id = Var(s, "snapId");
  json* vm = FindVM(host, vm_id);
  if (vm == nullptr || Flag(*vm, "vanished")) return VMNotFound(vm_id);
  json& snaps = List(*vm, "snapshots");
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (!platform::EqualFold(Str(snaps[i], "guid"), snap_id)) continue;
    const json* fault = Fault(*vm, s.op);
    if (auto thrown = ThrowingFault(*vm, fault, i)) return *thrown;
    std::vector<std::string> parents =
        Lower(snaps[i].contains("disks") ? snaps[i]["disks"] : json());
    if (fault == nullptr || !Flag(*fault, "keep")) RemoveSnapshot(*vm, i);
    return {{"json", MergeResult(*vm, parents, "")}};
  }
  return Throw(fmt::format("checkpoint {} is not listed on VM {}", snap_id, vm_id));
}

json Listed(json& host, const Script& s) {
  const std::string vm_id = Var(s, "vmId");
  json* vm = FindVM(host, vm_id);
  if (vm == nullptr || Flag(*vm, "vanished")) return VMNotFound(vm_id);
  if (const json* fault = Fault(*vm, s.op); fault && fault->contains("throw")) {
    return Throw(Str(*fault, "throw"));
  }
  bool found = false;
  for (const json& snap : List(*vm, "snapshots")) {
    found = found || platform::EqualFold(Str(snap, "guid"), Var(s, "snapId"));
  }
  return {{"json", {{"Found", found}}}};
}

json ListVMs(json& host) {
  json out = json::array();
  for (const json& vm : List(host, "vms")) {
    if (Flag(vm, "vanished")) continue;
    const json* gen = FindMember(vm, "generation");
    out.push_back({{"Name", Str(vm, "name")},
                   {"Id", Str(vm, "id")},
                   {"State", vm.contains("state") ? Str(vm, "state") : "Running"},
                   {"Generation", gen != nullptr && gen->is_number_integer() ? *gen : json(2)},
                   {"Version", vm.contains("version") ? Str(vm, "version") : "10.0"}});
  }
  return {{"json", out}};
}

// Event 10130 is logged when any VM's record switches it on.
json VSSUnsupported(json& host) {
  bool logged = false;
  for (const json& vm : List(host, "vms")) logged = logged || Flag(vm, "event_10130");
  return {{"json", logged}};
}

}  // namespace

Result<std::optional<json>> HostAnswer(const std::string& dir, const Script& s, int64_t now_unix) {
  const std::string path = dir + "/" + kHostFile;
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::optional<json>();
    return Fail(text.error());
  }
  auto doc = ParseJson(*text);
  if (!doc) return Fail(doc.error().Wrap(path));
  json& host = *doc;
  json reply;
  if (s.op == "CreateRecoveryCheckpoint") {
    reply = Create(host, s, now_unix);
  } else if (s.op == "ListRecoveryCheckpoints") {
    reply = ListRecovery(host, s, now_unix);
  } else if (s.op == "GuestVSSStatus") {
    reply = GuestVSS(host, s);
  } else if (s.op == "ListReferencePoints") {
    reply = ListRefPoints(host, s);
  } else if (s.op == "DestroyReferencePoint") {
    reply = DestroyRefPoint(host, s);
  } else if (s.op == "DeleteViaWMI") {
    reply = DeleteWMI(host, s, now_unix);
  } else if (s.op == "DeleteViaCmdlet") {
    reply = DeleteCmdlet(host, s);
  } else if (s.op == "SnapshotListed") {
    reply = Listed(host, s);
  } else if (s.op == "ListVMs") {
    reply = ListVMs(host);
  } else if (s.op == "VSSUnsupportedSince") {
    reply = VSSUnsupported(host);
  } else {
    return std::optional<json>();
  }
  AtomicWriteOptions opts;
  opts.flush = false;
  if (Error e = WriteFileAtomic(path, host.dump(2), opts)) return Fail(e);
  return std::optional<json>(reply);
}

}  // namespace vellbrim::powershellfake
