/*
 * Runs HTTP requests through libcurl while holding each one to the caller's context and body
 * limit. Client::Do borrows an idle handle or makes one, sets its options afresh, runs it through
 * Perform and turns the outcome into a response or an error. Meanwhile libcurl's callbacks fill a
 * state object on Do's stack. Copies of a client share one idle list, guarded by a lock. A handle
 * goes back only after its results have been read, since another thread may take it at once.
 */
#include "core/text.h"
#include "httpc/client.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/gotext.h"
#include "httpc/net_error.h"
#include "httpc/proxy.h"
#include "httpc/url.h"

namespace vellbrim::httpc {
namespace {

// Handles kept for reuse, each with its own connections.
constexpr size_t kIdleHandles = 8;

// One reusable transfer: an easy handle run on its own multi handle, which
// keeps the connections, so that a waiting call can be woken when its
// context ends.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // The easy handle goes before the multi handle, the order libcurl asks for; Perform has taken it
  // off the multi handle by then.
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};
using SlotPtr = std::unique_ptr<Slot>;

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One call's state, seen by libcurl's callbacks.
struct Call {
  const Context* ctx = nullptr;
  const TlsOptions* tls = nullptr;
  size_t max_body = 0;
  bool cut_body = false;
  // Set when a body was shortened on request, while over marks one that fails the call. Do needs
  // the two apart, because both end the transfer with the same CURLE_WRITE_ERROR.
  bool cut = false;
  bool over = false;
  std::string body;
  Headers headers;
  Error refused;  // check_leaf's refusal
};

// Takes a piece whole only if it fits in the room left, so a body of exactly max_body passes. With
// a limit of 1000 and 600 bytes held, a piece of 600 finds room for 400: with cut_body those 400
// are kept, otherwise none of the piece is. Returning 0 for a non-empty piece makes libcurl stop
// with CURLE_WRITE_ERROR.
size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* call = static_cast<Call*>(ud);
  const size_t len = size * n;
  const size_t room = call->max_body - call->body.size();
  if (len > room) {
    if (call->cut_body) {
      call->body.append(data, room);
      call->cut = true;
    } else {
      call->over = true;
    }
    return 0;
  }
  call->body.append(data, len);
  return len;
}


size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* call = static_cast<Call*>(ud);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim one): only the last counts.
    call->headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(TrimSpace(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    call->headers.emplace_back(std::move(name), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Call*>(ud)->ctx->Done() ? 1 : 0;
}

// Takes the place of OpenSSL's whole chain verification, so its result alone decides. The error is
// kept in the call because libcurl passes back only a code, and Do must return the refusal
// unchanged.
int CheckLeaf(X509_STORE_CTX* store, void* arg) {
  auto* call = static_cast<Call*>(arg);
  if (Error err = call->tls->check_leaf(X509_STORE_CTX_get0_cert(store))) {
    call->refused = err;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* ud) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // The check's state lives only as long as the call that connects: no
  // later handshake may run on the connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Without SSL_VERIFY_PEER a client handshake would go on despite a refusal from CheckLeaf.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, CheckLeaf, ud);
  return CURLE_OK;
}

// Runs the slot's transfer to its end, or until ctx ends, which wakes the
// wait at once.
CURLcode Perform(const Context& ctx, Slot* slot) {
  if (curl_multi_add_handle(slot->multi, slot->easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  // Stays in force when the loop ends because the context did, with no result from libcurl; Do
  // then reports the context's error.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  {
    // curl_multi_wakeup may be called from another thread. A wake-up that comes before the poll
    // below makes that poll return at once, so a cancel between the check and the wait is not
    // lost.
    DoneRegistration wake = ctx.OnDone([m = slot->multi] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(slot->multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      bool finished = false;
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot->easy) {
          rc = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0 || ctx.Done()) break;
      // The second is a ceiling: socket activity, libcurl's own timers or the wake-up end the wait
      // sooner.
      curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(slot->multi, slot->easy);
  return rc;
}

}  // namespace

struct Client::Impl {
  Options opts;
  // Guards idle; opts is set before the client is handed out and only read afterwards.
  std::mutex mu;
  std::vector<SlotPtr> idle;

  size_t MaxIdle() const { return opts.max_idle > 0 ? opts.max_idle : kIdleHandles; }
  SlotPtr Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        SlotPtr s = std::move(idle.back());
        idle.pop_back();
        // Drops the last call's options, which still point at its finished Call, header list and
        // error buffer. Open connections survive a reset, so they can be reused.
        curl_easy_reset(s->easy);
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (!s->multi || !s->easy) return nullptr;
    if (opts.max_idle > 0) {
      curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(opts.max_idle));
    }
    return s;
  }
  void Give(SlotPtr s) {
    std::lock_guard lock(mu);
    if (idle.size() < MaxIdle()) idle.push_back(std::move(s));
  }
};

TlsOptions SystemTrust(bool verify) {
  TlsOptions t;
  t.verify = verify;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) t.ca_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) t.ca_path = d;
  return t;
}

