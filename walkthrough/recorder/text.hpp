// The recorder's text form: one record per line, written as the ring
// buffer hands them over. Its grammar is in the README beside this file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
#include <linux/types.h>

#include "record.h"
}

namespace text {

// Lines gathered in a buffer of their own and written in large pieces.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { (void)flush(); }

  void put(std::string_view text);
  void put(char c) {
    if (used_ == sizeof(buffer_)) (void)flush();
    buffer_[used_++] = c;
  }
  void number(std::int64_t value);
  void hex(std::uint64_t value);
  void time(std::uint64_t ns);  // seconds, with all nine digits
  void quoted(std::string_view bytes, bool cut = false);
  // Whether every byte so far reached the file.
  [[nodiscard]] bool flush();
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
  std::size_t used_ = 0;
  char buffer_[1 << 16];
};

// An object's path, where it is known: what an open resolved, what /proc
// said of a descriptor from before the start.
struct Paths {
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::string> known;
  // The program an exec loaded, by the thread group it loaded it into,
  // until the execve's own return is written.
  std::map<std::uint32_t, record> execs;
};

// One record, as a line.
void write(Out& out, const record& r, Paths& paths);

// A descriptor of the command's from before its start, as /proc showed it.
void write_given(Out& out, int fd, const fd_obj& object, std::string_view path,
                 std::string_view mode, int shares);

// The kind's word in the text form ("pipe", "socket", "tty"...).
[[nodiscard]] std::string_view kind_word(unsigned kind);

// An error number's name ("ENOENT"), or "" where it has none.
[[nodiscard]] std::string_view errno_name(int number);

}  // namespace text
