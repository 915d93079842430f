// A stand-in for the task scheduler's tool. It appends its arguments as one
// JSON array line to the file VB_SCHTASKS_LOG names, writes the lines of
// VB_SCHTASKS_STDOUT and VB_SCHTASKS_STDERR in turns (a line of standard
// output, then one of standard error, and so on), and exits with
// VB_SCHTASKS_EXIT (0 when unset).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The text's lines, each with its line feed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vellbrim::JsonWriter w;
  w.BeginArray();
  for (int i = 1; i < argc; ++i) w.String(argv[i]);
  w.EndArray();
  if (const std::string log = Env("VB_SCHTASKS_LOG"); !log.empty()) {
    FILE* f = std::fopen(log.c_str(), "a");
    if (f == nullptr) return 99;
    const std::string line = w.str() + "\n";
    const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    if (std::fclose(f) != 0 || !ok) return 99;
  }
  const std::vector<std::string> out = Lines(Env("VB_SCHTASKS_STDOUT"));
  const std::vector<std::string> err = Lines(Env("VB_SCHTASKS_STDERR"));
  for (size_t i = 0; i < out.size() || i < err.size(); ++i) {
    if (i < out.size() && !WriteAll(STDOUT_FILENO, out[i])) return 99;
    if (i < err.size() && !WriteAll(STDERR_FILENO, err[i])) return 99;
  }
  return std::atoi(Env("VB_SCHTASKS_EXIT").c_str());
}
