/*
 * Checks which errors count as worth another attempt, how marks and time-outs wrap an error
 * without hiding it, how the in-session retry loop counts and stops, and how a run's warnings
 * outlive a reset. The errors come from two small helpers, one for a status answered by the server
 * and one for a failure of the network layers, or are built from plain text to show that wording
 * alone is judged more strictly. The retry tests depend on global wait lengths, which their
 * fixture shortens and puts back.
 */
#include "pbs/retry.h"

#include <gtest/gtest.h>

#include "core/block_image.h"
#include "httpc/net_error.h"
#include "pbs/api.h"

namespace vellbrim::pbs {
namespace {

Error Api(int status, std::string msg) { return Error::Of(APIError{status, std::move(msg)}); }

Error Net(std::string op, std::string cause, bool timeout = false) {
  return httpc::NetErr(httpc::NetError{.Op = std::move(op),
                                       .Addr = "pbs.example:8007",
                                       .Cause = std::move(cause),
                                       .Timeout = timeout,
                                       .CertError = 0});
}

TEST(RetryableTest, Table) {
  // Shared by two rows, so the marked and the unmarked form carry the same chain.
  const Error read_eof = ErrUnexpectedEndOfData.Wrap("read at 4194304");
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The server range is tested at its upper edge: 599 is retried, 600 is not, and 429 is the one
  // status below 500 that is. A bare deadline wants false, but the chunk time-out around the same
  // deadline wants true, so the outer sentinel has to win over the cause it wraps.
  const Case cases[] = {
      {"success", {}, false},
      {"404", Api(404, "not found"), false},
      {"400 with eof text", Api(400, "unexpected EOF"), false},
      {"401", Api(401, "authentication failed"), false},
      {"429", Api(429, "slow down"), true},
      {"500", Api(500, "oops"), true},
      {"503 wrapped", Api(503, "busy").Wrap("upload chunk x"), true},
      {"599", Api(599, ""), true},
      {"600", Api(600, ""), false},
      // The image source's end of data is not a network failure, marked or not.
      {"read error unwrapped", read_eof, false},
      {"read error marked", NonRetryable(read_eof), false},
      {"marked deep in chain", NonRetryable(Api(503, "busy")).Wrap("outer"), false},
      {"canceled", ErrCanceled.Wrap("call"), false},
      {"deadline", ErrDeadlineExceeded, false},
      {"chunk timeout wrapping a deadline", ChunkTimeoutError(ErrDeadlineExceeded), true},
      {"connection reset", Error::New("read: Connection reset by peer"), true},
      {"broken pipe", Error::New("write: Broken pipe"), true},
      {"http2 prefix", Error::New("http2: stream closed"), true},
      {"http2 without blank", Error::New("http2 is fine"), false},
      // Failures of the network layers count by their type, wrapped or not.
      {"network read", Net("read", "Connection timed out"), true},
      {"network eof", Net("read upgrade reply", "unexpected eof").Wrap("start backup vm/1"), true},
      {"tls handshake", Net("tls: handshake with pbs.example:8007", "bad record"), true},
      {"dial", Net("dial tcp pbs.example:8007", "connect: No route to host"), true},
      // A text that merely looks like one is not.
      {"text with read: ", Error::New("load manifest: read: field \"files\" is missing"), false},
      {"text with tls: ", Error::New("config: tls: unknown key"), false},
      {"text with eof", Error::New("manifest: unexpected EOF in string"), false},
      {"text with dial tcp ", Error::New("hook dial tcp 1.2.3.4 failed"), false},
      {"i/o timeout", Error::New("dial tcp: i/o timeout"), true},
      {"refused", Error::New("connect: Connection refused"), true},
      {"no such host", Error::New("lookup x: no such host"), true},
      {"unreachable", Error::New("connect: Network is unreachable"), true},
      {"idle", Error::New("server closed idle connection"), true},
      {"plain failure", Error::New("image archive name must end in .fidx"), false},
  };
  // One loop serves all rows, so the name and message are printed to tell which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(Retryable(c.err), c.want) << c.name << ": " << c.err.Message();
  }
}

TEST(GroupLockedTest, Table) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // Neither the status nor the text is enough alone: the taken folder is a 400 without a lock, and
  // "lock poisoned" speaks of one under a 500. The wrapped row needs the server's error to be
  // found through the chain.
  const Case cases[] = {
      {"server's refusal", Api(400, "another backup is already running"), true},
      {"wrapped", Api(400, "another backup is already running").Wrap("start backup host/a"), true},
      {"lock text", Api(400, "unable to acquire lock on backup group"), true},
      {"taken folder", Api(400, "backup directory already exists."), false},
      {"owner check", Api(400, "backup owner check failed (a != b)"), false},
      {"other status", Api(500, "lock poisoned"), false},
      // A local failure whose text merely holds the letters.
      {"not from the server", Error::New("read block 7: short read"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(GroupLocked(c.err), c.want) << c.name;
}

TEST(RetryableTest, MarksKeepTextAndCause) {
  const Error inner = Api(503, "busy");
  // The mark adds no words, and both the identity test and the typed lookup still reach the inner
  // error.
  const Error marked = NonRetryable(inner);
  EXPECT_EQ(marked.Message(), inner.Message());
  EXPECT_TRUE(Is(marked, inner));
  ASSERT_NE(As<APIError>(marked), nullptr);
  // Success must stay success, or marking a result unchecked would turn a good upload into a
  // failed one.
  EXPECT_TRUE(NonRetryable({}).ok());

  // Both errors must be reachable from the one value: the chunk sentinel makes it retryable, the
  // deadline tells the cause.
  const Error t = ChunkTimeoutError(ErrDeadlineExceeded);
  EXPECT_EQ(t.Message(), "chunk upload timed out: context deadline exceeded");
  EXPECT_TRUE(Is(t, errChunkTimeout));
  EXPECT_TRUE(Is(t, ErrDeadlineExceeded));
  EXPECT_TRUE(timedOut(ErrDeadlineExceeded.Wrap("call fixed_chunk")));
  EXPECT_TRUE(timedOut(Net("write", "i/o timeout", true)));
  EXPECT_FALSE(timedOut(Net("read", "Connection reset by peer")));
  // Quoting the deadline's wording does not make a time-out; the error has to be in the chain.
  EXPECT_FALSE(timedOut(Error::New("hook: context deadline exceeded, said the script")));
  EXPECT_FALSE(timedOut(ErrCanceled));
}

// The waits are globals that other tests in the same program also see, so each test saves them
// first and restores them afterwards.
class RetryUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {uploadBackoff, uploadMaxBackoff};
    uploadBackoff = std::chrono::milliseconds(1);
    uploadMaxBackoff = std::chrono::milliseconds(2);
  }
  void TearDown() override { std::tie(uploadBackoff, uploadMaxBackoff) = saved_; }
  std::pair<Duration, Duration> saved_;
};

// With uploadAttempts at 5, a call that always fails runs five times but counts four retries. The
// fifth failure is returned, not retried, so the callback sees attempts 1 to 4 and the final text
// carries the number 5.
TEST_F(RetryUploadTest, FiveFailuresRetryFourTimes) {
  std::vector<int> seen;
  int calls = 0;
  RetryOutcome out = retryUpload(
      Context::Background(), [&](int attempt, const Error&) { seen.push_back(attempt); },
      [&] { return Api(503, fmt::format("busy {}", ++calls)); });
  EXPECT_EQ(out.retries, 4);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(out.err.Message(), "pbs: HTTP 503: busy 5");
}

TEST_F(RetryUploadTest, StopsOnSuccessPermanentErrorsAndInPlaceRefusal) {
  int calls = 0;
  // Calls 1 and 2 fail and call 3 succeeds, which makes two retries. The null callback shows that
  // on_retry may be left out.
  RetryOutcome ok = retryUpload(Context::Background(), nullptr,
                                [&] { return ++calls < 3 ? Api(500, "x") : Error(); });
  EXPECT_EQ(ok.retries, 2);
  EXPECT_TRUE(ok.err.ok());

  calls = 0;
  RetryOutcome perm = retryUpload(Context::Background(), nullptr, [&] {
    ++calls;
    return Api(400, "bad");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(perm.retries, 0);

  calls = 0;
  // A reset connection is Retryable, but this in_place accepts only errors holding a server's
  // answer, so the loop stops after one call. The error comes back unmarked, which leaves the
  // caller free to try again in a new session.
  RetryOutcome lost = retryUpload(
      Context::Background(), nullptr,
      [&] {
        ++calls;
        return Error::New("connection reset");
      },
      [](const Error& e) { return As<APIError>(e) != nullptr; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Retryable(lost.err));
}

TEST_F(RetryUploadTest, CancelledContextGivesItsError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling inside the attempt ends the context before the loop can wait. The outcome then
  // holds the context's error instead of the 503, and no retry is counted.
  RetryOutcome out = retryUpload(ctx, nullptr, [&] {
    cancel({});
    return Api(503, "busy");
  });
  EXPECT_TRUE(Is(out.err, ErrCanceled));
  EXPECT_EQ(out.retries, 0);
}

TEST(RunWarningsTest, KeepAddResetAll) {
  // Blanks and repeats in the base list are dropped, so these three entries leave one.
  RunWarnings w = NewRunWarnings({"base", "", "base"});
  w.Add("disk 1 skipped");
  w.Keep("disk 1 skipped");  // already in this attempt's list
  w.Keep("");
  // Zero restarts give an empty text, which Keep ignores, so a caller need not check the count
  // first.
  w.Keep(RestartWarning(0));
  EXPECT_EQ(w.All(), (std::vector<std::string>{"base", "disk 1 skipped"}));
  w.Reset();
  // Kept after the reset, the disk warning belongs to the lasting list and comes before "slow",
  // whose second Add is dropped.
  w.Keep("disk 1 skipped");
  w.Add("slow");
  w.Add("slow");
  EXPECT_EQ(w.All(), (std::vector<std::string>{"base", "disk 1 skipped", "slow"}));
}

TEST(RunWarningsTest, RestartWarningText) {
  EXPECT_EQ(RestartWarning(0), "");
  EXPECT_EQ(RestartWarning(2),
            "the PBS connection was lost and the backup restarted 2 time(s); only chunks in the "
            "group's previous "
            "snapshot could be reused, so data uploaded by a lost attempt was sent again");
}

}  // namespace
}  // namespace vellbrim::pbs
