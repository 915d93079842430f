/*
 * Seals and opens data against real key files: first use, refusal of altered data, absent, damaged
 * or exposed keys, and a race to create one. The tests reach the key file through key_path_,
 * switch to another with UseKey, and count the entries of the key folder to see that no temporary
 * file stays behind.
 */
#include "platform/dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/machine_key.h"

namespace vellbrim::platform {
namespace {

namespace fs = std::filesystem;

// Keys in a folder of their own, which the first key creates.
class DataProtectTest : public testsupport::MachineKeyTest {
 protected:
  DataProtectTest() : testsupport::MachineKeyTest("keys") {}
};

TEST_F(DataProtectTest, RoundTripCreatesPrivateKeyOnce) {
  // The explicit length 4 keeps the zero byte and what follows it; without it the text would end
  // after "a".
  for (std::string plain : {std::string(), std::string("pässwörd ✓"), std::string("a\0b\xff", 4)}) {
    auto sealed = ProtectData(plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    // An empty text is found in any string, so the search would prove nothing for it.
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto back = UnprotectData(*sealed);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Two seals of the same text differ (fresh nonce each time).
  EXPECT_NE(*ProtectData("same"), *ProtectData("same"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "keys"), fs::directory_iterator()), 1);
}

TEST_F(DataProtectTest, RefusesOtherKeyTamperingAndJunk) {
  auto sealed = ProtectData("secret");
  ASSERT_TRUE(sealed.has_value());
  // Every byte position matters: header, nonce, ciphertext and tag.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    // A changed magic or version fails the format checks, and a change in any later byte fails the
    // tag.
    bad[i] ^= 0x01;
    EXPECT_FALSE(UnprotectData(bad).has_value()) << "byte " << i;
  }
  // 38 of 39 bytes are still above the minimum of 33, so the tag refuses this one, not the length
  // check.
  EXPECT_FALSE(UnprotectData(sealed->substr(0, sealed->size() - 1)).has_value());
  auto junk = UnprotectData("secret");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().Message(), "data protection: the protected data is too short");

  UseKey("other.key");
  // Without this key the open below would fail for a missing file instead of a mismatch.
  ASSERT_TRUE(ProtectData("x").has_value());  // creates the other key
  auto other = UnprotectData(*sealed);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(
      other.error().Message(),
      "data protection: the data was protected with another machine's key, or it was altered");
}

TEST_F(DataProtectTest, UnprotectWithoutKeyFailsAndCreatesNone) {
  UseKey("first.key");
  auto sealed = ProtectData("secret");
  ASSERT_TRUE(sealed.has_value());
  UseKey("absent.key");
  auto r = UnprotectData(*sealed);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("no machine key"), std::string::npos);
  // A failed open must not leave a new key behind.
  EXPECT_FALSE(fs::exists(key_path_));
}

TEST_F(DataProtectTest, DamagedKeyFileIsRefused) {
  fs::create_directories(fs::path(key_path_).parent_path());
  // Empty, one byte short and one byte long.
  for (size_t size : {0, 31, 33}) {
    std::ofstream(key_path_, std::ios::binary | std::ios::trunc) << std::string(size, 'k');
    // Owner-only rights get the file past the access check, so that its length is what is refused.
    fs::permissions(key_path_, fs::perms::owner_read | fs::perms::owner_write);
    // Sealing creates an absent key but must not replace a damaged one.
    auto r = ProtectData("x");
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_NE(r.error().Message().find("is damaged"), std::string::npos);
  }
}

TEST_F(DataProtectTest, KeyFileOpenToOthersIsRefused) {
  auto sealed = ProtectData("secret");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  struct Case {
    mode_t mode;
    uid_t owner;
    bool usable;
  };
  const uid_t me = ::geteuid();
  // 0400 is usable because only group and other bits count against a key.
  const std::vector<Case> cases = {
      {0600, me, true},  {0400, me, true},   {0640, me, false},
      {0604, me, false}, {0660, me, false},  {0600, 0, true},
      {0600, 4242, false},
  };
  for (const Case& c : cases) {
    // Only root can hand a file to another owner.
    if (c.owner != me && me != 0) continue;
    ASSERT_EQ(::chown(key_path_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(key_path_.c_str(), c.mode), 0);
    auto opened = UnprotectData(*sealed);
    auto protected_again = ProtectData("x");
    EXPECT_EQ(opened.has_value(), c.usable) << std::oct << c.mode << " uid " << std::dec << c.owner;
    EXPECT_EQ(protected_again.has_value(), c.usable);
    // The second test avoids asking a successful result for its error.
    if (c.usable || opened.has_value()) continue;
    const std::string msg = opened.error().Message();
    EXPECT_NE(msg.find(key_path_), std::string::npos) << msg;
    EXPECT_NE(msg.find("0600"), std::string::npos) << msg;
    EXPECT_NE(msg.find("owner root or the running user"), std::string::npos) << msg;
  }
}

TEST_F(DataProtectTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  // Sized up front, and each thread writes only its own element, so no lock is needed.
  std::vector<std::string> sealed(kThreads);
  {
    // The threads are joined when this block ends, before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&sealed, i] {
        auto r = ProtectData("t" + std::to_string(i));
        if (r) sealed[i] = *r;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    // Every text must open with the one key on disk, so a thread that sealed with its own losing
    // key would show here. A failed seal left an empty text, which is refused as too short.
    auto back = UnprotectData(sealed[i]);
    ASSERT_TRUE(back.has_value()) << i << ": " << back.error().Message();
    EXPECT_EQ(*back, "t" + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "keys"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vellbrim::platform
