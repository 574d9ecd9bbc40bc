#include "process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kernel.hpp"

namespace support {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd open_or_fail(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  EXPECT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  return Fd(fd);
}

void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "{out " << testing::PrintToString(outcome.out) << ", err "
      << testing::PrintToString(outcome.err) << ", " << outcome.how << "}";
}

Outcome exited(int code, std::string out, std::string err) {
  return {std::move(out), std::move(err), "exit " + std::to_string(code)};
}

Outcome killed(int signo, std::string out, std::string err) {
  return {std::move(out), std::move(err), "signal " + std::to_string(signo)};
}

bool Result::exited(int code) const {
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string Result::how() const {
  if (timed_out) return "timed out";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

namespace {

[[noreturn]] void child_failed(int report, const char* step) {
  const int err = errno;
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%s: %s", step, std::strerror(err));
  // snprintf counts what it would have written, which can pass the buffer.
  const size_t size = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  [[maybe_unused]] auto written = ::write(report, line, size);
  ::_exit(127);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Sets a signal's disposition through the kernel itself, since the C
// library refuses the two signals it reserves (32 and 33).
void set_disposition(int sig, void (*handler)(int)) {
  KernelSigaction action{handler, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
}

// Where strace is on PATH, or "" when it is nowhere.
std::string strace_program() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The child moves its launch-report pipe to this number or above, and each
// descriptor it hands over to 30 or above, before it puts them on their
// targets; a target at or above 20 could overwrite one of them.
constexpr int first_private_fd = 20;
constexpr int first_moved_fd = 30;

// Puts this process at a real-time priority on the first CPU it may use. Its
// children start on that CPU too, at the normal priority
// (SCHED_RESET_ON_FORK), so whenever one of them wakes it, it takes the CPU
// from that child at once.
bool preempt_children() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  std::size_t cpu = 0;
  while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const sched_param lowest_real_time{.sched_priority = 1};
  return ::sched_setaffinity(0, sizeof one, &one) == 0 &&
         ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &lowest_real_time) == 0;
}

// Runs step in a child process of its own, so that whatever it changes
// changes nowhere else; returns the error number it returned (0: none), or
// ETIMEDOUT where it did not end in time.
int in_child(int (*step)()) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(step());
  if (pid < 0) return errno;
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return ETIMEDOUT;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
}

// Takes the calling thread into a mount namespace of its own, from which no
// mount propagates back; the error number where it cannot.
int unshare_mounts() {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return errno;
  }
  return 0;
}

// Set on a thread that in_mount_namespace has taken into a namespace of its own.
thread_local bool in_own_mount_namespace = false;

}  // namespace

