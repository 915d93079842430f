// Crash tests on the named points of durable file steps (core/crash_point.h):
// a scenario runs in a child process that is killed with SIGKILL when it
// reaches a point, after which the test inspects the files as the next run
// would find them; and a step can be made to fail in this process.
//
//   for (const char* point : {"WriteFileAtomic/flush", ...}) {
//     ASSERT_FALSE(testsupport::CrashAt(point, [&] { return Save(path); }));
//     // the files are now as a crash at point leaves them
//   }
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace vellbrim::testsupport {

// Runs scenario in a forked child and kills it with SIGKILL when it reaches
// point for the hit-th time. Succeeds only when the child died there; an
// error says what happened instead (the point was never reached, the
// scenario failed first, it ran past the time-out).
[[nodiscard]] Error CrashAt(const std::string& point, const std::function<Error()>& scenario,
                            int hit = 1);

// While it lives, the step at point fails with the errno value err in this
// process, every time it is reached.
class FailAt {
 public:
  FailAt(std::string point, int err);
  ~FailAt();
  FailAt(const FailAt&) = delete;
  FailAt& operator=(const FailAt&) = delete;
};

}  // namespace vellbrim::testsupport
