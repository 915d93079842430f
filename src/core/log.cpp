/*
 * Turns log calls into records and records into text lines, and writes those lines to standard
 * error, files or memory. Logger::Log drops a call whose level the handler refuses; otherwise it
 * stamps the time, puts bound attributes first and hands the record on. TextHandler formats it
 * with FormatText and passes the line to its LogWriter in one call. The file writers guard their
 * descriptor with a mutex and use -1 for a file that is not open, so a write after Close does
 * nothing.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/gotext.h"

namespace vellbrim {


std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

namespace {

// ASCII bytes that may stand unquoted: printable, not a blank, '=' or '"'.
// A backslash alone does not force quoting.
bool NeedsQuoting(std::string_view s) {
  // An empty value needs its quotes to be seen at all, as in k="".
  if (s.empty()) return true;
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20)) return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // A genuine U+FFFD is caught along with invalid UTF-8, so both are quoted.
    if (d.rune == kRuneError || d.rune == 0x85 || d.rune == 0xA0 || !IsPrint(d.rune)) return true;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return false;
}

void AppendString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

// Loops because write may take only part of the text; a signal that interrupts it is no failure,
// and the call is repeated. Returns false on other errors, with the part already written left in
// place.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class StderrLogWriter : public LogWriter {
 public:
  void Write(std::string_view text) override { WriteAll(STDERR_FILENO, text); }
};

// Closes fd once; later calls find -1 and do nothing.
Error CloseLogFile(int& fd) {
  if (fd < 0) return {};
  int rc = ::close(fd);
  // Cleared even when close fails, as the descriptor may already be released and its number
  // reused. The assignment leaves errno alone for the message below.
  fd = -1;
  if (rc != 0) return Errorf("close log file: {}", std::strerror(errno));
  return {};
}

}  // namespace

std::string LogValue::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(double v) const { return FormatFloat(v, 'g'); }
    std::string operator()(Duration d) const { return FormatDuration(d); }
    std::string operator()(Clock::time_point t) const { return FormatRFC3339Millis(t, false); }
    std::string operator()(const vellbrim::Error& e) const { return e ? e.Message() : "<nil>"; }
  };
  return std::visit(Visitor{}, v_);
}

bool LogValue::IsText() const {
  return std::holds_alternative<std::string>(v_) || std::holds_alternative<vellbrim::Error>(v_);
}

std::string FormatText(const Record& r) {
  std::string out = "time=";
  out += FormatRFC3339Millis(r.time, false);
  out += " level=";
  out += LevelText(r.level);
  out += " msg=";
  AppendString(out, r.message);
  for (const Attr& a : r.attrs) {
    out += ' ';
    AppendString(out, a.key);
    out += '=';
    // Numbers, bools, durations and times skip the quoting check, since their text holds nothing
    // that needs it.
    if (a.value.IsText()) {
      AppendString(out, a.value.Text());
    } else {
      out += a.value.Text();
    }
  }
  out += '\n';
  return out;
}

std::shared_ptr<LogWriter> StderrWriter() {
  static const std::shared_ptr<LogWriter> writer = std::make_shared<StderrLogWriter>();
  return writer;
}

Result<std::shared_ptr<FileLogWriter>> FileLogWriter::Open(const std::string& path,
                                                           OpenMode open_mode, mode_t perm) {
  // O_APPEND places each write at the file's current end, even if something else appends to it
  // too. perm matters only when the file is created, and the umask still applies.
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (open_mode == OpenMode::kAppend ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, perm);
  if (fd < 0) return Fail(Errorf("open log file {}: {}", path, std::strerror(errno)));
  return std::shared_ptr<FileLogWriter>(new FileLogWriter(fd));
}

FileLogWriter::~FileLogWriter() {
  // No one is left to tell; an owner that needs the outcome calls Close.
  (void)Close();
}

void FileLogWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) WriteAll(fd_, text);
}

Error FileLogWriter::Close() {
  std::lock_guard lock(mu_);
  return CloseLogFile(fd_);
}

std::shared_ptr<RotatingLogWriter> RotatingLogWriter::Open(std::string path, int64_t limit) {
  std::shared_ptr<RotatingLogWriter> w(new RotatingLogWriter(std::move(path), limit));
  // Nobody else holds w yet; the lock keeps to the rule that OpenLocked runs with mu_ held. A
  // failed open still returns a writer, one that drops its text.
  std::lock_guard lock(w->mu_);
  w->OpenLocked();
  return w;
}

RotatingLogWriter::~RotatingLogWriter() {
  // No one is left to tell; an owner that needs the outcome calls Close.
  (void)Close();
}

void RotatingLogWriter::OpenLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  struct stat st;
  // What the file already holds counts towards the limit: 30 bytes found here leave room for 70
  // under a limit of 100.
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
}

void RotatingLogWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  // Checked once, before the write, so a record goes whole into one file even when it alone
  // exceeds the limit. Reaching the limit exactly is allowed: with a limit of 100, 30 + 70 stays
  // and one more byte rotates.
  if (fd_ >= 0 && size_ + static_cast<int64_t>(text.size()) > limit_) {
    ::close(fd_);
    fd_ = -1;
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    // Reset first, because OpenLocked sets size_ only when both open and fstat succeed.
    size_ = 0;
    OpenLocked();
  }
  if (fd_ < 0) return;
  // Count what reached the file even when the write stops short.
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

Error RotatingLogWriter::Close() {
  std::lock_guard lock(mu_);
  return CloseLogFile(fd_);
}

void MultiLogWriter::Write(std::string_view text) {
  for (const auto& m : members_) m->Write(text);
}

std::shared_ptr<LogWriter> CombineWriters(std::vector<std::shared_ptr<LogWriter>> writers) {
  std::vector<std::shared_ptr<LogWriter>> flat;
  for (auto& w : writers) {
    if (!w) continue;
    if (auto* multi = dynamic_cast<MultiLogWriter*>(w.get())) {
      // The members are copied rather than moved out, since multi may still be in use by other
      // owners.
      flat.insert(flat.end(), multi->Members().begin(), multi->Members().end());
    } else {
      flat.push_back(std::move(w));
    }
  }
  return std::make_shared<MultiLogWriter>(std::move(flat));
}

void TextHandler::Handle(const Record& r) {
  // Formatted before taking the lock, so threads wait only for the write itself.
  std::string line = FormatText(r);
  std::lock_guard lock(mu_);
  out_->Write(line);
}

bool TeeHandler::Enabled(Level level) {
  for (const auto& m : members_) {
    if (m->Enabled(level)) return true;
  }
  return false;
}

void TeeHandler::Handle(const Record& r) {
  for (const auto& m : members_) {
    // Asked again for each member, as Enabled above is true as soon as one of them takes the
    // level.
    if (m->Enabled(r.level)) m->Handle(r);
  }
}

void CaptureHandler::Handle(const Record& r) {
  std::lock_guard lock(mu_);
  records_.push_back(r);
}

std::vector<Record> CaptureHandler::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void CaptureWriter::Write(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ += text;
}

std::string CaptureWriter::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::string CaptureHandler::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  // Walks records_ itself, as Records() would lock mu_ a second time on this thread.
  for (const Record& r : records_) out += FormatText(r);
  return out;
}

namespace {

std::mutex default_mu;

// The logger is built on the first call. Both callers hold default_mu, which guards the object
// behind the returned reference.
Logger& DefaultSlot() {
  static Logger logger(std::make_shared<TextHandler>(StderrWriter()));
  return logger;
}

}  // namespace

Logger Logger::Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void Logger::SetDefault(Logger logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = std::move(logger);
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  // This also protects the use of handler_ below, since Enabled is false for a null handler.
  if (!Enabled(level)) return;
  Record r;
  r.time = Now();
  r.level = level;
  r.message = std::string(msg);
  if (bound_) r.attrs = *bound_;
  r.attrs.insert(r.attrs.end(), attrs.begin(), attrs.end());
  handler_->Handle(r);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // A fresh list, so the parent logger and its copies keep theirs. Binding vm and then disk yields
  // vm, disk in that order.
  auto bound = std::make_shared<std::vector<Attr>>();
  if (bound_) *bound = *bound_;
  bound->insert(bound->end(), attrs.begin(), attrs.end());
  Logger l(handler_);
  l.bound_ = std::move(bound);
  return l;
}

}  // namespace vellbrim
