// vb-manager-fake: serves the fake backup manager on a local address until
// SIGINT or SIGTERM. The first line of output is "url=<base> cert=<pem path>",
// then one JSON line per request (a live post among them), with the
// enrolment, report and agent tokens it knows shown by their kind. Standard
// input feeds the live outbox, one JSON line each: {"command": {...}} queues
// a command, {"cancel": true} a cancel, {"update": {...}} sets the update
// offer (null clears it).

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/flags.h"
#include "core/gotext.h"
#include "testing/manager_fake/fake.h"
#include "testing/fakeserver/fake_main.h"

namespace vellbrim::managerfake {
namespace {

// "-refuse route:count:status[:delay]", repeatable.
class RefuseFlag : public FlagValue {
 public:
  struct Item {
    std::string route;
    int count = 0;
    int status = 0;
    Duration delay{0};
  };
  // Splits at each colon and appends an entry only when all fields parse, so a bad value leaves
  // items unchanged. "reports:2:503" becomes route "reports", count 2, status 503 and no delay.
  Error Set(std::string_view s) override {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      const size_t colon = s.find(':', start);
      // For the last part colon is npos, and substr cuts the oversized length down to the rest of
      // the text.
      parts.push_back(s.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    Item it;
    // The size test comes first, so parts[1] and parts[2] are read only when they exist.
    if (parts.size() < 3 || parts.size() > 4 ||
        !fakeserver::ParseWholeInt(parts[1], &it.count) ||
        !fakeserver::ParseWholeInt(parts[2], &it.status)) {
      return Error::New("want route:count:status[:delay]");
    }
    it.route = std::string(parts[0]);
    if (parts.size() == 4) {
      auto d = ParseDuration(parts[3]);
      if (!d) return Error::New("want route:count:status[:delay]");
      it.delay = *d;
    }
    items.push_back(std::move(it));
    return {};
  }
  std::string String() const override { return ""; }
  std::vector<Item> items;
};

// One line may hold several keys, and each is handled. Unknown keys, a command that is not an
// object and a cancel other than true are passed over without a message.
void feedOutbox(Fake& f, const std::string& line) {
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) {
    std::cerr << "vb-manager-fake: outbox line is not a JSON object\n";
    return;
  }
  if (auto c = j.find("command"); c != j.end() && c->is_object()) f.QueueCommand(c->dump());
  if (auto c = j.find("cancel"); c != j.end() && *c == true) f.QueueCancel();
  if (auto u = j.find("update"); u != j.end()) f.OfferUpdate(u->is_null() ? "" : u->dump());
}

// Feeds standard input's lines to the outbox until it ends or stopping is
// set; polls, so that a quiet input does not hold up the exit.
void readOutbox(Fake& f, const std::atomic<bool>& stopping) {
  // Holds input that has no newline yet, since a read may end in the middle of a line.
  std::string pending;
  char buf[4096];
  while (!stopping) {
    pollfd p{.fd = 0, .events = POLLIN, .revents = 0};
    // A timeout after 100 ms or an interrupted poll leads back to the check of stopping.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(0, buf, sizeof buf);
    // End of input or a read error ends only the feeding; the server runs on until a signal.
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    // One read can bring several lines: "a\nb" feeds "a" and keeps "b" for the next read.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      feedOutbox(f, pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

// Returns 0 after a signal or a help request, 2 for bad arguments and 1 when the fake cannot
// start. Arguments are checked first, then the server starts, its scripts and callback are set,
// and only then is the address printed, so a client that waits for that line meets a fully
// prepared fake.
int Run(int argc, char** argv) {
  FlagSet fs("vb-manager-fake");
  std::string* listen =
      fs.String("addr", "127.0.0.1:0", "listen `address` (host:port; port 0 lets the OS pick)");
  bool* http = fs.Bool("http", false, "serve plain HTTP instead of HTTPS");
  std::string* enroll = fs.String("enroll-token", "enroll-token", "accepted enrolment `token`");
  std::string* report = fs.String("report-token", "report-token", "current report `token`");
  std::string* reports_path =
      fs.String("reports-path", "/api/v1/agent/reports", "`path` of the report endpoint");
  std::string* config = fs.String("config", "", "assigned configuration as a JSON `object`");
  bool* unassigned = fs.Bool("unassigned", false, "answer that the agent is not assigned");
  int* assign_after =
      fs.Int("assign-after", 0, "answer unassigned until this many config fetches were served");
  double* live_interval =
      fs.Float64("live-interval", 0, "interval_seconds in live replies (0: not sent)");
  std::string* agent_token =
      fs.String("agent-token", "", "an agent `token` accepted besides issued ones");
  std::string* pem = fs.String("pem", "", "`file` the certificate is written to (HTTPS only)");
  RefuseFlag refuse;
  fs.Var(&refuse, "refuse",
         "answer the next calls of a route with a status: `route:count:status[:delay]` "
         "(repeatable)");

  std::vector<std::string> args(argv + 1, argv + argc);
  if (Error err = fs.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;
  Options opts;
  auto addr = fakeserver::ParseListenAddress(*listen);
  if (!addr) {
    std::cerr << "vb-manager-fake: invalid -addr " << *listen << "\n";
    return 2;
  }
  opts.host = addr->host;
  opts.port = addr->port;
  // The certificate is made afresh at each start, so clients need the written file to be able to
  // verify it.
  if (!*http && pem->empty()) {
    std::cerr << "vb-manager-fake: -pem is required for HTTPS\n";
    return 2;
  }
  opts.http = *http;
  opts.enroll_token = *enroll;
  opts.report_token = *report;
  opts.reports_path = *reports_path;
  opts.config = *config;
  opts.assigned = !*unassigned;
  opts.assign_after = *assign_after;
  opts.pem_path = *pem;
  if (!agent_token->empty()) opts.agent_tokens.push_back(*agent_token);

  fakeserver::StopSignals stop;  // before any server thread starts
  auto fake = Fake::Start(opts);
  if (!fake) {
    std::cerr << "vb-manager-fake: " << fake.error().Message() << "\n";
    return 1;
  }
  // Entries for one route are used up in flag order: "-refuse reports:2:503 -refuse reports:1:401"
  // answers 503, 503 and 401, after which the route answers for itself. A count of zero or less
  // adds nothing.
  for (const RefuseFlag::Item& it : refuse.items) {
    for (int i = 0; i < it.count; ++i) {
      (*fake)->Script(it.route,
                      Answer{it.status, R"({"ok":false,"error":"refused by the fake"})", it.delay});
    }
  }
  (*fake)->SetLiveInterval(*live_interval);
  // Requests may be served on several threads at once; this keeps their output lines from mixing.
  std::mutex out_mu;
  (*fake)->OnRequest([&out_mu, &opts, f = fake->get()](const Seen& s) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : s.headers) headers[k] = v;
    // The output lands in a user's folder: the enrolment, report and agent
    // tokens are named by their kind, never written.
    const std::string auth = s.Header("Authorization");
    const std::string bearer = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    // Asked for anew on each request, because registration adds tokens while the program runs. The
    // report token is likewise read from the fake rather than from opts.
    const std::vector<std::string> agents = f->AgentTokens();
    std::string shown;
    // A later match overrides an earlier one, so a token used as both enrolment and agent token is
    // shown as an agent token.
    if (!bearer.empty() && bearer == opts.enroll_token) shown = "Bearer [enrolment token]";
    if (!bearer.empty() && bearer == f->ReportToken()) shown = "Bearer [report token]";
    if (!bearer.empty() && std::ranges::find(agents, bearer) != agents.end()) {
      shown = "Bearer [agent token]";
    }
    for (const auto& [k, v] : s.headers) {
      // Compares values, not names, so the header is replaced however its name is spelled, as is
      // any other header with the same value. An unknown token matches no kind and is printed as
      // sent.
      if (!shown.empty() && v == auth) headers[k] = shown;
    }
    const nlohmann::json line = {{"route", s.route},
                                 {"method", s.method},
                                 {"target", s.target},
                                 {"headers", headers},
                                 {"body", s.body},
                                 {"at", FormatRFC3339Nano(s.at, true)},
                                 {"client_port", s.client_port}};
    std::lock_guard lock(out_mu);
    // An indent of -1 keeps the object on one line, and the replace handler swaps invalid UTF-8
    // for a replacement character, where the default would throw on a binary body.
    std::printf("%s\n",
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    // Output to a pipe is buffered, so without the flush a reading program would see requests
    // late.
    std::fflush(stdout);
  });
  // URL carries the port actually bound, which is how a caller learns it after asking for port 0.
  std::printf("url=%s cert=%s\n", (*fake)->URL().c_str(), pem->c_str());
  std::fflush(stdout);
  std::atomic<bool> stopping = false;
  std::thread input([&stopping, f = fake->get()] { readOutbox(*f, stopping); });
  stop.Wait();
  // Set before the join, since the input thread leaves its loop only on this flag or at the end of
  // input; a quiet input delays the exit by about 100 ms at most.
  stopping = true;
  input.join();
  (*fake)->Stop();
  // The callback refers to out_mu, which is destroyed before the fake, so the server has to be
  // stopped by this point and not just by the destructor.
  return 0;
}

}  // namespace
}  // namespace vellbrim::managerfake

int main(int argc, char** argv) { return vellbrim::managerfake::Run(argc, argv); }
