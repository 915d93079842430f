// The hand-written HTTP/1.1 request that switches a connection to a session
// protocol, and the reading of the server's reply head.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::pbs {

// The size of the buffer the reply is read through; also the largest head.
inline constexpr size_t kUpgradeBuffer = 64 * 1024;

inline constexpr std::string_view kBackupProtocol = "proxmox-backup-protocol-v1";
inline constexpr std::string_view kReaderProtocol = "proxmox-backup-reader-protocol-v1";

// The request, every line ending in CR LF, and the blank line.
std::string upgradeRequest(std::string_view target, std::string_view addr,
                           std::string_view authorization, std::string_view protocol);

struct ReplyHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Parses the status line and headers (without the blank line).
Result<ReplyHead> parseReplyHead(std::string_view head);

}  // namespace vellbrim::pbs
