#include "writers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

TEST(Writers, DescribesErrorNumbers) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {EPIPE, "broken pipe"},
      {EMFILE, "too many open files"},
      {ENOEXEC, "exec format error"},
      {EISDIR, "is a directory"},
      {ECHILD, "no child processes"},
      {EIO, "input/output error"},
      {EBADF, "bad file descriptor"},
      {EREMOTEIO, "remote I/O error"},  // only the first letter is lowered
      {73, "RFS specific error"},       // second letter upper case: left as it is
      {41, "errno 41"},                 // no standard text
      {0, "success"},
      {-1, "errno -1"},
      {4096, "errno 4096"},
  };
  for (const auto& c : cases) EXPECT_EQ(writers::describe(c.errnum).view(), c.text) << c.errnum;
}

TEST(Writers, DescribesSignals) {
  const struct {
    int signo;
    std::string text;
  } cases[] = {
      {SIGKILL, "killed"},
      {SIGHUP, "hangup"},
      {SIGSEGV, "segmentation fault"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGPIPE, "broken pipe"},
      {SIGABRT, "aborted"},
      {35, "signal 35"},  // real-time signals have no standard description
      {SIGRTMAX, "signal " + std::to_string(SIGRTMAX)},
      {0, "signal 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writers::describe_signal(c.signo).view(), c.text) << c.signo;
  }
}

TEST(Writers, BuildsPathAndCallForms) {
  EXPECT_EQ(writers::path_error("open", "my_pipe", EISDIR).view(), "open my_pipe: is a directory");
  EXPECT_EQ(writers::path_error("fork/exec", "./stdinreader", ENOEXEC).view(),
            "fork/exec ./stdinreader: exec format error");
  EXPECT_EQ(writers::path_error("open", "my_pipe", "not a named pipe").view(),
            "open my_pipe: not a named pipe");
  EXPECT_EQ(writers::call_error("pipe2", EMFILE).view(), "pipe2: too many open files");
  EXPECT_EQ(writers::call_error("waitid", 41).view(), "waitid: errno 41");
}

TEST(Writers, TextHoldsNumbersAndCutsOffWhatWouldNotFit) {
  writers::Text numbers;
  numbers << 0 << " " << -1 << " " << INT_MAX << " " << INT_MIN;
  EXPECT_EQ(numbers.view(), "0 -1 2147483647 -2147483648");

  const std::string long_part(300, 'x');
  writers::Text full;
  full << "abc" << long_part << "never";
  EXPECT_EQ(full.view(), "abc" + long_part.substr(0, writers::Text::capacity - 3));
  full << 12345;
  EXPECT_EQ(full.view().size(), writers::Text::capacity);
  // A line cut short still ends like a line.
  full.end_line();
  EXPECT_EQ(full.view().size(), writers::Text::capacity);
  EXPECT_EQ(full.view().back(), '\n');

  writers::Text shortline;
  shortline << "ok";
  shortline.end_line();
  EXPECT_EQ(shortline.view(), "ok\n");
}

TEST(Writers, DescribesHowAChildEnded) {
  const struct {
    int code;
    int status;
    std::string text;
  } cases[] = {
      {CLD_EXITED, 3, "exit status 3"},
      {CLD_EXITED, 255, "exit status 255"},
      {CLD_KILLED, SIGKILL, "signal: killed"},
      {CLD_KILLED, 35, "signal: signal 35"},
      {CLD_KILLED, SIGIO, "signal: I/O possible"},  // an acronym first: left as it is
      {CLD_DUMPED, SIGSEGV, "signal: segmentation fault (core dumped)"},
      {CLD_DUMPED, SIGXCPU, "signal: CPU time limit exceeded (core dumped)"},
  };
  for (const auto& c : cases) {
    siginfo_t info{};
    info.si_code = c.code;
    info.si_status = c.status;
    EXPECT_EQ(writers::child_status(info).view(), c.text);
  }
}

// Points this process's standard output at fd until it goes out of scope.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(dup(STDOUT_FILENO)) { dup2(fd, STDOUT_FILENO); }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;
  ~StdoutTo() { dup2(saved_.get(), STDOUT_FILENO); }

 private:
  support::Fd saved_;
};

TEST(Writers, FailWritesTheFailureLineInOneWrite) {
  // Each write on a packet socket is one packet: two writes would show as two.
  support::PacketPair out = support::packet_pair();
  {
    const StdoutTo swapped(out.theirs.get());
    EXPECT_EQ(writers::fail("Error creating pipe:", writers::call_error("pipe2", EMFILE)), 1);
  }
  EXPECT_EQ(support::packets(out.ours.get()),
            std::vector<std::string>{"Error creating pipe: pipe2: too many open files\n"});
}

TEST(Writers, WriteAllDeliversEverythingOrNamesTheError) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(writers::write_all(ends[1], "Hello from Go!"), 0);
  close(ends[1]);
  char buffer[64];
  EXPECT_EQ(read(ends[0], buffer, sizeof buffer), 14);
  close(ends[0]);
  EXPECT_EQ(writers::write_all(ends[1], "x"), EBADF);  // closed above
  EXPECT_EQ(writers::write_all(-1, ""), 0);            // nothing to write, nothing written
}

// The timer's handler below drains the pipe that the test writes into.
int drained_from = -1;
std::array<char, 8192> drained;
size_t drained_size = 0;
int ticks_left = 0;

void drain() {
  ssize_t n;
  while ((n = read(drained_from, drained.data() + drained_size, drained.size() - drained_size)) >
         0) {
    drained_size += static_cast<size_t>(n);
  }
}

void on_tick(int) {
  if (drained_from < 0) return;
  // After 5 s a write_all that never ends meets a pipe without readers.
  if (--ticks_left == 0) {
    close(drained_from);
    drained_from = -1;
    return;
  }
  drain();
}

TEST(Writers, WriteAllGoesOnAfterAPartialOrInterruptedWrite) {
  // A 4 KiB pipe whose only reader is a timer's handler, installed without
  // SA_RESTART: a write that blocks is cut short when the timer fires, after
  // whatever part of it fitted (partial), or before any of it (EINTR).
  const std::string big = std::string(4096, 'a') + std::string(4096, 'b');
  const struct {
    const char* name;
    size_t waiting;     // bytes already in the pipe before the write
    std::string bytes;  // what write_all is given
  } cases[] = {
      {"partial: twice the room", 0, big},
      {"interrupted: the pipe full", 4096, "Hello from Go!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);  // the handler never blocks
    const std::string filler(c.waiting, 'x');
    ASSERT_EQ(write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(c.waiting));
    drained_from = ends[0];
    drained_size = 0;
    ticks_left = 250;

    struct sigaction action {};
    action.sa_handler = on_tick;  // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    const auto old_sigpipe = signal(SIGPIPE, SIG_IGN);
    const itimerval every_20ms{{0, 20000}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);
    const int result = writers::write_all(ends[1], c.bytes);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    signal(SIGPIPE, old_sigpipe);

    EXPECT_EQ(result, 0) << writers::describe(result).view();
    close(ends[1]);
    ASSERT_GE(drained_from, 0) << "write_all was still writing after 5 s";
    drain();  // what is left
    close(ends[0]);
    EXPECT_EQ(std::string(drained.data(), drained_size), filler + c.bytes);
  }
}

}  // namespace
