// The fake server's HTTP/2 side of an upgraded connection.
#pragma once

#include <openssl/ssl.h>

#include <stop_token>
#include <string>
#include <string_view>

#include "testing/pbs_fake/handler.h"

namespace vellbrim::pbsfake {

// Window sizes and the largest frame the server announces.
inline constexpr int kH2MaxFrame = 4 * 1024 * 1024;
inline constexpr int kH2Window = 32 * 1024 * 1024;

// Answers the upgrade with 101 and the server's first HTTP/2 frames in one
// write, then serves the session's requests until the connection ends, a
// reply asks to drop it, or stop is requested. `early` holds bytes read past
// the request head. Returns when the connection is done with.
void ServeH2(SSL* ssl, int fd, Session* session, std::string_view protocol, std::string early,
             std::stop_token st);

}  // namespace vellbrim::pbsfake
