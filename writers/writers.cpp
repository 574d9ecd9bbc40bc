#include "writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace writers {

Text& Text::operator<<(std::string_view part) {
  const std::size_t n = part.size() < capacity - size_ ? part.size() : capacity - size_;
  std::memcpy(bytes_ + size_, part.data(), n);
  size_ += n;
  return *this;
}

Text& Text::operator<<(int number) {
  char digits[12];  // any int, sign included
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
}

void Text::end_line() {
  if (size_ == capacity) --size_;
  bytes_[size_++] = '\n';
}

namespace {

// ASCII letters, without the locale's tables: the standard texts are
// English, and those tables would add their relocations to every start-up.
bool ascii_upper(char c) { return static_cast<unsigned char>(c - 'A') < 26; }
bool ascii_lower(char c) { return static_cast<unsigned char>(c - 'a') < 26; }

// glibc's *_np lookups return null where no standard text exists, which is
// where we fall back to "<prefix><number>"; unlike strerror they also ignore
// the locale.
Text lowered(const char* description, std::string_view prefix, int number) {
  Text text;
  if (description == nullptr) {
    text << prefix << number;
    return text;
  }
  // Lower the first letter of a sentence, never of an acronym ("RFS ...",
  // "I/O ..."): a sentence's second letter is lower case. An upper-case
  // first letter means a second byte follows, if only the terminating zero.
  if (ascii_upper(description[0]) && ascii_lower(description[1])) {
    const char first = static_cast<char>(description[0] - 'A' + 'a');
    text << std::string_view(&first, 1) << std::string_view(description + 1);
  } else {
    text << std::string_view(description);
  }
  return text;
}

}  // namespace

Text describe(int errnum) { return lowered(strerrordesc_np(errnum), "errno ", errnum); }

Text describe_signal(int signo) { return lowered(sigdescr_np(signo), "signal ", signo); }

Text path_error(std::string_view op, std::string_view path, std::string_view description) {
  Text text;
  text << op << " " << path << ": " << description;
  return text;
}

Text path_error(std::string_view op, std::string_view path, int errnum) {
  return path_error(op, path, describe(errnum).view());
}

Text call_error(std::string_view call, int errnum) {
  Text text;
  text << call << ": " << describe(errnum).view();
  return text;
}

Text child_status(const siginfo_t& info) {
  Text text;
  switch (info.si_code) {
    case CLD_EXITED:
      text << "exit status " << info.si_status;
      break;
    case CLD_DUMPED:
      text << "signal: " << describe_signal(info.si_status).view() << " (core dumped)";
      break;
    default:  // CLD_KILLED; waiting for WEXITED only, nothing else arrives
      text << "signal: " << describe_signal(info.si_status).view();
  }
  return text;
}

int fail(std::string_view fixed, const Text& text) {
  Text line;
  line << fixed << " " << text.view();
  line.end_line();
  const std::string_view bytes = line.view();
  // Nothing is left to tell anyone if standard output itself fails.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
  return 1;
}

int above_standard_descriptors(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = moved < 0 && errno == EINVAL ? EMFILE : errno;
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
    // Looping on 0 would spin for ever.
    if (n == 0) return short_write;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Text write_error(std::string_view path, int result) {
  if (result == short_write) return path_error("write", path, "short write");
  return path_error("write", path, result);
}

}  // namespace writers
