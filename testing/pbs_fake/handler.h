// The seam between the fake server's transport (TLS, HTTP/1.1, the upgrade,
// HTTP/2) and its PBS behaviour (datastore, REST calls, session calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vellbrim::pbsfake {

struct Request {
  std::string method;  // "GET", "POST", "PUT", ...
  std::string path;    // decoded path without the query, e.g. "/api2/json/version"
  std::string raw_target;  // the request target as sent (path and query)
  // Query parameters and, for form bodies, form fields, percent-decoded, in
  // the order sent.
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Faults: wait before answering; close the connection instead of answering.
  std::chrono::milliseconds delay{0};
  bool drop_connection = false;
  // A fault of HTTP/2 replies: the Content-Length sent in place of the
  // body's own.
  std::optional<uint64_t> declared_length{};
};

// One upgraded HTTP/2 session (backup or reader protocol). Calls of one
// session arrive concurrently from its connection's worker threads, and
// concurrently with other sessions.
class Session {
 public:
  virtual ~Session() = default;
  // One HTTP/2 request of the session.
  virtual Response Call(const Request& req) = 0;
  // The connection ended (after finish, or dropped): release locks, drop an
  // unfinished snapshot.
  virtual void Closed() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // A plain HTTP/1.1 request (REST).
  virtual Response Rest(const Request& req) = 0;
  // A request carrying "Upgrade". On success returns the session and the
  // transport answers 101; otherwise *refusal is sent as the reply.
  virtual std::unique_ptr<Session> Upgrade(const Request& req, Response* refusal) = 0;
};

}  // namespace vellbrim::pbsfake
