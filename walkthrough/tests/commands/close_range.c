/* close_range: a child closes every descriptor above 2 before its exec; the
   parent marks its own close-on-exec, then starts another child. */
#define _GNU_SOURCE
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  if (fork() == 0) {
    dup2(p[1], 1);
    syscall(SYS_close_range, 3, ~0U, 0);
    execlp("echo", "echo", "hi", (char *)0);
    _exit(127);
  }
  close(p[1]);
  syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (fork() == 0) {
    dup2(p[0], 0);
    execlp("cat", "cat", (char *)0);
    _exit(127);
  }
  close(p[0]);
  wait(0);
  wait(0);
  return 0;
}
