// The structured logger: a record is a time, a level, a message and
// key/value attributes; handlers decide where records go and in which form.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view LevelText(Level level);

// An attribute's value, kept in its own kind so that the text form can write
// numbers, durations and times the way readers expect them.
class LogValue {
 public:
  LogValue(std::string v) : v_(std::move(v)) {}
  LogValue(std::string_view v) : v_(std::string(v)) {}
  LogValue(const char* v) : v_(std::string(v ? v : "")) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  LogValue(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  LogValue(T v) : v_(static_cast<uint64_t>(v)) {}
  LogValue(bool v) : v_(v) {}
  LogValue(double v) : v_(v) {}
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <class D>
  LogValue(std::chrono::time_point<Clock, D> t)
      : v_(std::chrono::time_point_cast<Clock::duration>(t)) {}
  LogValue(const Error& e) : v_(e) {}

  // The value as the text form writes it, before any quoting; an empty
  // error reads "<nil>".
  std::string Text() const;
  // True for strings and errors, whose text is quoted when it needs it.
  bool IsText() const;

 private:
  std::variant<std::string, int64_t, uint64_t, bool, double, Duration, Clock::time_point, Error> v_;
};

struct Attr {
  std::string key;
  LogValue value;
};

struct Record {
  Clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// The text form of a record, one line ending in "\n":
// time=<local RFC 3339 with milliseconds> level=INFO msg=... key=value ...
// Keys, the message and text values are quoted only when they need it.
std::string FormatText(const Record& r);

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) = 0;
  virtual void Handle(const Record& r) = 0;
};

// A byte sink for text records. Writes are whole records; failures are
// dropped, as a logger has nowhere to report them.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view text) = 0;
};

// Standard error, unbuffered.
std::shared_ptr<LogWriter> StderrWriter();

class FileLogWriter : public LogWriter {
 public:
  enum class OpenMode { kAppend, kTruncate };
  // Opens or creates the file at path with the given permission bits.
  static Result<std::shared_ptr<FileLogWriter>> Open(const std::string& path, OpenMode open_mode,
                                                     mode_t perm);
  ~FileLogWriter() override;
  void Write(std::string_view text) override;
  // Closes the file; records written after are lost.
  Error Close();

 private:
  explicit FileLogWriter(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
};

// One file appended to, renamed to "<path>.1" (replacing an older copy) before
// a write that would take it past the limit, then started afresh. A record is
// never split across the two files. When the file cannot be opened, records
// are dropped.
class RotatingLogWriter : public LogWriter {
 public:
  static constexpr int64_t kDefaultLimit = 10 * 1024 * 1024;
  static std::shared_ptr<RotatingLogWriter> Open(std::string path, int64_t limit = kDefaultLimit);
  ~RotatingLogWriter() override;
  void Write(std::string_view text) override;
  Error Close();

 private:
  RotatingLogWriter(std::string path, int64_t limit) : path_(std::move(path)), limit_(limit) {}
  void OpenLocked();
  std::mutex mu_;
  std::string path_;
  int64_t limit_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// Writes each record to every member in order.
class MultiLogWriter : public LogWriter {
 public:
  explicit MultiLogWriter(std::vector<std::shared_ptr<LogWriter>> members)
      : members_(std::move(members)) {}
  void Write(std::string_view text) override;
  const std::vector<std::shared_ptr<LogWriter>>& Members() const { return members_; }

 private:
  std::vector<std::shared_ptr<LogWriter>> members_;
};

// A writer over all given ones; members of a MultiLogWriter among them are
// taken over in their order instead of nesting it.
std::shared_ptr<LogWriter> CombineWriters(std::vector<std::shared_ptr<LogWriter>> writers);

// Writes records at min and above in text form; each record is one write.
class TextHandler : public Handler {
 public:
  explicit TextHandler(std::shared_ptr<LogWriter> out, Level min = Level::kInfo)
      : out_(std::move(out)), min_(min) {}
  bool Enabled(Level level) override { return level >= min_; }
  void Handle(const Record& r) override;

 private:
  std::mutex mu_;
  std::shared_ptr<LogWriter> out_;
  Level min_;
};

// Passes each record to every member that takes its level.
class TeeHandler : public Handler {
 public:
  explicit TeeHandler(std::vector<std::shared_ptr<Handler>> members) : members_(std::move(members)) {}
  bool Enabled(Level level) override;
  void Handle(const Record& r) override;

 private:
  std::vector<std::shared_ptr<Handler>> members_;
};

// Hands records at min and above to a function, which must be thread-safe.
class CallbackHandler : public Handler {
 public:
  explicit CallbackHandler(std::function<void(const Record&)> fn, Level min = Level::kInfo)
      : fn_(std::move(fn)), min_(min) {}
  bool Enabled(Level level) override { return level >= min_; }
  void Handle(const Record& r) override { fn_(r); }

 private:
  std::function<void(const Record&)> fn_;
  Level min_;
};

// Keeps the text written to it for tests to inspect.
class CaptureWriter : public LogWriter {
 public:
  void Write(std::string_view text) override;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Keeps records for tests to inspect.
class CaptureHandler : public Handler {
 public:
  explicit CaptureHandler(Level min = Level::kInfo) : min_(min) {}
  bool Enabled(Level level) override { return level >= min_; }
  void Handle(const Record& r) override;
  std::vector<Record> Records() const;
  // The records' text form, concatenated.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  Level min_;
};

// A cheap, copyable handle over a shared handler and attributes bound by
// With, which come before each record's own attributes.
class Logger {
 public:
  // A logger that drops every record.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  // The process logger: text to standard error at info and above, until
  // SetDefault replaces it.
  static Logger Default();
  static void SetDefault(Logger logger);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, {attrs.begin(), attrs.size()});
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, {attrs.begin(), attrs.size()});
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, {attrs.begin(), attrs.size()});
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, {attrs.begin(), attrs.size()});
  }
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  Logger With(std::initializer_list<Attr> attrs) const;
  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const std::vector<Attr>> bound_;
};

}  // namespace vellbrim
