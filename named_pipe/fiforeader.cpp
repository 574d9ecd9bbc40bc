// fiforeader: opens the named pipe my_pipe here, reads once and prints what
// that one read returned. It never creates my_pipe.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

int main() {
  constexpr const char* fifo_path = "my_pipe";

  // For a FIFO this waits until a writer opens it too.
  const int fd = open(fifo_path, O_RDONLY);
  if (fd == -1) {
    std::perror("Error opening named pipe for reading");
    return 1;
  }

  // One read, no loop: whatever it returns is all we take.
  std::array<char, 100> buffer;
  const ssize_t count = read(fd, buffer.data(), buffer.size());
  if (count == -1) {
    std::perror("Error reading from named pipe");
    close(fd);
    return 1;
  }

  // Output not written is a failure too, named by the first output call that
  // failed. %.*s: the bytes carry no terminating zero, and printing stops at
  // one inside them.
  int output_error = 0;
  if (std::printf("Data read from the named pipe: %.*s\n", static_cast<int>(count), buffer.data()) <
      0) {
    output_error = errno;
  }
  close(fd);

  // A terminal has had the line as it was printed; anywhere else it leaves here.
  if (std::fclose(stdout) != 0 && output_error == 0) output_error = errno;
  if (output_error != 0) {
    errno = output_error;
    std::perror("Error writing to standard output");
  }
  return output_error != 0 ? 1 : 0;
}
