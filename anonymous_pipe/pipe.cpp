// pipe: starts ./stdinreader with the reading end of a new pipe as its
// standard input, hands it "Hello from Go!" and waits for it to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "writers.hpp"

namespace {

// Relative on purpose: the child is the stdinreader beside us, never one found on PATH.
constexpr const char* child_path = "./stdinreader";
constexpr std::string_view message = "Hello from Go!";

// Starts ./stdinreader with `reading` as its standard input and returns 0, or
// the error number of the failed vfork or exec (the child is then reaped).
//
// vfork, not posix_spawn: the child borrows our memory until its exec, so
// nothing is copied or mapped for it, and it makes just the calls below.
// posix_spawn's child resets every signal twice and leaves the C library's
// two reserved signals ignored, which exec would pass on.
[[nodiscard]] int start_child(pid_t& child, int reading) {
  char* const argv[] = {const_cast<char*>(child_path), nullptr};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigset_t all;
  sigset_t none;
  sigset_t ours;
  sigfillset(&all);
  sigemptyset(&none);

  // Until the exec no signal may reach the child: a handler would run on our
  // stack. We install none, and blocking them all costs two calls.
  sigprocmask(SIG_SETMASK, &all, &ours);
  volatile int exec_error = 0;  // the child's memory is ours: it reports here
  const pid_t pid = vfork();
  if (pid == 0) {
    // The reading end sits above 2, so dup2 makes a real copy, without
    // close-on-exec; a standard descriptor we had closed stays closed. An
    // ignored SIGPIPE and blocked signals would survive exec; every other
    // disposition passes on as we have it.
    if (dup2(reading, STDIN_FILENO) < 0 || sigaction(SIGPIPE, &default_action, nullptr) != 0 ||
        sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      exec_error = errno;
      _exit(127);
    }
    execve(child_path, argv, environ);
    exec_error = errno;
    _exit(127);
  }
  const int err = pid < 0 ? errno : exec_error;
  sigprocmask(SIG_SETMASK, &ours, nullptr);
  if (pid > 0 && err != 0) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
  child = pid;
  return err;
}

}  // namespace

int main() {
  int ends[2];
  // O_CLOEXEC: the writing end must reach no child, or the child would never
  // see end of file behind the message. Neither end may stay on 0 to 2: on 1
  // the writing end would take our own failure line as the child's message.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return writers::fail("Error creating pipe:", writers::call_error("pipe2", errno));
  }
  for (int& end : ends) {
    if (end <= STDERR_FILENO && (end = writers::above_standard_descriptors(end)) < 0) {
      return writers::fail("Error creating pipe:", writers::call_error("pipe2", errno));
    }
  }
  const int reading = ends[0];
  const int writing = ends[1];

  pid_t child = 0;
  if (const int err = start_child(child, reading); err != 0) {
    return writers::fail("Error starting C program:",
                         writers::path_error("fork/exec", child_path, err));
  }

  // We keep our own reading end open until we end, so this write never meets
  // a pipe without readers, whatever the child does.
  if (const int err = writers::write_all(writing, message); err != 0) {
    return writers::fail("Error writing to pipe:", writers::path_error("write", "|1", err));
  }
  close(writing);

  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      return writers::fail("Error waiting for C program:", writers::call_error("waitid", errno));
    }
  }
  if (info.si_code != CLD_EXITED || info.si_status != 0) {
    return writers::fail("Error waiting for C program:", writers::child_status(info));
  }
  return 0;
}
