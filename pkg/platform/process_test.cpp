#include "pkg/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/testing/temp_dir.h"
#include "pkg/core/testing/wait_for.h"
#include "pkg/platform/testing/process_testing.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

ProcessOptions shell(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

struct Captured {
  std::string out, err;
  core::Result<ExitStatus> status = core::Fail(core::Error("not run"));
  std::chrono::milliseconds took{};
};

Captured run(const core::Context& ctx, const ProcessOptions& o) {
  Captured c;
  auto start = std::chrono::steady_clock::now();
  c.status = Run(ctx, o, [&](std::string_view s) { c.out += s; }, [&](std::string_view s) { c.err += s; });
  c.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return c;
}

using platform::testing::LiveInGroup;

using core::testing::Eventually;

TEST(Process, ExitStatusIsReadFromTheChild) {
  struct Case {
    std::string script;
    bool success;
    std::string text;
  } cases[] = {
      {"true", true, "exit status 0"},
      {"exit 3", false, "exit status 3"},
      {"exit 255", false, "exit status 255"},
      {"kill -TERM $$", false, "signal: terminated"},
      {"kill -KILL $$", false, "signal: killed"},
      {"kill -SEGV $$", false, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run(core::Context::Background(), shell(c.script));
    ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
    EXPECT_EQ(r.status->Success(), c.success);
    EXPECT_EQ(r.status->Text(), c.text);
  }
}

TEST(Process, StandardInputIsDevNullAndNoDescriptorLeaks) {
  // A descriptor of ours that is not close-on-exec, like Asio's sockets.
  int leaky = ::fcntl(1, F_DUPFD, 150);
  ASSERT_GE(leaky, 150);
  auto o = shell("cat; readlink /proc/self/fd/0; test -e /proc/$$/fd/" + std::to_string(leaky) +
                 " && echo leaked || echo clean");
  auto r = run(core::Context::Background(), o);
  ::close(leaky);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.out, "/dev/null\nclean\n");
}

TEST(Process, RunFeedsStandardInputLargerThanAPipe) {
  // More than a pipe holds: the child writes it all back before it reads
  // the end, so feeding and reading must interleave.
  std::string input(300'000, 'x');
  input += "END\n";
  auto o = shell("cat");
  o.stdinData = input;
  auto r = run(core::Context::Background(), o);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.out, input);
  o.stdinData = std::string();
  EXPECT_EQ(run(core::Context::Background(), o).out, "");
}

TEST(Process, OutputStreamsSeparateOrMerged) {
  auto o = shell("echo a; echo b >&2; echo c; echo d >&2");
  auto sep = run(core::Context::Background(), o);
  EXPECT_EQ(sep.out, "a\nc\n");
  EXPECT_EQ(sep.err, "b\nd\n");
  o.mergeStderr = true;
  auto merged = run(core::Context::Background(), o);
  EXPECT_EQ(merged.out, "a\nb\nc\nd\n");
  EXPECT_EQ(merged.err, "");
}

TEST(Process, EnvironmentAndFolderAreExplicit) {
  core::testing::TempDir dir("process-dir");
  auto o = shell("echo \"$FOO\"; echo \"${HOME-unset}\"; pwd");
  o.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  o.dir = dir.path();
  auto r = run(core::Context::Background(), o);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.out, "bar baz\nunset\n" + dir.path() + "\n");
}

