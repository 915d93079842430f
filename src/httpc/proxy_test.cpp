#include "httpc/proxy.h"

#include <gtest/gtest.h>

namespace vellbrim::httpc {
namespace {

TEST(ProxyForTest, Rules) {
  const ProxyEnv env{.http_proxy = "proxy.lan:3128",
                     .https_proxy = "https://secure.lan:8443",
                     .no_proxy = " Internal.Example ,.corp.example,10.0.0.0/8, 192.168.1.5, "
                                 "*.wild.example,ported.example:8443,[fd00::1]"};
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://manager.example/api", "https://secure.lan:8443"},
      {"http://manager.example/api", "http://proxy.lan:3128"},  // scheme added
      {"https://localhost:8443/", ""},
      {"https://127.0.0.2/", ""},
      {"https://[::1]:8443/", ""},
      {"https://internal.example/", ""},      // entries are matched without case
      {"https://a.internal.example/", ""},    // a bare domain covers names below it
      {"https://corp.example/", "https://secure.lan:8443"},  // a leading dot does not
      {"https://x.corp.example/", ""},
      {"https://x.wild.example/", ""},
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", "https://secure.lan:8443"},
      {"https://192.168.1.5:9000/", ""},
      {"https://ported.example:8443/", ""},
      {"https://ported.example/", "https://secure.lan:8443"},  // port 443, not 8443
      {"https://[fd00::1]/", ""},
      {"https://notinternal.example/", "https://secure.lan:8443"},
      {"ftp://manager.example/", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyFor(env, c.url), c.want) << c.url;

  ProxyEnv all;
  all.https_proxy = "p:1";
  all.no_proxy = "*";
  EXPECT_EQ(ProxyFor(all, "https://any.example/"), "");
  EXPECT_EQ(ProxyFor({}, "https://any.example/"), "");
}

}  // namespace
}  // namespace vellbrim::httpc
