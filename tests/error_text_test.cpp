/*
 * Checks the wording that error_text gives to error numbers, signals and ended children, and how
 * it writes to a descriptor. The wording tests compare returned strings with literals and start no
 * child process. The writing tests put a pipe behind the call and read back what arrived, with
 * writer and reader in the same thread, so what is written must fit in the pipe.
 */
#include "error_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace {

TEST(ErrorText, DescribesErrorNumbers) {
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
      {73, "RFS specific error"},  // second letter upper case: left as it is
      {41, "errno 41"},            // no standard text
      {0, "success"},
      {-1, "errno -1"},
      {4096, "errno 4096"},
  };
  // The number is added to the message because the loop goes on after a mismatch and the text
  // alone may not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(error_text::describe(c.errnum), c.text) << c.errnum;
}

TEST(ErrorText, DescribesSignals) {
  const struct {
    int signo;
    // A std::string, unlike the other tables, because the SIGRTMAX row is put together at run
    // time.
    std::string text;
  } cases[] = {
      {SIGKILL, "killed"},
      {SIGSEGV, "segmentation fault"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGPIPE, "broken pipe"},
      {SIGABRT, "aborted"},
      {35, "signal 35"},  // real-time signals have no standard description
      {SIGRTMAX, "signal " + std::to_string(SIGRTMAX)},
      {0, "signal 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text::describe_signal(c.signo), c.text) << c.signo;
}

TEST(ErrorText, BuildsPathAndCallForms) {
  // An int as third argument goes through describe first; a string, as in the "not a named pipe"
  // case, is taken word for word.
  EXPECT_EQ(error_text::path_error("open", "my_pipe", EISDIR), "open my_pipe: is a directory");
  EXPECT_EQ(error_text::path_error("fork/exec", "./stdinreader", ENOEXEC),
            "fork/exec ./stdinreader: exec format error");
  EXPECT_EQ(error_text::path_error("open", "my_pipe", "not a named pipe"),
            "open my_pipe: not a named pipe");
  EXPECT_EQ(error_text::call_error("pipe2", EMFILE), "pipe2: too many open files");
  EXPECT_EQ(error_text::call_error("waitid", 41), "waitid: errno 41");
}

TEST(ErrorText, DescribesHowAChildEnded) {
  const struct {
    int code;
    int status;
    const char* text;
  } cases[] = {
      {CLD_EXITED, 3, "exit status 3"},
      {CLD_EXITED, 255, "exit status 255"},
      {CLD_KILLED, SIGKILL, "signal: killed"},
      {CLD_KILLED, 35, "signal: signal 35"},
      {CLD_DUMPED, SIGSEGV, "signal: segmentation fault (core dumped)"},
      {CLD_DUMPED, SIGXCPU, "signal: CPU time limit exceeded (core dumped)"},
  };
  for (const auto& c : cases) {
    // child_status reads only si_code and si_status, so a record filled in by hand stands for what
    // waitid would give.
    siginfo_t info{};
    info.si_code = c.code;
    info.si_status = c.status;
    EXPECT_EQ(error_text::child_status(info), c.text);
  }
}

// Runs body with standard output on a fresh pipe and returns the first read
// from it: a line written in one piece arrives in one piece.
template <typename Body>
std::string first_read_of_stdout(Body body) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(ends[1], STDOUT_FILENO);
  body();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // The dup2 above dropped the other copy of the writing end. With this one closed too, a body
  // that wrote nothing gives end of file and an empty string, where the read would otherwise wait
  // forever.
  close(ends[1]);
  char buffer[256];
  const ssize_t n = read(ends[0], buffer, sizeof buffer);
  close(ends[0]);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(ErrorText, WritesTheFailureLineInOnePiece) {
  EXPECT_EQ(first_read_of_stdout([] {
              error_text::write_failure_line("Error creating pipe:", "pipe2: too many open files");
            }),
            "Error creating pipe: pipe2: too many open files\n");
}

TEST(ErrorText, WriteAllDeliversEverythingOrNamesTheError) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(error_text::write_all(ends[1], "Hello from Go!"), 0);
  close(ends[1]);
  char buffer[64];
  EXPECT_EQ(read(ends[0], buffer, sizeof buffer), 14);
  close(ends[0]);
  // Nothing opens a descriptor in between, so the number is still unused. The text must not be
  // empty, or write would not be called at all.
  EXPECT_EQ(error_text::write_all(ends[1], "x"), EBADF);  // closed above
  EXPECT_EQ(error_text::write_all(-1, ""), 0);            // nothing to write, nothing written
}

}  // namespace
