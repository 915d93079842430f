/*
 * Checks that an Error keeps its text and its causes through Wrap, Join, WithCause and Of. The
 * tests build a short chain, compare the text Message gives for it, then search it with Is for a
 * sentinel or with As for a typed payload. ErrTestSentinel is the shared search target.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace vellbrim {
namespace {

const Error ErrTestSentinel = Error::Sentinel("sentinel");

struct StatusError {
  int status;
  std::string msg;
  std::string Text() const { return fmt::format("status {}: {}", status, msg); }
};

TEST(Error, WrapKeepsCauseReachable) {
  Error e = ErrTestSentinel.Wrap("inner").Wrapf("outer {}", 7);
  EXPECT_EQ(e.Message(), "outer 7: inner: sentinel");
  EXPECT_TRUE(Is(e, ErrTestSentinel));
  // Equal text is not enough: New makes another node, and SameAs compares node pointers.
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrTestSentinel));
  EXPECT_FALSE(Error().Wrap("x"));
}

TEST(Error, JoinKeepsNonEmptyAndFindsEach) {
  Error typed = Error::Of(StatusError{503, "busy"});
  // The empty errors must add nothing, not even a newline, to the joined text.
  Error j = Join({Error(), ErrTestSentinel.Wrap("a"), Error(), typed.Wrap("b")});
  EXPECT_EQ(j.Message(), "a: sentinel\nb: status 503: busy");
  EXPECT_TRUE(Is(j.Wrap("top"), ErrTestSentinel));
  // The wrapped temporary is gone after this statement; se stays valid because typed still shares
  // ownership of the payload.
  const StatusError* se = As<StatusError>(j.Wrap("top"));
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status, 503);
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(As<StatusError>(ErrTestSentinel), nullptr);
}

// A payload that says which sentinels it stands for.
struct CodeError {
  int code;
  std::string Text() const { return fmt::format("code {}", code); }
  // Says yes to one pair alone, code 2 with ErrTestSentinel; another sentinel with the same text
  // is a different node and gets false.
  bool Is(const Error& target) const { return code == 2 && target.SameAs(ErrTestSentinel); }
};

TEST(Error, PayloadDecidesWhichSentinelItMatches) {
  Error two = Error::Of(CodeError{2});
  EXPECT_EQ(two.Message(), "code 2");
  EXPECT_TRUE(Is(two, ErrTestSentinel));
  EXPECT_TRUE(Is(Join({Error::New("other"), two.Wrap("open x")}).Wrap("run"), ErrTestSentinel));
  EXPECT_TRUE(Is(Error::WithCause("backup failed", two), ErrTestSentinel));
  EXPECT_FALSE(Is(two, Error::Sentinel("sentinel")));
  EXPECT_FALSE(Is(Error::Of(CodeError{3}).Wrap("open x"), ErrTestSentinel));
  // A payload without Is matches by identity alone.
  EXPECT_FALSE(Is(Error::Of(StatusError{2, "x"}), ErrTestSentinel));
}

TEST(Error, WithCauseHasOwnText) {
  Error e = Error::WithCause("backup failed", ErrTestSentinel);
  EXPECT_EQ(e.Message(), "backup failed");
  EXPECT_TRUE(Is(e, ErrTestSentinel));
}

}  // namespace
}  // namespace vellbrim
