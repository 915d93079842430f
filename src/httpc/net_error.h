// Failures of the network layers (sockets, TLS, HTTP transports), told apart
// from other errors by type rather than by their text.
#pragma once

#include <string>

#include "core/error.h"

namespace vellbrim::httpc {

// Found through wraps with As<NetError>. Its text is "<Op>: <Cause>", the
// text the failing layer has always shown.
struct NetError {
  std::string Op;     // the step as shown, e.g. "dial tcp 10.0.0.1:8007", "read"
  std::string Addr;   // the peer, host:port; empty when not known
  std::string Cause;  // what went wrong
  bool Timeout = false;  // the step ran out of its own time
  // The certificate check's result (an X509_V_ERR_* code) when the TLS
  // handshake refused the server's certificate; 0 otherwise.
  long CertError = 0;

  std::string Text() const { return Op + ": " + Cause; }
};

inline Error NetErr(NetError e) { return Error::Of(std::move(e)); }

}  // namespace vellbrim::httpc