Running::Running(const Launch& launch)
    : deadline_(std::chrono::steady_clock::now() + launch.timeout) {
  std::vector<std::string> argv_strings;
  if (!launch.strace.empty()) {
    // No notes of strace's own on the program's standard error.
    argv_strings = {strace_program(), "--quiet=all", "-o", "/dev/null"};
    argv_strings.insert(argv_strings.end(), launch.strace.begin(), launch.strace.end());
    argv_strings.push_back("--");
  }
  // The finished child must be the traced program's own.
  const bool zombie_under_strace = launch.finished_child && !launch.strace.empty();
  if (zombie_under_strace)
    argv_strings.insert(argv_strings.end(), {PIPES_PROBE_CHILD, "--zombie-then-exec"});
  // The limits must bind the traced program, not strace.
  const bool limits_under_strace = !launch.limits.empty() && !launch.strace.empty();
  if (limits_under_strace) {
    argv_strings.insert(argv_strings.end(), {PIPES_PROBE_CHILD, "--limits-then-exec"});
    for (const auto& [resource, value] : launch.limits) {
      argv_strings.insert(argv_strings.end(), {std::to_string(resource), std::to_string(value)});
    }
    argv_strings.push_back("--");
  }
  argv_strings.push_back(launch.program);
  argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_strings;
  if (launch.env) {
    env_strings = *launch.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  }
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  std::map<int, FdSource> plan{{0, Given::null_device}, {1, capture}, {2, capture}};
  for (const auto& [target, source] : launch.fds) plan.insert_or_assign(target, source);
  if (plan.rbegin()->first >= first_private_fd) {
    ADD_FAILURE() << "descriptor " << plan.rbegin()->first << ": the launch places targets below "
                  << first_private_fd << " only";
    return;
  }

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int report[2];
  const bool capture_out = plan.at(1).given(capture);
  const bool capture_err = plan.at(2).given(capture);
  if (capture_out) {
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  }
  if (capture_err) {
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  }
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    // Above every target (the tests use only low ones), so that no dup2
    // below replaces it.
    const int report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, first_private_fd);
    ::setpgid(0, 0);  // so that a timeout can kill grandchildren too

    if (launch.finished_child && !zombie_under_strace) {
      const pid_t early = ::fork();
      if (early == 0) ::_exit(7);
      // WNOWAIT: wait until it has exited, but leave it unreaped.
      siginfo_t info{};
      if (early < 0 || ::waitid(P_PID, static_cast<id_t>(early), &info, WEXITED | WNOWAIT) != 0) {
        child_failed(report_fd, "finished child");
      }
    }

    // Where each target's descriptor comes from, moved out of the way of the
    // targets first so that no dup2 overwrites a source still needed.
    // -1 stands for a target to close.
    std::vector<std::pair<int, int>> moved;
    for (const auto& [target, source] : plan) {
      int from = source.ours();
      if (source.given(capture)) from = target == 1 ? out[1] : err[1];
      if (source.given(Given::null_device)) from = null_fd;
      if (source.given(closed)) {
        moved.emplace_back(target, -1);
        continue;
      }
      const int high = ::fcntl(from, F_DUPFD_CLOEXEC, first_moved_fd);
      if (high < 0) child_failed(report_fd, "move descriptor");
      moved.emplace_back(target, high);
    }
    // Nothing of ours but the targets may reach the program.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_failed(report_fd, "close_range");
    for (const auto& [target, from] : moved) {
      if (from < 0) {
        ::close(target);
      } else if (::dup2(from, target) < 0) {
        child_failed(report_fd, "dup2");
      }
    }

    for (int sig = 1; sig < NSIG; ++sig) set_disposition(sig, SIG_DFL);
    for (int sig : launch.ignored) set_disposition(sig, SIG_IGN);
    // Straight to the kernel: the C library's sigprocmask leaves out 32 and 33.
    unsigned long mask = 0;
    for (int sig : launch.blocked) mask |= 1UL << (sig - 1);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask);
    for (int sig : launch.pending) ::kill(::getpid(), sig);

    if (launch.umask) ::umask(*launch.umask);
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) child_failed(report_fd, "chdir");
    for (const auto& [resource, value] : launch.limits) {
      const rlimit limit{value, value};
      if (!limits_under_strace && ::setrlimit(resource, &limit) != 0) {
        child_failed(report_fd, "setrlimit");
      }
    }
    if (launch.preempts_children && !preempt_children()) {
      child_failed(report_fd, "real-time priority");
    }
    if (launch.proc != Launch::Proc::real) {
      const bool hidden = launch.proc == Launch::Proc::hidden;
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  hidden ? "mode=0700" : "mode=0755") != 0) {
        child_failed(report_fd, "mount over /proc");
      }
      if (!hidden && (::mkdir("/proc/self", 0755) != 0 || ::mkdir("/proc/self/fd", 0755) != 0 ||
                      ::symlink(launch.proc_fd3.c_str(), "/proc/self/fd/3") != 0)) {
        child_failed(report_fd, "fake /proc");
      }
    }
    if (launch.unprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        child_failed(report_fd, "drop privileges");
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    child_failed(report_fd, "execve");
  }

  EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
  ::close(null_fd);
  ::close(report[1]);
  if (capture_out) {
    ::close(out[1]);
    out_.reset(out[0]);
  }
  if (capture_err) {
    ::close(err[1]);
    err_.reset(err[0]);
  }
  // The report pipe closes at exec; anything on it means the launch failed.
  char buffer[256];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    ADD_FAILURE() << "launching " << launch.program << ": "
                  << std::string(buffer, static_cast<size_t>(n));
  }
}

