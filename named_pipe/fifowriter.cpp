// fifowriter: makes sure the named pipe my_pipe exists here, waits for a
// reader and hands it "Hello from the writer program!".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "writers.hpp"

namespace {

constexpr const char* fifo_path = "my_pipe";
constexpr std::string_view message = "Hello from the writer program!";

// Returns 0 once a FIFO is at path, or the error number of the failed mknodat.
// Any entry already there counts: whether it is a FIFO is checked next.
[[nodiscard]] int createNamedPipe(const char* path) {
  if (mknodat(AT_FDCWD, path, S_IFIFO | 0666, 0) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Closes the descriptor on every way out of main; the result of close tells
// nothing we could act on.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { close(fd_); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int main() {
  // A reader that has gone must show as a failed write (EPIPE), not end us.
  signal(SIGPIPE, SIG_IGN);

  if (const int err = createNamedPipe(fifo_path); err != 0) {
    return writers::fail("Error creating named pipe:", writers::describe(err));
  }

  constexpr std::string_view open_failed = "Error opening named pipe for writing:";
  constexpr std::string_view not_fifo = "not a named pipe";
  // Anything but a FIFO is refused before it is opened: opening a device for
  // writing sets its driver to work, opening a file shows to whoever watches
  // it, and a lease on it would hold us up. A directory goes on to the open,
  // which fails at once with "is a directory".
  struct stat st {};
  if (stat(fifo_path, &st) == 0 && !S_ISFIFO(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return writers::fail(open_failed, writers::path_error("open", fifo_path, not_fifo));
  }

  int fd = -1;
  // For a FIFO this waits until a reader opens it too.
  while ((fd = open(fifo_path, O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    // A blocking open for writing gives ENXIO only for what is no FIFO at
    // all: a socket, or a device without a driver.
    if (errno == ENXIO) {
      return writers::fail(open_failed, writers::path_error("open", fifo_path, not_fifo));
    }
    return writers::fail(open_failed, writers::path_error("open", fifo_path, errno));
  }
  // Started with a standard descriptor closed, the open can get it; a failure
  // line for standard output would then land in my_pipe itself.
  if (fd <= STDERR_FILENO && (fd = writers::above_standard_descriptors(fd)) < 0) {
    return writers::fail(open_failed, writers::path_error("open", fifo_path, errno));
  }
  const OpenFile file(fd);

  // Checked again: the entry may have been replaced since. Writing the message
  // over the start of someone's file or into a device would damage their data.
  if (fstat(file.get(), &st) != 0) {
    return writers::fail(open_failed, writers::path_error("open", fifo_path, errno));
  }
  if (!S_ISFIFO(st.st_mode)) {
    return writers::fail(open_failed, writers::path_error("open", fifo_path, not_fifo));
  }

  if (const int err = writers::write_all(file.get(), message); err != 0) {
    return writers::fail("Error writing to named pipe:",
                         writers::path_error("write", fifo_path, err));
  }
  return 0;
}
