// The share \\nas\store of VolumeFixture reached through the scripted
// Windows fakes, with the process-wide share state cleared after each test.
#pragma once

#include <gtest/gtest.h>

#include "local/share_connect.h"
#include "local/share_session.h"
#include "local/volume_fixture_test.h"
#include "testing/winshare_fake/fake.h"

namespace vellbrim::local {

inline constexpr char kShare[] = "\\\\nas\\store";

class ShareTest : public ::testing::Test {
 protected:
  ~ShareTest() override {
    SetConfiguredShares({});
    ReleaseShareSessions(kShare);
    ReleaseShareSessions("\\\\nas\\other");
    ForgetShare(kShare, "");
  }

  size_t Count(const std::string& name) const { return fake_.Calls(name).size(); }

  VolumeFixture fx_;
  winsharefake::Fake fake_;
};

}  // namespace vellbrim::local
