#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "support/kernel.hpp"
#include "support/process.hpp"

namespace {

using support::Launch;
using support::TempDir;

const std::string delivered = "starting C program!\nC Program received: Hello from Go!\n";

std::string identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return support::file_identity(st);
}

class Pipe : public testing::Test {
 protected:
  // Runs pipe in the temporary folder unless the launch names another.
  support::Result run_pipe(Launch launch) {
    launch.program = support::program("pipe");
    if (launch.cwd.empty()) launch.cwd = dir.path();
    return support::run(launch);
  }
  void install_child(const std::string& target) {
    std::filesystem::create_symlink(target, dir / "stdinreader");
  }
  void install_probe() { install_child(PIPES_PROBE_CHILD); }
  std::vector<std::string> environment(std::vector<std::string> extra = {}) {
    extra.push_back("PROBE_REPORT=" + (dir / "report"));
    return extra;
  }

  TempDir dir;
};

TEST_F(Pipe, DeliversTheMessage) {
  const struct {
    const char* name;
    std::string cwd;
    std::vector<std::string> args;
    std::vector<int> ignored;
  } cases[] = {
      {"beside stdinreader", PIPES_PROGRAM_DIR, {}},
      {"with arguments", PIPES_PROGRAM_DIR, {"-h", "x", ""}},
      // The kernel would reap the child itself and keep no status for pipe.
      {"started with SIGCHLD ignored", PIPES_PROGRAM_DIR, {}, {SIGCHLD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_pipe({.args = c.args, .cwd = c.cwd, .ignored = c.ignored});
    EXPECT_EQ(r.outcome(), support::exited(0, delivered));
  }
}

TEST_F(Pipe, ChildWritesIntoTheSameOutputFile) {
  install_child(support::program("stdinreader"));
  const support::Fd out = support::open_or_fail(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
  const auto r = run_pipe({.fds = {{1, out.get()}}});
  EXPECT_EQ(r.outcome(), support::exited(0));
  EXPECT_EQ(support::read_file(dir / "out"), delivered);
}

TEST_F(Pipe, ReportsAChildThatCannotStart) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* description;
  } cases[] = {
      {"missing", [](const std::string&) {}, "no such file or directory"},
      {"not executable",
       [](const std::string& path) {
         std::filesystem::copy_file(support::program("stdinreader"), path);
         chmod(path.c_str(), 0644);
       },
       "permission denied"},
      {"directory", [](const std::string& path) { mkdir(path.c_str(), 0755); },
       "permission denied"},
      {"no program",
       [](const std::string& path) { support::write_file(path, "just text\n", 0755); },
       "exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    c.make(here / "stdinreader");
    const auto r = run_pipe({.cwd = here.path()});
    EXPECT_EQ(
        r.outcome(),
        support::exited(1, std::string("Error starting C program: fork/exec ./stdinreader: ") +
                               c.description + "\n"));
  }
}

TEST_F(Pipe, ReportsWhatKeptTheChildFromItsExec) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  // No stdinreader here: where an injected fault does not take, the text
  // would say "no such file or directory" instead.
  const auto in_child = [](const std::string& call, const std::string& fault,
                           const std::string& when = "1") {
    auto options = support::inject(call, fault, "", when);
    options.insert(options.begin(), "-f");  // the child too
    return options;
  };
  const struct {
    const char* name;
    std::vector<std::string> strace;
    const char* description;
    std::vector<int> ignored;
  } cases[] = {
      {"vfork fails", support::inject("vfork", "error=EAGAIN"), "resource temporarily unavailable"},
      {"dup2 fails in the child", in_child("dup2", "error=EBADF"), "bad file descriptor"},
      {"sigaction fails in the child", in_child("rt_sigaction", "error=EINVAL"),
       "invalid argument"},
      // The child's second sigaction gives SIGCHLD back its ignored state.
      {"SIGCHLD's sigaction fails in the child",
       in_child("rt_sigaction", "error=EINVAL", "2"),
       "invalid argument",
       {SIGCHLD}},
      {"sigprocmask fails in the child", in_child("rt_sigprocmask", "error=EFAULT"), "bad address"},
      // The failed child is still reaped, or tried to be, and its exec's
      // error told.
      {"the reap is interrupted", support::inject("waitid", "error=EINTR"),
       "no such file or directory"},
      // Every try fails: a reap that tried again would never end.
      {"the reap fails", support::inject("waitid", "error=ECHILD", "", "1+"),
       "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_pipe({.ignored = c.ignored, .strace = c.strace});
    EXPECT_EQ(
        r.outcome(),
        support::exited(1, std::string("Error starting C program: fork/exec ./stdinreader: ") +
                               c.description + "\n"));
  }
}

TEST_F(Pipe, ReportsHowTheChildEnded) {
  install_probe();
  const struct {
    const char* mode;
    const char* out;
  } cases[] = {
      {"exit3", "probe line\nError waiting for C program: exit status 3\n"},
      {"kill", "probe line\nError waiting for C program: signal: killed\n"},
      {"hangup", "probe line\nError waiting for C program: signal: hangup\n"},
  };
  for (const auto& c : cases) {
    // With SIGCHLD ignored, too: pipe still learns how its child ended.
    for (const bool sigchld_ignored : {false, true}) {
      SCOPED_TRACE(std::string(c.mode) + (sigchld_ignored ? ", SIGCHLD ignored" : ""));
      const auto r =
          run_pipe({.env = environment({std::string("PROBE_MODE=") + c.mode}),
                    .ignored = sigchld_ignored ? std::vector<int>{SIGCHLD} : std::vector<int>{}});
      EXPECT_EQ(r.outcome(), support::exited(1, c.out));
    }
  }
}

TEST_F(Pipe, ReportsACoreDump) {
  // As high as we may raise it: unlimited only where the hard limit allows.
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max == 0) GTEST_SKIP() << "core dumps are off here (hard limit 0)";
  const std::vector<std::pair<int, rlim_t>> cores{{RLIMIT_CORE, core.rlim_max}};
  // Sanitizer runtimes lower the core limit at start-up unless told not to.
  const std::vector<std::string> env{"PROBE_MODE=segv", "ASAN_OPTIONS=disable_coredump=0"};
  const auto direct =
      support::run({.program = PIPES_PROBE_CHILD, .cwd = dir.path(), .env = env, .limits = cores});
  if (!WIFSIGNALED(direct.status) || !WCOREDUMP(direct.status)) {
    GTEST_SKIP() << "this machine writes no core dumps (" << direct.how() << ")";
  }
  install_probe();
  const auto r = run_pipe({.env = env, .limits = cores});
  EXPECT_EQ(r.outcome(),
            support::exited(
                1, "Error waiting for C program: signal: segmentation fault (core dumped)\n"));
}

TEST_F(Pipe, ReportsAPipeThatCannotBeMade) {
  install_child(support::program("stdinreader"));
  // With 3, descriptors 0 to 2 take up the whole allowance. With 0 and 2
  // closed pipe2 itself succeeds, on 0 and 2, and the failure comes when an
  // end is moved above 2: with 3 there is no room above 2 at all, with 4
  // room for one end only. A dynamically linked build needs descriptors for
  // its loader and runtime, so it runs only the cases with 4.
  const struct {
    std::map<int, support::FdSource> fds;
    rlim_t limit;
  } cases[] = {
      {{}, 3},
      {{{0, support::closed}, {2, support::closed}}, 3},
      {{}, 4},
      {{{0, support::closed}, {2, support::closed}}, 4},
  };
  // LeakSanitizer's check at exit, in the sanitizer build, hangs without a
  // descriptor 2 and room for more.
  const std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0"};
  std::optional<std::string> too_few;
  if (!PIPES_STATIC_PROGRAMS) too_few = "a dynamic build's loader needs descriptors of its own";
  for (const auto& c : cases) {
    if (c.limit == 3 && support::leave_out("limit 3", too_few)) continue;
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.fds.size() << " closed");
    auto r = run_pipe({.env = env, .fds = c.fds, .limits = {{RLIMIT_NOFILE, c.limit}}});
    // Without a descriptor to spare, the coverage build cannot open its
    // counts at exit, and says so there.
    r.err.clear();
    EXPECT_EQ(r.outcome(), support::exited(1, "Error creating pipe: pipe2: too many open files\n"));
  }
}

