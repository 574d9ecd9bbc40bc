#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/named_pipe.hpp"

namespace {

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
      {"no my_pipe", [] {}, false, "Error opening named pipe for reading: No such file or directory\n"},
      {"fifo not readable", [&] { make_fifo(0600); }, true,
       "Error opening named pipe for reading: Permission denied\n"},
      {"file not readable", [&] { support::write_file(fifo(), "secret", 0600); }, true,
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

TEST_F(FifoReader, TakesAtMost100BytesFromTheFifo) {
  make_fifo();
  // We hold the FIFO open for writing (and reading, so the open cannot wait).
  const support::Fd both = support::open_or_fail(fifo(), O_RDWR | O_NONBLOCK);
  const std::string waiting = std::string(100, 'a') + std::string(50, 'b');
  ASSERT_EQ(write(both.get(), waiting.data(), waiting.size()), 150);
  const auto r = support::run(reader());
  EXPECT_EQ(r.out, prefix + std::string(100, 'a') + "\n");
  EXPECT_TRUE(r.exited(0)) << r.how();
}

TEST_F(FifoReader, ReportsOutputThatCannotBeWritten) {
  support::write_file(fifo(), support::message);
  const support::Fd full = support::open_or_fail("/dev/full", O_WRONLY);
  const auto r = support::run(reader({.fds = {{1, full.get()}}}));
  EXPECT_EQ(r.err, "Error writing to standard output: No space left on device\n");
  EXPECT_TRUE(r.exited(1)) << r.how();
}

}  // namespace
