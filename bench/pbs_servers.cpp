/*
 * Runs a benchmark as two processes built from one binary. The parent starts a fake backup server
 * and a sink that discards uploads, then runs itself again with "--client" and turns the child's
 * result into its own exit code. The child rebuilds the server details from its arguments, takes
 * the secret from its environment, and calls the benchmark's own function. That function connects,
 * measures hashing and transport bounds, and reads its peak memory phase by phase. The argument
 * order and the token, datastore and secret must agree on both sides.
 */
#include "bench/pbs_servers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "core/context.h"
#include "core/hash.h"
#include "pbs/h2_session.h"
#include "pbs/upgrade.h"
#include "platform/memory.h"
#include "testing/pbs_fake/fake.h"
#include "testing/pbs_fake/server.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::bench {
namespace {

constexpr char kToken[] = "bench@pbs!bench";

// Answers every session call at once: POST bodies are dropped, GET returns
// one block of bytes. Measures the transport alone.
class SinkHandler : public pbsfake::Handler {
 public:
  SinkHandler() : block_(kBlock, 'x') {}
  pbsfake::Response Rest(const pbsfake::Request&) override { return {}; }
  std::unique_ptr<pbsfake::Session> Upgrade(const pbsfake::Request&, pbsfake::Response*) override {
    // The session borrows the handler's block instead of owning one, so the handler must outlive
    // its sessions.
    return std::make_unique<Sink>(&block_);
  }

 private:
  class Sink : public pbsfake::Session {
   public:
    explicit Sink(const std::string* block) : block_(block) {}
    pbsfake::Response Call(const pbsfake::Request& req) override {
      pbsfake::Response r;
      r.content_type = "application/octet-stream";
      if (req.method == "GET") r.body = *block_;
      return r;
    }
    void Closed() override {}

   private:
    const std::string* block_;
  };
  std::string block_;
};

}  // namespace

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Print(const char* what, uint64_t bytes, double secs) {
  // For example, 1024 MiB in 2 s prints as 512.0 MiB/s.
  std::printf("%-44s %9.1f MiB/s  (%.2f s)\n", what, static_cast<double>(bytes) / kMiB / secs,
              secs);
}

// The result is always 1, so a caller can print the failure and return an exit code in one
// statement.
int Fail(const char* step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step, err.Message().c_str());
  return 1;
}

uint64_t overall_peak_kib = 0;

// Reading also starts a new phase: call it just before the work, ignoring the result, and again
// just after. The figure covers the whole process, so anything running alongside counts too.
uint64_t PhasePeakKiB() {
  uint64_t kib = 0;
  {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      // The prefix "VmHWM:" is six characters long; stoull skips the blanks after it and stops at
      // the unit. Without such a line the result stays 0.
      if (line.rfind("VmHWM:", 0) == 0) kib = std::stoull(line.substr(6));
    }
  }
  overall_peak_kib = std::max(overall_peak_kib, kib);
  // Writing 5 makes Linux reset the peak to the current resident size, so memory still held counts
  // towards the next phase. The temporary stream closes, and so flushes, at the end of this
  // statement.
  std::ofstream("/proc/self/clear_refs") << "5";
  return kib;
}

Result<pbs::Client> Connect(const std::string& address, const std::string& fingerprint) {
  pbs::Config cfg;
  cfg.Server = address;
  cfg.Datastore = "bench";
  cfg.AuthID = kToken;
  cfg.Secret = std::getenv("VB_BENCH_SECRET") ? std::getenv("VB_BENCH_SECRET") : "";
  cfg.Fingerprint = fingerprint;
  return pbs::NewClient(cfg);
}

