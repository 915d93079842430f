#include "pbs/api.h"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/text.h"
#include "pbs/client.h"

namespace vellbrim::pbs {
namespace {

constexpr long kRestTimeoutMs = 60000;

struct CurlCall {
  const Context* ctx = nullptr;
  std::string body;
  bool truncated = false;
  CertCheck check;
};

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto* call = static_cast<CurlCall*>(ud);
  size_t len = size * n;
  size_t room = kMaxReplyBytes - call->body.size();
  if (len > room) {
    // Beyond the bound the reply is left unread.
    call->body.append(data, room);
    call->truncated = true;
    return 0;
  }
  call->body.append(data, len);
  return len;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<CurlCall*>(ud)->ctx->Done() ? 1 : 0;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* ud) {
  ConfigureClientContext(static_cast<SSL_CTX*>(ssl_ctx), &static_cast<CurlCall*>(ud)->check);
  return CURLE_OK;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string APIError::Text() const { return fmt::format("pbs: HTTP {}: {}", Status, Msg); }

Error decodeResult(int status, std::string_view body, nlohmann::json* result) {
  if (status < 200 || status > 299) {
    return Error::Of(APIError{status, std::string(TrimSpace(body))});
  }
  if (!result) return {};
  nlohmann::json envelope;
  try {
    // Replies may carry invalid UTF-8 (file names, comments); read it as U+FFFD.
    envelope = nlohmann::json::parse(ScrubUTF8(body));
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what()).Wrap("pbs: bad response");
  }
  if (!envelope.is_object()) {
    return Errorf("json: cannot unmarshal {} into the reply envelope", envelope.type_name())
        .Wrap("pbs: bad response");
  }
  auto it = envelope.find("data");
  if (it != envelope.end() && !it->is_null()) *result = std::move(*it);
  return {};
}

Error Client::API(const Context& ctx, std::string_view method, std::string_view path,
                  const Query& query, nlohmann::json* result) const {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string url = "https://" + addr() + "/api2/json" + std::string(path);
  bool in_url = method == "GET" || method == "DELETE";
  std::string form = encodeQuery(query);
  if (in_url && !query.empty()) url += "?" + form;

  CurlCall call;
  call.ctx = &ctx;
  call.check.settings = &inner_->tls;
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Errorf("{} \"{}\": curl: out of memory", method, url);
  CURL* h = easy.get();
  std::string method_text(method);
  std::string auth = "Authorization: " + authHeader();
  std::unique_ptr<curl_slist, ListFree> headers;
  auto add_header = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add_header(auth);
  add_header("Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  if (!in_url && !query.empty()) {
    add_header("Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vellbrim/0.1");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  bool pinned = inner_->tls.pin.has_value();
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, pinned ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && call.truncated)) {
    if (call.check.failure) return call.check.failure;
    if (ctx.Done()) return ctx.Err().Wrapf("{} \"{}\"", method, url);
    return Errorf("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return decodeResult(static_cast<int>(status), call.body, result);
}

}  // namespace vellbrim::pbs
