#include "testing/pbs_fake/server_h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "testing/pbs_fake/server_http1.h"

namespace vellbrim::pbsfake {
namespace {

// Larger DATA frames than nghttp2's 16 KiB default keep big replies cheap.
constexpr size_t kDataFrame = 1024 * 1024;
constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kWriteBatch = 256 * 1024;

struct StreamData {
  Request req;
  std::string reply;
  size_t sent = 0;
};

class H2Conn {
 public:
  H2Conn(SSL* ssl, int fd, Session* session, std::stop_token st)
      : ssl_(ssl), fd_(fd), session_(session), st_(std::move(st)) {}
  ~H2Conn() {
    if (h2_) nghttp2_session_del(h2_);
  }

  bool Start(std::string_view protocol) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, ReadLength);
    int rv = nghttp2_session_server_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, static_cast<uint32_t>(kH2MaxFrame)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2Window)},
    };
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0 ||
        nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kH2Window) != 0) {
      return false;
    }
    // The 101 head and the first frames go out together, as the real server
    // may send them in one record.
    return Flush(fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n"
                             "Upgrade: {}\r\n\r\n",
                             protocol));
  }

  void Run(const std::string& early) {
    if (!early.empty() && !Receive(early.data(), early.size())) return;
    std::vector<char> buf(kReadBuffer);
    while (!st_.stop_requested()) {
      if (!Flush({})) return;
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) return;
      int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0 || !Receive(buf.data(), static_cast<size_t>(n))) return;
    }
  }

 private:
  bool Receive(const char* data, size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(data), n);
    return rv >= 0 && !drop_;
  }

  // Sends everything nghttp2 has queued, after `prefix`, in large writes.
  bool Flush(std::string prefix) {
    std::string out = std::move(prefix);
    for (;;) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &p);
      if (n < 0) return false;
      if (n > 0) out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      if ((n == 0 || out.size() >= kWriteBatch) && !out.empty()) {
        if (!WriteAll(out)) return false;
        out.clear();
      }
      if (n == 0) return true;
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int Dispatch(int32_t stream_id, StreamData* s) {
    if (IsFormBody(s->req)) AppendForm(s->req.body, &s->req);
    Response resp = session_->Call(s->req);
    if (!DelayReply(fd_, resp.delay) || st_.stop_requested()) {
      drop_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (resp.drop_connection) {
      drop_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    std::string status = std::to_string(resp.status);
    std::string length = std::to_string(resp.body.size());
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](std::string_view name, const std::string& value) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    if (!resp.content_type.empty()) add("content-type", resp.content_type);
    add("content-length", length);
    s->reply = std::move(resp.body);
    nghttp2_data_provider prd{};
    prd.read_callback = ReadReply;
    int rv = nghttp2_submit_response(h2_, stream_id, nva.data(), nva.size(),
                                     s->reply.empty() ? nullptr : &prd);
    return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static StreamData* Stream(nghttp2_session* h2, int32_t id) {
    return static_cast<StreamData*>(nghttp2_session_get_stream_user_data(h2, id));
  }

  static int OnBeginHeaders(nghttp2_session* h2, const nghttp2_frame* frame, void* ud) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = static_cast<H2Conn*>(ud);
    auto s = std::make_unique<StreamData>();
    nghttp2_session_set_stream_user_data(h2, frame->hd.stream_id, s.get());
    self->streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int OnHeader(nghttp2_session* h2, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    StreamData* s = Stream(h2, frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = std::string(v);
    } else if (n == ":path") {
      SetTarget(v, &s->req);
    } else if (!n.starts_with(':')) {
      if (n == "content-length") {
        size_t len = 0;
        std::from_chars(v.data(), v.data() + v.size(), len);
        s->req.body.reserve(std::min<size_t>(len, kH2Window));
      }
      s->req.headers[std::string(n)] = std::string(v);
    }
    return 0;
  }

  static int OnData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void*) {
    if (StreamData* s = Stream(h2, id)) s->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session* h2, const nghttp2_frame* frame, void* ud) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    StreamData* s = Stream(h2, frame->hd.stream_id);
    if (!s) return 0;
    return static_cast<H2Conn*>(ud)->Dispatch(frame->hd.stream_id, s);
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    static_cast<H2Conn*>(ud)->streams_.erase(id);
    return 0;
  }

  static ssize_t ReadLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                            int32_t stream_window, uint32_t max_frame, void*) {
    int64_t n = std::min<int64_t>({session_window, stream_window, max_frame,
                                   static_cast<int64_t>(kDataFrame)});
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }

  static ssize_t ReadReply(nghttp2_session* h2, int32_t id, uint8_t* buf, size_t len,
                           uint32_t* flags, nghttp2_data_source*, void*) {
    StreamData* s = Stream(h2, id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(len, s->reply.size() - s->sent);
    std::copy_n(s->reply.data() + s->sent, n, buf);
    s->sent += n;
    if (s->sent == s->reply.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  SSL* ssl_;
  int fd_;
  Session* session_;
  std::stop_token st_;
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::unique_ptr<StreamData>> streams_;
  bool drop_ = false;
};

}  // namespace

void ServeH2(SSL* ssl, int fd, Session* session, std::string_view protocol, std::string early,
             std::stop_token st) {
  H2Conn conn(ssl, fd, session, std::move(st));
  if (conn.Start(protocol)) conn.Run(early);
}

}  // namespace vellbrim::pbsfake
