/*
 * Assembles the datastore, fault switches, handler and transport into one running server and takes
 * them down again. Start fills in missing options and calls Serve; Restart calls Serve again on
 * the same folder and port, which replaces all four parts.
 */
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
    // mkdtemp writes the chosen name into the string in place.
    if (ec || ::mkdtemp(tmpl.data()) == nullptr) {
      return Fail(Error::New("start fake server: cannot create a temporary datastore folder"));
    }
    opts.root = tmpl;
    // Set once the folder exists, so Stop never removes a folder the caller gave.
    f->temporary_ = true;
  }
  f->opts_ = opts;
  if (Error err = f->Serve(opts.port)) {
    f->Stop();
    return Fail(err.Wrap("start fake server"));
  }
  return f;
}

Error Fake::Serve(uint16_t port, const Server* identity_of) {
  auto ds = Datastore::Open(opts_.root, opts_.store);
  if (!ds) return ds.error();
  ds_ = std::move(*ds);
  faults_ = std::make_shared<Faults>();
  handler_ = std::make_shared<PbsHandler>(
      ds_, faults_, HandlerOptions{opts_.tokens, opts_.auth_failure_delay});
  std::shared_ptr<Handler> served = handler_;
  // handler_ keeps the fake's own handler, so handler() still reaches it behind a wrapper.
  if (opts_.wrap_handler) served = opts_.wrap_handler(handler_);
  auto server = Server::Start(served, ServerOptions{opts_.host, port, identity_of});
  if (!server) return server.error();
  server_ = std::move(*server);
  return {};
}

Error Fake::Restart() {
  // Must come before Stop, which ends the sessions that consult this flag.
  ds_->Abandon();
  server_->Stop();
  // The old server is kept until the new one presents its certificate.
  std::unique_ptr<Server> old = std::move(server_);
  if (Error err = Serve(old->port(), old.get())) {
    // Puts the stopped server back so that port() and address() still have an object to ask.
    server_ = std::move(old);
    return err.Wrap("restart fake server");
  }
  return {};
}

Fake::~Fake() { Stop(); }

void Fake::Stop() {
  // Null when Serve failed during Start.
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
  // The map is sorted, so this is the smallest token id; Start makes sure there is one.
  c.AuthID = opts_.tokens.begin()->first;
  c.Secret = opts_.tokens.begin()->second;
  c.Fingerprint = fingerprint();
  return c;
}

}  // namespace vellbrim::pbsfake
