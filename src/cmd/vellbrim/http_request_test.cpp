/*
 * Checks requestReader through a table of requests, each given as the parts in which it arrives.
 * Read() feeds the parts to a fresh reader and reduces the result to an Outcome: the last step,
 * and either the rebuilt request or the refusal as text. The test compares that with the table,
 * then feeds the same bytes one at a time and expects the same step and text. A result that hangs
 * on where the input was split thus shows up as a failure.
 */
#include "cmd/vellbrim/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellbrim::cli {
namespace {

// Both caps are whole KiB because the refusals print them shifted down by 10 bits: 2048 reads "2
// KiB".
constexpr size_t kHead = 2048;
// The cases sit on both sides of this cap: a body of 1024 is taken, while a declared 1025 is
// refused, and so are chunks of hex 200 and 201, which are 512 + 513 = 1025.
constexpr size_t kBody = 1024;

// One text field serves both endings, so a case needs a single expected string. It stays empty
// after More, which is what the unfinished cases expect.
struct Outcome {
  requestReader::Step step;
  std::string request;  // after Done; the refusal's status and reason after Refused
  bool continued = false;
};

// Feeds the parts in turn, as they would arrive, and answers "100
// Continue" as the intake does.
Outcome Read(const std::vector<std::string>& parts, size_t max_head = kHead) {
  // A reader takes one request and then stays Done or Refused, so each call needs its own.
  requestReader r(max_head, kBody);
  Outcome out{requestReader::Step::More, ""};
  for (const std::string& p : parts) {
    out.step = r.Feed(p);
    if (out.step == requestReader::Step::Continue) {
      out.continued = true;
      // The reader stops at Continue even if body bytes came in the same part. An empty Feed lets
      // it go on with those, or return More if there are none.
      out.step = r.Feed("");
    }
    // Nothing is fed after Done or Refused. With whole parts, the "GET" behind "cde" still reaches
    // the reader, being in the same part; byte by byte, the loop ends at the "e".
    if (out.step != requestReader::Step::More) break;
  }
  if (out.step == requestReader::Step::Done) out.request = r.Request();
  if (out.step == requestReader::Step::Refused) {
    out.request = std::to_string(r.Status()) + " " + r.Reason();
  }
  return out;
}

// Covers framing, decoding and refusals in one table. Requests are compared in their rebuilt form,
// with CR LF line ends, the dropped headers gone and Content-Length last, so an expected string
// often differs from what was sent.
TEST(RequestReader, FramesAndRefusals) {
  using S = requestReader::Step;
  const std::string too_large = "413 the request body is larger than 1 KiB";
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    S step;
    std::string request;
    bool continued = false;
    // The three cases on the 8 KiB line limits raise this to 16 KiB; under the default the whole
    // head would be refused first, with another reason. Their lines, break included, are 8216
    // bytes for the request line, 8205 for the long header and 8405 for the escapes, where 2800
    // "%" grow to 8400.
    size_t max_head = kHead;
  };
  const std::string control = "400 the request head holds a control character";
  // The NUL case gives its length because a plain literal would end at the NUL. Its 39 bytes stop
  // after the Host line, without the empty line: a bad byte is refused as soon as it is seen,
  // before the head is complete. The cases with an unfinished head or body expect More and an
  // empty string.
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
      {"a NUL in a header value",
       {std::string("GET / HTTP/1.1\r\nHost: h\0.evil.example\r\n\r\n", 39)},
       S::Refused,
       control},
      {"a control character in a header name, as it arrives",
       {"GET / HTTP/1.1\r\nX\x01"},
       S::Refused,
       control},
      {"DEL in the request line",
       {"GET /\x7f HTTP/1.1\r\n\r\n"},
       S::Refused,
       control},
      {"a tab in a value is kept",
       {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n"},
       S::Done,
       "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n"},
      {"lines ended by a bare CR, before any line feed",
       {"GET / HTTP/1.1\rHost: h\r", "\r"},
       S::Refused,
       "400 the request head has a CR that does not end a line"},
      {"range headers are not passed on",
       {"GET / HTTP/1.1\r\nRange: bytes=0-,0-\r\nIf-Range: \"x\"\r\nHost: h\r\n\r\n"},
       S::Done,
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"a method the library does not know",
       {"BREW / HTTP/1.1\r\n\r\n"},
       S::Refused,
       "400 the request method is not supported"},
      {"HTTP/2.0",
       {"GET / HTTP/2.0\r\n\r\n"},
       S::Refused,
       "400 the request's HTTP version is not supported; HTTP/1.1 is"},
      {"a request line of two parts",
       {"GET /\r\n\r\n"},
       S::Refused,
       "400 the request line is malformed"},
      {"a URI over 8 KiB",
       {"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n"},
       S::Refused,
       "414 the request URI is longer than 8 KiB",
       false,
       16 << 10},
      {"a header line over 8 KiB",
       {"GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n"},
       S::Refused,
       "431 a request header line is longer than 8 KiB",
       false,
       16 << 10},
      {"a header line that its kept escapes take over 8 KiB",
       {"GET / HTTP/1.1\r\nX: " + std::string(2800, '%') + "\r\n\r\n"},
       S::Refused,
       "431 a request header line is longer than 8 KiB",
       false,
       16 << 10},
      {"an unfinished head",
       {"POST / HTTP/1.1\r\nHost: h\r\n"},
       S::More,
       ""},
      {"an unfinished chunked body",
       {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
       S::More,
       ""},
  };
  // The name goes with every check, since all cases share these few lines and a failure would not
  // otherwise tell which one it was.
  for (const Case& c : cases) {
    const Outcome got = Read(c.parts, c.max_head);
    EXPECT_EQ(got.step, c.step) << c.name;
    EXPECT_EQ(got.request, c.request) << c.name;
    EXPECT_EQ(got.continued, c.continued) << c.name;
    // One byte at a time, as a slow client sends it, reads the same.
    std::vector<std::string> bytes;
    for (const std::string& p : c.parts) {
      // Built from a count and a character, so a NUL also becomes a string of one byte.
      for (char b : p) bytes.emplace_back(1, b);
    }
    // This pass stops at places the parts may skip: between CR and LF, within a chunk size, or
    // after one byte of a chunk's line break. In the case "1", "ab", the "b" alone is not yet
    // refused; the CR after it settles it.
    const Outcome slow = Read(bytes, c.max_head);
    EXPECT_EQ(slow.step, c.step) << c.name << ", byte by byte";
    EXPECT_EQ(slow.request, c.request) << c.name << ", byte by byte";
  }
}

}  // namespace
}  // namespace vellbrim::cli
