// fifowriter: makes sure the named pipe my_pipe exists here, waits for a
// reader and hands it "Hello from the writer program!".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "end.hpp"
#include "writers.hpp"

namespace {

constexpr const char* fifo_path = "my_pipe";
constexpr std::string_view message = "Hello from the writer program!";
constexpr std::string_view not_fifo = "not a named pipe";

// Makes a FIFO at path. Returns 0 when it made one, and also when an entry of
// that name was there already, whatever it is (the open checks that next);
// otherwise the error number of the failed mknodat. The name is not in this
// file's style on purpose: it is part of the program's documented interface.
[[nodiscard]] int createNamedPipe(const char* path) {
  if (mknodat(AT_FDCWD, path, S_IFIFO | 0666, 0) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Closes the descriptor on every way out; the result of close tells nothing
// we could act on.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(); }
  [[nodiscard]] int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// my_pipe open for writing, or the text of why it is not.
struct Opened {
  int fd = -1;
  writers::Text error;
};

// "open my_pipe: " and why, as an error number or a text.
template <typename Why>
writers::Text open_error(Why why) {
  return writers::path_error("open", fifo_path, why);
}

template <typename Why>
Opened refused(Why why) {
  return {.fd = -1, .error = open_error(why)};
}

// Why fd is no FIFO to write to, as the text for the failure line; empty when
// it is one. A directory is refused as its open for writing would be.
writers::Text refusal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return open_error(errno);
  if (S_ISFIFO(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return open_error(EISDIR);
  return open_error(not_fifo);
}

// A blocking open for writing, repeated when a signal interrupts its wait.
int open_for_writing(const char* path) {
  int fd;
  while ((fd = open(path, O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return fd;
}

// Opens my_pipe for writing once it is known to be a FIFO. Anything else is
// refused before it is opened: opening a device for writing sets its driver
// to work, opening a file shows to whoever watches it, and a lease on it
// would hold us up.
Opened open_fifo() {
  // O_PATH takes hold of the entry itself without opening it for anything:
  // no driver is called, no watcher told, no reader waited for.
  const OpenFile entry(open(fifo_path, O_PATH | O_CLOEXEC));
  if (entry.get() < 0) return refused(errno);
  if (writers::Text why = refusal(entry.get()); !why.view().empty()) {
    return {.fd = -1, .error = why};
  }

  // Through /proc the open reaches the very FIFO just checked, whatever the
  // name has come to mean since.
  writers::Text link;
  link << "/proc/self/fd/" << entry.get();
  std::array<char, 32> link_path{};
  std::memcpy(link_path.data(), link.view().data(), link.view().size());
  int fd = open_for_writing(link_path.data());
  bool check_again = false;
  if (fd < 0 && errno == ENOENT) {
    // No /proc here: open the name and check afterwards what that gave, in
    // case the entry was replaced meanwhile.
    fd = open_for_writing(fifo_path);
    check_again = true;
    // A blocking open for writing gives ENXIO only for what is no FIFO at
    // all: a socket, or a device without a driver.
    if (fd < 0 && errno == ENXIO) return refused(not_fifo);
  }
  if (fd < 0) return refused(errno);
  // Started with a standard descriptor closed, the open can get it; a failure
  // line for standard output would then land in my_pipe itself.
  if (fd <= STDERR_FILENO && (fd = writers::above_standard_descriptors(fd)) < 0) {
    return refused(errno);
  }
  if (check_again) {
    if (writers::Text why = refusal(fd); !why.view().empty()) {
      close(fd);
      return {.fd = -1, .error = why};
    }
  }
  return {.fd = fd, .error = {}};
}

}  // namespace

int main() {
  // A reader that has gone must show as a failed write (EPIPE), not end us.
  signal(SIGPIPE, SIG_IGN);

  if (const int err = createNamedPipe(fifo_path); err != 0) {
    return writers::fail("Error creating named pipe:", writers::describe(err));
  }

  // For a FIFO this waits until a reader opens it too.
  const Opened opened = open_fifo();
  if (opened.fd < 0) return writers::fail("Error opening named pipe for writing:", opened.error);
  OpenFile file(opened.fd);

  if (const int err = writers::write_all(file.get(), message); err != 0) {
    return writers::fail("Error writing to named pipe:", writers::write_error(fifo_path, err));
  }
  file.close();
  runtime::end(0);
}
