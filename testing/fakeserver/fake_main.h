// Pieces shared by the fakes' executables: the listen address flag and the
// wait for a stop signal.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::fakeserver {

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: the OS picks one
};
// The decimal integer that is the whole of s (flag values of the fakes).
bool ParseWholeInt(std::string_view s, int* out);

// "host:port" with a port from 0 to 65535; "invalid address <s>" otherwise.
Result<ListenAddress> ParseListenAddress(std::string_view s);

// Blocks SIGINT and SIGTERM in this thread and every thread started after,
// so that Wait alone takes them. Make it before any server thread starts.
class StopSignals {
 public:
  StopSignals();
  // Returns when SIGINT or SIGTERM arrives.
  void Wait();

 private:
  sigset_t set_;
};

}  // namespace vellbrim::fakeserver
