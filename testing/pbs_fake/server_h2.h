// The fake server's HTTP/2 side of an upgraded connection.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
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
// the request head. While *silent is set, what arrives is read and nothing is
// answered, not even a PING. Returns when the connection is done with, its
// calls have ended and the session is closed.
void ServeH2(SSL* ssl, int fd, Session* session, std::string_view protocol, std::string early,
             const std::atomic<bool>* silent, std::stop_token st);

}  // namespace vellbrim::pbsfake