TEST_F(Pipe, ReportsAFailedWait) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  // A child that prints nothing: the failed wait returns before it could.
  install_probe();
  const auto r = run_pipe({.env = environment({"PROBE_MODE=exit0"}),
                           .strace = support::inject("waitid", "error=ECHILD")});
  EXPECT_EQ(r.outcome(),
            support::exited(1, "Error waiting for C program: waitid: no child processes\n"));
}

TEST_F(Pipe, ReportsAChildThatCannotStartWithSigchldIgnored) {
  TempDir empty;
  const auto r = run_pipe({.cwd = empty.path(), .ignored = {SIGCHLD}});
  EXPECT_EQ(
      r.outcome(),
      support::exited(
          1, "Error starting C program: fork/exec ./stdinreader: no such file or directory\n"));
}

TEST_F(Pipe, EndsByBrokenPipeLikeOtherTools) {
  // The child dies of SIGPIPE first; pipe's own line about it then meets the
  // same broken pipe.
  install_child(support::program("stdinreader"));
  const support::Fd broken = support::broken_pipe();
  const auto r = run_pipe({.fds = {{1, broken.get()}}});
  EXPECT_EQ(r.outcome(), support::killed(SIGPIPE));
  // With SIGPIPE ignored the child still gets it at its default, but pipe
  // keeps its own: its line fails like any other write, and it ends with 1.
  const auto ignored = run_pipe({.fds = {{1, broken.get()}}, .ignored = {SIGPIPE}});
  EXPECT_EQ(ignored.outcome(), support::exited(1));
}

