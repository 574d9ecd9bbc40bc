/* The classic hang: the parent keeps the writing end, so wc never sees end of file. */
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
  wait(0); /* p[1] is still open here */
  return 0;
}
