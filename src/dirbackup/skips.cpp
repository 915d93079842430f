#include "dirbackup/skips.h"

namespace vellbrim::dirbackup {

void Skips::Add(std::string_view name, int64_t size, const Error& err, const Logger* log) {
  ++Count;
  Bytes += size;
  if (err) LastError = err.Message();
  if (Sample.size() < maxSkipSample) Sample.emplace_back(name);
  paths.emplace_back(name);
  if (log == nullptr) return;
  if (err) {
    log->Warn("skipped a file that could not be read",
              {{"path", std::string(name)}, {"size", size}, {"err", err.Message()}});
  } else {
    log->Warn("skipped a file that could not be read",
              {{"path", std::string(name)}, {"size", size}});
  }
}

void Skips::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Key("count").Int(Count);
  if (Bytes != 0) w.Key("bytes").Int(Bytes);
  if (!Sample.empty()) {
    w.Key("sample").BeginArray();
    for (const std::string& s : Sample) w.String(s);
    w.EndArray();
  }
  if (!LastError.empty()) w.Key("last_error").String(LastError);
  w.EndObject();
}

std::string Skips::JSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.str();
}

}  // namespace vellbrim::dirbackup