Result<Bounds> MeasureBounds(const Servers& s, uint64_t size, int workers, bool receive) {
  Bounds b;
  {
    std::string block(kBlock, 'h');
    auto t0 = std::chrono::steady_clock::now();
    // Spread returns only once its threads have joined, so the time includes the slowest worker.
    // Work goes out in whole blocks: 1024 MiB makes 256 calls, while 10 MiB makes 3, though the
    // rate still counts 10.
    Spread(workers, size, [&] { (void)Sha256(block); });
    const double secs = Seconds(t0);
    Print("bound: SHA-256 with N workers", size, secs);
    b.sha_mibs = static_cast<double>(size) / kMiB / secs;
  }
  const Context bg = Context::Background();
  auto sink = Connect(s.sink_addr, s.sink_fingerprint);
  if (!sink) return Fail(sink.error().Wrap("sink client"));
  // The session is opened before the clock starts, which keeps connection setup out of the rates.
  // All workers share it.
  auto session = sink->upgrade(bg, "backup", pbs::kBackupProtocol, {});
  if (!session) return Fail(session.error().Wrap("sink session"));
  const std::string block(kBlock, 's');
  std::atomic<bool> failed{false};
  auto t0 = std::chrono::steady_clock::now();
  Spread(workers, size, [&] {
    if ((*session)->call(bg, "POST", "sink", {}, std::string_view(block),
                         "application/octet-stream", nullptr)) {
      // A failed call doesn't stop the run: the flag, atomic because several threads set it, leads
      // only to a warning, and the rates are still returned.
      failed = true;
    }
  });
  const double secs = Seconds(t0);
  Print("bound: send over one TLS + HTTP/2 session", size, secs);
  b.send_mibs = static_cast<double>(size) / kMiB / secs;
  // Without receive, recv_mibs stays 0, so a caller taking the minimum of the bounds must ask for
  // it.
  if (receive) {
    t0 = std::chrono::steady_clock::now();
    Spread(workers, size, [&] {
      if (!(*session)->download(bg, "source", {})) failed = true;
    });
    const double recv_secs = Seconds(t0);
    Print("bound: receive over one TLS + HTTP/2 session", size, recv_secs);
    b.recv_mibs = static_cast<double>(size) / kMiB / recv_secs;
  }
  (*session)->close();
  if (failed) std::fprintf(stderr, "some transport calls failed\n");
  return b;
}

std::string BenchBase() {
  // The fake's datastore lives in memory where it can, so that the figures
  // measure the client and the fake rather than this machine's disk.
  if (const char* dir = std::getenv("VB_BENCH_DIR")) return dir;
  std::error_code err;
  if (std::filesystem::is_directory("/dev/shm", err)) return "/dev/shm";
  return "";
}

// Relies on the field order of Servers matching the order in which RunServers lists the arguments.
Servers ServersFromArgs(char** argv) { return {argv[2], argv[3], argv[4], argv[5]}; }

int RunServers(const char* self, const std::vector<std::string>& extra) {
  std::string secret = fmt::format("{:016x}", std::random_device{}() * 0x100000001ull);
  testsupport::TempDir dir(BenchBase());
  if (dir.path().empty()) return 1;
  pbsfake::FakeOptions opts;
  opts.root = dir / "store";
  opts.store = "bench";
  opts.tokens = {{kToken, secret}};
  auto fake = pbsfake::Fake::Start(opts);
  if (!fake) return Fail("fake server", fake.error());
  auto sink_server = pbsfake::Server::Start(std::make_shared<SinkHandler>());
  if (!sink_server) return Fail("sink server", sink_server.error());

  testsupport::ChildOptions child;
  child.program = self;
  child.args = {"--client", (*fake)->address(), (*sink_server)->address(), (*fake)->fingerprint(),
                (*sink_server)->fingerprint()};
  child.args.insert(child.args.end(), extra.begin(), extra.end());
  // The secret reaches the child through its environment, not its command
  // line.
  child.env = {{"VB_BENCH_SECRET", secret}};
  auto client = testsupport::Child::Start(child);
  if (!client) return Fail("client", client.error());
  std::optional<testsupport::ExitStatus> st = (*client)->Wait(std::chrono::hours(24));
  (*sink_server)->Stop();
  // A child that hasn't ended within the wait, or that ended with any code but 0, gives 1.
  return st && st->code == 0 ? 0 : 1;
}

int BenchMain(int argc, char** argv, const ClientFunc& client) {
  // Eight is the program name, "--client", four server values, size and workers. Extra must
  // therefore hold exactly two entries; with another count the child would take the parent's path
  // and start servers itself.
  if (argc == 8 && std::string(argv[1]) == "--client") {
    // Measured under the same memory settings as the agent itself.
    platform::ReturnLargeBuffersToSystem();
    return client(ServersFromArgs(argv), std::stoull(argv[6]) * kMiB, std::stoi(argv[7]));
  }
  const std::string size_mib = argc > 1 ? argv[1] : "1024";
  const std::string workers = argc > 2 ? argv[2] : "4";
  return RunServers("/proc/self/exe", {size_mib, workers});
}

}  // namespace vellbrim::bench
