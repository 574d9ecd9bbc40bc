// What stdinreader and fiforeader share: one read, one result line through
// the C library's buffered standard output, and every failure of that
// output reported with perror's form.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using support::exited;
using support::killed;

struct Reader {
  const char* name;
  // What the reader prints before its read, and the fixed text of its result line.
  std::string start;
  std::string result;
  // Where its one read comes from: standard input, or my_pipe in its folder.
  bool from_stdin;
  // Which of its closes is that of standard output ("1": the first).
  const char* stdout_close;
};

void PrintTo(const Reader& reader, std::ostream* os) { *os << reader.name; }

const Reader readers[] = {
    {"stdinreader", "starting C program!\n", "C Program received: ", true, "1"},
    {"fiforeader", "", "Data read from the named pipe: ", false, "2"},  // after my_pipe
};

class Readers : public testing::TestWithParam<Reader> {
 protected:
  // The reader with `bytes` waiting in a regular file for its one read, so
  // that nothing waits: its standard input, or my_pipe.
  support::Launch reading(const std::string& bytes, support::Launch launch = {}) {
    const std::string file = dir / (GetParam().from_stdin ? "input" : "my_pipe");
    support::write_file(file, bytes);
    launch.program = support::program(GetParam().name);
    launch.cwd = dir.path();
    if (GetParam().from_stdin) {
      input = support::open_or_fail(file, O_RDONLY);
      launch.fds.try_emplace(0, input.get());
    }
    return launch;
  }

  // All that the reader prints after a read returned `bytes`.
  std::string printed(const std::string& bytes) const {
    return GetParam().start + GetParam().result + bytes + "\n";
  }

  support::TempDir dir;
  support::Fd input;
};

INSTANTIATE_TEST_SUITE_P(Both, Readers, testing::ValuesIn(readers),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_P(Readers, PrintWhatOneReadReturns) {
  const struct {
    const char* name;
    std::string bytes;
    std::string shown;
    std::vector<std::string> args;
  } cases[] = {
      {"message", "Hello from Go!", "Hello from Go!"},
      {"empty", "", ""},
      {"150 bytes", std::string(100, 'a') + std::string(50, 'b'), std::string(100, 'a')},
      {"zero byte", std::string("ab\0cd", 5), "ab"},
      {"line end", "abc\n", "abc\n"},
      {"with arguments", "Hello", "Hello", {"-n", "--help", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = support::run(reading(c.bytes, {.args = c.args}));
    EXPECT_EQ(r.outcome(), exited(0, printed(c.shown)));
  }
}

TEST_P(Readers, WriteTheirWholeOutputInOneWrite) {
  // Each write on this socket arrives as one packet.
  const support::PacketPair out = support::packet_pair();
  const auto r = support::run(reading("Hello", {.fds = {{1, out.theirs.get()}}}));
  EXPECT_EQ(r.outcome(), exited(0));
  EXPECT_EQ(support::packets(out.ours.get()), std::vector<std::string>{printed("Hello")});
}

TEST_P(Readers, ReportOutputThatCannotBeWritten) {
  const support::Fd full = support::open_or_fail("/dev/full", O_WRONLY);
  // Line-buffered on a terminal, so each line fails as it is written and
  // nothing is left for the final flush to fail on.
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
      auto r = support::run(reading("Hello", launch));
      if (err_to_file) r.err = support::read_file(dir / "err");
      EXPECT_EQ(r.outcome(), exited(1, "", c.err));
    }
  }
}

TEST_P(Readers, ReportAFailedFinalClose) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  // The output reaches the file; only the close of standard output fails.
  const std::string out_file = dir / "out";
  const support::Fd out = support::open_or_fail(out_file, O_WRONLY | O_CREAT | O_TRUNC);
  const auto r =
      support::run(reading("Hello", {.fds = {{1, out.get()}},
                                     .strace = support::inject("close", "error=EIO", out_file)}));
  EXPECT_EQ(r.outcome(), exited(1, "", "Error writing to standard output: Input/output error\n"));
  EXPECT_EQ(support::read_file(out_file), printed("Hello"));
}

TEST_P(Readers, NameTheFirstOutputFailure) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  const support::Fd hung_up = support::hung_up_terminal();
  // Every write to a hung-up terminal fails with EIO: the first one, made to
  // fail otherwise, is the one to name, and so is the first output failure
  // when the close of standard output fails later in a way of its own.
  const struct {
    const char* name;
    std::vector<std::string> strace;
    const char* err;
  } cases[] = {
      {"first write", support::inject("write", "error=ENOSPC", "", "1"),
       "Error writing to standard output: No space left on device\n"},
      {"final close", support::inject("close", "error=ENOSPC", "", GetParam().stdout_close),
       "Error writing to standard output: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        support::run(reading("Hello", {.fds = {{1, hung_up.get()}}, .strace = c.strace}));
    EXPECT_EQ(r.outcome(), exited(1, "", c.err));
  }
}

TEST_P(Readers, EndByBrokenPipeLikeOtherTools) {
  const support::Fd broken = support::broken_pipe();
  EXPECT_EQ(support::run(reading("Hello", {.fds = {{1, broken.get()}}})).outcome(),
            killed(SIGPIPE));
  // Unless SIGPIPE is ignored: then the write fails like any other.
  EXPECT_EQ(
      support::run(reading("Hello", {.fds = {{1, broken.get()}}, .ignored = {SIGPIPE}})).outcome(),
      exited(1, "", "Error writing to standard output: Broken pipe\n"));
}

}  // namespace
