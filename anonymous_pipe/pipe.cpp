// pipe: starts ./stdinreader with the reading end of a new pipe as its
// standard input, hands it "Hello from Go!" and waits for it to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "end.hpp"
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

// Starts ./stdinreader with `reading` as its standard input. A failed vfork,
// or a dup2, sigaction, sigprocmask or exec that fails in the child, comes
// back as the error; such a child has been reaped already.
//
// vfork and execve, as Go's and Python's standard libraries start a child,
// not posix_spawn: the vfork child borrows our memory until its exec, so
// nothing is copied and no stack is mapped for it, and it makes four calls
// (dup2, sigaction, sigprocmask, execve). glibc's posix_spawn child resets
// every signal twice (about 120 calls) on a stack of its own and leaves the
// C library's two reserved signals (32 and 33) ignored, which exec would
// pass on to a child that may want them.
[[nodiscard]] Started start_child(int reading) {
  char* const argv[] = {const_cast<char*>(child_path), nullptr};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);

  // Our own mask and dispositions are left as they are. A signal sent to the
  // whole job while the kernel makes the child cuts the fork short: it takes
  // its course with us first (we catch none, so it ends us, stops us or is
  // ignored) and the fork is then made again, so no child is left without
  // it. Once the child exists it is in the job and gets the signal too.
  // Blocking signals here would hold one back from a child that then ran on
  // alone.
  volatile int exec_error = 0;
  const pid_t pid = vfork();
  if (pid == 0) {
    // Until its exec the child runs in our memory and on our stack, while we
    // stay suspended. It touches nothing but the locals made ready above and
    // exec_error, our one way to hear why it failed, and it calls nothing but
    // system-call wrappers and _exit: no allocation, no stdio, no exit()
    // with its handlers and flushes. No signal handler can run on the
    // borrowed stack, since exec left us none and we install none.
    //
    // The reading end sits above 2, so dup2 makes a real copy, without
    // close-on-exec; a standard descriptor we had closed stays closed. An
    // ignored SIGPIPE and blocked signals would survive exec, so the child
    // undoes those for itself; every other disposition passes on as we have it.
    if (dup2(reading, STDIN_FILENO) < 0 || sigaction(SIGPIPE, &default_action, nullptr) != 0 ||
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

  const Started child = start_child(reading);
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
  runtime::end(0);
}