TEST_F(Pipe, WaitsForItsOwnChildOnly) {
  // Started with a child of its own that already ended with status 7.
  install_child(support::program("stdinreader"));
  const auto r = run_pipe({.finished_child = true});
  EXPECT_EQ(r.outcome(), support::exited(0, delivered));
}

TEST_F(Pipe, ReapsAChildThatFailedToStartAtOnce) {
  // pipe's standard output is a full pipe, so pipe stops in the write of its
  // failure line: by then its failed child must be gone, also when the first
  // wait for it was interrupted, while the child that pipe's starter left it
  // (exit status 7) stays as it was, unreaped.
  const struct {
    const char* name;
    std::vector<std::string> strace;
    bool preempts_children = false;
  } cases[] = {
      {"its wait as it comes", {}},
      {"its wait interrupted", support::inject("waitid", "error=EINTR")},
      // The failed child gives pipe back its memory as its exit begins, and
      // pipe, above it on the same CPU, runs on at once: its wait always
      // comes before the child has ended, and must wait for that end.
      {"its wait before the child has ended", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.strace.empty() && support::leave_out(c.name, support::cannot_inject())) continue;
    if (c.preempts_children && support::leave_out(c.name, support::cannot_preempt_children())) {
      continue;
    }
    const support::FullPipe out = support::full_pipe();
    support::Running running({.program = support::program("pipe"),
                              .cwd = dir.path(),
                              .fds = {{1, out.writing.get()}},
                              .finished_child = true,
                              .preempts_children = c.preempts_children,
                              .strace = c.strace});
    const pid_t pipe_pid = c.strace.empty() ? running.pid() : support::traced_pid(running, "pipe");
    ASSERT_TRUE(support::blocked_on(pipe_pid, SYS_write, out.name));
    const auto children = support::children_of(pipe_pid);
    ASSERT_EQ(children.size(), 1U) << "a child that failed to start was left unreaped";
    EXPECT_EQ(support::zombie_exit_code(children[0]), 7 << 8) << "not the starter's child";

    // Drained, the pipe takes the line and pipe ends.
    std::string printed = support::drain(out.reading.get());
    const auto r = running.finish();
    printed += support::drain(out.reading.get());
    EXPECT_EQ(r.outcome(), support::exited(1));
    EXPECT_EQ(printed.substr(printed.find_first_not_of('x')),
              "Error starting C program: fork/exec ./stdinreader: no such file or directory\n");
  }
}

