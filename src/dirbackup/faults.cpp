/*
 * Sorts read errors by the Windows code they carry, or by ErrNotExist, into those that cost one
 * file and those that end the run. perFileFault joins the permission, not-found and perFileFaultOS
 * groups; skipAllowed narrows it for snapshots, and skipUnaddressableName judges over-long paths
 * on its own.
 */
#include "dirbackup/faults.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/syserror.h"
#include "platform/winerror.h"

namespace vellbrim::dirbackup {
namespace {

constexpr uint32_t kErrorLockViolation = 33;
constexpr uint32_t kErrorSharingBufferExceeded = 36;
constexpr uint32_t kErrorNetworkAccessDenied = 65;
constexpr uint32_t kErrorRequestAborted = 1235;

std::optional<uint32_t> CodeOf(const Error& err) {
  std::optional<platform::WinError> w = platform::WinErrorOf(err);
  if (!w) return std::nullopt;
  return w->Code;
}

// An error without a Windows code matches no list, so unknown failures end up stopping the work.
bool HasCode(const Error& err, std::initializer_list<uint32_t> codes) {
  std::optional<uint32_t> code = CodeOf(err);
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

bool NotFound(const Error& err) {
  return Is(err, ErrNotExist) ||
         HasCode(err, {platform::kErrorFileNotFound, platform::kErrorPathNotFound,
                       platform::kErrorBadNetpath});
}

bool PermissionDenied(const Error& err) { return HasCode(err, {platform::kErrorAccessDenied}); }

}  // namespace

bool perFileFault(const Error& err) {
  if (!err) return false;
  return PermissionDenied(err) || NotFound(err) || perFileFaultOS(err);
}

bool perFileFaultOS(const Error& err) {
  return HasCode(
      err, {platform::kErrorSharingViolation, kErrorLockViolation, kErrorSharingBufferExceeded,
            platform::kErrorNetnameDeleted, kErrorNetworkAccessDenied, platform::kErrorBadNetName,
            platform::kErrorFilenameExcedRange, kErrorRequestAborted});
}

bool skipAllowed(const Error& err, bool snapshot) {
  if (!perFileFault(err)) return false;
  // On a snapshot, code 5 may still be skipped but code 2 may not.
  return !(snapshot && NotFound(err));
}

bool skipUnaddressableName(std::string_view read_path, const Error& err) {
  if (!err || read_path.size() <= maxAddressablePath) return false;
  // Not-found codes count too, since an over-long path may be reported as missing instead of as
  // code 206.
  return NotFound(err) || HasCode(err, {platform::kErrorFilenameExcedRange});
}

}  // namespace vellbrim::dirbackup
