// The per-run log file: one new file per run of a command, in the log folder.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"

namespace vellbrim::cli {

// "<word>-YYYYMMDD-HHMMSS.log" with the local start time.
std::string runLogName(std::string_view word, Clock::time_point start);

class RunLogFile : public LogWriter {
 public:
  ~RunLogFile() override;
  void Write(std::string_view text) override;
  // Closes the file; later records are dropped.
  void Close();
  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<RunLogFile>> createRunLog(const std::string&, std::string_view,
                                                          Clock::time_point);
  RunLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::mutex mu_;
  int fd_;
  std::string path_;
};

// Creates the folder (mode 0755, with its parents) and a new log file in it
// (mode 0640). An existing file is never opened: another run that started in
// the same second keeps its log, and this one gets "-2", "-3", ... before
// ".log".
Result<std::shared_ptr<RunLogFile>> createRunLog(const std::string& dir, std::string_view word,
                                                 Clock::time_point start);

}  // namespace vellbrim::cli
