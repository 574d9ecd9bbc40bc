/* A leak that hangs: the child keeps the writing end across its exec, so wc,
   itself a writer, never sees end of file although the parent closed its own. */
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  if (fork() == 0) {
    dup2(p[0], 0);
    close(p[0]); /* and p[1] is left open */
    execlp("wc", "wc", "-l", (char *)0);
    _exit(127);
  }
  close(p[0]);
  if (write(p[1], "one\n", 4) != 4) return 1;
  close(p[1]);
  wait(0);
  return 0;
}
