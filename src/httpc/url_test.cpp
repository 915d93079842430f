#include "httpc/url.h"

#include <gtest/gtest.h>

namespace vellbrim::httpc {
namespace {

TEST(UrlTest, EscapingAndFormEncoding) {
  Values q{{"z", {"1"}}, {"a b", {"x y", "&=/"}}, {"m", {"~-._"}}};
  EXPECT_EQ(EncodeForm(q), "a+b=x+y&a+b=%26%3D%2F&m=~-._&z=1");
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EscapePathSegment("a/b c+d:e=f@g%$&"), "a%2Fb%20c+d:e=f@g%25$&");
  EXPECT_EQ(EscapeQueryComponent("\xff+"), "%FF%2B");
}

TEST(UrlTest, SplitUrl) {
  auto p = SplitUrl("HTTPS://[FD00::1]/x");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "fd00::1");
  EXPECT_EQ(p->port, "443");
  EXPECT_EQ(SplitUrl("http://h.example:81/")->port, "81");
  EXPECT_FALSE(SplitUrl("no scheme").has_value());
}

TEST(UrlTest, RedactedHidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:secret@h.example/p?q=1", "https://u:xxxxx@h.example/p?q=1"},
      {"https://u:p@ss@h.example:8443/", "https://u:xxxxx@h.example:8443/"},
      {"https://u@h.example/", "https://u@h.example/"},
      {"https://h.example/a@b", "https://h.example/a@b"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redacted(in), want) << in;
}

}  // namespace
}  // namespace vellbrim::httpc
