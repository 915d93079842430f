#include "testing/pbs_fake/server_h2.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/thread_start.h"
#include "pbs/socket.h"
#include "testing/pbs_fake/server_http1.h"

namespace vellbrim::pbsfake {
namespace {

// DATA frames as large as the client allows keep big replies cheap.
constexpr size_t kDataFrame = static_cast<size_t>(kH2MaxFrame);
constexpr size_t kReadBuffer = 256 * 1024;
// Reads per loop round, so that replies keep going out while requests pour in.
constexpr int kReadsPerRound = 16;
// Threads that answer one connection's calls, as the real server answers a
// session's requests concurrently.
constexpr size_t kCallWorkers = 8;

struct StreamData {
  Request req;
  std::string reply;
  size_t sent = 0;
};

// A request handed from the I/O thread to a call worker.
struct PendingCall {
  int32_t stream_id;
  Request req;
};

// A worker's answer, handed back to the I/O thread.
struct Answered {
  int32_t stream_id;
  Response resp;
  bool drop;
};

// The nghttp2 session lives on the I/O thread alone; call workers take
// requests from calls_ and put their replies in answered_, waking the I/O
// thread through waker_.
class H2Conn {
 public:
  H2Conn(SSL* ssl, int fd, Session* session, const std::atomic<bool>* silent, std::stop_token st)
      : ssl_(ssl), fd_(fd), session_(session), silent_(silent), st_(std::move(st)) {}
  ~H2Conn() {
    StopCalls();
    workers_.clear();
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
    std::string head = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: {}\r\n\r\n", protocol);
    for (;;) {
      const uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2_, &p);
      if (n < 0) return false;
      if (n == 0) break;
      head.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    return WriteBlocking(head);
  }

  void Run(const std::string& early) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return;
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::stop_callback wake(st_, [this] { waker_.Signal(); });
    if (!early.empty() && !Receive(early.data(), early.size())) return;
    std::vector<char> buf(kReadBuffer);
    while (!st_.stop_requested() && (*silent_ || SubmitAnswers())) {
      bool progress = false;
      bool want_out = false;
      if (!*silent_ && !Send(&progress, &want_out)) break;
      if (pending_len_ == 0 && in_flight_ == 0 && !nghttp2_session_want_read(h2_) &&
          !nghttp2_session_want_write(h2_)) {
        break;
      }
      bool ended = false;
      for (int i = 0; i < kReadsPerRound && !ended; ++i) {
        ERR_clear_error();
        int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (n > 0) {
          progress = true;
          // A silent server takes in what arrives and answers nothing.
          if (!*silent_) ended = !Receive(buf.data(), static_cast<size_t>(n));
          continue;
        }
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_WRITE) want_out = true;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ended = true;
        break;
      }
      if (ended) break;
      if (progress) continue;
      pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                     {waker_.fd(), POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && p[1].revents) waker_.Clear();
    }
  }

