/*
 * Runs one HTTP/2 client session over an open TLS connection, shared by calls from several
 * threads. A caller submits its request in Do under mu_, signals the waker and sleeps on cv_; one
 * I/O thread in Loop moves the bytes. The nghttp2 callbacks run inside that thread's nghttp2
 * calls, fill the call's Stream and complete it, which wakes the caller. The first fatal error
 * ends the loop, fails the open calls and is kept in dead_ for later ones.
 */
#include "pbs/h2_session.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/thread_start.h"
#include "pbs/api.h"

namespace vellbrim::pbs {

// State of one call, shared between the caller in Do, its cancellation hook and streams_. nghttp2
// holds a plain pointer to it, so the streams_ entry must stay until OnClose, even when the caller
// has long returned.
struct h2session::Stream {
  int32_t id = -1;
  // A view of the caller's memory, not a copy. No value means no body; an empty one still
  // announces a content-length of 0.
  std::optional<std::string_view> body;
  size_t sent = 0;
  // The caller has gone (done, cancelled): its body may no longer be read.
  bool detached = false;
  // Stays 0 until a :status arrives; Do reports a finished reply with 0 as an error.
  int status = 0;
  std::string reply;
  // When set, takes every reply byte as it arrives.
  Sha256Hasher* hash = nullptr;
  // The most reply bytes kept. With over_is_error a longer reply fails the call, otherwise the
  // rest is dropped.
  size_t max_body = 0;
  bool over_is_error = false;
  bool done = false;
  bool cancelled = false;  // by the caller's context
  Error err;
};

namespace {

constexpr int32_t kMaxFrame = 4 << 20;
constexpr int32_t kStreamWindow = 16 << 20;
constexpr int32_t kConnectionWindow = 64 << 20;
constexpr size_t kReadBuffer = 256 << 10;
constexpr size_t kDataFrame = 1 << 20;
// Reads per loop round, so that writes keep going while replies pour in.
constexpr int kReadsPerRound = 16;
// Bytes written per loop round, so that reads keep going while calls send.
constexpr size_t kWriteRound = 1 << 20;
// The authority of session requests; the connection is already open.
constexpr std::string_view kAuthority = "pbs";

// Raises the size of DATA frames from nghttp2's 16 KiB default to at most 1 MiB, within both
// flow-control windows and the peer's frame limit. With a stream window of 65535 and the others
// larger, the answer is 65535.
ssize_t ReadLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                   int32_t stream_window, uint32_t max_frame, void*) {
  int64_t n = std::min<int64_t>({session_window, stream_window, max_frame,
                                 static_cast<int64_t>(kDataFrame)});
  return static_cast<ssize_t>(std::max<int64_t>(n, 1));
}

// Copies the next part of the body into nghttp2's buffer. A 2.5 MiB body read 1 MiB at a time
// takes three calls, the last giving 0.5 MiB with EOF. The error return makes nghttp2 reset this
// stream alone, leaving the session up.
ssize_t ReadBody(nghttp2_session* h2, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                 nghttp2_data_source*, void*) {
  auto* s = static_cast<h2session::Stream*>(nghttp2_session_get_stream_user_data(h2, id));
  if (!s || s->detached || !s->body) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = std::min(len, s->body->size() - s->sent);
  std::memcpy(buf, s->body->data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// A failure of the session's connection or of its HTTP/2 framing.
Error H2Fail(std::string cause, bool timeout = false) {
  return httpc::NetErr(httpc::NetError{
      .Op = "http2", .Addr = "", .Cause = std::move(cause), .Timeout = timeout, .CertError = 0});
}

// Without the NO_COPY flags nghttp2 copies name and value on submission, so the views need to live
// just that long. The casts serve the struct's non-const pointers; nothing is written through
// them.
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The void* argument is the h2session given to nghttp2_session_client_new. These run inside
// nghttp2_session_mem_recv or nghttp2_session_mem_send, which Loop calls with mu_ held, so they
// must not lock it again.
struct Callbacks {
  using Stream = h2session::Stream;
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnFrame(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnClose(nghttp2_session*, int32_t, uint32_t, void*);
};

Result<std::unique_ptr<h2session>> h2session::Start(std::unique_ptr<TlsConn> conn,
                                                    SslCtxPtr ssl_ctx,
                                                    std::unique_ptr<CertCheck> check,
                                                    std::string early, H2Options opts) {
  // An early return below destroys a half-built session; the destructor copes by joining the
  // thread only if it is joinable and freeing h2_ only if it is set.
  std::unique_ptr<h2session> s(new h2session());
  s->conn_ = std::move(conn);
  s->ssl_ctx_ = std::move(ssl_ctx);
  s->check_ = std::move(check);
  s->early_ = std::move(early);
  s->opts_ = opts;

  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail(Error::New("http2: out of memory"));
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::OnClose);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, ReadLength);
  int rv = nghttp2_session_client_new(&s->h2_, cbs, s.get());
  // nghttp2 has copied the callback table by now, so it is freed on success and failure alike.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail(Errorf("http2: start the client: {}", nghttp2_strerror(rv)));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, static_cast<uint32_t>(kMaxFrame)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  rv = nghttp2_submit_settings(s->h2_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // SETTINGS can set the window of streams but not that of the connection, so stream 0 is widened
  // on its own.
  if (rv == 0) rv = nghttp2_session_set_local_window_size(s->h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) return Fail(Errorf("http2: start the client: {}", nghttp2_strerror(rv)));
  h2session* raw = s.get();
  // Started last, since Loop uses the fields set above from its first round. The plain pointer
  // holds because the destructor joins the thread.
  auto io = StartThread("start http2 session", [raw](std::stop_token st) { raw->Loop(st); });
  if (!io) return Fail(io.error());
  s->io_ = std::move(*io);
  return s;
}

// The order matters: Loop uses h2_ until it returns, so the session is freed only after the join.
h2session::~h2session() {
  close();
  if (io_.joinable()) io_.join();
  if (h2_) nghttp2_session_del(h2_);
}

// Sets the flag and wakes Loop, which then fails the open calls and shuts the connection down.
// Without the signal a sleeping Loop would notice only at its next ping deadline or incoming
// bytes.
void h2session::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  waker_.Signal();
}

// Needs mu_ held. The first outcome wins and later ones are ignored. Setting detached together
// with done keeps ReadBody off the caller's memory once Do can return.
void h2session::Complete(Stream* s, Error err) {
  if (s->done) return;
  s->done = true;
  s->detached = true;
  s->err = std::move(err);
  cv_.notify_all();
}

// Needs mu_ held. The first cause stays in dead_. Complete doesn't erase from streams_, so the
// iteration stays valid.
void h2session::FailAll(const Error& err) {
  if (!dead_) dead_ = err;
  for (auto& [id, s] : streams_) Complete(s.get(), err);
  cv_.notify_all();
}

int Callbacks::OnHeader(nghttp2_session* h2, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(h2, frame->hd.stream_id));
  if (!s) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    // Interim 1xx heads are followed by the real one.
    int status = 0;
    std::from_chars(v.data(), v.data() + v.size(), status);
    s->status = status;
  } else if (n == "content-length" && s->over_is_error) {
    // The reply grows with the data that comes; a length declared over the
    // bound fails the call before any of it.
    uint64_t len = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    // A length that doesn't parse as a whole number is passed over here; OnData still bounds the
    // bytes that come. With max_body 100, a declared 101 fails and 100 passes.
    if (ec == std::errc() && end == v.data() + v.size() && len > s->max_body) {
      static_cast<h2session*>(ud)->Complete(s, Errorf("pbs: reply larger than {} bytes", s->max_body));
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
    }
  }
  return 0;
}

