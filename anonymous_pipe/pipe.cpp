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

// The child, or the error number of what kept it from running.
struct Started {
  pid_t pid = -1;
  int error = 0;
};

// Starts ./stdinreader with `reading` as its standard input, SIGPIPE at its
// default, no signal blocked and SIGCHLD as `sigchld` had it. A failed vfork,
// or a failure in the child before or in its exec, comes back as the error;
// such a child has been reaped already.
//
// vfork: until its exec the child borrows our memory, so nothing is copied
// and no stack is mapped for it, and it makes only the calls it needs.
[[nodiscard]] Started start_child(int reading, const struct sigaction& sigchld) {
  char* const argv[] = {const_cast<char*>(child_path), nullptr};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);
  const bool sigchld_ignored = sigchld.sa_handler == SIG_IGN;

  // Our own mask stays as it is, so a signal sent to the whole job while the
  // child is made reaches the child too, or ends us before it exists.
  volatile int exec_error = 0;
  const pid_t pid = vfork();
  if (pid == 0) {
    // Until its exec the child runs on our memory and stack while we wait: it
    // touches only what is made ready above and calls only system-call
    // wrappers and _exit; no handler can run there, as we install none. The
    // reading end sits above 2, so dup2 makes a copy without close-on-exec.
    // An ignored SIGPIPE and a blocked signal would outlive the exec; an
    // ignored SIGCHLD is the child's to keep.
    if (dup2(reading, STDIN_FILENO) < 0 || sigaction(SIGPIPE, &default_action, nullptr) != 0 ||
        (sigchld_ignored && sigaction(SIGCHLD, &sigchld, nullptr) != 0) ||
        sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
      exec_error = errno;
      _exit(127);
    }
    execve(child_path, argv, environ);
    exec_error = errno;
    _exit(127);
  }
  if (pid < 0) return {.error = errno};
  if (exec_error != 0) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
  return {.pid = pid, .error = exec_error};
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

  // Started with SIGCHLD ignored, we would have no child to wait for: the
  // kernel reaps it unasked. So SIGCHLD is at its default for us, the one
  // disposition we change; the child gets it as we were given it.
  struct sigaction sigchld {};
  sigchld.sa_handler = SIG_DFL;
  struct sigaction given {};
  sigaction(SIGCHLD, &sigchld, &given);

  const Started child = start_child(reading, given);
  if (child.error != 0) {
    return writers::fail("Error starting C program:",
                         writers::path_error("fork/exec", child_path, child.error));
  }

  // We keep our own reading end open until we end, so this write never meets
  // a pipe without readers, whatever the child does.
  if (const int err = writers::write_all(writing, message); err != 0) {
    return writers::fail("Error writing to pipe:", writers::write_error("|1", err));
  }
  close(writing);

  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      return writers::fail("Error waiting for C program:", writers::call_error("waitid", errno));
    }
  }
  if (info.si_code != CLD_EXITED || info.si_status != 0) {
    return writers::fail("Error waiting for C program:", writers::child_status(info));
  }
  return 0;
}
