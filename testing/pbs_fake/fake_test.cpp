/*
 * Runs the fake server end to end over real TLS connections on the loopback address. Each test
 * starts its own server and takes the address, token and datastore name from ClientConfig. Two
 * tests then send raw REST calls through the curl helper Get, and the last one drives the
 * project's own backup client across a server restart.
 */
#include "testing/pbs_fake/fake.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/thread_start_test.h"
#include "pbs/api.h"
#include "pbs/backup_writer.h"
#include "pbs/client.h"

namespace vellbrim::pbsfake {
namespace {

// Write callback for libcurl, which may call it several times for one body, so it appends.
// Returning anything but the full byte count would make curl abort the transfer.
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
  // The helper is given no fingerprint or CA to check against, so both certificate checks are
  // turned off.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  // Stays 0 when the transfer itself fails, so callers can tell "no reply" from an HTTP error
  // status.
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // curl does not copy the header list, so it may be freed only after the transfer has run.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

TEST(FakeTest, ServesRestOverTlsAndCleansUp) {
  auto fake = Fake::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  pbs::Config cfg = (*fake)->ClientConfig("a/b");
  EXPECT_EQ(cfg.Server, "127.0.0.1:" + std::to_string((*fake)->port()));
  // A SHA-256 has 32 bytes: 64 hex digits plus 31 separators make 95 characters.
  EXPECT_EQ(cfg.Fingerprint.size(), 95u);
  EXPECT_EQ(cfg.Namespace, "a/b");

  std::string url = "https://" + cfg.Server + "/api2/json/admin/datastore/" + cfg.Datastore + "/namespace";
  std::string body;
  EXPECT_EQ(Get(url, "PBSAPIToken=" + cfg.AuthID + ":" + cfg.Secret, &body), 200);
  EXPECT_EQ(body, R"({"data":[{"ns":""}]})");
  // Collect appends, so the first reply has to be cleared before the string is used again.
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
    // Status 0 means that no HTTP reply came back; the same request succeeds once the scope has
    // ended.
    EXPECT_EQ(Get(url, auth, &body), 0);
  }
  EXPECT_EQ(Get(url, auth, &body), 200);
}

// A server killed mid-session keeps the unfinished snapshot's folder: after
// the restart it is listed without a manifest, its time is refused with the
// server's text, and no lock is left to wait for.
TEST(FakeTest, RestartKeepsTheFolderOfAnUnfinishedSession) {
  auto fake = Fake::Start();
  ASSERT_TRUE(fake) << fake.error().Message();
  auto c = pbs::NewClient((*fake)->ClientConfig());
  ASSERT_TRUE(c) << c.error().Message();
  const Context bg = Context::Background();
  const auto at = [](int64_t s) { return Clock::time_point(std::chrono::seconds(s)); };
  auto w = pbs::StartBackup(*c, bg, "vm", "100", at(1000));
  ASSERT_TRUE(w) << w.error().Message();
  // A true Error means failure, so ASSERT_FALSE checks for success. Nothing finishes the session
  // afterwards, which leaves the snapshot incomplete.
  ASSERT_FALSE((*w)->UploadBlob(bg, "a.blob", "x"));
  const uint16_t port = (*fake)->port();
  ASSERT_FALSE((*fake)->Restart());
  // The client was built before the restart and keeps the old address, so the calls below need the
  // same port.
  EXPECT_EQ((*fake)->port(), port);

  auto list = c->ListSnapshots(bg, "vm", "100");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].BackupTime, 1000);
  EXPECT_FALSE((*list)[0].Finished());
  auto again = pbs::StartBackup(*c, bg, "vm", "100", at(1000));
  ASSERT_FALSE(again);
  const pbs::APIError* api = As<pbs::APIError>(again.error());
  ASSERT_NE(api, nullptr) << again.error().Message();
  EXPECT_EQ(api->Msg, "backup directory already exists.");
  // One second later is a different snapshot of the same group, so this start would fail if the
  // group were still locked.
  auto later = pbs::StartBackup(*c, bg, "vm", "100", at(1001));
  ASSERT_TRUE(later) << later.error().Message();
  (*w)->Abort();
}

}  // namespace
}  // namespace vellbrim::pbsfake
