// Stands where ./stdinreader is expected. PROBE_MODE says what to do:
//   report (default)  write what it inherited to the file PROBE_REPORT, and
//                     the parent's signal mask once its input has ended
//   exit0             exit with status 0 at once, reading nothing
//   exit3             print a line, exit with status 3
//   kill              print a line, die of SIGKILL
//   hangup            print a line, die of SIGHUP
//   segv              die of SIGSEGV (with a core dump where the limit allows)
// With the arguments --zombie-then-exec PROGRAM..., it makes a child that
// exits with status 7 at once, waits until that child is a zombie without
// reaping it (and without waitid, so as not to meet a fault injected into
// the program's), and execs PROGRAM, which inherits the zombie. With
// --limits-then-exec RESOURCE VALUE... -- PROGRAM..., it sets each limit
// (soft and hard alike) and execs PROGRAM: under strace, the limits then bind
// the traced program alone.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "kernel.hpp"

namespace {

// The signals in a kernel mask, "1 15 32", or "none".
std::string signal_list(unsigned long long mask) {
  std::string list;
  for (int sig = 1; sig < NSIG; ++sig) {
    if ((mask >> (sig - 1) & 1) != 0) list += (list.empty() ? "" : " ") + std::to_string(sig);
  }
  return list.empty() ? "none" : list;
}

std::string describe_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  return support::file_identity(st);
}

std::string report() {
  std::string text;
  // What descriptors there are, before this process opens any of its own.
  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd == dirfd(dir)) continue;
      fds += (fds.empty() ? "" : ",") + std::string(entry->d_name);
    }
    closedir(dir);
  }
  text += "fds=" + fds + "\n";

  struct stat st {};
  const int flags = fcntl(0, F_GETFL);
  text += "fd0=";
  if (flags < 0 || fstat(0, &st) != 0) {
    text += "closed\n";
  } else {
    text += S_ISFIFO(st.st_mode) ? "pipe" : "other";
    text += (flags & O_ACCMODE) == O_RDONLY ? ",read-only" : ",writable";
    text += (flags & O_NONBLOCK) != 0 ? ",non-blocking" : ",blocking";
    text += (fcntl(0, F_GETFD) & FD_CLOEXEC) != 0 ? ",cloexec\n" : "\n";
  }
  text += "fd1=" + describe_fd(1) + "\n";
  text += "fd2=" + describe_fd(2) + "\n";

  for (int i = 0; environ[i] != nullptr; ++i) text += "env=" + std::string(environ[i]) + "\n";
  char cwd[4096];
  text += "cwd=" + std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";

  // Straight from the kernel: the C library hides the two signals it
  // reserves for itself (32 and 33) from sigaction.
  unsigned long long ignored = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    support::KernelSigaction action{};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &action, sizeof action.mask) == 0 &&
        action.handler == SIG_IGN) {
      ignored |= 1ULL << (sig - 1);
    }
  }
  text += "ignored=" + signal_list(ignored) + "\n";
  unsigned long mask = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, nullptr, &mask, sizeof mask);
  text += "blocked=" + signal_list(mask) + "\n";

  // Everything on standard input up to end of file; a writing end leaked into
  // us would keep it from coming, so give up after a while.
  alarm(5);
  std::string input;
  char buffer[256];
  ssize_t n;
  while ((n = read(0, buffer, sizeof buffer)) > 0) input.append(buffer, static_cast<size_t>(n));
  text += "input=" + input + (n == 0 ? "|eof" : "|error") + "\n";

  // The parent's own mask, read now that it has sent everything.
  std::ifstream status("/proc/" + std::to_string(getppid()) + "/status");
  std::string line;
  unsigned long long parent_mask = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) parent_mask = std::stoull(line.substr(7), nullptr, 16);
  }
  text += "parent_blocked=" + signal_list(parent_mask) + "\n";
  return text;
}

}  // namespace

[[noreturn]] void zombie_then_exec(char** program) {
  const pid_t early = fork();
  if (early == 0) _exit(7);
  const std::string stat = "/proc/" + std::to_string(early) + "/stat";
  for (int tries = 0; tries < 5000; ++tries) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end != std::string::npos && text.compare(end, 4, ") Z ") == 0) break;
    usleep(1000);
  }
  execv(program[0], program);
  _exit(127);
}

[[noreturn]] void limits_then_exec(char** args) {
  for (; args[0] != nullptr && std::strcmp(args[0], "--") != 0; args += 2) {
    const rlim_t value = args[1] != nullptr ? std::strtoull(args[1], nullptr, 10) : 0;
    const rlimit limit{value, value};
    if (args[1] == nullptr ||
        setrlimit(static_cast<__rlimit_resource_t>(std::atoi(args[0])), &limit) != 0) {
      std::perror("probe_child: setrlimit");
      _exit(127);
    }
  }
  if (args[0] != nullptr) execv(args[1], args + 1);
  std::perror("probe_child: execv");
  _exit(127);
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--zombie-then-exec") == 0) zombie_then_exec(argv + 2);
  if (argc >= 3 && std::strcmp(argv[1], "--limits-then-exec") == 0) limits_then_exec(argv + 2);
  std::string args;
  for (int i = 0; i < argc; ++i) args += (i == 0 ? "" : " ") + std::string(argv[i]);

  const char* mode = std::getenv("PROBE_MODE");
  const std::string m = mode != nullptr ? mode : "report";
  if (m == "exit3") {
    std::puts("probe line");
    std::fflush(stdout);
    _exit(3);
  }
  if (m == "exit0") _exit(0);
  if (m == "kill" || m == "hangup") {
    std::puts("probe line");
    std::fflush(stdout);
    signal(SIGHUP, SIG_DFL);
    raise(m == "kill" ? SIGKILL : SIGHUP);
  }
  if (m == "segv") {
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }

  const std::string text = "argv=" + args + "\n" + report();
  const char* path = std::getenv("PROBE_REPORT");
  FILE* out = path != nullptr ? std::fopen(path, "w") : stderr;
  if (out == nullptr) return 2;
  std::fputs(text.c_str(), out);
  return std::fclose(out) == 0 ? 0 : 2;
}
