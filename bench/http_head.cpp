// The local UI's request reader on a 15 KB head: sent whole, and sent one
// byte per packet as a slow client may. Each byte of the head is looked at
// once however it arrives, so the two cost about the same per head.
//
//   bench_http_head [heads (200)]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/vellbrim/http_request.h"

using vellbrim::cli::requestReader;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads head n times in pieces of size piece; false when a read did not end
// with the request.
bool Read(const std::string& head, size_t piece, int n) {
  for (int i = 0; i < n; ++i) {
    requestReader r(16 << 10, 64 << 10);
    requestReader::Step step = requestReader::Step::More;
    for (size_t at = 0; at < head.size() && step == requestReader::Step::More; at += piece) {
      step = r.Feed(std::string_view(head).substr(at, piece));
    }
    if (step != requestReader::Step::Done) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8881\r\n";
  while (head.size() < 15000) head += "X-Filler: " + std::string(90, 'a') + "\r\n";
  head += "\r\n";
  for (const size_t piece : {head.size(), size_t{1}}) {
    const auto start = std::chrono::steady_clock::now();
    if (!Read(head, piece, n)) {
      std::fprintf(stderr, "bench_http_head: the head was not read\n");
      return 1;
    }
    const double s = Seconds(start);
    std::printf("%zu-byte head in %zu-byte pieces: %.3f ms per head\n", head.size(), piece,
                s * 1000 / n);
  }
  return 0;
}
