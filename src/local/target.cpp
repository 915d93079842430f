/*
 * Puts a sentinel in front of a failure while keeping both matchable, since their join becomes the
 * cause. An empty error passes through volumeErr as no error, so results can be handed over
 * unchecked.
 */
#include "local/target.h"

#include "core/syserror.h"
#include "platform/winerror.h"

namespace vellbrim::local {

Error sentinelError(const Error& sentinel, std::string_view what, const Error& cause) {
  std::string text = sentinel.Message();
  if (!what.empty()) text += fmt::format(": {}", what);
  text += ": " + cause.Message();
  return Error::WithCause(std::move(text), Join({sentinel, cause}));
}

Error volumeErr(const Error& err) {
  if (!err) return {};
  std::optional<platform::WinError> w = platform::WinErrorOf(err);
  if (Is(err, ErrNotExist) || (w && w->Code == platform::kErrorInvalidDrive)) {
    return sentinelError(ErrTargetAbsent, "", err);
  }
  return err;
}

}  // namespace vellbrim::local
