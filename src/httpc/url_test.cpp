#include "httpc/url.h"

#include <gtest/gtest.h>

namespace vellbrim::httpc {
namespace {

TEST(UrlTest, EscapingAndFormEncoding) {
  Values q{{"z", {"1"}}, {"a b", {"x y", "&=/"}}, {"m", {"~-._"}}};
  EXPECT_EQ(EncodeForm(q), "a+b=x+y&a+b=%26%3D%2F&m=~-._&z=1");
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EscapePathSegment("a/b c+d:e=f@g%$&"), "a%2Fb%20c+d:e=f@g%25$&");
  EXPECT_EQ(EscapePath("/a b/c,d;e?"), "/a%20b/c,d;e%3F");
  EXPECT_EQ(EscapeQueryComponent("\xff+"), "%FF%2B");
}

TEST(UrlTest, ParseQuery) {
  Values got = ParseQuery("a=1&b=x+y%26&a=&&c&a=%3Cb%3E&bad=%zz&semi=1;2&%41=+");
  Values want{{"a", {"1", "", "<b>"}}, {"b", {"x y&"}}, {"c", {""}}, {"A", {" "}}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ParseQuery("").empty());
  EXPECT_EQ(ParseQuery(EncodeForm({{"k", {"\x01\n\xff \"'"}}})), (Values{{"k", {"\x01\n\xff \"'"}}}));
}

TEST(UrlTest, SplitUrl) {
  auto p = SplitUrl("HTTPS://[FD00::1]/x");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "fd00::1");
  EXPECT_EQ(p->port, "443");
  EXPECT_EQ(SplitUrl("http://h.example:81/")->port, "81");
  EXPECT_EQ(SplitUrl("http://u:p@H.example?q")->port, "80");
  EXPECT_EQ(SplitUrl("http://u:p@H.example?q")->host, "h.example");
  for (const char* bad : {"no scheme", "http:///path", "http://h:99999/", "http://h:0/",
                          "http://h:x/", "http://h\n/"}) {
    EXPECT_FALSE(SplitUrl(bad).has_value()) << bad;
  }
}

TEST(UrlTest, ParseUrl) {
  Result<ParsedUrl> u = ParseUrl("HTTP://u:pw@[::1]:8080/a%20b/?k=v#f");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->authority, "u:pw@[::1]:8080");
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->path, "/a b/");
  EXPECT_EQ(u->rest, "?k=v#f");
  const std::pair<std::string, std::string> errors[] = {
      {"1http://h/", "missing protocol scheme"},
      {"http://[::1/", "missing ']' in host"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/\x7f", "net/url: invalid control character in URL"},
  };
  for (const auto& [in, want] : errors) {
    Result<ParsedUrl> e = ParseUrl(in);
    ASSERT_FALSE(e.has_value()) << in;
    EXPECT_EQ(e.error().Message(), want) << in;
  }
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
