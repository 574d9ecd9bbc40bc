/* The anonymous-pipe hand-off written the plain way, as a yardstick for
 * bench/wall.sh: posix_spawn, one write, close, waitpid. No failure lines. */
#define _GNU_SOURCE /* environ */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  char *argv[] = {"./stdinreader", 0};
  pid_t child;
  if (posix_spawn(&child, argv[0], &actions, 0, argv, environ) != 0) return 1;
  if (write(ends[1], "Hello from Go!", 14) != 14) return 1;
  close(ends[1]);
  int status;
  return waitpid(child, &status, 0) == child && status == 0 ? 0 : 1;
}