Running::~Running() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Result Running::finish() {
  Result result;
  if (pid_ <= 0) {  // never started; the launch has failed the test already
    result.status = -1;
    return result;
  }
  std::vector<std::pair<Fd*, std::string*>> open;
  if (out_.get() >= 0) open.emplace_back(&out_, &result.out);
  if (err_.get() >= 0) open.emplace_back(&err_, &result.err);

  while (!reaped_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) {
      result.timed_out = true;
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &result.status, 0);
      reaped_ = true;
      break;
    }
    if (open.empty()) {
      if (::waitpid(pid_, &result.status, WNOHANG) == pid_) {
        reaped_ = true;
      } else {
        std::this_thread::sleep_for(2ms);
      }
      continue;
    }
    std::vector<pollfd> polls;
    for (auto& [fd, text] : open) polls.push_back({fd->get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
    if (::poll(polls.data(), polls.size(), static_cast<int>(left.count()) + 1) <= 0) continue;
    for (size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open[i].second->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        open[i].first->reset();
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return result;
}

Result run(const Launch& launch) {
  Running running(launch);
  return running.finish();
}

pid_t traced_pid(const Running& running, const std::string& program) {
  const auto name = std::filesystem::path(program).filename();
  pid_t found = -1;
  // strace starts short-lived children of its own to probe the system too.
  eventually([&] {
    for (const pid_t pid : children_of(running.pid())) {
      std::error_code gone;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone).filename() ==
          name) {
        found = pid;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

namespace {

// Whether pid sleeps in `call` on `name`: /proc/PID/syscall shows the call
// and its arguments while the process is blocked, "running" otherwise.
bool sleeps_in(pid_t pid, long call, const std::string& name) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/syscall");
  long number = -1;
  unsigned long long args[2] = {};
  if (!(in >> number >> std::hex >> args[0] >> args[1]) || number != call) return false;
  const auto names_it = [&](const std::string& fd) {
    std::error_code gone;  // the descriptor may have been closed meanwhile
    const auto target = std::filesystem::read_symlink(proc + "/fd/" + fd, gone);
    return !gone && target.filename() == name;
  };
  if (name.empty()) return true;
  if (call != SYS_openat) return names_it(std::to_string(args[0]));
  // The path argument, read out of the process's memory: the name itself, or
  // the process's own link to a descriptor that it opens again.
  std::ifstream mem(proc + "/mem", std::ios::binary);
  mem.seekg(static_cast<std::streamoff>(args[1]));
  std::string path;
  if (!std::getline(mem, path, '\0')) return false;
  const std::string own_link = "/proc/self/fd/";
  if (path.rfind(own_link, 0) == 0) return names_it(path.substr(own_link.size()));
  return path == name;
}

}  // namespace

bool blocked_on(pid_t pid, long call, const std::string& name, std::chrono::milliseconds timeout) {
  return eventually([&] { return sleeps_in(pid, call, name); }, timeout);
}

bool holds_open(pid_t pid, const std::string& name, std::chrono::milliseconds timeout) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  return eventually(
      [&] {
        std::error_code gone;
        for (const auto& entry : std::filesystem::directory_iterator(fds, gone)) {
          if (std::filesystem::read_symlink(entry.path(), gone).filename() == name) return true;
        }
        return false;
      },
      timeout);
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> pids;
  for (pid_t child; in >> child;) pids.push_back(child);
  return pids;
}

std::optional<std::string> cannot_inject() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (!PIPES_STATIC_PROGRAMS) {
      return "faults are injected into the static programs only: a dynamic build's loader and "
             "sanitizer runtime make system calls of their own, and LeakSanitizer cannot run "
             "under ptrace";
    }
    const std::string strace = strace_program();
    if (strace.empty()) return "strace is not installed (Debian package strace)";
    const Result r = run(
        {.program = strace, .args = {"--quiet=all", "-o", "/dev/null", program("stdinreader")}});
    if (!r.exited(0)) return "strace cannot trace here (" + r.how() + "): " + r.err;
    return std::nullopt;
  }();
  return why;
}

bool leave_out(const std::string& name, const std::optional<std::string>& why) {
  if (why) std::printf("case \"%s\" left out: %s\n", name.c_str(), why->c_str());
  return why.has_value();
}

std::optional<std::string> cannot_replace_proc() {
  if (PIPES_SANITIZED) return "the sanitizers' runtime reads /proc itself, at start and at exit";
  if (::geteuid() != 0) return "mounting over /proc in a namespace of its own needs root";
  return cannot_unshare_mounts();
}

std::optional<std::string> cannot_unshare_mounts() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "a mount namespace of its own needs root";
    // What Launch::proc does, in a child that ends at once.
    const int err = in_child([] {
      if (const int unshared = unshare_mounts(); unshared != 0) return unshared;
      return ::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") == 0
                 ? 0
                 : errno;
    });
    if (err != 0) return std::string("no mount namespace of its own here: ") + std::strerror(err);
    return std::nullopt;
  }();
  return why;
}

