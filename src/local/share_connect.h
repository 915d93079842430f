// Reaching a share: the WNet connection (inside the account's logon session,
// or under the host's own identity without an account), the description of
// the share, one quick reconnect when a read fails on a connection that was
// already there, and forgetting what is known of a share.
//
// connectMu serialises the connection attempts of the process; connMu
// guards the per-share notes and is taken inside connectMu, never around it.
#pragma once

#include <string_view>

#include "core/error.h"
#include "local/target.h"

namespace vellbrim::local {

// Connects the share and reads its size, free space and file system. Every
// failure is one sentence naming the step and the account.
Result<VolumeInfo> ConnectAndDescribe(std::string_view root, const Credential& cred);
// The description inside the account's session, without connecting.
Result<VolumeInfo> DescribeShare(std::string_view root, const Credential& cred);
// Releases the account's session (cancelling its connection) and drops the
// share's notes.
void ForgetShare(std::string_view root, std::string_view account);

struct Described {
  VolumeInfo info;
  uint32_t code = 0;
  Error err;
};
Described describeShare(std::string_view root);
Described describeInSession(std::string_view root, const Credential& cred);

struct Connected {
  bool cached = false;
  uint32_t code = 0;
  Error err;
};
Connected connectShare(std::string_view root, const Credential& cred);

}  // namespace vellbrim::local
