// A fake PBS server started for a test: on 127.0.0.1 on a port the OS picks,
// over a temporary datastore unless opts names one, optionally answering
// through a wrapping handler (FakeOptions::wrap_handler).
#pragma once

#include <memory>

#include "testing/pbs_fake/fake.h"

namespace vellbrim::testsupport {

// A server that cannot start fails the running test and gives null.
std::unique_ptr<pbsfake::Fake> StartFake(pbsfake::FakeOptions opts = {});

}  // namespace vellbrim::testsupport