int Callbacks::OnData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len,
                      void* ud) {
  auto* self = static_cast<h2session*>(ud);
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(h2, id));
  // Data may still arrive after a call was cancelled or failed; by then the caller may have taken
  // the reply and dropped its hasher.
  if (!s || s->done) return 0;
  // Can't wrap, as reply is never grown past max_body. With a bound of 10 and 8 bytes held, 5 more
  // leave room for 2: the call fails, or 2 are kept and 3 dropped.
  size_t room = s->max_body - s->reply.size();
  if (len > room) {
    if (s->over_is_error) {
      self->Complete(s, Errorf("pbs: reply larger than {} bytes", s->max_body));
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    len = room;
  }
  s->reply.append(reinterpret_cast<const char*>(data), len);
  if (s->hash) s->hash->Update(std::span(data, len));
  return 0;
}

int Callbacks::OnFrame(nghttp2_session* h2, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<h2session*>(ud);
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    self->ping_outstanding_ = false;
    return 0;
  }
  // The server's end of stream completes the call even if the request body is still going out;
  // ReadBody then refuses to read on.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(h2, frame->hd.stream_id));
    if (s) self->Complete(s, {});
  }
  return 0;
}

// After a complete reply the call is already done and this just drops the record. A stream that
// closes earlier, such as one the server resets, fails here. Do holds its own reference, so the
// erase doesn't free the record under it.
int Callbacks::OnClose(nghttp2_session*, int32_t id, uint32_t error_code, void* ud) {
  auto* self = static_cast<h2session*>(ud);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  Stream* s = it->second.get();
  if (!s->done) {
    self->Complete(s, H2Fail(fmt::format("stream closed before its reply ({})",
                             nghttp2_http2_strerror(error_code))));
  }
  self->streams_.erase(it);
  return 0;
}

