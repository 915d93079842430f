/*
 * Starts the fake server; ADD_FAILURE records a failed start without ending the test, so callers
 * must check for null.
 */
#include "testing/support/fake_pbs.h"

#include <utility>

#include <gtest/gtest.h>

namespace vellbrim::testsupport {

std::unique_ptr<pbsfake::Fake> StartFake(pbsfake::FakeOptions opts) {
  auto fake = pbsfake::Fake::Start(std::move(opts));
  if (!fake) {
    ADD_FAILURE() << fake.error().Message();
    return nullptr;
  }
  return std::move(*fake);
}

}  // namespace vellbrim::testsupport
