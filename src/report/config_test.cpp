#include "report/config.h"

#include <gtest/gtest.h>

#include "report/post.h"
#include "report/send.h"

namespace vellbrim::report {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ConfigTest, Endpoint) {
  struct Case {
    std::string url, path, want, err;
  };
  const Case cases[] = {
      {" https://m.example ", "", "https://m.example/api/v1/agent/reports", ""},
      {"https://m.example/base/", "", "https://m.example/base/api/v1/agent/reports", ""},
      {"https://m.example/", "api/x", "https://m.example/api/x", ""},
      {"HTTP://m.example:8080/b?k=v#f", "/r", "http://m.example:8080/b/r?k=v#f", ""},
      {"https://m.example/a b", "/r", "https://m.example/a%20b/r", ""},
      {"ftp://m.example", "", "", "report: url \"ftp://m.example\" must be http or https"},
      {"https:///x", "", "", "report: url \"https:///x\" has no host"},
      {"https://m.example:65535/", "", "https://m.example:65535/api/v1/agent/reports", ""},
      {"https://u:pw@m.example:70000/", "", "",
       "report: url \"https://u:xxxxx@m.example:70000/\": port 70000 is out of range (1-65535)"},
      {"http://m.example:0", "", "", "report: url \"http://m.example:0\": port 0 is out of range (1-65535)"},
      {"https://u:pw@m.example:x/", "", "",
       "report: bad url \"https://u:xxxxx@m.example:x/\": parse \"https://u:xxxxx@m.example:x/\": "
       "invalid port \":x\" after host"},
      {"https://m example/", "", "",
       "report: bad url \"https://m example/\": parse \"https://m example/\": invalid character "
       "\" \" in host name"},
      {"ftp://u:pw@m.example", "", "",
       "report: url \"ftp://u:xxxxx@m.example\" must be http or https"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.URL = c.url;
    cfg.Path = c.path;
    auto got = cfg.Endpoint();
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  Config with_password;
  with_password.URL = "https://u:pw@m.example";
  EXPECT_EQ(*with_password.Endpoint(), "https://u:pw@m.example/api/v1/agent/reports");
}

TEST(ConfigTest, ActiveAndDefaults) {
  struct Case {
    std::string url;
    std::optional<bool> enabled;
    bool want;
  };
  const Case cases[] = {
      {"https://m", std::nullopt, true},
      {"https://m", true, true},
      {"https://m", false, false},
      {"  ", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.URL = c.url;
    cfg.Enabled = c.enabled;
    EXPECT_EQ(cfg.Active(), c.want) << c.url;
  }
  Config cfg;
  cfg.SetEnabled(true);
  EXPECT_EQ(cfg.Enabled, std::optional<bool>(true));
  cfg.TimeoutSeconds = -1;
  cfg.ApplyDefaults();
  EXPECT_EQ(cfg.Path, "/api/v1/agent/reports");
  EXPECT_EQ(cfg.TimeoutSeconds, 20);
  EXPECT_EQ(cfg.Attempts, 3);
  Config kept;
  kept.Path = " ";
  kept.TimeoutSeconds = 5;
  kept.Attempts = 1;
  kept.ApplyDefaults();
  EXPECT_EQ(kept.Path, " ");
  EXPECT_EQ(kept.TimeoutSeconds, 5);
  EXPECT_EQ(kept.Attempts, 1);
}

TEST(ConfigTest, FlushDue) {
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  struct Case {
    Clock::time_point last, now;
    int pending;
    bool want;
  };
  const Case cases[] = {
      {Clock::time_point{}, t0, 1, true},  // never flushed
      {t0, t0 + IdleFlushEvery, 2, true},  // exactly due
      {t0, t0 + IdleFlushEvery - seconds(1), 2, false},
      {t0, t0 + std::chrono::hours(5), 0, false},  // nothing pending
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlushDue(c.last, c.now, IdleFlushEvery, c.pending), c.want);
  }
}

TEST(BackoffTest, RetryDelay) {
  EXPECT_EQ(retryDelay(Duration(0), 1), seconds(1));
  EXPECT_EQ(retryDelay(Duration(0), 2), seconds(2));
  EXPECT_EQ(retryDelay(milliseconds(50), 3), milliseconds(200));
  EXPECT_EQ(retryDelay(Duration(0), 0), Duration(0));
  EXPECT_EQ(retryDelay(Duration(0), 65), Duration(0));
  // 2^34 s still fits; from 2^35 s on the value saturates.
  EXPECT_EQ(retryDelay(Duration(0), 34), seconds(int64_t{1} << 33));
  EXPECT_EQ(retryDelay(Duration(0), 35), Duration::max());
  EXPECT_EQ(retryDelay(Duration(0), 64), Duration::max());
}

TEST(BackoffTest, AttemptWindow) {
  const Duration T = seconds(20);
  struct Case {
    std::optional<Duration> left;
    int n, attempts;
    Duration want;
  };
  const Case cases[] = {
      {std::nullopt, 1, 3, T},
      {seconds(60), 1, 3, seconds(19)},          // (60 - 1 - 2) / 3
      {seconds(41), 2, 3, milliseconds(19500)},  // (41 - 2) / 2
      {seconds(19), 3, 3, seconds(19)},
      {-seconds(5), 1, 3, seconds(1)},  // past deadline: the floor
      {seconds(2), 1, 3, seconds(2)},   // the waits use it all: undivided
      {seconds(600), 1, 3, T},
      {seconds(3600), 1, 64, T},  // the waits saturate: all the time left, capped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowFor(c.left, c.n, c.attempts, T, Duration(0)), c.want)
        << (c.left ? c.left->count() : -1) << " n=" << c.n;
  }
}

}  // namespace
}  // namespace vellbrim::report
