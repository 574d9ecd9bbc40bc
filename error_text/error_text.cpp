#include "error_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace error_text {
namespace {

// glibc's *_np lookups return null where no standard text exists, which is
// where we fall back to "<prefix><number>"; unlike strerror they also ignore
// the locale.
std::string lowered(const char* text, std::string_view prefix, int number) {
  if (text == nullptr) {
    std::string fallback(prefix);
    fallback += std::to_string(number);
    return fallback;
  }
  std::string s(text);
  // Lower the first letter of a sentence, never of an acronym ("RFS ...", "I/O ...").
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string describe(int errnum) { return lowered(strerrordesc_np(errnum), "errno ", errnum); }

std::string describe_signal(int signo) {
  return lowered(sigdescr_np(signo), "signal ", signo);
}

std::string path_error(std::string_view op, std::string_view path,
                       std::string_view description) {
  std::string text;
  text.reserve(op.size() + path.size() + description.size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(description);
  return text;
}

std::string path_error(std::string_view op, std::string_view path, int errnum) {
  return path_error(op, path, describe(errnum));
}

std::string call_error(std::string_view call, int errnum) {
  std::string text(call);
  text.append(": ").append(describe(errnum));
  return text;
}

std::string child_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return "exit status " + std::to_string(info.si_status);
    case CLD_DUMPED:
      return "signal: " + describe_signal(info.si_status) + " (core dumped)";
    default:  // CLD_KILLED; waiting for WEXITED only, nothing else arrives
      return "signal: " + describe_signal(info.si_status);
  }
}

void write_failure_line(std::string_view fixed, std::string_view text) {
  std::string line;
  line.reserve(fixed.size() + text.size() + 2);
  line.append(fixed).append(" ").append(text).append("\n");
  // Nothing is left to tell anyone if standard output itself fails.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

int above_standard_descriptors(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace error_text
