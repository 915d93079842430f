/*
 * Maps the number a shadow-copy creation returned to a shared sentinel, so callers can test for a
 * cause with Is instead of comparing text.
 */
#include "vss/errors.h"

#include <array>

namespace vellbrim::vss {

Error CreateError(uint32_t code) {
  // A code's place is the code minus one: 1 gives ErrAccessDenied, 12 gives ErrProviderFailure,
  // and 13 falls through to the formatted error. Reordering the table changes what callers are
  // told.
  static const std::array<Error, 12> kByCode = {
      ErrAccessDenied,        ErrInvalidArgument,     ErrVolumeNotFound,
      ErrVolumeNotSupported,  ErrUnsupportedContext,  ErrInsufficientStorage,
      ErrVolumeInUse,         ErrTooManyShadowCopies, ErrAnotherOperationInProgress,
      ErrProviderVetoed,      ErrProviderNotRegistered, ErrProviderFailure};
  if (code == 0) return {};
  if (code <= kByCode.size()) return kByCode[code - 1];
  return Errorf("Win32_ShadowCopy.Create returned {}, which the provider does not document", code);
}

}  // namespace vellbrim::vss
