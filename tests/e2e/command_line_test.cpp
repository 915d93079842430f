// The console commands as a new user meets them: one backup lock per host
// whatever the form of -config and the working directory, checks made before
// a VM is touched, stray words refused, and failures that name the next step.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/qemu_img.h"
#include "tests/e2e/web01_host.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The configuration's folder on the mapped C: drive, as Windows names it.
constexpr char kConfig[] = "C:\\ProgramData\\vellbrim\\config.json";

// Adds a fake backup server, a mapped C: drive and a neutral working directory to the web01 host.
// Each test starts with a valid configuration and rewrites it through Configure when it needs a
// faulty one.
class CommandLineTest : public Web01Host {
 protected:
  // The base class has already set up dir_ when pbs_ is built from it, and pbs_ must be running
  // before Configure asks for its address and fingerprint.
  CommandLineTest() : pbs_(dir_ / "datastore") {
    fs::create_directories(dir_ / "c/ProgramData/vellbrim");
    fs::create_directories(dir_ / "elsewhere");
    // The map is read, extended and written back, so the volumes the base class put there stay
    // usable beside C:.
    json volumes = json::parse(Slurp(dir_ / "volumes.json"));
    volumes.push_back({{"volume", "C:"}, {"path", dir_ / "c"}, {"filesystem", "NTFS"}});
    std::ofstream(dir_ / "volumes.json") << volumes.dump();
    Configure("");
  }

  // The configuration, in the default folder and on C:, for the fake server.
  void Configure(const std::string& ns, const std::string& fingerprint = "") {
    // An empty fingerprint means the fake server's real one; a test passes another to make the TLS
    // check fail. Both copies get the same content, so a run behaves alike with and without
    // -config. The merge wait of 0.001 minutes is 0.06 seconds, which keeps the tests short.
    json cfg = {{"pbs",
                 {{"server", pbs_.address()},
                  {"datastore", "store1"},
                  {"namespace", ns},
                  {"auth_id", FakeServer::kTokenID},
                  {"secret", FakeServer::kSecret},
                  {"fingerprint", fingerprint.empty() ? pbs_.fingerprint() : fingerprint}}},
                {"allow_root_namespace", true},
                {"hyperv", {{"checkpoint_removal", "destroy"}, {"merge_wait_minutes", 0.001}}}};
    std::ofstream(dir_ / "vellbrim/config.json") << cfg.dump();
    std::ofstream(dir_ / "c/ProgramData/vellbrim/config.json") << cfg.dump();
  }

  // vellbrim, or program, run from the folder "elsewhere".
  RunResult RunElsewhere(const std::vector<std::string>& args,
                         const char* program = VB_VELLBRIM_EXE) {
    // ProgramData points at the test folder, so a run without -config reads
    // dir_/vellbrim/config.json. The entries of env_ are appended at call time, so whatever a test
    // adds to env_ beforehand reaches the program. The two-minute timeout bounds a command that
    // hangs.
    platform::ProcessOptions opts;
    opts.program = program;
    opts.args = args;
    opts.env = {{"ProgramData", dir_.path()}, {"TZ", "UTC"}};
    opts.env.insert(opts.env.end(), env_.begin(), env_.end());
    opts.dir = dir_ / "elsewhere";
    opts.timeout = std::chrono::minutes(2);
    return RunToEnd(opts);
  }

  // Declared in the derived class, so it is destroyed before the base class and its members,
  // including the dir_ its datastore lies in.
  FakeServer pbs_;
};

// One command line with its expected result. The last two fields have defaults, so only rows that
// need a held lock or another program spell them out.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int code;
  std::string err;  // all of standard error, or its start when it ends in "..."
  // When set, the test itself holds the backup lock while the command runs.
  bool lockHeld = false;
  const char* program = VB_VELLBRIM_EXE;
};

