/*
 * Parses the fakes' numeric flags and listen addresses, and lets one thread wait for a stop
 * signal.
 */
#include "testing/fakeserver/fake_main.h"

#include <pthread.h>

#include <charconv>

namespace vellbrim::fakeserver {

bool ParseWholeInt(std::string_view s, int* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

Result<ListenAddress> ParseListenAddress(std::string_view s) {
  // Splitting at the last colon lets the host be empty or hold colons: ":0" gives host "" and port
  // 0.
  const size_t colon = s.rfind(':');
  ListenAddress a;
  if (colon == std::string_view::npos || !ParseWholeInt(s.substr(colon + 1), &a.port) ||
      a.port < 0 || a.port > 65535) {
    return Fail(Errorf("invalid address {}", s));
  }
  a.host = std::string(s.substr(0, colon));
  return a;
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::Wait() {
  int sig = 0;
  sigwait(&set_, &sig);
}

}  // namespace vellbrim::fakeserver
