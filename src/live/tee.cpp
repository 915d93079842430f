// The log tee: copies records at INFO and above into the reporter's log
// tail, then passes each record on to the handler it wraps.
#include <fmt/format.h>

#include "live/reporter.h"

namespace vellbrim::live {

namespace {

// "INFO", "WARN", "ERROR", or the lower name and the distance from it
// ("INFO+2") for a level between.
std::string levelName(Level level) {
  int v = static_cast<int>(level);
  auto named = [v](std::string_view base, Level at) {
    int d = v - static_cast<int>(at);
    return d == 0 ? std::string(base) : fmt::format("{}{:+d}", base, d);
  };
  if (v < static_cast<int>(Level::kInfo)) return named("DEBUG", Level::kDebug);
  if (v < static_cast<int>(Level::kWarn)) return named("INFO", Level::kInfo);
  if (v < static_cast<int>(Level::kError)) return named("WARN", Level::kWarn);
  return named("ERROR", Level::kError);
}

// s cut to maxLogText bytes, at the start of a UTF-8 sequence, so that one
// huge record does not make every post that carries it huge.
std::string cut(std::string s) {
  if (s.size() <= maxLogText) return s;
  size_t end = maxLogText;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80;
       back++) {
    end--;
  }
  s.resize(end);
  return s;
}

}  // namespace

class teeHandler final : public vellbrim::Handler {
 public:
  teeHandler(std::shared_ptr<vellbrim::Handler> inner, std::shared_ptr<Reporter> r)
      : inner_(std::move(inner)), r_(std::move(r)) {}

  bool Enabled(Level level) override {
    return level >= Level::kInfo || (inner_ && inner_->Enabled(level));
  }

  void Handle(const Record& rec) override {
    if (rec.level >= Level::kInfo && rec.message != "progress") {
      LogLine line;
      line.Time = rec.time;
      line.Level = levelName(rec.level);
      line.Msg = cut(rec.message);
      // Bound attributes come first in the record, so a later one with the
      // same key replaces an earlier one.
      for (const Attr& a : rec.attrs) line.Attrs.insert_or_assign(a.key, cut(a.value.Text()));
      if (r_->addLogLine(std::move(line), rec.level >= Level::kWarn)) r_->wake();
    }
    if (inner_ && inner_->Enabled(rec.level)) inner_->Handle(rec);
  }

 private:
  std::shared_ptr<vellbrim::Handler> inner_;
  std::shared_ptr<Reporter> r_;
};

std::shared_ptr<vellbrim::Handler> Reporter::Handler(std::shared_ptr<vellbrim::Handler> inner) {
  return std::make_shared<teeHandler>(std::move(inner), shared_from_this());
}

}  // namespace vellbrim::live
