#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/process.hpp"

namespace {

using support::Launch;
using support::TempDir;

const std::string start_line = "starting C program!\n";

support::Result run_reader(const Launch& extra) {
  Launch launch = extra;
  launch.program = support::program("stdinreader");
  return support::run(launch);
}

// Reads the terminal's master side until `wanted` has arrived or time is up.
std::string read_terminal_until(int master, const std::string& wanted) {
  std::string seen;
  support::eventually([&] {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buffer[256];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) seen.append(buffer, static_cast<size_t>(n));
    }
    return seen.find(wanted) != std::string::npos;
  });
  return seen;
}

TEST(StdinReader, ReadsOnceWithoutWaitingForEndOfFile) {
  // The writing end stays open: a reader that looped would wait for ever.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  support::Fd reading(ends[0]);
  support::Fd writing(ends[1]);
  ASSERT_EQ(write(writing.get(), "first", 5), 5);
  support::Running reader(
      {.program = support::program("stdinreader"), .fds = {{0, reading.get()}}});
  reading.reset();
  const auto r = reader.finish();
  EXPECT_EQ(r.outcome(), support::exited(0, start_line + "C Program received: first\n"));
}

TEST(StdinReader, ReportsAFailedRead) {
  TempDir dir;
  const support::Fd directory = support::open_or_fail(dir.path(), O_RDONLY | O_DIRECTORY);
  const struct {
    const char* name;
    support::FdSource fd;
    const char* message;
  } cases[] = {
      {"closed", support::closed, "Bad file descriptor"},
      {"directory", directory.get(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_reader({.fds = {{0, c.fd}}});
    // The start line still comes out.
    EXPECT_EQ(r.outcome(),
              support::exited(1, start_line,
                              std::string("Error reading from pipe: ") + c.message + "\n"));
  }
}

TEST(StdinReader, ReportsOutputThatCannotBeWrittenAfterAFailedRead) {
  const support::Fd full = support::open_or_fail("/dev/full", O_WRONLY);
  // Line-buffered on a terminal, so each line fails as it is written and
  // nothing is left for the final flush to fail on.
  const support::Fd hung_up = support::hung_up_terminal();
  TempDir dir;
  const support::Fd directory = support::open_or_fail(dir.path(), O_RDONLY | O_DIRECTORY);
  const struct {
    const char* name;
    std::map<int, support::FdSource> fds;
    std::string err;
  } cases[] = {
      {"full disk",
       {{0, support::closed}, {1, full.get()}},
       "Error reading from pipe: Bad file descriptor\n"
       "Error writing to standard output: No space left on device\n"},
      // The start line has failed before the read: that failure is the one
      // to name, not whatever the read and its report left in errno.
      {"terminal hung up",
       {{0, support::closed}, {1, hung_up.get()}},
       "Error reading from pipe: Bad file descriptor\n"
       "Error writing to standard output: Input/output error\n"},
      {"terminal hung up, a directory read",
       {{0, directory.get()}, {1, hung_up.get()}},
       "Error reading from pipe: Is a directory\n"
       "Error writing to standard output: Input/output error\n"},
  };
  for (const auto& c : cases) {
    // Standard error a pipe, then a file: the C library treats them apart.
    for (const bool err_to_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (err_to_file ? ", errors to a file" : ""));
      Launch launch{.fds = c.fds};
      support::Fd err_file;
      if (err_to_file) {
        err_file = support::open_or_fail(dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
        launch.fds.insert_or_assign(2, err_file.get());
      }
      auto r = run_reader(launch);
      if (err_to_file) r.err = support::read_file(dir / "err");
      EXPECT_EQ(r.outcome(), support::exited(1, "", c.err));
    }
  }
}

TEST(StdinReader, OnATerminalTheStartLineComesBeforeTheInput) {
  support::Terminal t = support::open_terminal();
  const support::Fd& master = t.master;
  support::Running reader({.program = support::program("stdinreader"),
                           .fds = {{0, t.terminal.get()}, {1, t.terminal.get()}}});
  t.terminal.reset();
  // Line-buffered on a terminal: the start line is out while the read still waits.
  EXPECT_EQ(read_terminal_until(master.get(), start_line), start_line);
  ASSERT_EQ(write(master.get(), "abc\n", 4), 4);
  // The read returns the three letters and the line feed: an empty line follows.
  EXPECT_EQ(read_terminal_until(master.get(), "abc\n\n"), "C Program received: abc\n\n");
  const auto r = reader.finish();
  EXPECT_EQ(r.outcome(), support::exited(0));
}

TEST(StdinReader, ReportsATerminalThatHangsUpWhileItReads) {
  // The start line reaches the terminal; the result line finds it gone.
  support::Terminal t = support::open_terminal();
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  support::Fd reading(ends[0]);
  support::Fd writing(ends[1]);
  support::Running reader({.program = support::program("stdinreader"),
                           .fds = {{0, reading.get()}, {1, t.terminal.get()}}});
  reading.reset();
  t.terminal.reset();
  EXPECT_EQ(read_terminal_until(t.master.get(), start_line), start_line);
  t.master.reset();
  ASSERT_EQ(write(writing.get(), "abc", 3), 3);
  writing.reset();
  const auto r = reader.finish();
  EXPECT_EQ(r.outcome(),
            support::exited(1, "", "Error writing to standard output: Input/output error\n"));
}

TEST(StdinReader, ReportsAnInterruptedReadWithoutRetrying) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  TempDir dir;
  support::write_file(dir / "input", "Hello from Go!");
  const support::Fd input = support::open_or_fail(dir / "input", O_RDONLY);
  const auto r =
      run_reader({.fds = {{0, input.get()}}, .strace = support::inject("read", "error=EINTR")});
  EXPECT_EQ(r.outcome(),
            support::exited(1, start_line, "Error reading from pipe: Interrupted system call\n"));
}

}  // namespace
