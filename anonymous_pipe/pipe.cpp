// pipe: starts ./stdinreader with the reading end of a new pipe as its
// standard input, hands it "Hello from Go!" and waits for it to end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "error_text.hpp"

extern char** environ;

namespace {

// Relative on purpose: the child is the stdinreader beside us, never one found on PATH.
constexpr const char* child_path = "./stdinreader";
constexpr std::string_view message = "Hello from Go!";

int fail(std::string_view fixed, const std::string& text) {
  error_text::write_failure_line(fixed, text);
  return 1;
}

// Everything posix_spawn needs beyond the path: the reading end as descriptor
// 0, and SIGPIPE and the signal mask as a fresh program expects them.
[[nodiscard]] int spawn_child(pid_t& child, int reading) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  err = posix_spawnattr_init(&attr);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }

  // The reading end sits above 2, so this is a real copy, without
  // close-on-exec; a standard descriptor we had closed stays closed.
  err = posix_spawn_file_actions_adddup2(&actions, reading, STDIN_FILENO);

  // An ignored SIGPIPE and blocked signals would survive exec.
  sigset_t none;
  sigset_t sigpipe;
  sigemptyset(&none);
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &sigpipe);
  if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* const argv[] = {const_cast<char*>(child_path), nullptr};
  // posix_spawn reports a failed exec (ENOENT, EACCES, ENOEXEC) as its result.
  if (err == 0) err = posix_spawn(&child, child_path, &actions, &attr, argv, environ);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

}  // namespace

int main() {
  int ends[2];
  // O_CLOEXEC: the writing end must reach no child, or the child would never
  // see end of file behind the message. Neither end may stay on 0 to 2: on 1
  // the writing end would take our own failure line as the child's message.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return fail("Error creating pipe:", error_text::call_error("pipe2", errno));
  }
  for (int& end : ends) {
    if (end <= STDERR_FILENO && (end = error_text::above_standard_descriptors(end)) < 0) {
      return fail("Error creating pipe:", error_text::call_error("pipe2", errno));
    }
  }
  const int reading = ends[0];
  const int writing = ends[1];

  pid_t child = 0;
  if (const int err = spawn_child(child, reading); err != 0) {
    return fail("Error starting C program:", error_text::path_error("fork/exec", child_path, err));
  }

  // We keep our own reading end open until we end, so this write never meets
  // a pipe without readers, whatever the child does.
  if (const int err = error_text::write_all(writing, message); err != 0) {
    return fail("Error writing to pipe:", error_text::path_error("write", "|1", err));
  }
  close(writing);

  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      return fail("Error waiting for C program:", error_text::call_error("waitid", errno));
    }
  }
  if (info.si_code != CLD_EXITED || info.si_status != 0) {
    return fail("Error waiting for C program:", error_text::child_status(info));
  }
  return 0;
}
