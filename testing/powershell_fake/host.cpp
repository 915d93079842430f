/*
 * Plays a small Hyper-V host whose state is one JSON document. HostAnswer loads the document,
 * picks a handler by the script's operation, lets it change the document in place and writes the
 * result back, so later calls see checkpoints, merges and new VMs. Handlers return a reply in the
 * form of a scenario rule: "json", "throw" or "sleep_ms". A VM's "faults" record, keyed by
 * operation, bends the answers of some handlers. Nothing here takes a lock, so the caller must
 * hold one across the whole load and save.
 */
#include "testing/powershell_fake/host.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/syserror.h"
#include "platform/unicode.h"
#include "platform/virtdisk_standin.h"
#include "platform/virtdisk_state.h"
#include "platform/volumes.h"

namespace vellbrim::powershellfake {
namespace {

using nlohmann::json;

// SettingsPath joins this into \\HOST\root\virtualization\v2:CLASS.InstanceID="Microsoft:GUID".
// The delete handlers find their target by comparing such a path as a whole, so listing and
// deleting must build it the same way.
constexpr char kNamespacePath[] = "\\root\\virtualization\\v2:";

std::string Var(const Script& s, std::string_view name) {
  for (const auto& [n, v] : s.vars) {
    if (n == name) return v;
  }
  return "";
}

// Changes ASCII letters only, which is enough for GUIDs.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A missing member and one of another type both read as "", so callers cannot tell them from an
// empty string.
std::string Str(const json& obj, const char* key) {
  const json* v = FindMember(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// Only a JSON true counts; 1 or "true" reads as false.
bool Flag(const json& obj, const char* key) {
  const json* v = FindMember(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The member array of obj, created when missing.
json& List(json& obj, const char* key) {
  // Also replaces a member that is not an array. Even a handler that only lists may therefore add
  // empty arrays to the model, and HostAnswer saves them.
  if (!obj.contains(key) || !obj[key].is_array()) obj[key] = json::array();
  return obj[key];
}

std::string InstanceID(const std::string& guid) { return "Microsoft:" + Upper(guid); }

std::string SettingsPath(const json& host, const std::string& cls, const std::string& guid) {
  return fmt::format("\\\\{}{}{}.InstanceID=\"{}\"", Str(host, "host"), kNamespacePath, cls,
                     InstanceID(guid));
}

// The counter lives in the model and is saved with it, so ids stay distinct from one call to the
// next. It starts at 1 when the model has none.
int64_t Next(json& host) {
  int64_t n =
      host.contains("next") && host["next"].is_number_integer() ? host["next"].get<int64_t>() : 1;
  host["next"] = n + 1;
  return n;
}

// With "next" at 1 this gives 00000001-0000-4000-8000-000000005eed and leaves "next" at 2, so
// tests can predict the ids.
std::string FreshGUID(json& host) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", Next(host), 0x5eed);
}

// Takes two counter values. With "next" at 3 the result is
// rctX:00000003:0000:4000:8000:000000005eed:00000004, and "next" becomes 5.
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
  // The pointer leads into host, so changes made through it are saved with the model. Adding a VM
  // may move the array and leave the pointer dangling. Callers that must not see a vanished VM
  // check the flag themselves.
  for (json& vm : List(host, "vms")) {
    if (platform::EqualFold(Str(vm, "id"), id)) return &vm;
  }
  return nullptr;
}

// Null when the VM has no fault set for this operation, which callers take as normal behaviour.
const json* Fault(const json& vm, const std::string& op) {
  const json* faults = FindMember(vm, "faults");
  return faults != nullptr ? FindMember(*faults, op) : nullptr;
}

// Entries that are not strings are dropped and a missing list gives an empty result, which
// MergeResult reads as unknown checkpoint disks.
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
  // A copy, because the erase below destroys the snapshot it comes from.
  json disks = snaps[i].contains("disks") ? snaps[i]["disks"] : json::array();
  // A snapshot without recorded disks leaves the VM's current disks as they are.
  if (disks.is_array() && !disks.empty()) vm["disks"] = disks;
  // Index i now names the next snapshot, so a loop over the snapshots must not go on with it.
  snaps.erase(i);
}

// ActiveDisks is read from vm at the time of the call, so a caller that merges has to remove the
// snapshot first. No known parents means that nothing can be confirmed: Verified and Merged are
// false and the note says why.
json MergeResult(const json& vm, const std::vector<std::string>& parents, const std::string& note) {
  bool verified = !parents.empty();
  std::string notes = note;
  // An earlier note is kept in front, as in "reference point not located; checkpoint disks
  // unknown; merge not verified".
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

// Fills gaps in a sparse record: no creation time becomes null, no type becomes 1 and no ids
// become an empty array. ListRefPoints and DeleteWMI share it, so both report a point in the same
// shape.
json ReferencePointRecord(const json& host, const json& vm, const json& rp) {
  const std::string created = Str(rp, "created");
  return {{"WmiPath", SettingsPath(host, "Msvm_VirtualSystemReferencePoint", Str(rp, "guid"))},
          {"InstanceId", InstanceID(Str(rp, "guid"))},
          {"ElementName", Str(vm, "name")},
          {"CreationTime", created.empty() ? json(nullptr) : json(created)},
          {"Type", rp.contains("type") ? rp["type"] : json(1)},
          {"RctIds", rp.contains("rct_ids") ? rp["rct_ids"] : json::array()}};
}

// The current RCT id of each disk file the volume map reaches, in order;
// empty when none is reached.
json CurrentRctIDs(const json& disks) {
  json ids = json::array();
  if (!disks.is_array()) return ids;
  for (const json& d : disks) {
    if (!d.is_string()) continue;
    auto host = platform::HostPath(d.get<std::string>());
    if (!host) continue;
    auto state = platform::virtdisk_internal::DiskState::Load(*host);
    // Skipped disks leave no placeholder, so the list can be shorter than the disks; DeleteWMI
    // fills it up.
    if (state && !(*state)->MostRecentId().empty()) ids.push_back((*state)->MostRecentId());
  }
  return ids;
}

// A fault that throws, removing the snapshot first when it says so.
std::optional<json> ThrowingFault(json& vm, const json* fault, size_t snap) {
  // Without a "throw" member the handler carries on and may look at the fault's other switches.
  if (fault == nullptr || !fault->contains("throw")) return std::nullopt;
  // With "removed" the caller gets an error although the snapshot is gone. fault points into vm's
  // "faults", which RemoveSnapshot does not touch, so it can still be read below.
  if (Flag(*fault, "removed")) RemoveSnapshot(vm, snap);
  return Throw(Str(*fault, "throw"));
}

// Freezes the VM's current disks under a new snapshot and moves the VM onto one new delta per
// disk. Faults are handled before anything changes, and the VM's record is altered only after the
// RCT ids have been renewed, so a failure there leaves its disks and snapshots as they were.
json Create(json& host, const Script& s, int64_t now_unix) {
  const std::string id = Var(s, "id");
  json* vm = FindVM(host, id);
  if (vm == nullptr || Flag(*vm, "vanished")) return Throw(fmt::format("VM {} not found", id));
  if (const json* fault = Fault(*vm, s.op)) {
    // One hour in milliseconds, meant to outlast the caller's patience; no checkpoint is made.
    if (Flag(*fault, "hang")) return {{"sleep_ms", 3600000}};
    if (const json* code = FindMember(*fault, "reject")) {
      // dump writes the code as JSON, so the number 5 appears as 5, while a string would keep its
      // quotes.
      return Throw(fmt::format("CHECKPOINT_REJECTED_BEFORE_JOB: {}", code->dump()));
    }
  }
  const std::string guid = FreshGUID(host);
  json parents = vm->contains("disks") ? (*vm)["disks"] : json::array();
  // The checkpoint starts a new RCT id on each disk it freezes; a path the
  // volume map does not reach has no disk file behind it.
  for (const json& d : parents) {
    if (!d.is_string() || !platform::HostPath(d.get<std::string>())) continue;
    if (auto id = platform::StandInVirtDisk::NewRctId(d.get<std::string>()); !id) {
      return Throw(id.error().Message());
    }
  }
  json deltas = json::array();
  for (const json& d : parents) {
    std::string p = d.get<std::string>();
    size_t dot = p.rfind('.');
    // The extension gives way to the snapshot's id: C:\vm\a.vhdx becomes
    // C:\vm\a_00000001-0000-4000-8000-000000005EED.avhdx. A path without a dot is kept whole,
    // since substr then takes everything.
    deltas.push_back(p.substr(0, dot) + "_" + Upper(guid) + ".avhdx");
  }
  auto now = Clock::time_point(std::chrono::seconds(now_unix));
  // Appending keeps the snapshots oldest first, the order DescribeVM relies on when it builds
  // chains.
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

// An unknown VM gives an empty list, not an error, and a vanished VM's checkpoints are still
// listed. Snapshots of another kind are left out.
json ListRecovery(json& host, const Script& s, int64_t now_unix) {
  json out = json::array();
  for (json& vm : List(host, "vms")) {
    if (!platform::EqualFold(Upper(Str(vm, "id")), Var(s, "id"))) continue;
    for (const json& snap : List(vm, "snapshots")) {
      if (Str(snap, "kind") != "recovery") continue;
      auto created = ParseRFC3339(Str(snap, "created"));
      // Age is in hours: a checkpoint created 5400 seconds before now_unix gives 1.5. A time that
      // cannot be parsed gives 0, so the checkpoint looks new.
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
  // An unknown VM and one without the component get the same answer, with no error.
  if (vss == nullptr || !Flag(*vss, "present")) {
    return {{"json", {{"Present", false}, {"Enabled", false}, {"OK", false}, {"Status", ""}}}};
  }
  std::string status;
  if (const json* st = FindMember(*vss, "status"); st && st->is_array()) {
    // Joins the parts with "; " between them: ["a", "b"] becomes "a; b".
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

// The script passes a path and no VM id, so the points of all VMs are searched. The path must
// match in full, host name included, though not in letter case.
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

// Looks for the snapshot by its full path across all VMs. The steps have a fixed order: a throwing
// fault, then "keep", then the removal, and last the reference point that the mode asks for.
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
      // Copied now because RemoveSnapshot erases snaps[i], while the reference point below still
      // needs the paths.
      const json snap_disks = snaps[i].contains("disks") ? snaps[i]["disks"] : json::array();
      std::vector<std::string> parents = Lower(snap_disks);
      // Reports the merge without doing it: the snapshot stays, and ActiveDisks still shows the
      // delta files.
      if (fault != nullptr && Flag(*fault, "keep")) return {{"json", MergeResult(vm, parents, "")}};
      const size_t disks = parents.size();
      RemoveSnapshot(vm, i);
      // Both modes convert, but only "reference_point_keep" stores a point in the model and
      // returns it. Any other mode is a plain delete with an empty note of its own.
      bool convert = platform::EqualFold(mode, "reference_point") ||
                     platform::EqualFold(mode, "reference_point_keep");
      bool keep = platform::EqualFold(mode, "reference_point_keep");
      // The fault "no_reference_point" makes the conversion seem to lose its point; the snapshot
      // has already been removed by then.
      bool located = convert && (fault == nullptr || !Flag(*fault, "no_reference_point"));
      json rp = nullptr;
      std::string note;
      if (keep && located) {
        json ids = CurrentRctIDs(snap_disks);
        // Makes up ids for disks that had none, and gives at least one in all. With two disks of
        // which one is reached, the list holds that disk's current id and one made-up id; with no
        // disks it holds one made-up id.
        for (size_t d = ids.size(); d < std::max<size_t>(disks, 1); ++d) ids.push_back(RctID(host));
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

// Finds the snapshot by VM id and snapshot guid instead of a path, and leaves no reference point.
// Unlike DeleteWMI it first needs a VM that has not vanished.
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
    // Read before the removal, since the snapshot and its disk list are gone afterwards.
    std::vector<std::string> parents =
        Lower(snaps[i].contains("disks") ? snaps[i]["disks"] : json());
    // With "keep" the reply still reports a merge, but the snapshot stays and ActiveDisks names
    // the deltas.
    if (fault == nullptr || !Flag(*fault, "keep")) RemoveSnapshot(*vm, i);
    return {{"json", MergeResult(*vm, parents, "")}};
  }
  return Throw(fmt::format("checkpoint {} is not listed on VM {}", snap_id, vm_id));
}

// A snapshot that is gone is a normal answer with Found false; a VM that is gone is an error.
// Callers can thus tell the two apart.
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

int Int(const json& obj, const char* key, int fallback) {
  const json* v = FindMember(obj, key);
  return v != nullptr && v->is_number_integer() ? v->get<int>() : fallback;
}

// nlohmann parses non-negative integers as unsigned, so sizes in the file pass this test, while a
// negative or fractional number reads as 0.
uint64_t U64(const json& obj, const char* key) {
  const json* v = FindMember(obj, key);
  return v != nullptr && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
}

json OptionalText(const json& obj, const char* key) {
  const json* v = FindMember(obj, key);
  return v != nullptr && v->is_string() ? *v : json(nullptr);
}

// Gives keys such as "SCSI:0:1". Boot order entries and the disk paths of a restore are looked up
// in this form, so a change here affects both.
std::string SlotKey(const json& slot) {
  return fmt::format("{}:{}:{}", Str(slot, "type"), Int(slot, "number", 0),
                     Int(slot, "location", 0));
}

// Get-VM's description. While checkpoints exist the attached path is the
// newest delta and its chain holds the frozen disks, nearest first, before
// the slot's own parents.
json DescribeVM(const json& vm) {
  const json* found = FindMember(vm, "slots");
  const json slots = found != nullptr && found->is_array() ? *found : json::array();
  const json* paths_found = FindMember(vm, "disks");
  const json paths = paths_found != nullptr && paths_found->is_array() ? *paths_found : json::array();
  const json* snaps_found = FindMember(vm, "snapshots");
  const json snaps = snaps_found != nullptr && snaps_found->is_array() ? *snaps_found : json::array();
  json disks = json::array();
  // Index i ties together the VM's path, its slot and the entry in each snapshot's disks; the
  // three lists must keep the same order.
  for (size_t i = 0; i < paths.size(); ++i) {
    const json slot = i < slots.size() ? slots[i] : json{{"type", "SCSI"}, {"number", 0},
                                                        {"location", static_cast<int>(i)}};
    json chain = json::array();
    // Counts down from the newest snapshot, and testing before the decrement keeps the unsigned k
    // from wrapping. If snapshot 1 froze a.vhdx and snapshot 2 froze a_1.avhdx, the chain is
    // a_1.avhdx, a.vhdx.
    for (size_t k = snaps.size(); k-- > 0;) {
      const json* sd = FindMember(snaps[k], "disks");
      if (sd != nullptr && sd->is_array() && i < sd->size()) chain.push_back((*sd)[i]);
    }
    if (const json* own = FindMember(slot, "chain"); own != nullptr && own->is_array()) {
      for (const json& p : *own) chain.push_back(p);
    }
    disks.push_back({{"ControllerType", Str(slot, "type").empty() ? "SCSI" : Str(slot, "type")},
                     {"ControllerNumber", Int(slot, "number", 0)},
                     {"ControllerLocation", Int(slot, "location", static_cast<int>(i))},
                     {"Path", paths[i]},
                     {"Chain", chain},
                     {"ChainError", Str(slot, "chain_error")}});
  }
  const int generation = Int(vm, "generation", 2);
  json first_boot = nullptr;
  // Takes the first entry of the boot order that names one of the described disks; entries for
  // other devices are passed over. Keys are built from the description, so defaults count too: a
  // second disk without a slot answers to "SCSI:0:1". Other generations report null.
  if (const json* order = FindMember(vm, "boot_order"); generation == 2 && order && order->is_array()) {
    for (const json& key : *order) {
      for (const json& d : disks) {
        if (first_boot.is_null() && key.is_string() &&
            platform::EqualFold(key.get<std::string>(),
                                SlotKey({{"type", d["ControllerType"]},
                                         {"number", d["ControllerNumber"]},
                                         {"location", d["ControllerLocation"]}}))) {
          first_boot = key;
        }
      }
    }
  }
  const json* nics = FindMember(vm, "nics");
  return {{"Name", Str(vm, "name")},
          {"Id", Str(vm, "id")},
          {"State", vm.contains("state") ? Str(vm, "state") : "Running"},
          {"Generation", generation},
          {"Version", vm.contains("version") ? Str(vm, "version") : "10.0"},
          {"ProcessorCount", Int(vm, "processors", 1)},
          {"MemoryStartup", U64(vm, "memory_startup")},
          {"DynamicMemory", Flag(vm, "dynamic_memory")},
          {"MemoryMinimum", U64(vm, "memory_minimum")},
          {"MemoryMaximum", U64(vm, "memory_maximum")},
          {"Notes", Str(vm, "notes")},
          {"Path", Str(vm, "path")},
          {"SecureBoot", generation == 2 ? OptionalText(vm, "secure_boot") : json(nullptr)},
          {"SecureBootTemplate",
           generation == 2 ? OptionalText(vm, "secure_boot_template") : json(nullptr)},
          {"TpmEnabled", Flag(vm, "tpm")},
          {"FirstBootDisk", first_boot},
          {"Disks", disks},
          {"Nics", nics != nullptr && nics->is_array() ? *nics : json::array()}};
}

json GetVM(json& host, const Script& s) {
  json* vm = FindVM(host, Var(s, "id"));
  if (vm == nullptr || Flag(*vm, "vanished")) return VMNotFound(Var(s, "id"));
  return {{"json", DescribeVM(*vm)}};
}

// The .vmcx and .vmgs named by the VM's id in "Virtual Machines" below its
// configuration folder, unless the record names them.
json ConfigFiles(json& host, const Script& s) {
  json* vm = FindVM(host, Var(s, "id"));
  if (vm == nullptr || Flag(*vm, "vanished")) {
    return Throw(fmt::format("VM {} not found", Var(s, "id")));
  }
  // The folder comes from the VM's "path" and the file name from its id in upper case, so C:\VMs
  // gives C:\VMs\Virtual Machines\ID.vmcx.
  const std::string base =
      Str(*vm, "path") + "\\Virtual Machines\\" + Upper(Str(*vm, "id"));
  const json* cfg = FindMember(*vm, "config");
  json out = {{"vmcx", base + ".vmcx"}, {"vmgs", base + ".vmgs"}};
  if (cfg != nullptr && cfg->is_object()) {
    if (cfg->contains("vmcx")) out["vmcx"] = Str(*cfg, "vmcx");
    if (cfg->contains("vmgs")) out["vmgs"] = Str(*cfg, "vmgs");
  }
  return {{"json", out}};
}

// The host's "boot" and "vmms" times and the VM's "created".
json Provenance(json& host, const Script& s) {
  json* vm = FindVM(host, Var(s, "id"));
  if (vm == nullptr || Flag(*vm, "vanished")) return VMNotFound(Var(s, "id"));
  return {{"json",
           {{"boot", Str(host, "boot")},
            {"vmms", Str(host, "vmms")},
            {"vm_id", Str(*vm, "id")},
            {"vm_created", Str(*vm, "created")}}}};
}

// Whether a .vmcx lies in the host folder dir or below it.
bool HasVmcx(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code forms keep a missing folder or a failed step from throwing; either one ends the
  // search with false.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && platform::EqualFold(it->path().extension().string(), ".vmcx")) {
      return true;
    }
  }
  return false;
}

// Overwrites any id in the record, so an imported or restored VM gets a new identity. The id is
// copied before the record is moved into the list, and the reply is that id as a plain JSON
// string.
json AddVM(json& host, json vm) {
  vm["id"] = FreshGUID(host);
  const std::string id = Str(vm, "id");
  List(host, "vms").push_back(std::move(vm));
  return {{"json", id}};
}

json ImportVM(json& host, const Script& s) {
  const std::string stage = Var(s, "stage");
  auto dir = platform::HostPath(stage);
  // Refused before the model changes, both when the volume map does not reach the folder and when
  // no configuration file lies in it.
  if (!dir || !HasVmcx(*dir)) return Throw("no .vmcx in " + stage);
  return AddVM(host, {{"name", Var(s, "name")}, {"path", Var(s, "dest")},
                      {"state", "Off"}, {"disks", json::array()}});
}

// A VM made from a stored description ("info") and the restore's choices
// ("opt"): its name and folder, and the new file of each disk by its key.
json CreateVM(json& host, const Script& s) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
  // the throw below.
  json doc = json::parse(Var(s, "json"), nullptr, false);
  const json* info = doc.is_object() ? FindMember(doc, "info") : nullptr;
  const json* found = doc.is_object() ? FindMember(doc, "opt") : nullptr;
  if (info == nullptr || !info->is_object()) return Throw("CreateVM: no description");
  const json opt = found != nullptr && found->is_object() ? *found : json::object();
  const json* moved = FindMember(opt, "DiskPaths");
  // An empty or missing name in the choices falls back to the stored one; the path follows the
  // same rule.
  json vm = {{"name", Str(opt, "Name").empty() ? Str(*info, "Name") : Str(opt, "Name")},
             {"state", "Off"},
             {"generation", Int(*info, "Generation", 2)},
             {"path", Str(opt, "Path").empty() ? Str(*info, "Path") : Str(opt, "Path")},
             {"disks", json::array()},
             {"slots", json::array()}};
  if (const json* disks = FindMember(*info, "Disks"); disks != nullptr && disks->is_array()) {
    for (const json& d : *disks) {
      json slot = {{"type", Str(d, "ControllerType")},
                   {"number", Int(d, "ControllerNumber", 0)},
                   {"location", Int(d, "ControllerLocation", 0)}};
      std::string path = Str(d, "Path");
      if (moved != nullptr && moved->is_object()) {
        // The disk at SCSI:0:0 takes the path stored under the key "SCSI:0:0"; a disk without an
        // entry keeps its old path.
        if (const json* to = FindMember(*moved, SlotKey(slot).c_str()); to && to->is_string()) {
          path = to->get<std::string>();
        }
      }
      // Disks and slots grow together because DescribeVM pairs them by index.
      vm["disks"].push_back(path);
      vm["slots"].push_back(std::move(slot));
    }
  }
  return AddVM(host, std::move(vm));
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
  // The script's variables are not looked at, so the answer is the same whatever time is asked
  // about.
  bool logged = false;
  for (const json& vm : List(host, "vms")) logged = logged || Flag(vm, "event_10130");
  return {{"json", logged}};
}

}  // namespace

// An empty optional means that the model has no say, either because there is no host file or
// because the operation is unknown. An Error means that the file could not be read, parsed or
// written. A failure the script itself should see is a normal reply with "throw".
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
  } else if (s.op == "GetVM") {
    reply = GetVM(host, s);
  } else if (s.op == "GetConfigFiles") {
    reply = ConfigFiles(host, s);
  } else if (s.op == "ProvenanceOf") {
    reply = Provenance(host, s);
  } else if (s.op == "ImportVM") {
    reply = ImportVM(host, s);
  } else if (s.op == "CreateVM") {
    reply = CreateVM(host, s);
  } else if (s.op == "VSSUnsupportedSince") {
    reply = VSSUnsupported(host);
  } else {
    // Returns before the save, so an unknown operation leaves the file untouched.
    return std::optional<json>();
  }
  AtomicWriteOptions opts;
  opts.flush = false;
  // Saved for "throw" replies as well: a fault may have removed a snapshot before throwing, and
  // the id counter may have advanced.
  if (Error e = WriteFileAtomic(path, host.dump(2), opts)) return Fail(e);
  return std::optional<json>(reply);
}

}  // namespace vellbrim::powershellfake