  // Ends the connection's calls: those still waiting are dropped, those
  // running end early where they wait on the peer. Returns once none runs,
  // so that the session may be closed.
  void StopCalls() {
    shutdown(fd_, SHUT_RDWR);
    std::unique_lock lock(mu_);
    stopping_ = true;
    calls_.clear();
    cv_.notify_all();
    idle_cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !calls_.empty(); });
      --idle_;
      if (stopping_) return;
      PendingCall c = std::move(calls_.front());
      calls_.pop_front();
      ++running_;
      lock.unlock();
      if (IsFormBody(c.req)) AppendForm(c.req.body, &c.req);
      Response resp = session_->Call(c.req);
      bool drop = resp.drop_connection || !DelayReply(fd_, resp.delay) || st_.stop_requested();
      lock.lock();
      answered_.push_back({c.stream_id, std::move(resp), drop});
      if (--running_ == 0) idle_cv_.notify_all();
      waker_.Signal();
    }
  }

  bool Receive(const char* data, size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(data), n);
    return rv >= 0;
  }

  // Writes what nghttp2 has queued until the socket is full; false when the
  // connection failed.
  bool Send(bool* progress, bool* want_out) {
    for (;;) {
      if (pending_len_ == 0) {
        ssize_t n = nghttp2_session_mem_send(h2_, &pending_);
        if (n < 0) return false;
        if (n == 0) return true;
        pending_len_ = static_cast<size_t>(n);
      }
      ERR_clear_error();
      int rc = SSL_write(ssl_, pending_, static_cast<int>(std::min<size_t>(pending_len_, 1 << 30)));
      if (rc > 0) {
        pending_ += rc;
        pending_len_ -= static_cast<size_t>(rc);
        *progress = true;
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_WRITE) {
        *want_out = true;
        return true;
      }
      return err == SSL_ERROR_WANT_READ;
    }
  }

  // The 101 head goes out before the socket turns non-blocking.
  bool WriteBlocking(std::string_view data) {
    while (!data.empty()) {
      int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Workers start as calls need them, up to kCallWorkers. False when the
  // call can never be served: no worker exists and none can start.
  bool Enqueue(int32_t stream_id, StreamData* s) {
    ++in_flight_;
    bool spawn;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({stream_id, std::move(s->req)});
      spawn = idle_ < calls_.size() && workers_.size() < kCallWorkers;
    }
    if (spawn) {
      auto worker = StartThread("start fake call worker", [this] { Work(); });
      if (worker) {
        workers_.push_back(std::move(*worker));
      } else if (workers_.empty()) {
        return false;
      }
    }
    cv_.notify_one();
    return true;
  }

  // Hands the workers' answers to nghttp2; false when one asks to end the
  // connection.
  bool SubmitAnswers() {
    std::deque<Answered> done;
    {
      std::lock_guard lock(mu_);
      done.swap(answered_);
    }
    for (Answered& a : done) {
      --in_flight_;
      if (a.drop) return false;
      // A stream the client reset meanwhile takes no reply.
      auto it = streams_.find(a.stream_id);
      if (it == streams_.end()) continue;
      if (!Respond(a.stream_id, it->second.get(), std::move(a.resp))) return false;
    }
    return true;
  }

  bool Respond(int32_t stream_id, StreamData* s, Response resp) {
    std::string status = std::to_string(resp.status);
    std::string length = std::to_string(resp.declared_length.value_or(resp.body.size()));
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
    return nghttp2_submit_response(h2_, stream_id, nva.data(), nva.size(),
                                   s->reply.empty() ? nullptr : &prd) == 0;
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
    return static_cast<H2Conn*>(ud)->Enqueue(frame->hd.stream_id, s)
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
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
    std::memcpy(buf, s->reply.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->reply.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(s->reply);
    }
    return static_cast<ssize_t>(n);
  }

  SSL* ssl_;
  int fd_;
  Session* session_;
  const std::atomic<bool>* silent_;
  std::stop_token st_;
  pbs::Waker waker_;

  // I/O thread only.
  nghttp2_session* h2_ = nullptr;
  std::map<int32_t, std::unique_ptr<StreamData>> streams_;
  const uint8_t* pending_ = nullptr;
  size_t pending_len_ = 0;
  size_t in_flight_ = 0;  // calls handed to workers and not yet answered

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PendingCall> calls_;
  std::deque<Answered> answered_;
  size_t idle_ = 0;     // workers waiting for a call
  size_t running_ = 0;  // calls inside the session
  std::condition_variable idle_cv_;
  bool stopping_ = false;

  // Last, so that the workers stop before the rest goes.
  std::vector<std::jthread> workers_;
};

}  // namespace

void ServeH2(SSL* ssl, int fd, Session* session, std::string_view protocol, std::string early,
             const std::atomic<bool>* silent, std::stop_token st) {
  H2Conn conn(ssl, fd, session, silent, std::move(st));
  if (conn.Start(protocol)) conn.Run(early);
  conn.StopCalls();
  session->Closed();
}

}  // namespace vellbrim::pbsfake
