// A bounded front for an httplib server's routes. One thread reads every
// connection's request in full (head and body) under a deadline and size
// caps, without a worker per connection; each complete request is then
// served by one of a fixed set of workers, and its connection closed. A
// slow client thus holds a few kilobytes until its deadline, and a worker
// only until its answer's write deadline; no body larger than the cap is
// ever held, chunked or not. Every refusal, the library's own included,
// carries a one-line plain-text reason.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::cli {

struct httpIntakeLimits {
  Duration deadline = std::chrono::seconds(10);  // from accept until the request is in
  size_t max_head = 16 << 10;                    // request line and headers
  size_t max_body = 64 << 10;                    // the body, decoded from chunks
  // Open at once; a new one drops the connection idle longest without a
  // complete head.
  size_t max_connections = 512;
  int workers = 8;
  Duration write_deadline = std::chrono::seconds(5);  // for each answer, from its first byte
  Duration stop_grace = std::chrono::seconds(5);  // after Stop, for answers being written
};

// The routes of an httplib server, served one request per connection from
// a request read in full.
class httpRoutes : public httplib::Server {
 public:
  // A refusal that a route or the library leaves without a body gets a
  // one-line reason that names its status.
  httpRoutes();
  // Answers the one request strm holds.
  void ServeOne(httplib::Stream& strm);
};

class httpIntake {
 public:
  struct State;
  // Listens on host:port; port 0 lets the system pick one.
  static Result<std::unique_ptr<httpIntake>> Listen(const std::string& host, int port,
                                                    const httpIntakeLimits& limits);
  explicit httpIntake(std::unique_ptr<State> state);
  ~httpIntake();
  httpIntake(const httpIntake&) = delete;
  httpIntake& operator=(const httpIntake&) = delete;

  // The bound port.
  int Port() const;
  // Serves routes until Stop or a failure of the listener; returns once the
  // listener and every unserved connection are closed and each worker has
  // finished its request. The error is the failure; none after Stop.
  Error Serve(httpRoutes& routes);
  // Closes the listener at once, and ends every answer still being written
  // stop_grace later; callable from any thread, before or during Serve.
  void Stop();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vellbrim::cli
