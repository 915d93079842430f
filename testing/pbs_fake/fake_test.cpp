#include "testing/pbs_fake/fake.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/thread_start_test.h"

namespace vellbrim::pbsfake {
namespace {

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One HTTPS GET; returns the status and fills body.
long Get(const std::string& url, const std::string& auth, std::string* body) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!auth.empty()) headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

TEST(FakeTest, ServesRestOverTlsAndCleansUp) {
  auto fake = Fake::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  pbs::Config cfg = (*fake)->ClientConfig("a/b");
  EXPECT_EQ(cfg.Server, "127.0.0.1:" + std::to_string((*fake)->port()));
  EXPECT_EQ(cfg.Fingerprint.size(), 95u);
  EXPECT_EQ(cfg.Namespace, "a/b");

  std::string url = "https://" + cfg.Server + "/api2/json/admin/datastore/" + cfg.Datastore + "/namespace";
  std::string body;
  EXPECT_EQ(Get(url, "PBSAPIToken=" + cfg.AuthID + ":" + cfg.Secret, &body), 200);
  EXPECT_EQ(body, R"({"data":[{"ns":""}]})");
  body.clear();
  EXPECT_EQ(Get(url, "PBSAPIToken=" + cfg.AuthID + ":x", &body), 401);

  std::string root = (*fake)->datastore().root();
  EXPECT_TRUE(std::filesystem::exists(root + "/.chunks"));
  (*fake)->Stop();
  EXPECT_FALSE(std::filesystem::exists(root));
}

// A connection whose thread cannot start is closed; the server goes on.
TEST(FakeTest, FailedConnectionStartDropsOnlyThatConnection) {
  auto fake = Fake::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  pbs::Config cfg = (*fake)->ClientConfig();
  std::string url = "https://" + cfg.Server + "/api2/json/admin/datastore/" + cfg.Datastore + "/namespace";
  const std::string auth = "PBSAPIToken=" + cfg.AuthID + ":" + cfg.Secret;
  std::string body;
  {
    vellbrim::testing::FailThreadStart fail("start fake connection", 1);
    EXPECT_EQ(Get(url, auth, &body), 0);
  }
  EXPECT_EQ(Get(url, auth, &body), 200);
}

}  // namespace
}  // namespace vellbrim::pbsfake
