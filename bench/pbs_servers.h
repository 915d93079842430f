// What the benchmarks against the fake PBS server share: the fake and a sink
// server started in this process with the measured client in a child (so
// that its peak memory is its own), the client's connection, the two bounds
// (SHA-256 with N workers; sending over one TLS + HTTP/2 session) and the
// peak-memory reading.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "pbs/client.h"
#include "pbs/fixed_index.h"

namespace vellbrim::bench {

inline constexpr uint64_t kMiB = 1 << 20;
inline constexpr uint64_t kBlock = pbs::FixedChunkSize;

double Seconds(std::chrono::steady_clock::time_point since);
void Print(const char* what, uint64_t bytes, double secs);
int Fail(const char* step, const Error& err);

// The client's view of the servers, as passed to the child.
struct Servers {
  std::string pbs_addr, sink_addr, fingerprint, sink_fingerprint;
};

// The client's part of a benchmark: the servers, the size in bytes and the
// worker count.
using ClientFunc = std::function<int(const Servers& servers, uint64_t size, int workers)>;
// The main of a benchmark taking [size MiB (1024)] [workers (4)]: in the
// parent, the servers (RunServers); in the child, client under the agent's
// own memory settings.
int BenchMain(int argc, char** argv, const ClientFunc& client);

// Starts the fake (its datastore in $VB_BENCH_DIR, else /dev/shm, else the
// temporary folder) and the sink, runs self with "--client", the four
// server values and extra, and returns the child's exit code.
int RunServers(const char* self, const std::vector<std::string>& extra);
// The servers as the child's arguments 2 to 5 give them.
Servers ServersFromArgs(char** argv);
// The folder the fake's datastore lives in: also where benchmarks keep
// their own data.
std::string BenchBase();

Result<pbs::Client> Connect(const std::string& address, const std::string& fingerprint);

struct Bounds {
  double sha_mibs = 0;   // SHA-256 of 4 MiB blocks with N workers
  double send_mibs = 0;  // 4 MiB bodies sent over one session by N tasks
  double recv_mibs = 0;  // 4 MiB bodies received over one session (when measured)
};
// Measures and prints both bounds over size bytes; with receive, also the
// receive bound.
Result<Bounds> MeasureBounds(const Servers& s, uint64_t size, int workers, bool receive);

// The process's peak memory since the last call (or its start), in KiB;
// the largest of all of them is kept in overall_peak_kib.
extern uint64_t overall_peak_kib;
uint64_t PhasePeakKiB();

// Runs n tasks, each sharing out blocks of total bytes.
template <class F>
void Spread(int n, uint64_t total, F&& fn) {
  std::atomic<uint64_t> next{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.emplace_back([&] {
      while (next.fetch_add(kBlock) < total) fn();
    });
  }
}

}  // namespace vellbrim::bench
