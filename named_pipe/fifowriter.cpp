// fifowriter: makes sure the named pipe my_pipe exists here, waits for a
// reader and hands it "Hello from the writer program!".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "writers.hpp"

namespace {

constexpr const char* fifo_path = "my_pipe";
constexpr std::string_view message = "Hello from the writer program!";

// What the checks give, in place of an error number, for anything that is
// no FIFO: "open my_pipe: not a named pipe".
constexpr int not_fifo = -1;

// Makes a FIFO at path, mode 0666 less the umask. Returns 0 when it made one,
// and also when an entry of that name was there already, whatever it is (the
// open checks that next); otherwise the error number of the failed mknodat.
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
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// An open repeated when a signal interrupts it, as it can while an open for
// writing waits for a reader.
[[nodiscard]] int open_retrying(const char* path, int flags) {
  int fd;
  while ((fd = open(path, flags | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return fd;
}

// 0 when fd leads to a FIFO, which st then describes; otherwise why not. A
// directory is refused as its open for writing would be.
[[nodiscard]] int check(int fd, struct stat& st) {
  if (fstat(fd, &st) != 0) return errno;
  if (S_ISFIFO(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : not_fifo;
}

// my_pipe open for writing, or why it is not.
struct Opened {
  int fd = -1;
  int error = 0;
};

// Opens my_pipe for writing once it is known to be a FIFO. Anything else is
// refused before it is opened: opening a device for writing sets its driver
// to work, opening a file shows to whoever watches it, and a lease on it
// would hold us up.
[[nodiscard]] Opened open_fifo() {
  // O_PATH takes hold of the entry itself without opening it for anything:
  // no driver is called, no watcher told, no reader waited for.
  OpenFile entry(open_retrying(fifo_path, O_PATH));
  if (entry.get() < 0) return {.error = errno};
  struct stat checked {};
  if (const int err = check(entry.get(), checked); err != 0) return {.error = err};

  // Through /proc the open reaches the very FIFO just checked, whatever the
  // name has come to mean since.
  char link[32] = "/proc/self/fd/";
  constexpr std::size_t prefix = sizeof "/proc/self/fd/" - 1;
  *std::to_chars(link + prefix, link + sizeof link - 1, entry.get()).ptr = '\0';
  int fd = open_retrying(link, O_WRONLY);
  const bool by_name = fd < 0;
  // Whatever kept /proc from serving (not mounted, not ours to enter, no
  // room for a second descriptor), the name will have to do: the entry is
  // let go first so that its descriptor is free for the open.
  entry.close();
  if (by_name) {
    fd = open_retrying(fifo_path, O_WRONLY);
    // A blocking open for writing gives ENXIO only for what is no FIFO at
    // all: a socket, or a device without a driver.
    if (fd < 0) return {.error = errno == ENXIO ? not_fifo : errno};
  }
  OpenFile opened(fd);

  // Checked again before a byte goes out: by name, the entry may have been
  // replaced since the first check; through a /proc that is no procfs, the
  // link may lead anywhere. It must be a FIFO, and through /proc the one
  // checked above.
  struct stat st {};
  int err = check(opened.get(), st);
  if (err == 0 && !by_name && (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino)) {
    err = not_fifo;
  }
  if (err != 0) return {.error = err};
  // Started with a standard descriptor closed, the open can get it; a failure
  // line for standard output would then land in my_pipe itself.
  fd = opened.release();
  if (fd <= STDERR_FILENO && (fd = writers::above_standard_descriptors(fd)) < 0) {
    return {.error = errno};
  }
  return {.fd = fd};
}

// "open my_pipe: " and why.
writers::Text open_error(int err) {
  if (err == not_fifo) return writers::path_error("open", fifo_path, "not a named pipe");
  return writers::path_error("open", fifo_path, err);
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
  if (opened.error != 0) {
    return writers::fail("Error opening named pipe for writing:", open_error(opened.error));
  }
  OpenFile file(opened.fd);

  if (const int err = writers::write_all(file.get(), message); err != 0) {
    return writers::fail("Error writing to named pipe:", writers::write_error(fifo_path, err));
  }
  return 0;
}