Result<Client> NewClient(Options opts) {
  // Runs once for the process, even with several threads here; a failure is remembered and
  // returned to every later caller.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Fail(Errorf("http client: {}", curl_easy_strerror(init)));
  auto impl = std::make_shared<Client::Impl>();
  impl->opts = std::move(opts);
  return Client(std::move(impl));
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  const Options& o = impl_->opts;
  std::string method = req.method;
  if (o.title_method) {
    for (size_t i = 1; i < method.size(); ++i) {
      method[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
    }
  }
  const std::string op = fmt::format("{} \"{}\"", method, Redacted(req.url));
  if (ctx.Done()) return Fail(ctx.Err().Wrap(op));
  for (const auto& [name, value] : req.headers) {
    // CR or LF in a value would start a new header line. Tab is allowed, and taking bytes as
    // unsigned lets those from 0x80 up pass.
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) {
          return (c < 0x20 && c != '\t') || c == 0x7f;
        })) {
      return Fail(Errorf("{}: invalid header field value for {}", op, Quote(name)));
    }
  }

  // The call's bound: its own time-out and the context's deadline, the
  // nearer one.
  const Duration own = req.timeout.count() > 0 ? req.timeout : o.timeout;
  std::optional<Clock::time_point> until;
  if (own.count() > 0) until = Clock::now() + own;
  // Remembers whose bound applies, because libcurl reports just a time-out. With 30 s of the
  // call's own and 10 s left in the context, the context's wins and running out gives
  // ErrDeadlineExceeded; the other way round it gives a NetError marked Timeout. A tie goes to the
  // context.
  const bool ctx_bounds = ctx.Deadline() && (!until || *ctx.Deadline() <= *until);
  if (ctx_bounds) until = ctx.Deadline();

  SlotPtr slot = impl_->Take();
  if (!slot) return Fail(Errorf("{}: out of memory", op));
  CURL* h = slot->easy;
  Call call;
  call.ctx = &ctx;
  call.tls = &o.tls;
  call.max_body = req.max_body;
  call.cut_body = req.cut_body;

  std::unique_ptr<curl_slist, ListFree> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  // No "Expect: 100-continue" round trip before a body.
  add_header("Expect:");
  for (const auto& [name, value] : req.headers) add_header(name + ": " + value);

  const std::optional<UrlParts> parts = SplitUrl(req.url);
  const std::string addr = !parts                                  ? std::string()
                           : parts->host.find(':') != std::string::npos
                               ? "[" + parts->host + "]:" + parts->port
                               : parts->host + ":" + parts->port;
  const std::string proxy =
      o.proxy == Proxy::kEnvironment ? ProxyFor(ProxyEnv::FromEnvironment(), req.url) : "";

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Neither a request nor a redirect reaches another protocol (file, ftp).
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.body) {
    // libcurl does not copy the body here; it stays in req, which outlives the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Set both, so that libcurl's own reading of the environment plays no part.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (until) {
    // Rounded up so that 0.4 ms left gives 1, not 0, which libcurl takes as no time-out at all. A
    // bound of the call's own that has already passed gets 1 for the same reason.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    if (left <= 0) {
      if (ctx_bounds) return Fail(ErrDeadlineExceeded.Wrap(op));
      left = 1;
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!o.tls.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.tls.ca_file.c_str());
  if (!o.tls.ca_path.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, o.tls.ca_path.c_str());
  if (o.tls.check_leaf) {
    // The peer check stays on, so that a context hook that never ran
    // leaves the ordinary verification in force rather than none.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    CURLcode rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &call);
    if (rc != CURLE_OK) {
      return Fail(Errorf("{}: cannot install the server certificate check: {}", op,
                         curl_easy_strerror(rc)));
    }
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, o.tls.verify ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, o.tls.verify ? 2L : 0L);
  }
  // Left unset for cut_body, where a longer body is to be shortened rather than refused. A chunked
  // reply declares no length, and a limit of 0 means none to libcurl, so OnBody still has to
  // count.
  if (!req.cut_body) {
    // A declared length over the limit fails before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = Perform(ctx, slot.get());
  long status = 0;
  // Read while this call still owns the handle; after Give another thread may reset it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long cert_error = 0;
  if (rc == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &cert_error);
  // A handle whose transfer broke off keeps no connection worth reusing.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && call.cut)) impl_->Give(std::move(slot));

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && call.cut)) {
    return Response{static_cast<int>(status), std::move(call.headers), std::move(call.body)};
  }
  if (call.refused) return Fail(call.refused);
  if (call.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return Fail(Errorf("{}: reply body larger than the limit of {} bytes", op, req.max_body));
  }
  // libcurl's timer may fire just before the context counts as ended; ErrDeadlineExceeded then
  // takes the place of ctx.Err().
  if (ctx.Done() || (rc == CURLE_OPERATION_TIMEDOUT && ctx_bounds)) {
    return Fail((ctx.Done() ? ctx.Err() : ErrDeadlineExceeded).Wrap(op));
  }
  return Fail(NetErr(NetError{.Op = op,
                              .Addr = addr,
                              .Cause = errbuf[0] ? errbuf : curl_easy_strerror(rc),
                              .Timeout = rc == CURLE_OPERATION_TIMEDOUT,
                              .CertError = cert_error}));
}

}  // namespace vellbrim::httpc