// The child starts in the folder held open, not in whatever its name
// leads to by the time of the spawn: here the folder was moved away and a
// link to another folder put in its place after it was opened.
TEST(Process, FolderHeldOpenIsEnteredWhateverItsNameBecame) {
  core::testing::TempDir base("process-dirfd");
  const std::string sub = base.path() + "/sub";
  const std::string outside = base.path() + "/outside";
  fs::create_directories(sub);
  fs::create_directories(outside);
  core::UniqueFd held(::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  fs::rename(sub, base.path() + "/moved");
  fs::create_directory_symlink(outside, sub);
  const std::string want = fs::canonical(base.path() + "/moved").string() + "\n";

  for (bool withPty : {false, true}) {
    SCOPED_TRACE(withPty ? "pty" : "pipes");
    auto o = shell("pwd -P");
    o.dir = sub;
    o.dirFd = held.get();
    if (!withPty) {
      auto r = run(core::Context::Background(), o);
      ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
      EXPECT_EQ(r.out, want);
      continue;
    }
    o.pty = TermSize{80, 24};
    auto p = Process::Start(o);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read((*p)->PtyFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(out, want.substr(0, want.size() - 1) + "\r\n");
    auto st = (*p)->Wait(core::Context::Background());
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Success());
  }
}

TEST(Process, FolderHeldOpenMustBeAFolder) {
  core::testing::TempDir base("process-dirfd");
  const std::string file = base.path() + "/file";
  std::ofstream(file) << "x";
  core::UniqueFd held(::open(file.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(held);
  auto o = shell("true");
  o.dir = file;
  o.dirFd = held.get();
  auto r = run(core::Context::Background(), o);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().Text(), "chdir " + file + ": not a directory");
}

TEST(Process, StartFailuresAreWordedAsGoDoes) {
  struct Case {
    std::vector<std::string> argv;
    std::string dir;
    std::string err;
  } cases[] = {
      {{"no-such-program-for-torvex"}, "", "exec: \"no-such-program-for-torvex\": executable file not found in $PATH"},
      {{"sh", "-c", "true"}, "/no/such/folder", "chdir /no/such/folder: no such file or directory"},
      {{"/no/such/program"}, "", "fork/exec /no/such/program: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ProcessOptions o;
    o.argv = c.argv;
    o.dir = c.dir;
    auto r = run(core::Context::Background(), o);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().Text(), c.err);
  }
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto r = run(ctx, shell("echo $$; sleep 1000 & sleep 1000"));
  cancel();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.status->Text(), "signal: killed");
  EXPECT_LT(r.took, 10s);
  pid_t pgid = std::stoi(r.out);
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(pgid) == 0; })) << LiveInGroup(pgid) << " left in group";
  EXPECT_EQ(::kill(pgid, 0), -1) << "the leader was not reaped";
}

TEST(Process, BackgroundMemberHoldingOutputEndsWithTheDeadline) {
  // The leader ends at once with code 0, but a background job keeps the
  // output open: reading goes on until the deadline, which kills the job.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto r = run(ctx, shell("echo $$; sleep 1000 &"));
  cancel();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.status->Text(), "exit status 0");
  EXPECT_LT(r.took, 10s);
  pid_t pgid = std::stoi(r.out);
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(pgid) == 0; }));
}

TEST(Process, ProcessOutsideTheGroupDoesNotHoldRun) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto r = run(ctx, shell("setsid sh -c 'echo $$; exec sleep 1000'"));
  cancel();
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_LT(r.took, 10s);
  ASSERT_FALSE(r.out.empty());
  pid_t escaped = std::stoi(r.out);
  ASSERT_GT(escaped, 1);
  ::kill(escaped, SIGKILL);
}

TEST(Process, CancelledContextEndsRun) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread stopper(cancel);
  auto r = run(ctx, shell("sleep 1000"));
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.status->Text(), "signal: killed");
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto p = Process::Start(shell("sleep 1000"));
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    pid = (*p)->Pid();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
    auto w = (*p)->Wait(ctx);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(core::Is(w.error(), core::ErrDeadlineExceeded));
    EXPECT_EQ(::kill(pid, 0), 0) << "still running after a Wait that ended early";
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, WaitExitLeavesTheChildUnreapedSoKillStillReachesItsGroup) {
  auto p = Process::Start(shell("sleep 1000 & exit 3"));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  pid_t group = (*p)->Pid();
  auto st = (*p)->WaitExit(core::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Text(), "exit status 3");
  ASSERT_TRUE(Eventually([&] { return LiveInGroup(group) == 1; }));
  (*p)->Kill();
  EXPECT_TRUE(Eventually([&] { return LiveInGroup(group) == 0; }));
  auto reaped = (*p)->Wait(core::Context::Background());
  ASSERT_TRUE(reaped.has_value());
  EXPECT_EQ(reaped->Text(), "exit status 3");
}

