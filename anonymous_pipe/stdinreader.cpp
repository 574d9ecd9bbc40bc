// stdinreader: announces itself, reads standard input once and prints what
// that one read returned.
#include <unistd.h>

#include <array>
#include <cstdio>

int main() {
  std::puts("starting C program!");

  // One read, no loop: whatever it returns is all we take.
  std::array<char, 100> buffer;
  const ssize_t count = read(STDIN_FILENO, buffer.data(), buffer.size());

  int status = 0;
  if (count < 0) {
    std::perror("Error reading from pipe");
    status = 1;
  } else {
    // %.*s: the bytes carry no terminating zero, and printing stops at one inside them.
    std::printf("C Program received: %.*s\n", static_cast<int>(count), buffer.data());
  }

  // Output not written is a failure too; the buffered lines only leave here.
  const bool earlier_failure = std::ferror(stdout) != 0;
  if (std::fclose(stdout) != 0 || earlier_failure) {
    std::perror("Error writing to standard output");
    status = 1;
  }
  return status;
}
