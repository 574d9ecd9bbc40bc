// What the two writer programs, pipe and fifowriter, share: the words for a
// failed step, the failure line written in one piece, a complete write, and
// descriptors kept clear of 0 to 2.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string_view>

namespace writers {

// A failure line, or a part of one, built in one fixed buffer. The longest
// line these programs write is well under its capacity; whatever would pass
// it is cut off, never written past the end.
class Text {
 public:
  static constexpr std::size_t capacity = 256;

  Text& operator<<(std::string_view part);
  Text& operator<<(int number);
  // Ends the text with a line feed, in place of its last byte when it is full.
  void end_line();
  [[nodiscard]] std::string_view view() const { return {bytes_, size_}; }

 private:
  char bytes_[capacity];
  std::size_t size_ = 0;
};

// The standard description of an error number, first letter lowered unless the
// text starts with an acronym: "no such file or directory", "RFS specific error";
// "errno 41" where the number has no standard description.
[[nodiscard]] Text describe(int errnum);

// The same for a signal: "killed", "CPU time limit exceeded", "signal 35".
[[nodiscard]] Text describe_signal(int signo);

// "open my_pipe: is a directory", "fork/exec ./stdinreader: exec format error".
[[nodiscard]] Text path_error(std::string_view op, std::string_view path,
                              std::string_view description);
[[nodiscard]] Text path_error(std::string_view op, std::string_view path, int errnum);

// "pipe2: too many open files".
[[nodiscard]] Text call_error(std::string_view call, int errnum);

// How a child ended, as waitid reported it: "exit status 3", "signal: killed",
// "signal: segmentation fault (core dumped)".
[[nodiscard]] Text child_status(const siginfo_t& info);

// Writes the failure line "<fixed> <text>\n" to standard output in a single
// write, so that it is never split or interleaved with a child's output, and
// returns 1, the status a failed run ends with: `return writers::fail(...);`.
int fail(std::string_view fixed, const Text& text);

// Moves fd above descriptors 0 to 2, close-on-exec. Started with one of those
// closed, a program gets it back from its first open or pipe2, and would then
// write its own failure line into that file. Returns the new descriptor, or
// -1 with errno set; fd is closed either way. Where the descriptor limit
// leaves no room above 2 at all, the kernel says EINVAL; that is reported as
// the shortage it is, EMFILE.
[[nodiscard]] int above_standard_descriptors(int fd);

// What write_all returns for a write that took no byte: the kernel gave no
// error number, but another try would take none either.
inline constexpr int short_write = -1;

// Writes all of bytes to fd, continuing after a partial or interrupted write.
// Returns 0, the error number of the write that failed, or short_write.
[[nodiscard]] int write_all(int fd, std::string_view bytes);

// The text for a failed write_all to path: "write |1: broken pipe",
// "write my_pipe: short write".
[[nodiscard]] Text write_error(std::string_view path, int result);

}  // namespace writers