TEST(Process, StdinPipe) {
  auto o = shell("read line; echo \"got $line\"");
  o.stdinPipe = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  ASSERT_EQ(::write((*p)->StdinFd(), "hello\n", 6), 6);
  (*p)->CloseStdin();
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read((*p)->StdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  auto st = (*p)->Wait(core::Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(out, "got hello\n");
}

// The working folder holds a program of the looked-up name; PATH decides
// whether it, or the one in bin, is found.
TEST(Process, LookPathNeverReadsAnEmptyPathElementAsTheCurrentFolder) {
  core::testing::TempDir dir("lookpath");
  auto makeProgram = [](const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "cwd");
  makeProgram(dir / "cwd/prog");
  makeProgram(dir / "bin/prog");
  std::ofstream(dir / "bin/plain") << "not executable";

  std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  std::string oldCwd = fs::current_path().string();
  fs::current_path(dir / "cwd");
  struct Case {
    std::string path;
    std::string name;
    std::string want;  // "" when not found
  } cases[] = {
      {"", "prog", ""},
      {":", "prog", ""},
      {"::", "prog", ""},
      {":" + (dir / "bin"), "prog", dir / "bin/prog"},
      {(dir / "bin") + ":", "prog", dir / "bin/prog"},
      {"/nonexistent::" + (dir / "bin"), "prog", dir / "bin/prog"},
      {dir / "bin", "plain", ""},
      {"", "./prog", "./prog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path + " name=" + c.name);
    ::setenv("PATH", c.path.c_str(), 1);
    auto got = LookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  fs::current_path(oldCwd);
}

// readUntil reads the terminal until its output holds needle; false at the
// deadline or when the output ends first.
bool readUntil(int fd, std::string& out, std::string_view needle, std::chrono::seconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out.find(needle) != std::string::npos;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// readToEnd reads the terminal until it hangs up (EIO once no process
// holds its other end).
bool readToEnd(int fd, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
  return false;
}

void type(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

ProcessOptions ptyBash(TermSize size) {
  ProcessOptions o;
  o.argv = {"bash", "--norc", "--noprofile", "-i"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=xterm-256color", "PS1=$ "};
  o.pty = size;
  return o;
}

TEST(Pty, ShellSeesItsTerminalResizesAndExits) {
  auto p = Process::Start(ptyBash({100, 40}));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const int fd = (*p)->PtyFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ((*p)->StdoutFd(), -1) << "no pipes beside the terminal";
  std::string out;
  // The shell leads a session of its own, and the terminal is its controlling one.
  type(fd, "stty size; ps -o sid=,tty= -p $$ | awk '{print \"sid:\" $1 \" \" $2}'\n");
  ASSERT_TRUE(readUntil(fd, out, "40 100")) << out;
  ASSERT_TRUE(readUntil(fd, out, "sid:" + std::to_string((*p)->Pid()) + " pts/")) << out;

  ASSERT_TRUE(ResizePty(fd, {50, 20}).has_value());
  out.clear();
  type(fd, "stty size\n");
  ASSERT_TRUE(readUntil(fd, out, "20 50")) << out;

  type(fd, "exit 3\n");
  ASSERT_TRUE(readToEnd(fd, out)) << out;
  auto st = (*p)->Wait(core::Context::Background());
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(st->Text(), "exit status 3");
}

TEST(Pty, KillEndsEveryProcessOfTheSession) {
  auto p = Process::Start(ptyBash({80, 24}));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const int fd = (*p)->PtyFd();
  const pid_t sid = (*p)->Pid();
  std::string out;
  // Job control gives each background job a group of its own, and nohup
  // makes the second deaf to the hang-up: only a kill by session ends both.
  type(fd, "sleep 300 & nohup sleep 301 >/dev/null 2>&1 & echo \"sta\"\"rted $!\"\n");
  ASSERT_TRUE(readUntil(fd, out, "started ")) << out;
  ASSERT_TRUE(Eventually([&] { return platform::testing::LiveInSession(sid) >= 3; })) << out;
  EXPECT_GE(platform::testing::LiveInSession(sid) - platform::testing::LiveInGroup(sid), 2)
      << "the jobs are outside the shell's group";
  (*p)->Kill();
  EXPECT_TRUE(Eventually([&] { return platform::testing::LiveInSession(sid) == 0; }));
  p->reset();
}

TEST(Pty, RunIgnoresTheTerminalOption) {
  ProcessOptions o = shell("test -t 0 && echo tty || echo notty");
  o.pty = TermSize{80, 24};
  auto r = run(core::Context::Background(), o);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Text();
  EXPECT_EQ(r.out, "notty\n");
}

}  // namespace
}  // namespace platform
