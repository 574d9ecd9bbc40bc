/* A thread closes the writing end: the table is the process's, shared by its
   threads (CLONE_FILES), so the main thread's read sees end of file. */
#include <pthread.h>
#include <unistd.h>

static int p[2];

static void *closer(void *unused) {
  (void)unused;
  if (write(p[1], "x", 1) != 1) return 0;
  close(p[1]);
  return 0;
}

int main(void) {
  char buffer[8];
  pthread_t thread;
  if (pipe(p) != 0 || pthread_create(&thread, 0, closer, 0) != 0) return 1;
  while (read(p[0], buffer, sizeof buffer) > 0) {
  }
  pthread_join(thread, 0);
  return 0;
}