TEST_F(Pipe, ASignalToTheJobWhileTheChildIsMadeReachesEveryone) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  install_child(support::program("stdinreader"));
  // strace holds pipe at its vfork, and the whole process group gets the
  // signal meanwhile, as from a Ctrl-C. The child must not run on alone:
  // either it is made with the signal or not at all. (strace itself blocks
  // such signals while it runs a program, and then dies of pipe's.)
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    support::Running running({.program = support::program("pipe"),
                              .cwd = dir.path(),
                              .strace = support::inject("vfork", "delay_enter=500000")});
    ASSERT_TRUE(support::blocked_on(support::traced_pid(running, "pipe"), SYS_vfork, ""));
    ASSERT_EQ(kill(-running.pid(), sig), 0);
    const auto r = running.finish();
    EXPECT_EQ(r.outcome(), support::killed(sig));
  }
}

TEST_F(Pipe, WritesItsFailureLineInOneWrite) {
  // No stdinreader here, so pipe alone writes to its standard output.
  const support::PacketPair out = support::packet_pair();
  const auto r = run_pipe({.fds = {{1, out.theirs.get()}}});
  EXPECT_EQ(r.outcome(), support::exited(1));
  EXPECT_EQ(support::packets(out.ours.get()),
            std::vector<std::string>{
                "Error starting C program: fork/exec ./stdinreader: no such file or directory\n"});
}

TEST_F(Pipe, ReportsAFailedWriteWithoutWaitingForTheChild) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  install_probe();
  const struct {
    const char* name;
    const char* inject;
    std::map<int, support::FdSource> fds;
    std::string out;
  } cases[] = {
      {"standard output captured",
       "error=EIO",
       {},
       "Error writing to pipe: write |1: input/output error\n"},
      // pipe2 then gives 0 and 1, and the writing end must not become
      // standard output: the failure line would reach the child as its message.
      {"descriptors 0 and 1 closed", "error=EIO", {{0, support::closed}, {1, support::closed}}, ""},
      // A write that takes nothing, and would take nothing the next time.
      {"nothing written", "retval=0", {}, "Error writing to pipe: write |1: short write\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "report");
    // The probe reads to end of file, which comes only when pipe ends: a pipe
    // that waited for it would never end.
    const auto r = run_pipe(
        {.env = environment(), .fds = c.fds, .strace = support::inject("write", c.inject)});
    EXPECT_EQ(r.outcome(), support::exited(1, c.out));
    std::string report;
    EXPECT_TRUE(support::eventually([&] {
      report = support::read_file(dir / "report");
      return report.find("input=") != std::string::npos;
    }));
    EXPECT_NE(report.find("\ninput=|eof\n"), std::string::npos) << report;
  }
}

TEST_F(Pipe, ContinuesAShortOrInterruptedWriteAndRepeatsAnInterruptedWait) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  install_child(support::program("stdinreader"));
  const struct {
    const char* call;
    const char* inject;
    std::string out;
  } cases[] = {
      // An injected result: the call itself is skipped, so the first 5 bytes
      // never arrive and the child gets the 9 behind them.
      {"write", "retval=5", "starting C program!\nC Program received:  from Go!\n"},
      {"write", "error=EINTR", delivered},
      {"waitid", "error=EINTR", delivered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.inject);
    const auto r = run_pipe({.strace = support::inject(c.call, c.inject)});
    EXPECT_EQ(r.outcome(), support::exited(0, c.out));
  }
}

