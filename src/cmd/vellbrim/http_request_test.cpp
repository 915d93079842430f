#include "cmd/vellbrim/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellbrim::cli {
namespace {

constexpr size_t kHead = 2048;
constexpr size_t kBody = 1024;

struct Outcome {
  requestReader::Step step;
  std::string request;  // after Done; the refusal's status and reason after Refused
  bool continued = false;
};

// Feeds the parts in turn, as they would arrive, and answers "100
// Continue" as the intake does.
Outcome Read(const std::vector<std::string>& parts) {
  requestReader r(kHead, kBody);
  Outcome out{requestReader::Step::More, ""};
  for (const std::string& p : parts) {
    out.step = r.Feed(p);
    if (out.step == requestReader::Step::Continue) {
      out.continued = true;
      out.step = r.Feed("");
    }
    if (out.step != requestReader::Step::More) break;
  }
  if (out.step == requestReader::Step::Done) out.request = r.Request();
  if (out.step == requestReader::Step::Refused) {
    out.request = std::to_string(r.Status()) + " " + r.Reason();
  }
  return out;
}

TEST(RequestReader, FramesAndRefusals) {
  using S = requestReader::Step;
  const std::string too_large = "413 the request body is larger than 1 KiB";
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    S step;
    std::string request;
    bool continued = false;
  };
  const std::vector<Case> cases = {
      {"a GET, byte by byte framing",
       {"GET / HTTP/1.1\r\nHo", "st: h\r\n", "\r\n"},
       S::Done,
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"bare line feeds and a leading empty line",
       {"\r\nGET /x HTTP/1.1\nHost: h\n\n"},
       S::Done,
       "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"a length body in pieces; pipelined bytes are dropped",
       {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cdeGET"},
       S::Done,
       "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"},
      {"chunks decoded, extensions and trailers dropped",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nHost: h\r\n\r\n3;x=y\r\nab",
        "c\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n"},
       S::Done,
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde"},
      {"chunked wins over a length",
       {"POST / HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       S::Done,
       "POST / HTTP/1.1\r\n\r\n"},
      {"100-continue is answered here and not passed on",
       {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ok"},
       S::Done,
       "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok",
       true},
      {"a body of exactly the cap",
       {"POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x')},
       S::Done,
       "POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x')},
      {"a declared length over the cap, before its body",
       {"POST / HTTP/1.1\r\nContent-Length: 0001025\r\n\r\n"},
       S::Refused,
       too_large},
      {"a huge declared length",
       {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
       S::Refused,
       too_large},
      {"chunks that add up over the cap",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'x') +
            "\r\n201\r\n"},
       S::Refused,
       too_large},
      {"a huge chunk size",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n"},
       S::Refused,
       too_large},
      {"a head over its cap without an end",
       {"GET / HTTP/1.1\r\nX: " + std::string(2100, 'a')},
       S::Refused,
       "431 the request head is larger than 2 KiB"},
      {"a malformed chunk size",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       S::Refused,
       "400 the request's chunked body is malformed"},
      {"a chunk without its line break",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n"},
       S::Refused,
       "400 the request's chunked body is malformed"},
      {"another transfer coding",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
       S::Refused,
       "400 the request body's transfer coding is not chunked"},
      {"two lengths that differ",
       {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
       S::Refused,
       "400 the request's Content-Length is not a length"},
      {"a folded header line",
       {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n"},
       S::Refused,
       "400 the request has a malformed header line"},
      {"an unfinished head",
       {"POST / HTTP/1.1\r\nHost: h\r\n"},
       S::More,
       ""},
      {"an unfinished chunked body",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
       S::More,
       ""},
  };
  for (const Case& c : cases) {
    const Outcome got = Read(c.parts);
    EXPECT_EQ(got.step, c.step) << c.name;
    EXPECT_EQ(got.request, c.request) << c.name;
    EXPECT_EQ(got.continued, c.continued) << c.name;
  }
}

}  // namespace
}  // namespace vellbrim::cli