// Blocks until the reply ends, ctx is done or the session fails; it has no timeout of its own.
// body and hash must stay valid until it returns.
Result<Reply> h2session::Do(const Context& ctx, std::string_view method, std::string_view path,
                            const Query& query, std::optional<std::string_view> body,
                            std::string_view content_type, size_t max_body, bool over_is_error,
                            Sha256Hasher* hash) {
  if (ctx.Done()) return Fail(ctx.Err());
  std::string target = "/" + std::string(path);
  if (!query.empty()) target += "?" + httpc::EncodeForm(query);
  std::string length = body ? std::to_string(body->size()) : std::string();
  std::vector<nghttp2_nv> nva = {Header(":method", method), Header(":scheme", "http"),
                                 Header(":authority", kAuthority), Header(":path", target)};
  if (!content_type.empty()) nva.push_back(Header("content-type", content_type));
  if (body) nva.push_back(Header("content-length", length));

  auto s = std::make_shared<Stream>();
  s->body = body;
  s->max_body = max_body;
  s->over_is_error = over_is_error;
  s->hash = hash;
  {
    // The checks, the submission and the entry in streams_ share one lock. If Loop could run
    // FailAll between them, the new call would miss it and wait forever.
    std::lock_guard lock(mu_);
    if (closing_) return Fail(Error::New("http2: client connection closed"));
    if (dead_) return Fail(dead_);
    nghttp2_data_provider prd{};
    prd.read_callback = ReadBody;
    // An empty body gets no data provider, so the request ends with its headers.
    bool with_data = body && !body->empty();
    // Each request depends on the one submitted before it, so bodies and
    // replies go out one after another rather than sharing the connection
    // frame by frame: a call then ends as soon as its own bytes are through,
    // and its worker goes on while the next call's bytes flow.
    nghttp2_priority_spec after_previous;
    // Client stream ids are odd and rise by 2: with 5 next, the previous is 3. For the first
    // request the result is -1, and no priority is passed.
    const int32_t previous = static_cast<int32_t>(nghttp2_session_get_next_stream_id(h2_)) - 2;
    nghttp2_priority_spec_init(&after_previous, std::max(previous, 0), NGHTTP2_DEFAULT_WEIGHT, 0);
    int32_t id = nghttp2_submit_request(h2_, previous > 0 ? &after_previous : nullptr, nva.data(),
                                        nva.size(), with_data ? &prd : nullptr, s.get());
    if (id < 0) return Fail(Errorf("http2: submit request: {}", nghttp2_strerror(id)));
    s->id = id;
    streams_[id] = s;
  }
  waker_.Signal();

  // Registered with mu_ released, because the hook locks it. The hook captures s by value, so the
  // record outlives the streams_ entry if need be.
  DoneRegistration reg = ctx.OnDone([this, s] {
    std::lock_guard lock(mu_);
    if (s->done) return;
    s->cancelled = true;
    // No error is stored: the cancelled flag makes Do return ctx.Err() instead.
    Complete(s.get(), Error());
    if (!dead_ && !closing_) nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    waker_.Signal();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return s->done; });
  }
  // Called without mu_, as a hook already under way needs that lock to finish.
  reg.Stop();
  std::lock_guard lock(mu_);
  if (s->cancelled) return Fail(ctx.Err());
  if (s->err) return Fail(s->err);
  if (s->status == 0) return Fail(H2Fail("reply without status"));
  return Reply{s->status, std::move(s->reply)};
}

