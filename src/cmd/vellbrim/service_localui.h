// The local web UI: a small HTTP server inside the service, on a loopback
// address only, that shows the host's configuration and lets a local
// administrator edit the destinations, the per-job schedules and the
// per-VM disk exclusions through the same operations that apply the
// manager's changes. Every request reads the configuration file afresh.
//
// Only an administrator may use it: at every start the UI writes a new
// random access key into a file that only administrators and SYSTEM can
// read, and answers nothing but its health check to a request that does not
// carry that key in its cookie ("/?key=<key>" sets the cookie).
//
// Another site the administrator opens in the same browser must not be able
// to change anything: every request must name this server in its Host
// header (no DNS rebinding), a change must not come with a foreign Origin
// and must carry the page's per-process token, and the page may not be
// framed. Each request is read whole, within a deadline and a body cap,
// before any of these checks runs, so a slow or oversized one holds no
// worker and no memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/log.h"
#include "live/records.h"

namespace vellbrim::cli {

// The listen address when the configuration names none or cannot be read.
inline constexpr char kLocalUIAddr[] = "127.0.0.1:8881";
// How long requests in progress may run on after the UI's context ended.
inline constexpr Duration kLocalUIShutdownGrace = std::chrono::seconds(5);
// Larger form bodies are answered with 413, before any of them is kept.
inline constexpr size_t kLocalUIMaxBody = 64 << 10;
// A request whose head and body are not in this long after its connection
// was accepted is closed.
inline constexpr Duration kLocalUIRequestDeadline = std::chrono::seconds(10);

// The access key's file in the service's data folder (the folder of the
// default configuration), whatever -config names; replaced at every start.
inline constexpr char kLocalUIKeyFile[] = "local-ui.key";
// The cookie that carries the key.
inline constexpr char kLocalUIKeyCookie[] = "vellbrim_key";
std::string localUIKeyPath();

// A running UI. It closes its listener as soon as the context given to
// startLocalUI ends and gives requests in progress up to
// kLocalUIShutdownGrace; their PowerShell calls end with it.
class localUIServer {
 public:
  struct Impl;
  explicit localUIServer(std::unique_ptr<Impl> impl);
  // Ends the server as the context's end does and waits for it.
  ~localUIServer();
  localUIServer(const localUIServer&) = delete;
  localUIServer& operator=(const localUIServer&) = delete;

  // "host:port" as bound: the port is the system's pick for port 0.
  const std::string& Addr() const;
  // Waits until the server has shut down after the context ended.
  void Wait();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the UI on the configured address and returns at once; none when
// the configuration switches it off, the address cannot be listened on or
// the access key cannot be written (each logged; the service runs on
// without the UI). onChange runs after every change that was saved: the
// scheduler loop sets its refresh flag there.
std::unique_ptr<localUIServer> startLocalUI(const Context& ctx, const std::string& cfg_path,
                                            const Logger& log, std::function<void()> onChange);

// The job in the record form that applySchedule takes, its destinations as
// a list ("" is PBS).
live::ScheduleJob jobAsLive(const config::Job& job);

// "1023 B", "1.50 KiB", "10.00 GiB".
std::string humanBytes(uint64_t n);

}  // namespace vellbrim::cli
