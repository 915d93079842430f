/*
 * Turns the options into script variables and runs the matching script. Import sends six separate
 * texts, while create sends one JSON document with the recorded VM and the options. Both end in
 * RunForID, which hands back the decoded id or the runner's error.
 */
#include "hyperv/vmimport.h"

#include "core/json_writer.h"
#include "hyperv/runner.h"
#include "hyperv/scripts.h"

namespace vellbrim::hyperv {
namespace {

void WriteMap(JsonWriter& w, const DiskMap& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, value] : *m) w.Key(key).String(value);
  w.EndObject();
}

// The decoder fills id by reference during runPS, so id is read only after runPS reports no error.
Result<std::string> RunForID(const Context& ctx, const Vars& vars, std::string_view script) {
  std::string id;
  Decoder out = [&](const nlohmann::json& v) { return decodeString(v, id); };
  if (Error err = runPS(ctx, vars, script, out)) return Fail(err);
  return id;
}

}  // namespace

std::string diskMapJSON(const DiskMap& m) {
  JsonWriter w;
  WriteMap(w, m);
  return w.str();
}

Result<std::string> ImportVM(const Context& ctx, const ImportVMOptions& o) {
  Vars vars = {
      {"stage", o.ExportDir},
      {"name", o.Name},
      {"dest", o.Path},
      {"disks", diskMapJSON(o.DiskPaths)},
      {"keepMac", o.KeepMAC ? "true" : "false"},
      {"connect", o.ConnectNetwork ? "true" : "false"},
  };
  return RunForID(ctx, vars, scripts::kImportVM);
}

Result<std::string> CreateVM(const Context& ctx, const VMInfo& info, const CreateVMOptions& o) {
  JsonWriter w;
  w.BeginObject().Key("info");
  WriteVMInfo(w, info);
  w.Key("opt").BeginObject();
  w.Key("Name").String(o.Name);
  w.Key("Path").String(o.Path);
  w.Key("DiskPaths");
  WriteMap(w, o.DiskPaths);
  // These must be JSON booleans: PowerShell treats any non-empty string, even "false", as true.
  w.Key("KeepMAC").Bool(o.KeepMAC);
  w.Key("Connect").Bool(o.Connect);
  w.Key("SwitchMap");
  WriteMap(w, o.SwitchMap);
  w.EndObject().EndObject();
  return RunForID(ctx, {{"json", w.str()}}, scripts::kCreateVM);
}

}  // namespace vellbrim::hyperv