std::optional<std::string> in_mount_namespace(const std::function<void()>& body) {
  if (auto why = cannot_unshare_mounts()) return why;
  std::optional<std::string> why;
  // CLONE_NEWNS takes the calling thread alone out of the process's
  // namespace; the other threads, and this process's other tests, stay.
  std::thread([&] {
    if (const int err = unshare_mounts(); err != 0) {
      why = std::string("no mount namespace of its own here: ") + std::strerror(err);
      return;
    }
    in_own_mount_namespace = true;
    body();
  }).join();
  return why;
}

void mount_tmpfs(const std::string& dir) {
  if (!in_own_mount_namespace) {
    ADD_FAILURE() << "mount on " << dir << " refused: not in a mount namespace of the test's own";
    return;
  }
  EXPECT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755"),
            0)
      << "mount tmpfs on " << dir << ": " << std::strerror(errno);
}

std::optional<std::string> cannot_preempt_children() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "a real-time priority needs root";
    if (const int err = in_child([] { return preempt_children() ? 0 : errno; }); err != 0) {
      return std::string("no real-time priority here: ") + std::strerror(err);
    }
    return std::nullopt;
  }();
  return why;
}

int zombie_exit_code(pid_t pid) {
  // Fields after the command's closing parenthesis: state is the first, the
  // exit code the 50th.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  std::vector<std::string> after;
  while (fields >> field) after.push_back(field);
  if (after.size() < 50 || after[0] != "Z") return -1;
  return std::stoi(after[49]);
}

Fd broken_pipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
  ::close(ends[0]);
  return Fd(ends[1]);
}

void fill(int fd, char byte) {
  const std::string block(4096, byte);
  while (::write(fd, block.data(), block.size()) > 0) {
  }
}

FullPipe full_pipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
  FullPipe full{Fd(ends[0]), Fd(ends[1]), ""};
  fill(full.writing.get());
  EXPECT_EQ(::fcntl(full.writing.get(), F_SETFL, 0), 0);  // the program's write must wait
  full.name = fd_target(full.writing.get());
  return full;
}

std::string drain(int fd) {
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

std::string fd_target(int fd) {
  std::error_code gone;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), gone).string();
}

PacketPair packet_pair() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0)
      << std::strerror(errno);
  return {Fd(ends[0]), Fd(ends[1])};
}

std::vector<std::string> packets(int fd) {
  std::vector<std::string> result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    result.emplace_back(buffer, static_cast<size_t>(n));
  }
  return result;
}

std::vector<std::string> inject(const std::string& call, const std::string& action,
                                const std::string& path, const std::string& when) {
  std::vector<std::string> options;
  if (!path.empty()) options = {"-P", path};
  options.insert(options.end(),
                 {"-e", "trace=" + call, "-e", "inject=" + call + ":" + action + ":when=" + when});
  return options;
}

Terminal open_terminal() {
  Terminal t;
  t.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_GE(t.master.get(), 0) << "posix_openpt: " << std::strerror(errno);
  EXPECT_EQ(::grantpt(t.master.get()), 0);
  EXPECT_EQ(::unlockpt(t.master.get()), 0);
  const char* name = ::ptsname(t.master.get());
  EXPECT_NE(name, nullptr);
  if (name == nullptr) return t;
  t.terminal = open_or_fail(name, O_RDWR | O_NOCTTY);
  termios mode{};
  EXPECT_EQ(::tcgetattr(t.terminal.get(), &mode), 0);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);   // what the test types is not shown back
  mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);  // "\n" stays "\n"
  EXPECT_EQ(::tcsetattr(t.terminal.get(), TCSANOW, &mode), 0);
  return t;
}

Fd hung_up_terminal() {
  Terminal t = open_terminal();
  return std::move(t.terminal);
}

std::string temporary_base() {
  const char* set = std::getenv("TMPDIR");
  return set != nullptr && *set != '\0' ? set : "/tmp";
}

TempDir::TempDir(const std::string& base) {
  std::string templ = base + "/pipes-test-XXXXXX";
  const char* made = ::mkdtemp(templ.data());
  EXPECT_NE(made, nullptr) << std::strerror(errno);
  path_ = made != nullptr ? made : "/nonexistent";
  // Let the unprivileged user in; whether it may write here is each test's choice.
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    EXPECT_TRUE(out.good()) << "writing " << path;
  }
  ::chmod(path.c_str(), mode);
}

std::string program(const std::string& name) { return std::string(PIPES_PROGRAM_DIR) + "/" + name; }

int mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace support
