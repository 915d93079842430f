// vb-pbs-fake: serves a fake PBS datastore on a local address until SIGINT
// or SIGTERM. The first line of output is "port=<port> fingerprint=<sha256>".

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/flags.h"
#include "testing/pbs_fake/fake.h"
#include "testing/fakeserver/fake_main.h"

namespace vellbrim::pbsfake {
namespace {

// "-refuse kind:count:status:text", repeatable.
class RefuseFlag : public FlagValue {
 public:
  // One parsed use of the flag; Run passes it on to Faults::RefuseNext.
  struct Item {
    std::string kind;
    int count;
    int status;
    std::string text;
  };
  Error Set(std::string_view s) override {
    // Only the first three colons separate fields, so the text may contain more.
    // "fixed_chunk:2:500:disk full" gives kind "fixed_chunk", count 2, status 500 and text "disk
    // full". A missing colon carries npos through to c.
    size_t a = s.find(':');
    size_t b = a == std::string_view::npos ? a : s.find(':', a + 1);
    size_t c = b == std::string_view::npos ? b : s.find(':', b + 1);
    Item it;
    // The test of c comes first, so the substr positions are used only when all three colons were
    // found.
    if (c == std::string_view::npos ||
        !fakeserver::ParseWholeInt(s.substr(a + 1, b - a - 1), &it.count) ||
        !fakeserver::ParseWholeInt(s.substr(b + 1, c - b - 1), &it.status)) {
      return Error::New("want kind:count:status:text");
    }
    it.kind = std::string(s.substr(0, a));
    it.text = std::string(s.substr(c + 1));
    // Reached only by a complete item; a malformed value leaves the list as it was.
    items.push_back(std::move(it));
    return {};
  }
  std::string String() const override { return ""; }
  std::vector<Item> items;
};

// Cuts off fractions of a millisecond, so a shorter positive duration becomes 0.
std::chrono::milliseconds Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Parses the flags, starts the server, sets the faults and waits for a stop signal. Returns 0
// after a normal stop or a help request, 2 for bad usage and 1 when the server cannot start.
int Run(int argc, char** argv) {
  FlagSet fs("vb-pbs-fake");
  std::string* listen = fs.String("listen", "127.0.0.1:0", "listen `address` (host:port; port 0 lets the OS pick)");
  std::string* root = fs.String("datastore", "", "datastore `folder` (default: a temporary folder, removed on exit)");
  std::string* store = fs.String("store", "store1", "datastore `name`");
  std::string* token_id = fs.String("token-id", "vellbrim@pbs!fake", "API token `id`");
  std::string* secret = fs.String("secret", "", "API token `secret` (required)");
  Duration* auth_delay = fs.DurationFlag("auth-delay", std::chrono::seconds(3), "delay before a 401 reply");
  RefuseFlag refuse;
  fs.Var(&refuse, "refuse", "refuse the next calls of a kind: `kind:count:status:text` (repeatable)");
  // The default of -1 is negative and so leaves the switch disarmed.
  int64_t* drop_after = fs.Int64("drop-after-chunks", -1, "drop the connection after this many stored chunks");
  Duration* delay = fs.DurationFlag("delay", Duration(0), "delay every reply by this much");
  std::string* corrupt = fs.String("corrupt-chunk", "", "serve this chunk `digest` damaged, or \"all\"");
  bool* corrupt_crc = fs.Bool("corrupt-crc", false, "damage served chunks in their CRC rather than their data");
  Duration* lock_hold = fs.DurationFlag("lock-hold", Duration(0), "keep a group locked this long after a dropped session");

  std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = fs.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;
  // The secret has no default, so an empty value means that it was not set.
  if (secret->empty()) {
    std::cerr << "vb-pbs-fake: -secret is required\n";
    return 2;
  }
  FakeOptions opts;
  auto addr = fakeserver::ParseListenAddress(*listen);
  if (!addr) {
    std::cerr << "vb-pbs-fake: invalid -listen " << *listen << "\n";
    return 2;
  }
  opts.host = addr->host;
  opts.port = static_cast<uint16_t>(addr->port);
  opts.root = *root;
  opts.store = *store;
  opts.tokens[*token_id] = *secret;
  opts.auth_failure_delay = Millis(*auth_delay);

  fakeserver::StopSignals stop;  // before any server thread starts
  auto fake = Fake::Start(opts);
  if (!fake) {
    std::cerr << "vb-pbs-fake: " << fake.error().Message() << "\n";
    return 1;
  }
  Faults& faults = (*fake)->faults();
  // Uses of -refuse with the same kind do not add up: the later one replaces the earlier, and a
  // count of 0 or less removes it.
  for (const RefuseFlag::Item& it : refuse.items) faults.RefuseNext(it.kind, it.count, it.status, it.text);
  faults.DropAfterChunks(*drop_after);
  faults.SetDelay(Millis(*delay));
  faults.SetLockHoldAfterDrop(Millis(*lock_hold));
  // Selects only the kind of damage; without -corrupt-chunk no chunk is damaged.
  Corruption how = *corrupt_crc ? Corruption::kBadCrc : Corruption::kBadDigest;
  if (*corrupt == "all") {
    faults.CorruptAllChunks(how);
  } else if (!corrupt->empty()) {
    faults.CorruptChunk(*corrupt, how);
  }

  // Printed after the faults are set, so a caller that waits for this line meets them from its
  // first request. The port is asked from the server because -listen may have said 0.
  std::printf("port=%u fingerprint=%s\n", static_cast<unsigned>((*fake)->port()),
              (*fake)->fingerprint().c_str());
  // Output to a pipe is usually block-buffered, so without the flush a waiting parent process
  // might not see the line until exit.
  std::fflush(stdout);
  stop.Wait();
  (*fake)->Stop();
  return 0;
}

}  // namespace
}  // namespace vellbrim::pbsfake

int main(int argc, char** argv) { return vellbrim::pbsfake::Run(argc, argv); }
