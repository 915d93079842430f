#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdresults/queue.h"
#include "cmdresults/result.h"
#include "cmdresults/tracker.h"
#include "core/json_read.h"

namespace vellbrim::cmdresults {
namespace {

TEST(ResultTest, JsonOmitsEmptyErrorAndReadsBack) {
  JsonWriter w;
  Result{7, true, ""}.WriteJson(w);
  EXPECT_EQ(w.str(), R"({"id":7,"ok":true})");
  JsonWriter f;
  Result{8, false, "no <vm>"}.WriteJson(f);
  EXPECT_EQ(f.str(), R"({"id":8,"ok":false,"error":"no \u003cvm\u003e"})");

  auto back = DecodeResult(*ParseJson(R"({"ID":8,"ok":false,"error":"no <vm>","x":1})"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Result{8, false, "no <vm>"}));
  EXPECT_FALSE(DecodeResult(*ParseJson(R"({"id":"8"})")).has_value());
  EXPECT_FALSE(DecodeResult(*ParseJson(R"([1])")).has_value());
}

TEST(QueueTest, ResultsTakeTurnsThenTheLastDeliveredIsTheEcho) {
  Queue q;
  EXPECT_FALSE(q.Head().has_value());
  Result a{1, true, ""}, b{2, false, "refused"};
  ASSERT_TRUE(q.Add(a));
  ASSERT_TRUE(q.Add(b));
  EXPECT_FALSE(q.Add(a));
  EXPECT_EQ(q.IDs(), (std::vector<int64_t>{1, 2}));

  std::vector<int64_t> carried;
  for (int i = 0; i < 6; i++) {
    auto head = q.Head();
    ASSERT_TRUE(head.has_value());
    carried.push_back(head->ID);
    EXPECT_TRUE(q.Settle(head->ID));
  }
  EXPECT_EQ(carried, (std::vector<int64_t>{1, 2, 1, 2, 1, 2}));
  EXPECT_EQ(q.Len(), 0);
  EXPECT_EQ(q.Head(), b);
  EXPECT_FALSE(q.Settle(1));
  EXPECT_FALSE(q.Settle(2));
  EXPECT_FALSE(q.Add(a));
  EXPECT_FALSE(q.Add(b));
  EXPECT_EQ(q.Head(), b);
}

TEST(QueueTest, IgnoresIdsOfZeroOrLess) {
  Queue q;
  EXPECT_FALSE(q.Add({0, true, ""}));
  EXPECT_FALSE(q.Add({-3, true, ""}));
  EXPECT_FALSE(q.Settle(0));
  EXPECT_FALSE(q.Settle(5));
  EXPECT_EQ(q.Len(), 0);
}

TEST(TrackerTest, AnswersEachIdOnce) {
  auto t = NewTracker();
  int calls = 0;
  auto set = [&] { calls++; };

  // Take twice, and after an answer.
  EXPECT_TRUE(t->Take(1));
  EXPECT_FALSE(t->Take(1));
  t->Answer(1);
  EXPECT_FALSE(t->Take(1));

  // Answer of an id never taken records nothing.
  t->Answer(2);
  EXPECT_TRUE(t->Take(2));

  // AnswerIfOpen: open, answered, never taken, no set.
  EXPECT_TRUE(t->AnswerIfOpen(2, set));
  EXPECT_FALSE(t->AnswerIfOpen(2, set));
  EXPECT_FALSE(t->AnswerIfOpen(9, set));
  EXPECT_TRUE(t->Take(3));
  EXPECT_FALSE(t->AnswerIfOpen(3, nullptr));
  EXPECT_EQ(calls, 1);

  // Ids of 0 or less are never taken.
  EXPECT_FALSE(t->Take(0));
  EXPECT_FALSE(t->Take(-1));
  EXPECT_FALSE(t->AnswerIfOpen(0, set));
}

TEST(TrackerTest, OpenAndForget) {
  auto t = NewTracker();
  EXPECT_FALSE(t->Open(4));
  ASSERT_TRUE(t->Take(4));
  ASSERT_TRUE(t->Take(5));
  EXPECT_TRUE(t->Open(4));
  // A forgotten id is taken afresh, behind the others.
  t->Forget(4);
  EXPECT_FALSE(t->Open(4));
  EXPECT_TRUE(t->Take(4));
  // An answered id is not forgotten.
  t->Answer(5);
  t->Forget(5);
  EXPECT_FALSE(t->Open(5));
  EXPECT_FALSE(t->Take(5));
  EXPECT_EQ(t->AnswerOpen([](int64_t) {}), (std::vector<int64_t>{4}));
}

TEST(TrackerTest, AnswerOpenSkipsAnsweredIdsInOrder) {
  auto t = NewTracker();
  for (int64_t id : {30, 10, 20}) ASSERT_TRUE(t->Take(id));
  t->Answer(10);
  EXPECT_TRUE(t->AnswerOpen(nullptr).empty());
  std::vector<int64_t> called;
  EXPECT_EQ(t->AnswerOpen([&](int64_t id) { called.push_back(id); }),
            (std::vector<int64_t>{30, 20}));
  EXPECT_EQ(called, (std::vector<int64_t>{30, 20}));
  EXPECT_TRUE(t->AnswerOpen([&](int64_t id) { called.push_back(id); }).empty());
  EXPECT_FALSE(t->AnswerIfOpen(30, [] {}));
}

// Answered ids stay known for the last kAnsweredKept answers, whichever way
// they were answered; an open id stays known however many pass it.
TEST(TrackerTest, KeepsTheLastAnsweredIdsAndEveryOpenOne) {
  auto t = NewTracker();
  ASSERT_TRUE(t->Take(1));   // answered first, pushed out first
  ASSERT_TRUE(t->Take(2));   // stays open throughout
  t->Answer(1);
  ASSERT_TRUE(t->Take(3));
  ASSERT_TRUE(t->AnswerIfOpen(3, [] {}));
  const int64_t first = 100;
  for (int64_t id = first; id < first + static_cast<int64_t>(kAnsweredKept) - 2; ++id) {
    ASSERT_TRUE(t->Take(id));
    t->Answer(id);
  }
  // 1 and 3 are still among the last kAnsweredKept answers.
  EXPECT_FALSE(t->Take(1));
  EXPECT_FALSE(t->Take(3));
  ASSERT_TRUE(t->Take(9000));
  t->Answer(9000);
  EXPECT_TRUE(t->Take(1));  // pushed out: a new id again
  EXPECT_FALSE(t->Take(3));
  EXPECT_FALSE(t->Take(first));
  EXPECT_TRUE(t->Open(2));
  EXPECT_EQ(t->AnswerOpen([](int64_t) {}), (std::vector<int64_t>{2, 1}));
}

}  // namespace
}  // namespace vellbrim::cmdresults
