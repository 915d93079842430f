/*
 * Creates, deletes and measures Windows shadow copies by running small WMI scripts through runPS.
 * Each operation passes its inputs as script variables, and a decoder copies the members of the
 * printed JSON object into local variables. Failure has two levels: runPS reports a script that
 * broke, while a script that ran well can still report a refusal or a missing copy in its output,
 * which is judged afterwards. Nothing is kept between calls; a caller needs the ID from Create to
 * delete the copy later.
 */
#include "vss/shadow.h"

#include <fmt/format.h>

#include "core/json_read.h"
#include "core/text.h"
#include "vss/errors.h"
#include "vss/runner.h"
#include "vss/wording.h"

namespace vellbrim::vss {
namespace {

// Each body begins with a newline and a comment naming the operation, and
// prints exactly the keys of its output record.
constexpr std::string_view kCreateBody = R"PS(
# CreateShadow
$class = [wmiclass]'root\cimv2:Win32_ShadowCopy'
$r = $class.Create($volume, 'ClientAccessible')
$id = [string]$r.ShadowID
$device = ''
if ($r.ReturnValue -eq 0 -and $id) {
  $copy = Get-WmiObject -Namespace 'root\cimv2' -Class Win32_ShadowCopy | Where-Object { $_.ID -eq $id } | Select-Object -First 1
  if ($copy) { $device = [string]$copy.DeviceObject }
}
[Console]::Out.Write((ConvertTo-Json -Compress ([ordered]@{ReturnValue = [uint32]$r.ReturnValue; ID = $id; Device = $device})))
)PS";

// Found stays 0 when no copy has the id. A removal that fails stops the script before the output
// is written, so 1 means the removal went through.
constexpr std::string_view kDeleteBody = R"PS(
# DeleteShadow
$found = 0
$copy = Get-CimInstance -Namespace 'root\cimv2' -ClassName Win32_ShadowCopy | Where-Object { $_.ID -eq $id } | Select-Object -First 1
if ($copy) {
  Remove-CimInstance -InputObject $copy
  $found = 1
}
[Console]::Out.Write((ConvertTo-Json -Compress ([ordered]@{Found = $found})))
)PS";

// The zeros stand when the volume or its storage record is not found, so a volume without shadow
// storage reads as zero use and not as an error.
constexpr std::string_view kStorageBody = R"PS(
# ShadowStorage
$used = [uint64]0
$allocated = [uint64]0
$max = [uint64]0
$vol = Get-CimInstance -Namespace 'root\cimv2' -ClassName Win32_Volume | Where-Object { $_.DriveLetter -eq ($letter + ':') } | Select-Object -First 1
if ($vol) {
  $st = Get-CimInstance -Namespace 'root\cimv2' -ClassName Win32_ShadowStorage | Where-Object { $_.Volume.DeviceID -eq $vol.DeviceID } | Select-Object -First 1
  if ($st) {
    $used = [uint64]$st.UsedSpace
    $allocated = [uint64]$st.AllocatedSpace
    $max = [uint64]$st.MaxSpace
  }
}
[Console]::Out.Write((ConvertTo-Json -Compress ([ordered]@{Used = $used; Allocated = $allocated; Max = $max})))
)PS";

// The output must be an object; members decode as Go's decoder does.
Error NeedObject(const nlohmann::json& doc) {
  // A null document passes as well; arrays, strings and numbers are refused.
  if (doc.is_object() || doc.is_null()) return {};
  return Error::New("want a JSON object");
}

}  // namespace

Result<Shadow> Create(const Context& ctx, std::string_view volume) {
  Result<std::string> root = VolumeRoot(volume);
  if (!root) return Fail(root.error());
  uint64_t return_value = 0;
  std::string id, device;
  Error err = runPS(ctx, "create shadow", *root, {{"volume", *root + "\\"}}, kCreateBody,
                    [&](const nlohmann::json& doc) -> Error {
                      if (Error e = NeedObject(doc)) return e;
                      if (Error e = ReadMember(doc, "ReturnValue", return_value)) return e;
                      // The value is read into 64 bits and checked before it is narrowed. Without
                      // this, 4294967296 would become 0, the code for success.
                      if (return_value > UINT32_MAX) return Error::New("ReturnValue out of range");
                      if (Error e = ReadMember(doc, "ID", id)) return e;
                      return ReadMember(doc, "Device", device);
                    });
  if (err) return Fail(err);
  // This comes before the device check, because a refused request also has an empty device and
  // would otherwise lose its real reason.
  if (Error refused = CreateError(static_cast<uint32_t>(return_value))) return Fail(refused);
  // The script leaves the device empty when creation succeeded but the new copy was not found in
  // the listing.
  if (TrimSpace(device).empty()) {
    return Fail(Errorf("the provider reported success for {} but named no device path", *root));
  }
  while (device.ends_with('\\')) device.pop_back();
  // Created is this process's clock after the script ended, so it falls slightly later than the
  // copy itself.
  return Shadow{.ID = id, .Device = device, .Volume = *root, .Created = Now()};
}

Error DeleteByID(const Context& ctx, std::string_view id) {
  // A blank id matches ErrShadowGone without starting PowerShell, so callers can handle it like a
  // copy that no longer exists.
  if (TrimSpace(id).empty()) {
    return Error::WithCause(fmt::format("{}: no shadow copy id given", ErrShadowGone), ErrShadowGone);
  }
  int64_t found = 0;
  // The id is part of the stage and the volume is left empty, so a failure reads "delete shadow
  // <id>" with no "of" part.
  Error err = runPS(ctx, fmt::format("delete shadow {}", id), "", {{"id", std::string(id)}},
                    kDeleteBody, [&](const nlohmann::json& doc) -> Error {
                      if (Error e = NeedObject(doc)) return e;
                      return ReadMember(doc, "Found", found);
                    });
  if (err) return err;
  return found != 0 ? Error() : ErrShadowGone;
}

Error Delete(const Context& ctx, const Shadow& shadow) { return DeleteByID(ctx, shadow.ID); }

Result<Storage> ShadowStorage(const Context& ctx, std::string_view volume) {
  Result<std::string> root = VolumeRoot(volume);
  if (!root) return Fail(root.error());
  Storage s;
  // Only the drive letter is sent, C for C:, since the script adds the colon itself.
  Error err = runPS(ctx, "read shadow storage", *root, {{"letter", root->substr(0, 1)}}, kStorageBody,
                    [&](const nlohmann::json& doc) -> Error {
                      if (Error e = NeedObject(doc)) return e;
                      if (Error e = ReadMember(doc, "Used", s.Used)) return e;
                      if (Error e = ReadMember(doc, "Allocated", s.Allocated)) return e;
                      return ReadMember(doc, "Max", s.Max);
                    });
  if (err) return Fail(err);
  return s;
}

}  // namespace vellbrim::vss
