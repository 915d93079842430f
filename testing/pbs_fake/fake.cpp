#include "testing/pbs_fake/fake.h"

#include <openssl/rand.h>
#include <stdlib.h>

#include <filesystem>
#include <utility>

#include "core/encoding.h"

namespace vellbrim::pbsfake {

namespace {

constexpr char kDefaultTokenID[] = "vellbrim@pbs!fake";

}  // namespace

Result<std::unique_ptr<Fake>> Fake::Start(FakeOptions opts) {
  std::unique_ptr<Fake> f(new Fake());
  if (opts.tokens.empty()) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error::New("start fake server: no random bytes"));
    opts.tokens[kDefaultTokenID] = HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  }
  if (opts.root.empty()) {
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "vb-pbs-fake-XXXXXX").string();
    if (ec || ::mkdtemp(tmpl.data()) == nullptr) {
      return Fail(Error::New("start fake server: cannot create a temporary datastore folder"));
    }
    opts.root = tmpl;
    f->temporary_ = true;
  }
  f->opts_ = opts;
  auto ds = Datastore::Open(opts.root, opts.store);
  if (!ds) {
    f->Stop();
    return Fail(ds.error().Wrap("start fake server"));
  }
  f->ds_ = std::move(*ds);
  f->faults_ = std::make_shared<Faults>();
  f->handler_ = std::make_shared<PbsHandler>(
      f->ds_, f->faults_, HandlerOptions{opts.tokens, opts.auth_failure_delay});
  std::shared_ptr<Handler> served = f->handler_;
  if (opts.wrap_handler) served = opts.wrap_handler(f->handler_);
  auto server = Server::Start(served, ServerOptions{opts.host, opts.port});
  if (!server) {
    f->Stop();
    return Fail(server.error().Wrap("start fake server"));
  }
  f->server_ = std::move(*server);
  return f;
}

Fake::~Fake() { Stop(); }

void Fake::Stop() {
  if (server_) server_->Stop();
  if (temporary_) {
    std::error_code ec;
    std::filesystem::remove_all(opts_.root, ec);
    temporary_ = false;
  }
}

pbs::Config Fake::ClientConfig(const std::string& ns) const {
  pbs::Config c;
  c.Server = address();
  c.Datastore = opts_.store;
  c.Namespace = ns;
  c.AuthID = opts_.tokens.begin()->first;
  c.Secret = opts_.tokens.begin()->second;
  c.Fingerprint = fingerprint();
  return c;
}

}  // namespace vellbrim::pbsfake
