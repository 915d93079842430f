/*
 * Starts real /bin/sh children through SpawnDetached and checks what they show of their process
 * state, environment and exit. The first two tests have the child write a file in a temporary
 * folder and poll for it, since the child runs apart from the test. The exit test gets its code
 * through a callback and a channel instead, and the last one expects the start itself to fail.
 */
#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/context.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;

TEST(SpawnDetached, ChildHasItsOwnSessionAndNothingInherited) {
  TempDir dir;
  const std::string out = dir / "out";
  // An inheritable descriptor and a blocked signal that must not reach it.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the copy, so descriptor 200 would stay open across an exec
  // unless the spawn code closes it.
  ASSERT_EQ(::dup2(leaked, 200), 200);
  sigset_t block;
  sigset_t saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);

  // The shell writes one line to a .tmp file and renames it, so the polling loop sees either no
  // file or the whole line. Field 6 of /proc/PID/stat is the session id.
  const std::string script =
      "p=$$; f=/proc/$p; "
      "echo \"$p $(cut -d' ' -f6 $f/stat) $(readlink $f/fd/0) $(readlink $f/fd/1) "
      "$(readlink $f/fd/2) $([ -e $f/fd/200 ] && echo leaked || echo closed) "
      "$(grep SigBlk $f/status | cut -f2)\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out +
      "'";
  // The result is asserted after the mask and descriptors are put back, because a failing ASSERT
  // returns at once and would leave them changed for later tests.
  Error err = SpawnDetached("/bin/sh", {"-c", script}, 0x01000208, std::nullopt);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(200);
  ::close(leaked);
  ASSERT_FALSE(err) << err.Message();

  std::string text;
  // Waits at most 500 times 10 ms, about 5 seconds, for the renamed file.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadText(out);
  }
  std::istringstream in(text);
  std::string pid, sid, fd0, fd1, fd2, fd200, sigblk;
  in >> pid >> sid >> fd0 >> fd1 >> fd2 >> fd200 >> sigblk;
  EXPECT_FALSE(pid.empty()) << text;
  // A process whose session id equals its own pid leads that session.
  EXPECT_EQ(sid, pid) << text;
  EXPECT_EQ(fd0, "/dev/null");
  EXPECT_EQ(fd1, "/dev/null");
  EXPECT_EQ(fd2, "/dev/null");
  EXPECT_EQ(fd200, "closed");
  EXPECT_EQ(sigblk, "0000000000000000");
}

TEST(SpawnDetached, AGivenEnvironmentIsTheWholeEnvironment) {
  TempDir dir;
  const std::string out = dir / "env";
  ASSERT_FALSE(SpawnDetached("/bin/sh", {"-c", "/usr/bin/env > '" + out + ".tmp' && mv '" + out +
                                                    ".tmp' '" + out + "'"},
                             0, std::vector<std::string>{"ONLY=this one", "B=2"}));
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadText(out);
  }
  EXPECT_NE(text.find("ONLY=this one\n"), std::string::npos) << text;
  EXPECT_NE(text.find("B=2\n"), std::string::npos) << text;
  // HOME stands for the parent's variables. The shell may add some of its own, so the output is
  // not compared as a whole.
  EXPECT_EQ(text.find("HOME="), std::string::npos) << text;
}

TEST(SpawnDetached, TheExitIsToldOnce) {
  struct Case {
    std::string script;
    // Death by a signal is expected as 128 plus its number, so SIGTERM (15) gives 143.
    int want;
  } cases[] = {{"exit 7", 7}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const Case& c : cases) {
    // Room for two codes, so a wrong second report would be kept and seen by the HasItem check
    // below.
    Channel<int> ended(2);
    ASSERT_FALSE(SpawnDetached("/bin/sh", {"-c", c.script}, 0, std::nullopt,
                               [&ended](int code) { (void)ended.TrySend(code); }));
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto got = ended.Recv(ctx);
    cancel(Error());
    ASSERT_TRUE(got && *got) << c.script;
    EXPECT_EQ(**got, c.want) << c.script;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended.HasItem()) << c.script;
  }
}

TEST(SpawnDetached, MissingProgramFails) {
  TempDir dir;
  Error err = SpawnDetached(dir / "missing", {}, 0x208, std::nullopt);
  EXPECT_EQ(err.Message(), "start " + dir / "missing" + ": No such file or directory");
}

}  // namespace
}  // namespace vellbrim::platform
