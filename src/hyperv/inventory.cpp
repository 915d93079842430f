/*
 * Answers questions about the VMs on the host by running one script for each question and decoding
 * its JSON into a record. A decoder fills a local variable by reference while runPS runs, and the
 * function returns that variable only if runPS reports no error, so a half-decoded record is
 * dropped. For configuration files the script supplies only the paths; their sizes are read here
 * through the volume map.
 */
#include "hyperv/inventory.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/json_read.h"
#include "core/syserror.h"
#include "hyperv/runner.h"
#include "hyperv/scripts.h"
#include "platform/machine.h"
#include "platform/unicode.h"
#include "platform/volumes.h"
#include "platform/winpath.h"

namespace vellbrim::hyperv {

Result<std::vector<VMSummary>> ListVMs(const Context& ctx) {
  std::vector<VMSummary> vms;
  Decoder out = [&](const nlohmann::json& v) { return decodeVMSummaries(v, vms); };
  if (Error err = runPS(ctx, {}, scripts::kListVMs, out)) return Fail(err);
  return vms;
}

Result<VMInfo> GetVM(const Context& ctx, const std::string& id) {
  VMInfo info;
  Decoder out = [&](const nlohmann::json& v) { return decodeVMInfo(v, info); };
  if (Error err = runPS(ctx, {{"id", id}}, scripts::kGetVM, out)) return Fail(err);
  return info;
}

hypervcfg::FileStat statFile(const std::string& path) {
  Result<std::string> host = platform::HostPath(path);
  if (!host) return {0, host.error()};
  struct stat st {};
  // The file is opened by its host path, but the error names the Windows path, the form the rest
  // of the message uses.
  if (::stat(host->c_str(), &st) != 0) return {0, ErrnoError(errno, "stat", path)};
  return {static_cast<int64_t>(st.st_size), {}};
}

Result<ConfigFiles> GetConfigFiles(const Context& ctx, const std::string& vmID) {
  std::string vmcx, vmgs;
  Decoder out = [&](const nlohmann::json& v) -> Error {
    if (!v.is_null() && !v.is_object()) return Errorf("json: cannot read {} as the file paths", v.type_name());
    if (Error err = ReadMember(v, "vmcx", vmcx)) return err;
    return ReadMember(v, "vmgs", vmgs);
  };
  if (Error err = runPS(ctx, {{"id", vmID}}, scripts::kGetConfigFiles, out)) return Fail(err);
  // Clean before statFile, so that ".." is resolved within the drive: C:\..\..\etc\x becomes
  // C:\etc\x and cannot climb out of the mapped directory.
  vmcx = platform::Clean(vmcx);
  vmgs = platform::Clean(vmgs);
  return hypervcfg::Plan(vmcx, statFile(vmcx), vmgs, statFile(vmgs));
}

bool IsClientOS() {
  Result<std::string> type = platform::ProductType();
  // Compared without regard to case; server editions report ServerNT or LanmanNT.
  return type && platform::EqualFold(*type, "WinNT");
}

ProvenanceResult ProvenanceOf(const Context& ctx, const std::string& vmID) {
  Provenance prov;
  Decoder out = [&](const nlohmann::json& v) { return decodeProvenance(v, prov); };
  if (Error err = runPS(ctx, {{"id", vmID}}, scripts::kProvenanceOf, out)) return {{}, err};
  // The labels are added in a fixed order, which keeps the message the same from run to run.
  std::vector<std::string> missing;
  if (prov.Boot.empty()) missing.push_back("the host boot time (Win32_OperatingSystem.LastBootUpTime)");
  if (prov.VMMS.empty()) missing.push_back("the vmms process start time (Get-Process vmms)");
  if (prov.VMID.empty()) missing.push_back("the VM's id");
  if (prov.VMCreated.empty()) missing.push_back("the VM's creation time");
  if (missing.empty()) return {prov, {}};
  return {prov, Errorf("could not read {}", fmt::join(missing, ", "))};
}

}  // namespace vellbrim::hyperv
