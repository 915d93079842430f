/*
 * Turns HTTP/1.1 request heads into Request values and Response values into bytes. ParseHead
 * splits the request line and gives the target to SetTarget, which decodes the path and feeds the
 * query to AppendForm. The HTTP/2 side uses the same target, form and delay helpers, so both
 * transports fill a Request alike.
 */
#include "testing/pbs_fake/server_http1.h"

#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "core/encoding.h"
#include "pbs/http_head.h"

namespace vellbrim::pbsfake {

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Needs two characters after the percent sign. A cut-off or undecodable escape, such as a
    // trailing "%4", is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      if (auto byte = HexDecode(s.substr(i + 1, 2))) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void AppendForm(std::string_view form, Request* req) {
  while (!form.empty()) {
    size_t amp = form.find('&');
    // Splitting comes before decoding, so "%26" stays inside a value. "a=1&&b" gives ("a", "1")
    // and ("b", ""); repeated keys are all kept, in order.
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    req->query.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
}

void SetTarget(std::string_view target, Request* req) {
  req->raw_target = std::string(target);
  size_t q = target.find('?');
  // A plus sign stays literal in the path but means a space in the query: "/a+b?c+d=1" gives path
  // "/a+b" and key "c d".
  req->path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) AppendForm(target.substr(q + 1), req);
}

bool IsFormBody(const Request& req) {
  auto it = req.headers.find("content-type");
  // A prefix match, so a parameter such as "; charset=UTF-8" may follow.
  return it != req.headers.end() &&
         it->second.starts_with("application/x-www-form-urlencoded");
}

bool ParseHead(std::string_view head, Request* req, int* status, std::string* msg) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which makes the target the six
  // characters between them.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    *status = 400;
    *msg = "bad request line";
    return false;
  }
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.size() > kMaxTarget) {
    *status = 414;
    *msg = "URI Too Long";
    return false;
  }
  req->method = std::string(line.substr(0, sp1));
  SetTarget(target, req);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  // A true result means failure here.
  if (pbs::ParseHeaderLines(rest, &req->headers)) {
    *status = 400;
    *msg = "bad header line";
    return false;
  }
  return true;
}

bool DelayReply(int fd, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Rounding up keeps a remainder below a millisecond from becoming a zero timeout and a busy
    // loop.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    // The peer closed, or Stop shut the socket down; either way the reply is abandoned. A timeout
    // or signal goes round again against the fixed deadline.
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string StatusText(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 414: return "URI Too Long";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string FormatReply(const Response& resp, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, StatusText(resp.status));
  if (!resp.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", resp.content_type);
  out += fmt::format("Content-Length: {}\r\n", resp.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += resp.body;
  return out;
}

}  // namespace vellbrim::pbsfake
