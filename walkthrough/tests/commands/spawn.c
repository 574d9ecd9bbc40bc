/* posix_spawn with file actions: the reading end becomes cat's standard
   input, and both ends are closed in the child before its exec. */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(void) {
  int p[2];
  pid_t child;
  char *argv[] = {"cat", 0};
  posix_spawn_file_actions_t actions;
  if (pipe(p) != 0) return 1;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[0], 0);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  posix_spawn_file_actions_addclose(&actions, p[1]);
  if (posix_spawnp(&child, "cat", &actions, 0, argv, environ) != 0) return 1;
  close(p[0]);
  if (write(p[1], "hi\n", 3) != 3) return 1;
  close(p[1]);
  waitpid(child, 0, 0);
  return 0;
}