TEST_F(Pipe, KeepsItsReadingEndOpenUntilItEnds) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  // The child ends at once without reading, and the message goes out a second
  // later: only pipe's own reading end keeps the write from a broken pipe.
  install_probe();
  const auto r = run_pipe({.env = environment({"PROBE_MODE=exit0"}),
                           .strace = support::inject("write", "delay_enter=1000000")});
  EXPECT_EQ(r.outcome(), support::exited(0));
}

TEST_F(Pipe, ChildInheritsExactlyItsShare) {
  install_probe();
  const support::Fd extra = support::open_or_fail(dir / "extra", O_RDWR | O_CREAT);
  const support::Fd out = support::open_or_fail(dir / "out", O_WRONLY | O_CREAT);
  const support::Fd err = support::open_or_fail(dir / "err", O_WRONLY | O_CREAT);
  // Every ignored signal but SIGPIPE passes on as it is (nohup relies on
  // that), and none is ignored that pipe did not ignore: not even the C
  // library's own 32 and 33. No signal is blocked in the child, while pipe's
  // own mask stays as it was, 32 and 33 included; a 32 waiting blocked must
  // go on waiting, not end pipe.
  const std::vector<int> ignore_some = {SIGHUP, SIGPIPE, 32, 33, 40};
  const struct {
    std::set<int> closed;
    std::vector<int> ignored;
    const char* child_ignores;
  } cases[] = {
      {{}, {}, "none"},
      {{}, ignore_some, "1 32 33 40"},
      {{0}, ignore_some, "1 32 33 40"},
      {{1}, ignore_some, "1 32 33 40"},
      {{2}, ignore_some, "1 32 33 40"},
      {{0, 1}, ignore_some, "1 32 33 40"},
      {{0, 1, 2}, {SIGPIPE}, "none"},
      // pipe sets SIGCHLD to its default for itself only.
      {{}, {SIGCHLD, SIGPIPE}, "17"},
  };
  for (const auto& [closed, ignored, child_ignores] : cases) {
    std::ostringstream name;
    name << "closed:";
    for (int fd : closed) name << ' ' << fd;
    name << "; ignored:";
    for (int sig : ignored) name << ' ' << sig;
    SCOPED_TRACE(name.str());
    std::filesystem::remove(dir / "report");

    Launch launch{.args = {"ignored", "--also"},
                  .env = environment({"X=one two", "EMPTY="}),
                  .fds = {{1, out.get()}, {2, err.get()}, {5, extra.get()}},
                  .ignored = ignored,
                  .blocked = {SIGTERM, SIGUSR1, 32, 33},
                  .pending = {32}};
    for (int fd : closed) launch.fds.insert_or_assign(fd, support::closed);
    const auto r = run_pipe(launch);
    EXPECT_EQ(r.outcome(), support::exited(0));

    // Descriptor 0 is always the pipe; 1 and 2 are ours where we had them,
    // closed where we had none; 5 came to us without close-on-exec.
    std::ostringstream expected;
    expected << "argv=./stdinreader\n"
             << "fds=0";
    for (int fd : {1, 2}) {
      if (closed.count(fd) == 0) expected << ',' << fd;
    }
    expected << ",5\n"
             << "fd0=pipe,read-only,blocking\n"
             << "fd1=" << (closed.count(1) != 0 ? "closed" : identity(dir / "out")) << "\n"
             << "fd2=" << (closed.count(2) != 0 ? "closed" : identity(dir / "err")) << "\n"
             << "env=X=one two\n"
             << "env=EMPTY=\n"
             << "env=PROBE_REPORT=" << (dir / "report") << "\n"
             << "cwd=" << dir.path() << "\n"
             << "ignored=" << child_ignores << "\n"
             << "blocked=none\n"
             << "input=Hello from Go!|eof\n"
             << "parent_blocked=10 15 32 33\n";
    EXPECT_EQ(support::read_file(dir / "report"), expected.str());
  }
}

}  // namespace
