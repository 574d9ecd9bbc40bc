/* The child of the plain-C yardstick: one read, two lines. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  puts("starting C program!");
  char buffer[100];
  ssize_t count = read(0, buffer, sizeof buffer);
  if (count < 0) {
    perror("Error reading from pipe");
    return 1;
  }
  printf("C Program received: %.*s\n", (int)count, buffer);
  return 0;
}
