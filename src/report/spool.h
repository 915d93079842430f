// The on-disk queue of reports not yet delivered: one file per report
// holding the exact body, oldest first by name, bounded; reports the manager
// refuses outright are set aside in an equally bounded set.
//
// No lock is taken: every operation lists the folder afresh, and a report
// becomes visible only by an atomic rename. Two flushes at once may post one
// file twice; the second stops when the file has gone.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "report/config.h"

namespace vellbrim::report {

inline constexpr int defaultSpoolMax = 20;

// The "report-spool" folder of the data directory.
std::string DefaultSpoolDir(const std::string& data_dir);

struct FlushResult {
  int delivered = 0;
  int remaining = 0;
  Error err;
};

struct Spool {
  std::string Dir;  // Windows form goes through the volume map
  int Max = 0;      // defaultSpoolMax when 0 or less; also bounds the set-aside files
  Logger Log;       // trimming and setting aside

  // Stores one report ("<UTC stamp>-<8 hex>.json"), then drops the oldest
  // beyond Max.
  [[nodiscard]] Error Save(const std::string& body) const;
  // Pending reports; 0 when the folder cannot be read.
  int Len() const;
  // Posts pending reports oldest first, one post each, with cfg's token and
  // no refresh; stops at the first transport, authorisation or retryable
  // failure, and sets aside a report refused with any other status.
  FlushResult Flush(const Context& ctx, Config cfg, const Logger& log) const;

  // Names ending in suffix, sorted byte-wise.
  Result<std::vector<std::string>> listSuffix(const std::string& suffix) const;
  Result<std::vector<std::string>> list() const { return listSuffix(".json"); }
  void trim() const;
  [[nodiscard]] Error reject(const std::string& name) const;
  int max() const { return Max > 0 ? Max : defaultSpoolMax; }

 private:
  Result<std::string> hostDir() const;
};

// 2n lower-case hex digits from the system's secure random source, or the
// current Unix time in nanoseconds when it fails.
std::string randomHex(int n);

}  // namespace vellbrim::report
