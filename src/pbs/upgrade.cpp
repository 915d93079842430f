/*
 * Opens a TLS connection, asks the server by a hand-written HTTP/1.1 request to switch protocols,
 * and turns the connection into an h2session when the answer is 101. One deadline, taken before
 * dialling, covers the handshake, the request, the reply head and the body of a refusal. The reply
 * is read in blocks, so bytes after the head may already be there; they go to the session, or to
 * the reader of the refusal body.
 */
#include "pbs/upgrade.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/gotext.h"
#include "pbs/api.h"
#include "pbs/client.h"
#include "pbs/h2_session.h"
#include "pbs/http_head.h"

namespace vellbrim::pbs {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr int kKeepAliveSeconds = 30;

// Reads the body of a refusal as far as it comes before the deadline:
// by Content-Length, chunked, or up to the end of the stream.
std::string ReadRefusalBody(const Context& ctx, TlsConn& conn, const ReplyHead& head,
                            std::string buf, Clock::time_point deadline) {
  // False when the limit is reached, the read fails or the stream ends. The loops below then
  // settle for what has arrived, so a slow refusal gives a shortened body and not a second error.
  auto more = [&]() -> bool {
    if (buf.size() >= kMaxReplyBytes) return false;
    char tmp[16 * 1024];
    auto n = conn.Read(ctx, tmp, sizeof(tmp), deadline);
    if (!n || *n == 0) return false;
    buf.append(tmp, *n);
    return true;
  };
  // Needed because the last read can pass the limit by up to 16 KiB.
  auto cap = [](std::string s) {
    if (s.size() > kMaxReplyBytes) s.resize(kMaxReplyBytes);
    return s;
  };
  if (auto it = head.headers.find("content-length"); it != head.headers.end()) {
    size_t len = 0;
    // A value that does not parse leaves len at 0, and the body is then empty.
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), len);
    len = std::min(len, kMaxReplyBytes);
    while (buf.size() < len && more()) {
    }
    return cap(buf.substr(0, std::min(len, buf.size())));
  }
  if (auto it = head.headers.find("transfer-encoding");
      it != head.headers.end() && it->second.find("chunked") != std::string::npos) {
    // For "5 CRLF hello CRLF 0 CRLF": eol is 1 and size 5, so 10 bytes are needed, the body takes
    // 5 from offset 3, and pos becomes 10. There the size is 0 and the loop ends.
    std::string body;
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!more()) return cap(body);
      }
      size_t size = 0;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension after
      // the size is ignored.
      std::from_chars(buf.data() + pos, buf.data() + eol, size, 16);
      if (size == 0 || body.size() + size > kMaxReplyBytes) return cap(body);
      while (buf.size() < eol + 2 + size + 2) {
        // The stream stopped inside a chunk; the part that came is kept, as it may hold the error
        // text.
        if (!more()) return cap(body + buf.substr(eol + 2));
      }
      body += buf.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
  }
  while (more()) {
  }
  return cap(std::move(buf));
}

}  // namespace

std::string upgradeRequest(std::string_view target, std::string_view addr,
                           std::string_view authorization, std::string_view protocol) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: vellbrim/0.1\r\nAuthorization: {}\r\n"
      "Connection: upgrade\r\nUpgrade: {}\r\n\r\n",
      target, addr, authorization, protocol);
}

Result<ReplyHead> parseReplyHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto bad = [&] { return Fail(Errorf("pbs: malformed upgrade reply {}", Quote(line))); };
  // In "HTTP/1.1 101 Switching Protocols" the space is at 8 and the status at 9 to 11, so 12
  // characters are the least. The reason phrase may be missing, but anything after the status must
  // begin with a space.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return bad();
  ReplyHead out;
  auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, out.status);
  if (ec != std::errc() || p != line.data() + 12 || (line.size() > 12 && line[12] != ' ')) {
    return bad();
  }
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  if (auto bad_line = ParseHeaderLines(rest, &out.headers)) {
    return Fail(Errorf("pbs: malformed header in upgrade reply {}", Quote(*bad_line)));
  }
  return out;
}

Result<std::unique_ptr<h2session>> Client::upgrade(const Context& ctx, std::string_view path,
                                                   std::string_view protocol,
                                                   const Query& query) const {
  // On the heap because the SSL context keeps its raw pointer: when both move into the session,
  // the address stays the same.
  auto check = std::make_unique<CertCheck>();
  check->settings = &inner_->tls;
  auto ssl_ctx = NewSessionContext(check.get());
  if (!ssl_ctx) return Fail(ssl_ctx.error());
  // The server must answer within this bound: the TLS handshake and the
  // reply head alike; a silent server fails the call.
  const Clock::time_point deadline = Clock::now() + inner_->opts.upgrade_reply_timeout;
  DialOptions opts;
  opts.deadline = deadline;
  opts.host = inner_->addr.host;
  opts.port = inner_->addr.port;
  opts.server_name = inner_->tls.server_name;
  opts.connect_timeout = kConnectTimeout;
  opts.keepalive_seconds = kKeepAliveSeconds;
  opts.no_delay = true;
  auto conn = TlsConn::Dial(ctx, opts, ssl_ctx->get(), &check->failure);
  if (!conn) return Fail(withTrustHint(conn.error()));

  std::string target = "/api2/json/" + std::string(path) + "?" + httpc::EncodeForm(query);
  if (Error err = (*conn)->WriteAll(
          ctx, upgradeRequest(target, addr(), authHeader(), protocol), deadline)) {
    return Fail(err.Wrap("write upgrade request"));
  }
  std::string buf;
  size_t end;
  // The blank line may be split over two reads, so the whole buffer is searched again after each
  // one.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() >= kUpgradeBuffer) {
      return Fail(Errorf("pbs: upgrade reply head larger than {} bytes", kUpgradeBuffer));
    }
    size_t old = buf.size();
    // Grown to full size to give Read room, then cut back to the bytes that came.
    buf.resize(kUpgradeBuffer);
    auto n = (*conn)->Read(ctx, buf.data() + old, kUpgradeBuffer - old, deadline);
    if (!n) return Fail(n.error().Wrap("read upgrade reply"));
    buf.resize(old + *n);
    if (*n == 0) {
      return Fail(httpc::NetErr(httpc::NetError{.Op = "read upgrade reply",
                                                .Addr = addr(),
                                                .Cause = "unexpected eof",
                                                .Timeout = false,
                                                .CertError = 0}));
    }
  }
  auto head = parseReplyHead(std::string_view(buf).substr(0, end));
  if (!head) return Fail(head.error());
  // The server may send session bytes right behind the head. Dropping them would leave the session
  // out of step with the stream.
  std::string rest = buf.substr(end + 4);
  if (head->status == 101) {
    H2Options h2{.ping_after = inner_->opts.ping_after, .ping_timeout = inner_->opts.ping_timeout};
    return h2session::Start(std::move(*conn), std::move(*ssl_ctx), std::move(check),
                            std::move(rest), h2);
  }
  std::string body = ReadRefusalBody(ctx, **conn, *head, std::move(rest), deadline);
  // An error status ends here. A status that decodes without error is still not 101, and is
  // refused by the line after.
  if (Error err = decodeResult(head->status, body, nullptr)) return Fail(err);
  return Fail(Errorf("pbs: upgrade answered with HTTP {} instead of 101", head->status));
}

}  // namespace vellbrim::pbs
