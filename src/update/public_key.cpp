// The release-signing public key the build carries. This file defines
// nothing else: a test build that links its own definition of
// builtInPublicKey never pulls this one in.
#include "update/release.h"

#ifndef VELLBRIM_RELEASE_PUBLIC_KEY
#define VELLBRIM_RELEASE_PUBLIC_KEY ""
#endif

namespace vellbrim::update {

constinit const std::string_view builtInPublicKey = VELLBRIM_RELEASE_PUBLIC_KEY;

}  // namespace vellbrim::update
