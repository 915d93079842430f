// The fake server's transport: TLS with a self-signed certificate made at
// start, HTTP/1.1 for REST calls and the upgrade, then HTTP/2 per session.
// The PBS behaviour sits behind Handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "testing/pbs_fake/handler.h"

namespace vellbrim::pbsfake {

class Server;

struct ServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the OS picks one
  // A server whose certificate and key this one presents too (a restart);
  // null makes a new identity.
  const Server* identity_of = nullptr;
};

class Server {
 public:
  // Listens and serves until Stop. The handler must outlive the server.
  static Result<std::unique_ptr<Server>> Start(std::shared_ptr<Handler> handler,
                                               ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection, then joins all threads.
  void Stop();

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // SHA-256 of the certificate's DER bytes, lower-case hex pairs joined by ":".
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& certificate_pem() const { return cert_pem_; }

  // While set, connections complete TLS and have their request read, and are
  // then never answered; upgraded sessions read what arrives and answer
  // nothing, PINGs included (for clients' deadline tests).
  void set_silent(bool silent) { silent_ = silent; }

 private:
  struct Conn;
  struct Tls;
  Server() = default;
  void AcceptLoop(std::stop_token st);
  void Serve(Conn* conn, std::stop_token st);
  void Reap();

  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string host_;
  std::string fingerprint_;
  std::string cert_pem_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::jthread acceptor_;
};

}  // namespace vellbrim::pbsfake
