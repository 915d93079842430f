/*
 * Checks decodeResult on its own with fixed bodies, then Client::API end to end against a test
 * server. There a test sets handler_->rest to choose the reply and reads handler_->requests() to
 * see what was sent. Together they fix how queries are encoded, which replies count as errors and
 * what happens to replies that are too long or too slow.
 */
#include "pbs/api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pbs/test_server_test.h"

namespace vellbrim::pbs {
namespace {

using testing::Request;
using testing::Response;
using testing::ServerTest;

TEST(DecodeResultTest, Envelope) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool want_result;
    std::string want_error;  // empty: success
    nlohmann::json want;     // the result object afterwards
  };
  // The result starts as this string, so a write shows up even where the call fails or finds no
  // data.
  const nlohmann::json untouched = "untouched";
  const Case cases[] = {
      {"data", 200, R"({"data":{"a":1},"errors":{}})", true, "", {{"a", 1}}},
      {"null data", 200, R"({"data":null})", true, "", untouched},
      {"no data", 201, R"({"other":1})", true, "", untouched},
      {"empty body with result", 200, "", true, "pbs: bad response: ", untouched},
      {"empty body without result", 200, "", false, "", untouched},
      {"not an object", 200, "[1]", true, "pbs: bad response: ", untouched},
      {"invalid utf-8", 200, "{\"data\":\"Z\xfcrich\"}", true, "", "Z\xef\xbf\xbdrich"},
      {"error status", 404, "  no such thing \r\n", true, "pbs: HTTP 404: no such thing", untouched},
  };
  for (const Case& c : cases) {
    nlohmann::json result = untouched;
    Error err = decodeResult(c.status, c.body, c.want_result ? &result : nullptr);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // Only the start is compared, since the rest of a parse error is the JSON parser's own
      // wording.
      EXPECT_TRUE(err.Message().starts_with(c.want_error)) << c.name << ": " << err.Message();
    }
    EXPECT_EQ(result, c.want) << c.name;
  }
}

TEST(DecodeResultTest, APIErrorIsFoundThroughWraps) {
  // Each Wrap puts its text in front, so the last one applied comes first in the message.
  Error err = decodeResult(503, "busy\n", nullptr).Wrap("upload blob x.blob").Wrap("finish");
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(api->Msg, "busy");
  EXPECT_EQ(err.Message(), "finish: upload blob x.blob: pbs: HTTP 503: busy");
}

class APITest : public ServerTest {};

TEST_F(APITest, GetCarriesQueryInURLAndPostAsForm) {
  Client c = MakeClient();
  nlohmann::json out;
  handler_->rest = [](const Request&) { return Response{.body = R"({"data":[1,2]})"}; };
  // The keys are given as b, a but must arrive sorted, and in the value "1 +" the space becomes
  // "+" and the plus sign "%2B".
  ASSERT_FALSE(c.API(Context::Background(), "GET", "/x/y", {{"b", {"2"}}, {"a", {"1 +"}}}, &out));
  EXPECT_EQ(out, nlohmann::json::array({1, 2}));
  ASSERT_FALSE(c.API(Context::Background(), "GET", "/plain", {}, nullptr));
  ASSERT_FALSE(c.API(Context::Background(), "POST", "/form", {{"name", {"a/b"}}}, nullptr));
  ASSERT_FALSE(c.API(Context::Background(), "POST", "/empty", {}, nullptr));

  auto reqs = handler_->requests();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].raw_target, "/api2/json/x/y?a=1+%2B&b=2");
  EXPECT_EQ(reqs[0].headers.at("authorization"), "PBSAPIToken=user@pbs!tok:s3cret%2F+%20x");
  EXPECT_EQ(reqs[0].headers.at("user-agent"), "vellbrim/0.1");
  EXPECT_EQ(reqs[1].raw_target, "/api2/json/plain");
  EXPECT_EQ(reqs[2].raw_target, "/api2/json/form");
  EXPECT_EQ(reqs[2].body, "name=a%2Fb");
  EXPECT_EQ(reqs[2].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[3].method, "POST");
  EXPECT_TRUE(reqs[3].body.empty());
  // A POST without a query has no form to describe, so it carries neither a body nor a content
  // type.
  EXPECT_FALSE(reqs[3].headers.contains("content-type"));
}

TEST_F(APITest, ErrorStatusGivesAPIError) {
  Client c = MakeClient();
  handler_->rest = [](const Request&) {
    // The body is plain text with outer whitespace: it must be trimmed and not parsed as JSON.
    return Response{.status = 403, .content_type = "text/plain", .body = " permission check failed\n"};
  };
  Error err = c.API(Context::Background(), "GET", "/x", {}, nullptr);
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr) << err.Message();
  EXPECT_EQ(api->Status, 403);
  EXPECT_EQ(err.Message(), "pbs: HTTP 403: permission check failed");
}

// Pins the limit from both sides: a target of 3057 + 15 = 3072 characters passes and one more
// gives 414. The refusal is an ordinary reply, so it surfaces as an APIError.
TEST_F(APITest, OverlongRequestLineIsRefused) {
  Client c = MakeClient();
  // "/api2/json/t?q=" is 15 characters of the target.
  EXPECT_FALSE(c.API(Context::Background(), "GET", "/t", {{"q", {std::string(3072 - 15, 'a')}}},
                     nullptr));
  Error err = c.API(Context::Background(), "GET", "/t", {{"q", {std::string(3073 - 15, 'a')}}},
                    nullptr);
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr) << err.Message();
  EXPECT_EQ(api->Status, 414);
}

TEST_F(APITest, ReplyIsCutAtTheBound) {
  Client c = MakeClient();
  handler_->rest = [](const Request&) {
    // The wrapping adds 11 bytes to the bound, so the cut falls inside the string and leaves the
    // JSON unterminated. That fails the call which wants a result, but not the later one which
    // passes none.
    std::string body = R"({"data":")" + std::string(kMaxReplyBytes, 'x') + R"("})";
    return Response{.body = std::move(body)};
  };
  nlohmann::json out;
  Error err = c.API(Context::Background(), "GET", "/big", {}, &out);
  // The printed message is shortened because it could otherwise carry a huge body.
  EXPECT_TRUE(err.Message().starts_with("pbs: bad response: ")) << err.Message().substr(0, 200);
  EXPECT_FALSE(c.API(Context::Background(), "GET", "/big", {}, nullptr));
}

TEST_F(APITest, CancelledContextEndsTheCall) {
  Client c = MakeClient();
  handler_->rest = [](const Request&) {
    return testing::Delayed(std::chrono::seconds(30), R"({"data":1})");
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The jthread joins when it goes out of scope, so cancel has run before the context and the
  // client are destroyed. The 100 ms give the call time to start, far below the 30 s the reply
  // would take.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel({});
  });
  Error err = c.API(ctx, "GET", "/slow", {}, nullptr);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
}

}  // namespace
}  // namespace vellbrim::pbs
