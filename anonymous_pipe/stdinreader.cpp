// stdinreader: announces itself, reads standard input once and prints what
// that one read returned.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

int main() {
  // Output not written is a failure too, named by the first output call that
  // failed: by the end, errno tells of whatever ran since.
  int output_error = 0;
  if (std::puts("starting C program!") == EOF) output_error = errno;

  // One read, no loop: whatever it returns is all we take.
  std::array<char, 100> buffer;
  const ssize_t count = read(STDIN_FILENO, buffer.data(), buffer.size());

  int status = 0;
  if (count < 0) {
    std::perror("Error reading from pipe");
    status = 1;
  } else {
    // %.*s: the bytes carry no terminating zero, and printing stops at one inside them.
    const int printed =
        std::printf("C Program received: %.*s\n", static_cast<int>(count), buffer.data());
    if (printed < 0 && output_error == 0) output_error = errno;
  }

  // A terminal has had each line as it was printed; anywhere else the lines
  // leave here.
  if (std::fclose(stdout) != 0 && output_error == 0) output_error = errno;
  if (output_error != 0) {
    errno = output_error;
    std::perror("Error writing to standard output");
    status = 1;
  }
  return status;
}
