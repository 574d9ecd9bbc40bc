/* The classic hang, fixed: the parent closes its writing end before it waits. */
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  if (fork() == 0) {
    dup2(p[0], 0);
    close(p[0]);
    close(p[1]);
    execlp("wc", "wc", "-l", (char *)0);
    _exit(127);
  }
  close(p[0]);
  if (write(p[1], "one\ntwo\n", 8) != 8) return 1;
  close(p[1]); /* the fix: now wc sees end of file behind the bytes */
  wait(0);
  return 0;
}
