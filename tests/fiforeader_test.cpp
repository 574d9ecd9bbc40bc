#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
    EXPECT_EQ(r.outcome(), support::exited(1, "", c.err));
    EXPECT_EQ(std::filesystem::symlink_status(fifo()).type(), before);  // never creates my_pipe
  }
}

TEST_F(FifoReader, WaitsForAWriterThatMayCloseWithoutWriting) {
  make_fifo();
  support::Running running(reader());
  ASSERT_TRUE(support::blocked_on(running.pid(), SYS_openat, "my_pipe"));
  // The reader is there, so a non-blocking open for writing succeeds at once.
  support::open_or_fail(fifo(), O_WRONLY | O_NONBLOCK).reset();
  const auto r = running.finish();
  EXPECT_EQ(r.outcome(), support::exited(0, prefix + "\n"));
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
    EXPECT_EQ(r.outcome(), support::exited(0, prefix + c.printed + "\n"));
  }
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
    EXPECT_EQ(r.outcome(), support::exited(1, "", c.err));
  }
}

TEST_F(FifoReader, LetsGoOfMyPipeBeforeItWaitsOnItsOutput) {
  make_fifo();
  // Its output waits in the end, on a full pipe; by then my_pipe must be let
  // go, so that a writer with more to send learns that nobody reads.
  const support::FullPipe out = support::full_pipe();
  support::Running running(reader({.fds = {{1, out.writing.get()}}}));
  ASSERT_TRUE(support::blocked_on(running.pid(), SYS_openat, "my_pipe"));
  const support::Fd writing = support::open_or_fail(fifo(), O_WRONLY | O_NONBLOCK);
  // The reader may let go while this fills my_pipe: a write then fails with
  // EPIPE, and its SIGPIPE is held back and taken away.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &mask);
  support::fill(writing.get(), 'y');
  const timespec at_once{};
  sigtimedwait(&sigpipe, nullptr, &at_once);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  // POLLERR: the FIFO has no reader left. The one read of 100 bytes frees no
  // room for a writer.
  pollfd p{writing.get(), POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the reader still holds my_pipe";
  EXPECT_NE(p.revents & POLLERR, 0);
  EXPECT_TRUE(support::blocked_on(running.pid(), SYS_write, out.name));
  std::string printed = support::drain(out.reading.get());
  const auto r = running.finish();
  printed += support::drain(out.reading.get());
  EXPECT_EQ(r.outcome(), support::exited(0));
  EXPECT_EQ(printed.substr(printed.find_first_not_of('x')), prefix + std::string(100, 'y') + "\n");
}

}  // namespace
