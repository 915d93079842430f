/*
 * Pins the table of decisions, the backoff limits and the user's sentences without connecting to
 * anything. The first tests feed attempts to Decide and check the plan; the message tests pass a
 * decision in by hand, so wording and deciding can fail separately. Windows codes are written as
 * numbers, which also checks the named constants behind them. Times are set in the attempt or
 * through ScopedClock, so no test waits for real time to pass.
 */
#include "local/share_decide.h"

#include <gtest/gtest.h>

#include "platform/winerror.h"

namespace vellbrim::local {
namespace {

using std::chrono::seconds;

TEST(ShareDecide, EveryCell) {
  struct Row {
    std::vector<uint32_t> codes;
    ShareDecision connect, describe, logon;
    // Applies to the read column alone, and there a retry also needs a cached connection.
    bool describe_retries;
  };
  // Codes in one row must behave alike at every step. For example, 1326 is refused when connecting
  // or logging on but asks for a reconnect on a read, with a retry if the connection was cached.
  const Row rows[] = {
      {{0, 85}, ShareOK, ShareOK, ShareOK, false},
      {{53, 67}, ShareNotFound, ShareNotFound, ShareNotFound, false},
      {{1312}, ShareTransient, ShareTransient, ShareTransient, false},
      {{58, 59, 64, 2250}, ShareReconnect, ShareReconnect, ShareOther, true},
      {{86, 1326}, ShareRefused, ShareReconnect, ShareRefused, true},
      {{1219}, ShareConflict, ShareReconnect, ShareOther, true},
      {{1317, 1327, 1330, 1331, 1385, 1907}, ShareOther, ShareOther, ShareRefused, false},
      {{5, 1117, 9999}, ShareOther, ShareOther, ShareOther, false},
  };
  for (const Row& r : rows) {
    for (uint32_t code : r.codes) {
      for (bool cached : {false, true}) {
        // LastTransient stays zero, so the backoff plays no part and cached alone decides the
        // retry.
        ShareAttempt a{.CachedHit = cached, .Code = code};
        a.Step = StepConnect;
        EXPECT_EQ(Decide(a), (SharePlan{r.connect, false})) << code;
        a.Step = StepLogon;
        EXPECT_EQ(Decide(a), (SharePlan{r.logon, false})) << code;
        a.Step = StepDescribe;
        EXPECT_EQ(Decide(a), (SharePlan{r.describe, cached && r.describe_retries})) << code;
        // The enum has int as its fixed underlying type, so 7 is a valid value to hold although no
        // step has that name.
        a.Step = static_cast<ShareStep>(7);  // any other step reads as describe
        EXPECT_EQ(Decide(a), (SharePlan{r.describe, cached && r.describe_retries})) << code;
      }
    }
  }
}

// Code 64 on a cached read would be retried, so the backoff alone decides these rows. A backoff of
// 0 falls back to the 60 second setting: 59 seconds blocks the retry, 60 allows it. With a backoff
// of 5 seconds the change comes between 4 and 5.
TEST(ShareDecide, BackoffEdge) {
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  struct Case {
    Clock::time_point last;
    Duration since;
    Duration backoff;
    bool retry;
  };
  const Case cases[] = {
      {{}, seconds(0), Duration(0), true},  // no transient noted
      {t0, seconds(59), Duration(0), false},
      {t0, seconds(60), Duration(0), true},
      {t0, seconds(61), Duration(0), true},
      {t0, seconds(4), seconds(5), false},
      {t0, seconds(5), seconds(5), true},
  };
  for (const Case& c : cases) {
    ShareAttempt a{.CachedHit = true, .Step = StepDescribe, .Code = 64, .LastTransient = c.last,
                   .Now = t0 + c.since, .Backoff = c.backoff};
    EXPECT_EQ(Decide(a).Retry, c.retry) << c.since.count();
  }
}

TEST(ShareDecide, BackoffReadsTheClockAndTheSetting) {
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  ScopedClock clock(t0 + seconds(30));
  // Now and Backoff are left at zero, so the clock and the global setting are read on each call
  // and the same attempt can change its answer.
  ShareAttempt a{.CachedHit = true, .Step = StepDescribe, .Code = 64, .LastTransient = t0};
  // The note is 30 seconds old, which is less than 60.
  EXPECT_TRUE(a.inBackoff());
  const Duration saved = ShareReconnectBackoff;
  // With the setting at 10 seconds, the same 30 seconds are past the backoff.
  ShareReconnectBackoff = seconds(10);
  EXPECT_FALSE(a.inBackoff());
  // Restored before the clock moves, so the last check tests 60 against 60 and not against 10.
  // Other tests in this process rely on the 60 seconds as well.
  ShareReconnectBackoff = saved;
  clock.Advance(seconds(30));
  EXPECT_FALSE(a.inBackoff());
}

TEST(ShareDecide, Messages) {
  const std::string s = "\\\\srv\\share";
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  // Now is one second after t0, so backoff = true puts the attempt well inside the 60 seconds and
  // false leaves no note at all.
  auto at = [&](ShareStep step, uint32_t code, bool cached = false, bool backoff = false) {
    return ShareAttempt{.CachedHit = cached, .Step = step, .Code = code,
                        .LastTransient = backoff ? t0 : Clock::time_point{}, .Now = t0 + seconds(1)};
  };
  const Error detail = Error::New("disk on fire");
  struct Case {
    ShareAttempt a;
    // Given directly instead of taken from Decide. That allows pairs Decide does not produce, such
    // as 1312 or 5 with ShareReconnect, which are needed to reach those texts in shareCodeText.
    ShareDecision d;
    bool reconnected;
    std::string user;
    Error detail;
    std::string want;
  };
  // The rows for one decision differ in the parts that change the sentence: reconnected, the
  // backoff note, a blank user or the detail. The last two rows differ in the detail alone, and
  // without it the sentence ends at "failed".
  const Case cases[] = {
      {at(StepConnect, 0), ShareOK, false, "bob", {}, ""},
      {at(StepDescribe, 64, true), ShareReconnect, true, "bob", {},
       "reading \\\\srv\\share after reconnecting as \"bob\": the share is still not readable: the server closed "
       "the connection"},
      {at(StepDescribe, 58, true, true), ShareReconnect, false, "bob", {},
       "reading \\\\srv\\share after connecting as \"bob\" failed: the session to that share is gone (the server "
       "stopped answering correctly), and it was not reconnected yet because the previous session is still being "
       "released"},
      {at(StepDescribe, 59), ShareReconnect, false, "", {},
       "reading \\\\srv\\share after connecting as this host's machine account failed: the session to that share "
       "is gone (the share reported an unexpected network error); the next check will connect again"},
      {at(StepDescribe, 1326, true), ShareReconnect, true, "bob", {},
       "reading \\\\srv\\share after reconnecting as \"bob\": the share is still not readable: the session "
       "underneath is no longer the one that was connected"},
      {at(StepDescribe, 1219, true), ShareReconnect, true, "bob", {},
       "reading \\\\srv\\share after reconnecting as \"bob\": the share is still not readable: the connection to "
       "that server now belongs to a different account"},
      {at(StepDescribe, 1312, true), ShareReconnect, true, "bob", {},
       "reading \\\\srv\\share after reconnecting as \"bob\": the share is still not readable: the previous "
       "session is still being released"},
      {at(StepDescribe, 2250, true), ShareReconnect, true, "bob", {},
       "reading \\\\srv\\share after reconnecting as \"bob\": the share is still not readable: the connection to "
       "the share is gone"},
      {at(StepDescribe, 5, true), ShareReconnect, true, "bob", {},
       "reading \\\\srv\\share after reconnecting as \"bob\": the share is still not readable: the platform "
       "reported an error"},
      {at(StepConnect, 1326), ShareRefused, false, "bob", {},
       "connecting to \\\\srv\\share as \"bob\" was refused: wrong password, or the account is disabled or locked"},
      {at(StepLogon, 1331), ShareRefused, false, "bob", {},
       "cannot give \\\\srv\\share its own logon session as bob: the account is disabled. Nothing was sent to "
       "the server, so this is not another program's connection to it"},
      {at(StepConnect, 1219), ShareConflict, false, "bob", {},
       "connecting to \\\\srv\\share as \"bob\" failed: Windows already holds a session to \\\\srv under a "
       "different account, so the share is already connected under different credentials; this host cannot use "
       "two accounts on one server. Run Get-SmbConnection -ServerName srv to see which account holds it"},
      {at(StepLogon, 1312), ShareTransient, false, "bob", {},
       "giving \\\\srv\\share its own logon session as \"bob\" failed: the previous session to that share is "
       "still being released; the next check will try again"},
      {at(StepConnect, 67), ShareNotFound, false, "bob", {},
       "connecting to \\\\srv\\share as \"bob\" failed: the server answered, but not that share"},
      {at(StepConnect, 5), ShareOther, false, "bob", detail,
       "connecting to \\\\srv\\share as \"bob\" failed: disk on fire"},
      {at(StepConnect, 5), ShareOther, false, "bob", {}, "connecting to \\\\srv\\share as \"bob\" failed"},
  };
  for (const Case& c : cases) {
    // Retry is false throughout because the message does not depend on it.
    EXPECT_EQ(ShareErrorMessage(s, c.user, c.a, SharePlan{c.d, false}, c.reconnected, c.detail), c.want);
  }
}

TEST(ShareDecide, LogonFailureCauses) {
  struct Case {
    uint32_t code;
    std::string cause;
  };
  // Code 5 has no case of its own and shows the general cause. The rest name the cause the user
  // can act on, and 86 and 1326 share one.
  const Case cases[] = {
      {86, "the account name or password is wrong"},
      {1326, "the account name or password is wrong"},
      {1317, "there is no such account"},
      {1327, "the account is restricted, or not allowed to log on here"},
      {1330, "the password has expired"},
      {1331, "the account is disabled"},
      {1385, "the account is not granted the right to log on with these credentials"},
      {1907, "the password must be changed before it can be used"},
      {5, "Windows refused the logon"},
  };
  for (const Case& c : cases) {
    // A blank account is shown as "the machine account". This sentence shows names without quotes,
    // unlike the step texts.
    EXPECT_EQ(LogonFailureMessage("\\\\srv\\a", " ", c.code),
              "cannot give \\\\srv\\a its own logon session as the machine account: " + c.cause +
                  ". Nothing was sent to the server, so this is not another program's connection to it");
  }
}

TEST(ShareDecide, StepTexts) {
  // reconnected is true here and changes nothing, because the step is a connect.
  EXPECT_EQ(shareStepText("\\\\s\\a", "bob", StepConnect, true), "connecting to \\\\s\\a as \"bob\"");
  EXPECT_EQ(shareStepText("\\\\s\\a", "", StepLogon, false),
            "giving \\\\s\\a its own logon session as this host's machine account");
  // A quote inside the name is escaped, so the end of the name stays clear in the sentence.
  EXPECT_EQ(shareStepText("\\\\s\\a", "b\"o", StepDescribe, false), "reading \\\\s\\a after connecting as \"b\\\"o\"");
}

TEST(ShareDecide, CodesOfErrors) {
  // Wrapping adds text but keeps the code reachable, which lets describeShare take it from an
  // error after the fact.
  EXPECT_EQ(errnoCode(syscallErr(1326).Wrap("logon")), 1326u);
  // No Windows code inside gives 0, the same value as success.
  EXPECT_EQ(errnoCode(Error::New("plain")), 0u);
  EXPECT_EQ(syscallErr(5).Message(), "Access is denied.");
  EXPECT_EQ(syscallErr(64).Message(), "The specified network name is no longer available.");
}

}  // namespace
}  // namespace vellbrim::local
