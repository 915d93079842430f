// The HTTP/1.1 client over libcurl: one request in, status, headers and a
// bounded body out, under the caller's context. A client reuses its
// connections and may serve several threads at once.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace vellbrim::httpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct TlsOptions {
  // The chain and host name are checked; off, any certificate is accepted.
  bool verify = true;
  std::string ca_file;  // a PEM bundle used instead of the system's trust store
  std::string ca_path;  // a folder of hashed certificates used instead
  // Replaces the chain and host name check when set: runs in every
  // handshake with the server's leaf certificate (null when it presented
  // none); an error refuses the server and is returned by the call as it
  // stands. When libcurl cannot install it, every call fails unsent.
  std::function<Error(X509* leaf)> check_leaf;
};

enum class Proxy {
  kNone,         // every connection goes straight to the server
  kEnvironment,  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY (see ProxyFor)
};

struct Options {
  std::string user_agent;
  // HTTP/2 when the server offers it in the TLS handshake, else HTTP/1.1.
  bool http2 = false;
  // Connections kept open between calls for reuse; 0 keeps the default of
  // eight.
  size_t max_idle = 0;
  // Failures name the method as "Post" instead of "POST".
  bool title_method = false;
  // Each call's bound, from the start to the end of its body; zero leaves
  // only the context's deadline.
  Duration timeout{0};
  Proxy proxy = Proxy::kNone;
  TlsOptions tls;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // absent: no body is sent
  // The largest reply body taken. A longer one fails the call with a message
  // naming the limit, or, with cut_body, is cut there and the rest left
  // unread.
  size_t max_body = 0;
  bool cut_body = false;
  Duration timeout{0};  // zero: the client's
};

struct Response {
  int status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;
};

// The trust store for ordinary verification: the files named by
// SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's.
TlsOptions SystemTrust(bool verify);

class Client {
 public:
  // Failures to reach the server or to keep the connection are NetError
  // (text "<METHOD> \"<url>\": <cause>", the URL's password shown as
  // "xxxxx"); the context's end gives its error under the same prefix, at
  // once; a refusal by check_leaf comes back unchanged. A header value with a
  // control character is refused unsent. Redirects are not followed.
  Result<Response> Do(const Context& ctx, const Request& req) const;

  struct Impl;

 private:
  friend Result<Client> NewClient(Options opts);
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

Result<Client> NewClient(Options opts);

}  // namespace vellbrim::httpc
