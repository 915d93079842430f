#include "platform/dataprotect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  for (std::string plain : {std::string(), std::string("pässwörd ✓"), std::string("a\0b\xff", 4)}) {
    auto sealed = ProtectData(plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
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
    bad[i] ^= 0x01;
    EXPECT_FALSE(UnprotectData(bad).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(UnprotectData(sealed->substr(0, sealed->size() - 1)).has_value());
  auto junk = UnprotectData("secret");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().Message(), "data protection: the protected data is too short");

  UseKey("other.key");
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
  EXPECT_FALSE(fs::exists(key_path_));
}

TEST_F(DataProtectTest, DamagedKeyFileIsRefused) {
  fs::create_directories(fs::path(key_path_).parent_path());
  for (size_t size : {0, 31, 33}) {
    std::ofstream(key_path_, std::ios::binary | std::ios::trunc) << std::string(size, 'k');
    auto r = ProtectData("x");
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_NE(r.error().Message().find("is damaged"), std::string::npos);
  }
}

TEST_F(DataProtectTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&sealed, i] {
        auto r = ProtectData("t" + std::to_string(i));
        if (r) sealed[i] = *r;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    auto back = UnprotectData(sealed[i]);
    ASSERT_TRUE(back.has_value()) << i << ": " << back.error().Message();
    EXPECT_EQ(*back, "t" + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "keys"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vellbrim::platform
