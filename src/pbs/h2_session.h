// One upgraded session: an HTTP/2 client over the TLS connection taken over
// after the 101 reply. One I/O thread drives nghttp2; any number of threads
// issue calls, each on its own stream, each waiting for its own reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/hash.h"
#include "pbs/client.h"
#include "pbs/socket.h"
#include "pbs/tls.h"

struct nghttp2_session;

namespace vellbrim::pbs {

struct Reply {
  int status = 0;
  std::string body;
};

struct H2Options {
  // A PING goes out after this long without a frame from the server; no
  // answer within ping_timeout ends the session.
  std::chrono::milliseconds ping_after{60000};
  std::chrono::milliseconds ping_timeout{30000};
};

class h2session : public uploadSession {
 public:
  // Takes over the connection. `early` holds bytes read past the 101 head;
  // nghttp2 sees them before anything else from the socket.
  static Result<std::unique_ptr<h2session>> Start(std::unique_ptr<TlsConn> conn, SslCtxPtr ssl_ctx,
                                                  std::unique_ptr<CertCheck> check,
                                                  std::string early, H2Options opts = {});
  ~h2session() override;

  // One request. The body, when present, is read from the caller's memory
  // while the call runs. At most max_body bytes of the reply are kept; with
  // over_is_error a longer reply fails the call. A given hash takes the
  // reply's bytes as they arrive.
  Result<Reply> Do(const Context& ctx, std::string_view method, std::string_view path,
                   const Query& query, std::optional<std::string_view> body,
                   std::string_view content_type, size_t max_body = kMaxReplyBytes,
                   bool over_is_error = false, Sha256Hasher* hash = nullptr);

  Error call(const Context& ctx, std::string_view method, std::string_view path,
             const Query& query, std::optional<std::string_view> body,
             std::string_view content_type, nlohmann::json* result) override;
  Result<std::string> download(const Context& ctx, std::string_view path, const Query& query,
                               size_t max_bytes = kMaxDownloadBytes) override;
  // The same, with every byte of the reply also taken by hash as it arrives
  // (of an error reply too, which fails the call).
  Result<std::string> download(const Context& ctx, std::string_view path, const Query& query,
                               size_t max_bytes, Sha256Hasher* hash);
  void close() override;

  struct Stream;

 private:
  h2session() = default;
  void Loop(std::stop_token st);
  // Fails every open call and all later ones with err (under mu_).
  void FailAll(const Error& err);
  void Complete(Stream* s, Error err);

  // The nghttp2 callbacks (h2_session.cpp).
  friend struct Callbacks;

  std::unique_ptr<TlsConn> conn_;
  SslCtxPtr ssl_ctx_;
  std::unique_ptr<CertCheck> check_;
  H2Options opts_;
  std::string early_;
  Waker waker_;

  std::mutex mu_;
  std::condition_variable cv_;
  nghttp2_session* h2_ = nullptr;  // guarded by mu_
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  Error dead_;  // set once the session can carry no more calls
  bool closing_ = false;
  bool ping_outstanding_ = false;

  std::jthread io_;
};

}  // namespace vellbrim::pbs
