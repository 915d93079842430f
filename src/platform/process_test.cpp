/*
 * Runs real shell scripts through RunProcess and checks the result fields together with the text
 * of RunError. Each script creates one situation: a full pipe, unread input, a background process
 * holding the pipes, an ignored SIGTERM. A child that fails, is killed or is cancelled must still
 * give a result, and a failed Result is expected just where nothing was started. Scripts that
 * would sleep for 60 seconds rely on the stop sequence to end them early.
 */
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

// The name "sh" is looked up on the search path. Arguments added after the script become $0, $1
// and so on inside it.
ProcessOptions Shell(std::string script) {
  ProcessOptions o;
  o.program = "sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// In the last case the shell kills itself, as $$ is its own pid. The exit code then stays at -1,
// because a signalled child has none.
TEST(RunProcess, ExitCodesAndErrorTexts) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string error;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Result<ProcessResult> r = RunProcess(Context::Background(), Shell(c.script));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->RunError().Message(), c.error);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->cancelled);
  }
}

TEST(RunProcess, LargeOutputOnBothPipesIsKeptWhole) {
  // Both writers run at once: a runner that read the pipes one after the
  // other would leave the child blocked on the other full pipe.
  constexpr size_t kSize = 3 << 20;
  // 3145728 bytes is 3 MiB, far above what a pipe normally buffers. The final wait keeps the shell
  // alive until both writers are done.
  ProcessOptions o = Shell(
      "(yes out | head -c 3145728) & (yes err | head -c 3145728 >&2) & wait");
  Result<ProcessResult> r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_EQ(r->out.size(), kSize);
  ASSERT_EQ(r->err.size(), kSize);
  EXPECT_EQ(r->out.substr(0, 8), "out\nout\n");
  EXPECT_EQ(r->err.substr(0, 8), "err\nerr\n");
  EXPECT_FALSE(r->out_truncated);
}

// 100000 bytes exceed the usual 64 KiB pipe buffer, so exit code 0 shows that the part beyond the
// cap was still read; otherwise head would have blocked or failed.
TEST(RunProcess, OutputBeyondTheCapIsDroppedAndMarked) {
  ProcessOptions o = Shell("head -c 100000 /dev/zero");
  o.output_cap = 1000;
  Result<ProcessResult> r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
}

TEST(RunProcess, MergedStderrKeepsTheWritingOrder) {
  ProcessOptions o = Shell("printf a; printf b >&2; printf c");
  o.merge_stderr = true;
  Result<ProcessResult> r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "abc");
  EXPECT_EQ(r->err, "");
}

TEST(RunProcess, InputEnvironmentAndDirectory) {
  testsupport::TempDir dir;
  ProcessOptions o = Shell("printf '%s|' \"$VB_PROC_TEST\"; pwd; wc -c");
  // The space and the "$c" must arrive unchanged, since no shell handles the value on its way into
  // the environment.
  o.env = {{"VB_PROC_TEST", "a b$c"}};
  o.dir = dir.path();
  o.input = std::string(1 << 20, 'i');
  Result<ProcessResult> r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  // pwd prints the resolved directory, so the expected path is resolved too. wc answers only after
  // end of file, which shows that the input was closed after all 1048576 bytes.
  EXPECT_EQ(r->out, "a b$c|" + std::filesystem::canonical(dir.path()).string() + "\n1048576\n");
}

TEST(RunProcess, InputToAChildThatDoesNotReadIt) {
  // The child is gone before the input is written: the write fails quietly
  // instead of ending this process with SIGPIPE.
  ProcessOptions o = Shell("exec 0<&-; exit 0");
  // 4 MiB cannot fit into the pipe, so the write cannot finish unnoticed before the child is gone.
  o.input = std::string(4 << 20, 'i');
  Result<ProcessResult> r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0);
}

TEST(RunProcess, StartFailures) {
  ProcessOptions missing;
  missing.program = "/nonexistent/vb-no-such-program";
  Result<ProcessResult> r = RunProcess(Context::Background(), missing);
  ASSERT_FALSE(r);
  // The message names both the program and the step that failed.
  EXPECT_NE(r.error().Message().find("run /nonexistent/vb-no-such-program: start"), std::string::npos)
      << r.error().Message();

  // A context that ended beforehand gives an error, not a result marked cancelled. The empty cause
  // passed here comes out as ErrCanceled.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel(Error());
  r = RunProcess(ctx, Shell("exit 0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(RunProcess, TimeOutKillsTheProcessGroupAndKeepsStderr) {
  struct Case {
    std::chrono::milliseconds grace;
    int signal;
  };
  // With a grace of 200 ms the shell dies of the SIGTERM within it; with zero, SIGTERM is skipped
  // and SIGKILL comes first.
  const Case cases[] = {{std::chrono::milliseconds(200), SIGTERM}, {std::chrono::milliseconds(0), SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grace.count());
    // The background sleep holds the pipes open: only a kill of the whole
    // group lets the run end.
    ProcessOptions o = Shell("echo started >&2; sleep 60 & wait");
    // One second leaves time for the echo to run before the stop, and is printed as "1s" in the
    // message.
    o.timeout = std::chrono::milliseconds(1000);
    o.kill_grace = c.grace;
    Result<ProcessResult> r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->err, "started\n");
    EXPECT_EQ(r->signal, c.signal);
    Error e = r->RunError();
    EXPECT_TRUE(Is(e, ErrProcessTimedOut));
    EXPECT_EQ(e.Message(), "process killed after its time-out of 1s");
  }
}

// An ignored signal stays ignored across exec, so sleep inherits it from the shell. Both survive
// the SIGTERM at 300 ms and fall to the SIGKILL about 200 ms later.
TEST(RunProcess, ChildIgnoringSigtermIsKilled) {
  ProcessOptions o = Shell("trap '' TERM; sleep 60 & wait");
  o.timeout = std::chrono::milliseconds(300);
  o.kill_grace = std::chrono::milliseconds(200);
  Result<ProcessResult> r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(RunProcess, CancelKillsTheChildAndKeepsStderr) {
  testsupport::TempDir dir;
  // The script creates this file after writing to standard error, so the cancel cannot come before
  // the output the test expects.
  const std::string ready = dir / "ready";
  auto [ctx, cancel] = WithCancel(Context::Background());
  const Error cause = Error::New("operator stop");
  // The stop token lets the thread leave its wait when the run ends without creating the file, so
  // joining it cannot hang.
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(ready)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel(cause);
  });
  ProcessOptions o = Shell("echo partial >&2; touch \"$1\"; sleep 60 & wait");
  // The first argument after the script fills $0, which moves the path to $1, where the script
  // looks for it.
  o.args.push_back("sh");
  o.args.push_back(ready);
  Result<ProcessResult> r = RunProcess(ctx, o);
  canceller.request_stop();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->err, "partial\n");
  // The cause must still match through the "process killed" wrapping, so callers can tell why the
  // run was cancelled.
  EXPECT_TRUE(Is(r->RunError(), cause));
  EXPECT_EQ(r->RunError().Message(), "process killed: operator stop");
}

}  // namespace
}  // namespace vellbrim::platform
