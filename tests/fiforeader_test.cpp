#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/named_pipe.hpp"

namespace {

using namespace std::chrono_literals;
using support::NamedPipe;

using FifoReader = NamedPipe;

const std::string prefix = "Data read from the named pipe: ";

TEST_F(FifoReader, ReportsAFailedOpenOrRead) {
  const struct {
    const char* name;
    std::function<void()> make;
    bool unprivileged;
    const char* err;
  } cases[] = {
      {"no my_pipe", [] {}, false,
       "Error opening named pipe for reading: No such file or directory\n"},
      // Write-only, so that no one but root may read it, owner or not.
      {"fifo not readable", [&] { make_fifo(0200); }, true,
       "Error opening named pipe for reading: Permission denied\n"},
      {"file not readable", [&] { support::write_file(fifo(), "secret", 0200); }, true,
       "Error opening named pipe for reading: Permission denied\n"},
      {"a directory", [&] { std::filesystem::create_directory(fifo()); }, false,
       "Error reading from named pipe: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fifo());
    c.make();
    const auto before = std::filesystem::symlink_status(fifo()).type();
    const auto r = support::run(reader({.unprivileged = c.unprivileged}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1)) << r.how();
    EXPECT_EQ(std::filesystem::symlink_status(fifo()).type(), before);  // never creates my_pipe
  }
}

TEST_F(FifoReader, PrintsWhatOneReadOfARegularFileReturns) {
  const struct {
    const char* name;
    std::string content;
    std::string printed;
  } cases[] = {
      {"zero byte", std::string("abc\0def", 7), "abc"},
      {"150 bytes", std::string(100, 'a') + std::string(50, 'b'), std::string(100, 'a')},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::write_file(fifo(), c.content);
    const auto r = support::run(reader({.args = {"ignored"}}));
    EXPECT_EQ(r.out, prefix + c.printed + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0)) << r.how();
  }
}

TEST_F(FifoReader, WaitsForAWriterThatMayCloseWithoutWriting) {
  make_fifo();
  support::Running running(reader());
  ASSERT_TRUE(support::blocked_on(running.pid(), SYS_openat, "my_pipe"));
  // The reader is there, so a non-blocking open for writing succeeds at once.
  support::open_or_fail(fifo(), O_WRONLY | O_NONBLOCK).reset();
  const auto r = running.finish();
  EXPECT_EQ(r.out, prefix + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.exited(0)) << r.how();
}

TEST_F(FifoReader, TakesOneReadOfAtMost100BytesFromTheFifo) {
  make_fifo();
  const struct {
    const char* name;
    std::string waiting;
    std::string printed;
  } cases[] = {
      {"a few bytes", "Hello", "Hello"},
      {"150 bytes", std::string(100, 'a') + std::string(50, 'b'), std::string(100, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // We hold the FIFO open for writing (and reading, so the open cannot
    // wait): a reader that waited for end of file would never end.
    const support::Fd both = support::open_or_fail(fifo(), O_RDWR | O_NONBLOCK);
    ASSERT_EQ(write(both.get(), c.waiting.data(), c.waiting.size()),
              static_cast<ssize_t>(c.waiting.size()));
    const auto r = support::run(reader({.timeout = 5s}));
    EXPECT_EQ(r.out, prefix + c.printed + "\n");
    EXPECT_TRUE(r.exited(0)) << r.how();
  }
}

TEST_F(FifoReader, ReportsOutputThatCannotBeWritten) {
  support::write_file(fifo(), support::message);
  const support::Fd full = support::open_or_fail("/dev/full", O_WRONLY);
  // Line-buffered on a terminal: the line fails as it is printed, and the
  // final flush finds nothing left to fail on.
  const support::Fd hung_up = support::hung_up_terminal();
  const struct {
    const char* name;
    support::FdSource fd;
    const char* err;
  } cases[] = {
      {"full disk", full.get(), "Error writing to standard output: No space left on device\n"},
      {"closed", support::closed, "Error writing to standard output: Bad file descriptor\n"},
      {"terminal hung up", hung_up.get(), "Error writing to standard output: Input/output error\n"},
  };
  for (const auto& c : cases) {
    // Standard error a pipe, then a file: the C library treats them apart.
    for (const bool err_to_file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (err_to_file ? ", errors to a file" : ""));
      support::Launch launch{.fds = {{1, c.fd}}};
      support::Fd err_file;
      if (err_to_file) {
        err_file = support::open_or_fail(dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
        launch.fds.insert_or_assign(2, err_file.get());
      }
      const auto r = support::run(reader(launch));
      EXPECT_EQ(err_to_file ? support::read_file(dir / "err") : r.err, c.err);
      EXPECT_TRUE(r.exited(1)) << r.how();
    }
  }
}

TEST_F(FifoReader, NamesTheFirstOutputFailureEvenWhenTheCloseFailsToo) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  support::write_file(fifo(), support::message);
  const support::Fd hung_up = support::hung_up_terminal();
  // The result line fails with EIO; the close of standard output, after
  // that of my_pipe, then fails in its own way.
  const auto r = support::run(reader(
      {.fds = {{1, hung_up.get()}}, .strace = support::inject("close", "error=ENOSPC", "", "2")}));
  EXPECT_EQ(r.err, "Error writing to standard output: Input/output error\n");
  EXPECT_TRUE(r.exited(1)) << r.how();
}

TEST_F(FifoReader, EndsByBrokenPipeLikeOtherTools) {
  support::write_file(fifo(), support::message);
  const support::Fd broken = support::broken_pipe();
  const auto r = support::run(reader({.fds = {{1, broken.get()}}}));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.killed_by(SIGPIPE)) << r.how();
}

TEST_F(FifoReader, ReportsAnInterruptedOpenOrReadWithoutRetrying) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  const struct {
    const char* call;
    const char* err;
  } cases[] = {
      {"openat", "Error opening named pipe for reading: Interrupted system call\n"},
      {"read", "Error reading from named pipe: Interrupted system call\n"},
  };
  // A regular file: nothing to wait for, so only the injected fault can fail.
  support::write_file(fifo(), support::message);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // -P: only calls on my_pipe, by its name or through its descriptor.
    const auto r =
        support::run(reader({.strace = support::inject(c.call, "error=EINTR", "my_pipe")}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1)) << r.how();
  }
}

}  // namespace