Error h2session::call(const Context& ctx, std::string_view method, std::string_view path,
                      const Query& query, std::optional<std::string_view> body,
                      std::string_view content_type, nlohmann::json* result) {
  auto reply = Do(ctx, method, path, query, body, content_type);
  // A transport failure or cancellation is returned as it is; a reply of whatever status goes to
  // decodeResult.
  if (!reply) return reply.error();
  return decodeResult(reply->status, reply->body, result);
}

Result<std::string> h2session::download(const Context& ctx, std::string_view path,
                                        const Query& query, size_t max_bytes) {
  return download(ctx, path, query, max_bytes, nullptr);
}

Result<std::string> h2session::download(const Context& ctx, std::string_view path,
                                        const Query& query, size_t max_bytes,
                                        Sha256Hasher* hash) {
  // A reply over max_bytes fails rather than coming back cut short. hash takes the bytes before
  // the status is judged, so after a failure it may hold part of a reply or an error text and is
  // of no use.
  auto reply = Do(ctx, "GET", path, query, std::nullopt, {}, max_bytes, true, hash);
  if (!reply) return Fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    return Fail(decodeResult(reply->status, reply->body, nullptr));
  }
  return std::move(reply->body);
}

// Each round sends, then reads, and polls only when neither made progress. SSL_read, SSL_write and
// poll run without mu_, so callers can submit meanwhile. The stop token is ignored; closing_ ends
// the loop.
void h2session::Loop(std::stop_token) {
  SSL* ssl = conn_->ssl();
  std::vector<char> buf(kReadBuffer);
  // Points into nghttp2's own buffer, valid until the next nghttp2_session_mem_send, so that is
  // called only once pending_len is 0.
  const uint8_t* pending = nullptr;
  size_t pending_len = 0;
  Clock::time_point last_frame = Clock::now();
  Clock::time_point ping_sent{};
  Error fatal;
  auto fail = [&](Error e) { fatal = std::move(e); };

  {
    std::lock_guard lock(mu_);
    // Bytes that were received before the session started come first in the frame stream, so they
    // are fed in before the first read.
    if (!early_.empty() &&
        nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(early_.data()),
                                 early_.size()) < 0) {
      fail(H2Fail("bad frames from the server"));
    }
    early_.clear();
  }
  while (!fatal) {
    bool progress = false;
    bool want_out = false;
    bool want_in_for_write = false;
    size_t written = 0;
    {
      std::lock_guard lock(mu_);
      if (closing_) {
        fail(Error::New("http2: client connection closed"));
        break;
      }
      Clock::time_point now = Clock::now();
      // After ping_after without incoming bytes one PING goes out; if ping_timeout then passes in
      // silence, the session fails as a timeout.
      if (ping_outstanding_ && now - ping_sent >= opts_.ping_timeout) {
        fail(H2Fail("client connection lost (no answer to PING)", true));
        break;
      }
      if (!ping_outstanding_ && now - last_frame >= opts_.ping_after) {
        nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr);
        ping_outstanding_ = true;
        ping_sent = now;
      }
      if (pending_len == 0) {
        ssize_t n = nghttp2_session_mem_send(h2_, &pending);
        if (n < 0) {
          fail(H2Fail(nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        pending_len = static_cast<size_t>(n);
      }
      // nghttp2 wants neither direction once the session is over, for instance after a GOAWAY when
      // the last stream has closed.
      if (pending_len == 0 && !nghttp2_session_want_read(h2_) &&
          !nghttp2_session_want_write(h2_)) {
        fail(H2Fail("server ended the session"));
        break;
      }
    }
    // Writes go on, a TLS record each, until the socket is full, the frames
    // run out or a round's share is sent, so that reads are not held up.
    while (pending_len > 0) {
      ERR_clear_error();
      // When the write would block, pending and pending_len stay as they are, so the next round
      // repeats it with the same arguments, as OpenSSL expects. The cap keeps the length within
      // int.
      int rc = SSL_write(ssl, pending, static_cast<int>(std::min<size_t>(pending_len, 16 << 20)));
      if (rc > 0) {
        pending += rc;
        pending_len -= static_cast<size_t>(rc);
        progress = true;
        written += static_cast<size_t>(rc);
        // Fetches more frames within the round, so that small ones don't cost a round each.
        if (pending_len == 0 && written < kWriteRound) {
          std::lock_guard lock(mu_);
          ssize_t n = nghttp2_session_mem_send(h2_, &pending);
          if (n < 0) {
            fail(H2Fail(nghttp2_strerror(static_cast<int>(n))));
            break;
          }
          pending_len = static_cast<size_t>(n);
        }
        if (written >= kWriteRound) break;
      } else {
        int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_WANT_WRITE) {
          want_out = true;
        } else if (err == SSL_ERROR_WANT_READ) {
          want_in_for_write = true;
        } else {
          fail(H2Fail(fmt::format("write: {}", err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                                              ? std::string(std::strerror(errno ? errno : EPIPE))
                                              : SslErrorText())));
        }
        break;
      }
    }
    // Reads until OpenSSL has nothing left, since poll can't see bytes it has already buffered.
    // When the limit stops the reading, progress is set and the next round goes on without
    // polling.
    for (int i = 0; i < kReadsPerRound && !fatal; ++i) {
      ERR_clear_error();
      int rc = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (rc > 0) {
        progress = true;
        last_frame = Clock::now();
        std::lock_guard lock(mu_);
        // Incoming bytes of whatever kind show the connection is alive, not just the PING's
        // answer.
        ping_outstanding_ = false;
        if (nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(buf.data()),
                                     static_cast<size_t>(rc)) < 0) {
          fail(H2Fail("bad frames from the server"));
        }
        continue;
      }
      int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
        fail(H2Fail("connection lost: unexpected eof"));
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        fail(H2Fail(fmt::format("connection lost: read: {}", std::strerror(errno))));
      } else {
        fail(H2Fail(fmt::format("connection lost: tls: {}", SslErrorText())));
      }
    }
    if (fatal || progress) continue;

    int timeout_ms;
    {
      std::lock_guard lock(mu_);
      Clock::time_point wake = ping_outstanding_ ? ping_sent + opts_.ping_timeout
                                                 : last_frame + opts_.ping_after;
      // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the deadline. A
      // deadline already past gives 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    short events = POLLIN;
    // A write that waits for input must not ask for POLLOUT: a writable socket would end the poll
    // at once, again and again.
    if (want_out && !want_in_for_write) events |= POLLOUT;
    pollfd p[2] = {{conn_->fd(), events, 0}, {waker_.fd(), POLLIN, 0}};
    int n = poll(p, 2, timeout_ms);
    if (n < 0 && errno != EINTR) fail(H2Fail(fmt::format("poll: {}", std::strerror(errno))));
    // Cleared before the next round looks at closing_ and the queued frames, so a signal sent
    // after this wakes the next poll.
    if (n > 0 && p[1].revents) waker_.Clear();
  }
  // Sets dead_ under the lock Do checks it with: a call is either in streams_ and failed here, or
  // sees dead_ and is refused.
  std::lock_guard lock(mu_);
  FailAll(fatal);
  conn_->Shutdown();
}

}  // namespace vellbrim::pbs