// Runs each refused command and checks its exit code and message, then that it printed nothing on
// standard output, made no PowerShell call and left nothing in its working directory. Traces that
// would show a task, a service or a snapshot are looked for once, after all the rows.
TEST_F(CommandLineTest, RefusalsComeFirstAndNameTheNextStep) {
  const std::string busy =
      "error: another backup is already running on this host (manual run or the vellbrim "
      "service)\n";
  // What the checks below look at: a file where a folder belongs, a folder
  // where a file belongs, a link to nothing, and configurations that cannot
  // work. The Task Scheduler and the service manager stand-ins record
  // anything they are given.
  std::ofstream(dir_ / "e/afile") << "x";
  fs::create_directories(dir_ / "e/folder");
  // The target e/gone is never created. Making a symbolic link does not require its target to
  // exist, so this yields the dangling link that the last row backs up from.
  fs::create_directory_symlink(dir_ / "e/gone", dir_ / "e/lnk");
  std::ofstream(dir_ / "c/broken.json") << "{";
  // Everything but the secret is right. The fingerprint in particular must match, or the run would
  // fail at the TLS check and never reach the 401 answer.
  std::ofstream(dir_ / "c/wrong-secret.json")
      << json{{"pbs",
               {{"server", pbs_.address()},
                {"datastore", "store1"},
                {"namespace", "c1"},
                {"auth_id", FakeServer::kTokenID},
                {"secret", "not-the-secret"},
                {"fingerprint", pbs_.fingerprint()}}}}
             .dump();
  // 70000 lies above the highest port, 65535, so the URL is refused by its number alone.
  std::ofstream(dir_ / "c/bad-port.json") << json{{"report", {{"url", "http://127.0.0.1:70000"}}}}.dump();
  // These settings reach the child through RunElsewhere and keep whatever a command might record
  // inside the test folder, where the checks at the end can find it.
  env_.insert(env_.end(), {{"VELLBRIM_SCHTASKS", VB_SCHTASKS_FAKE_EXE},
                           {"VB_SCHTASKS_LOG", dir_ / "schtasks.log"},
                           {"VELLBRIM_SERVICE_MANAGER", dir_ / "services"},
                           {"VELLBRIM_EVENTLOG", dir_ / "eventlog"},
                           {"VELLBRIM_MACHINE_KEY", dir_ / "machine.key"}});
  // Rows run in this order and share one folder, so a row that leaves something behind must come
  // after those that expect it to be absent.
  const std::vector<Case> cases = {
      // One lock per host: held in the configuration's folder, it refuses
      // the Windows-form -config given from another folder.
      {"backup, lock held", {"backup", "-no-report", "-config", kConfig}, 1, busy, true},
      {"local-backup, lock held",
       {"local-backup", "-config", kConfig, "-path", "E:\\store", "-vm", "web01"}, 1, busy, true},
      // The store path is checked before the VM is looked at.
      {"local-backup, relative -path",
       {"local-backup", "-path", "rel/store", "-vm", "web01"}, 1,
       "error: local: \"rel/store\" is neither a drive path nor a volume path\n"},
      {"local-backup, -path a file", {"local-backup", "-path", "E:\\afile", "-vm", "web01"}, 1,
       "error: E:\\afile is a file, not a folder: give a folder for the local store\n"},
      {"local-backup, -path below a file",
       {"local-backup", "-path", "E:\\afile\\store", "-vm", "web01"}, 1,
       "error: E:\\afile is a file, not a folder: give a folder for the local store\n"},
      // A task or a backup that could never run is refused before it is made.
      {"install-task, missing config", {"install-task", "-at", "22:00", "-config", "C:\\nothere.json"}, 1,
       "error: the task's config cannot be loaded, so no task was made: no configuration file at "
       "C:\\nothere.json; -config names another file\n"},
      {"install-task, broken config", {"install-task", "-at", "22:00", "-config", "C:\\broken.json"}, 1,
       "error: the task's config cannot be loaded, so no task was made: C:\\broken.json: ..."},
      {"image-backup of a folder", {"image-backup", "-id", "x", "-archive", "d.img.fidx", "-file", "E:\\folder"},
       1, "error: -file E:\\folder is a folder: give the file or device to read\n"},
      // Stray words.
      {"backup word", {"backup", "x"}, 2, "error: unexpected argument \"x\" (use -vm <name>)\n"},
      {"snapshots word", {"snapshots", "img1"}, 2,
       "error: unexpected argument \"img1\" (use -id <backup-id>)\n"},
      {"check word", {"check", "extra"}, 2,
       "error: unexpected argument \"extra\" (vellbrim check takes no arguments; vellbrim check "
       "-h lists its flags)\n"},
      {"usn-probe word", {"usn-probe", "E:"}, 2,
       "error: unexpected argument \"E:\" (use -volume <drive>, for example -volume E:)\n"},
      {"local-backup word", {"local-backup", "web01", "-path", "E:\\store"}, 2,
       "error: unexpected argument \"web01\" (use -vm <name>)\n"},
      {"install-task word", {"install-task", "22:00"}, 2,
       "error: unexpected argument \"22:00\" (use -at HH:MM)\n"},
      {"dir-backup word", {"dir-backup", "tree"}, 2,
       "error: unexpected argument \"tree\" (use -root <dir>)\n"},
      {"list-vms word", {"list-vms", "web01"}, 2,
       "error: unexpected argument \"web01\" (vellbrim list-vms takes no arguments; vellbrim "
       "list-vms -h lists its flags)\n"},
      {"service install word", {"service", "install", "start"}, 2,
       "error: unexpected argument \"start\" (use -start)\n"},
      {"service stop word", {"service", "stop", "now"}, 2,
       "error: unexpected argument \"now\" (vellbrim service stop takes no arguments; vellbrim "
       "service stop -h lists its flags)\n"},
      {"rct-probe take word", {"rct-probe", "take", "-vm", "web01", "strayword"}, 2,
       "error: unexpected argument \"strayword\" (vellbrim rct-probe take takes no arguments; "
       "vellbrim rct-probe take -h lists its flags)\n"},
      // Messages with their next step.
      {"fingerprint URL", {"fingerprint", "https://127.0.0.1:8007/"}, 1,
       "error: \"https://127.0.0.1:8007/\" is a URL: fingerprint takes host[:port], for example "
       "vellbrim fingerprint 127.0.0.1:8007\n"},
      {"report -last, no run", {"report", "-last"}, 1,
       "error: no earlier run summary at " + (dir_ / "vellbrim/last-run.json") +
           ": run a backup first\n"},
      {"empty -config", {"check", "-config", ""}, 1,
       "error: -config is empty: name the configuration file, or leave -config out for " +
           (dir_ / "vellbrim/config.json") + "\n"},
      {"empty -config, backup", {"backup", "-config", ""}, 1,
       "error: -config is empty: name the configuration file, or leave -config out for " +
           (dir_ / "vellbrim/config.json") + "\n"},
      {"usn-probe, no journal here", {"usn-probe", "-volume", "E:"}, 1,
       "cannot open the journal: query the journal: Incorrect function. (E: has no change journal "
       "on this platform: give its entry in the VELLBRIM_VOLUMES map a \"state\" folder)\n"},
      {"unknown command", {"frob"}, 1,
       "error: unknown command \"frob\" (vellbrim -h lists the commands)\n"},
      {"create-namespace, wrong secret", {"create-namespace", "-config", "C:\\wrong-secret.json"}, 1,
       "error: create namespace: pbs: HTTP 401: authentication failed - invalid API token (the "
       "server did not accept the token: check pbs.auth_id and pbs.secret in the config)\n"},
      {"enroll, port out of range", {"enroll", "-config", "C:\\bad-port.json"}, 1,
       "error: report: url \"http://127.0.0.1:70000\": port 70000 is out of range (1-65535)\n"},
      // Last, since the run's summary it records is what "report -last" looks for.
      {"file job, dangling link root",
       {"-config", kConfig, "-job", "Docs", "-path", "E:\\lnk", "-observer-log", dir_ / "observer.jsonl"}, 1,
       "error: E:\\lnk is a link to E:\\gone, which does not exist: give an existing folder instead\n",
       false, VB_FILEJOB_DRIVER_EXE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int held = -1;
    if (c.lockHeld) {
      // The file may not exist yet, hence O_CREAT. O_CLOEXEC keeps the descriptor out of the
      // child, which has to meet the lock from outside. flock locks belong to the open file
      // description, so another open of the same file conflicts with this one.
      held = ::open((dir_ / "c/ProgramData/vellbrim/backup.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(held, 0);
      // With LOCK_NB an unexpected holder fails the test at once where a plain LOCK_EX would
      // block.
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    // Taken before each run, so the later comparison counts only the calls made by this row's
    // command.
    const size_t calls = ps_.Calls().size();
    RunResult r = RunElsewhere(c.args, c.program);
    // Closing the only descriptor releases the lock, so the next row starts with it free.
    if (held >= 0) ::close(held);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.err.ends_with("...")) {
      // Cuts the three dots off before comparing: the broken configuration's message is checked up
      // to "C:\broken.json: ", and the parser's own wording after that is left open.
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ps_.Calls().size(), calls) << "a refused command reached PowerShell";
    // A relative path resolved against the working directory, such as "rel/store", or a lock file
    // made there would show up here.
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  }
  // A single check after the loop covers every row, since nothing removes these traces in between.
  EXPECT_FALSE(fs::exists(dir_ / "schtasks.log")) << "a task was made";
  EXPECT_FALSE(fs::exists(dir_ / "services/vellbrim")) << "the service was installed";
  EXPECT_FALSE(fs::exists(dir_ / "datastore/store1/host")) << "an image snapshot was started";
}

TEST_F(CommandLineTest, PbsFailuresNameTheRemedy) {
  // A namespace that create-namespace would refuse is named as the fault.
  Configure("a//b");
  // No -config is given, so this reads the default copy that Configure has just rewritten with the
  // empty middle part in "a//b".
  RunResult r = RunElsewhere({"check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("; correct pbs.namespace in the config: pbs.namespace \"a//b\": "),
            std::string::npos)
      << r.err;
  // Advising create-namespace would send the user in a circle, because that command refuses the
  // same name.
  EXPECT_EQ(r.err.find("create-namespace"), std::string::npos) << r.err;

  // A TLS failure is no permission problem.
  std::string other = "00";
  // Adds 31 pairs to the first, giving 32 pairs and 95 characters. The value is shaped like a
  // fingerprint but does not match the server's certificate.
  for (int i = 1; i < 32; i++) other += ":00";
  Configure("c1/host", other);
  r = RunElsewhere({"create-namespace"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: create namespace: ")) << r.err;
  // Datastore.Modify is a permission on the server. Naming it here would point the user at the
  // token when the connection itself was refused.
  EXPECT_EQ(r.err.find("Datastore.Modify"), std::string::npos) << r.err;
}

TEST_F(CommandLineTest, AnInterruptedBackupSaysSo) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  // A second server over the same datastore folder, started with a delay of 200 ms so that the
  // backup is still under way when the signal arrives.
  FakeServer slow(dir_ / "datastore", {"-delay", "200ms"});
  json cfg = json::parse(Slurp(dir_ / "vellbrim/config.json"));
  // The second server has its own address and fingerprint, so both must be replaced together. Only
  // the default copy is changed, which is enough because the run below gets no -config.
  cfg["pbs"]["server"] = slow.address();
  cfg["pbs"]["fingerprint"] = slow.fingerprint();
  std::ofstream(dir_ / "vellbrim/config.json") << cfg.dump();
  Background run(dir_.path(), {"backup", "-no-report"}, env_);
  // Until the program watches for signals, SIGINT would have its default effect and end the
  // process without the message this test looks for.
  ASSERT_TRUE(run.WaitForSignalWatch());
  // Interrupted once the first chunk is stored.
  bool stored = false;
  // Polls every 10 ms, up to 6000 times, so it gives up after about a minute.
  for (int i = 0; i < 6000 && !stored; i++) {
    std::error_code ec;
    // The chunk folder may not exist yet. With the error code passed in, opening it then gives an
    // empty range and the loop simply tries again, where the other form would throw.
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "datastore/.chunks", ec)) {
      if (e.is_regular_file()) stored = true;
    }
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stored);
  run.Signal(SIGINT);
  RunResult r = run.Wait();
  EXPECT_EQ(r.code, 1);
  // The leading newline demands that the error starts a line of its own after earlier output. The
  // message must count the interrupted VM as failed and say how to go on.
  EXPECT_NE(r.err.find("\nerror: interrupted: 1 of 1 VM backups failed; run vellbrim backup again "
                       "to back up what did not finish\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vellbrim::e2e
