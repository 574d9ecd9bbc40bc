// pipes-trace: runs a command with the kernel recording the system calls
// of it and its descendants, and writes them in the text form of text.hpp.
// The command is started stopped: it waits on a pipe until the BPF program
// follows it, and its first recorded call is its own exec. Run as root, or
// with CAP_BPF and CAP_PERFMON; it is never installed setuid or with file
// capabilities, as whoever runs it could read what other users' programs do.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "calls.hpp"
#include "proc.hpp"
#include "text.hpp"

extern "C" {
#include "pipes_trace.skel.h"
}

namespace {

constexpr std::string_view usage =
    "usage: pipes-trace [-o FILE] [--ring-kb N] [--timeout S] -- COMMAND [ARG...]\n";
constexpr int setup_failed = 125;          // as env(1) and timeout(1) say they could not start
constexpr unsigned pidfd_thread = O_EXCL;  // PIDFD_THREAD: a pidfd of one thread
// How often the ring buffer is read while it is below its fill mark.
constexpr int poll_ms = 10;

volatile sig_atomic_t stop_signal = 0;

void on_stop(int signo) { stop_signal = signo; }
void on_child(int) {}

struct Options {
  const char* output = nullptr;
  unsigned long ring = RING_DEFAULT;
  double timeout = 0;  // seconds; 0: none
  char** command = nullptr;
};

void say(std::string_view text) {
  std::string line = "pipes-trace: ";
  line += text;
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

[[nodiscard]] bool parse(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[i + 1];
    if (arg == "-o") {
      options.output = argv[++i];
    } else if (arg == "--ring-kb") {
      unsigned long kb = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kb);
      if (error != std::errc() || end != value.data() + value.size() || kb == 0 ||
          kb > (1ul << 20)) {
        return false;
      }
      // A power of two pages, as a BPF ring buffer must be.
      unsigned long size = 4096;
      while (size < kb * 1024) size <<= 1;
      options.ring = size;
      ++i;
    } else if (arg == "--timeout") {
      char* end = nullptr;
      options.timeout = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != 0 || options.timeout < 0) return false;
    } else {
      return false;
    }
  }
  if (i >= argc) return false;
  options.command = argv + i;
  return true;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// A descriptor closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The watchdog: a process of its own, made before anything is loaded so
// that it holds no BPF object, which ends the command's process group once
// the loader is gone, however it went (SIGKILL too).
[[nodiscard]] pid_t start_watchdog(Fd& keep) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(ends[0]);
    keep.reset(ends[1]);
    return pid;
  }
  close(ends[1]);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(signo, SIG_IGN);
  pid_t group = 0;
  char byte;
  if (read(ends[0], &group, sizeof(group)) == sizeof(group)) {
    while (read(ends[0], &byte, 1) != 0 && errno == EINTR) {
    }
    if (group > 0) kill(-group, SIGKILL);
  }
  _exit(0);
}

// execvp without its fallback: a file that is no program (ENOEXEC) is not
// run by /bin/sh, as strace and a kernel's exec would not. The error of the
// exec that counts: EACCES where any was refused, else the last one.
[[nodiscard]] int exec_searching(char** command) {
  const std::string_view name = command[0];
  if (name.find('/') != std::string_view::npos) {
    execve(command[0], command, environ);
    return errno;
  }
  const char* const set = getenv("PATH");
  const std::string_view path = set != nullptr ? set : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  bool refused = false;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(':', at);
    if (end == std::string_view::npos) end = path.size();
    std::string file(path.substr(at, end - at));
    file += file.empty() ? "" : "/";  // an empty entry is the working folder
    file += name;
    execve(file.c_str(), command, environ);
    error = errno;
    if (error == EACCES) refused = true;
    if (error != ENOENT && error != ENOTDIR && error != EACCES) return error;
    at = end + 1;
  }
  return refused ? EACCES : error;
}

struct Child {
  pid_t pid = -1;
  Fd go;  // the writing end: the command waits for a byte on it before its exec
};

[[nodiscard]] Child start_command(char** command, const struct sigaction& sigpipe,
                                  const sigset_t& mask) {
  Child child;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return child;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // A backstop: the watchdog ends the whole group, this only the command.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(setup_failed);
    sigaction(SIGPIPE, &sigpipe, nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(signo, &plain, nullptr);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    close(ends[1]);
    char byte;
    ssize_t got;
    while ((got = read(ends[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) _exit(setup_failed);
    // The go pipe is close-on-exec: the command never sees it.
    const int error = exec_searching(command);
    std::string line = "cannot run ";
    line += command[0];
    line += ": ";
    line += std::strerror(error);
    say(line);
    _exit(error == ENOENT ? 127 : 126);
  }
  close(ends[0]);
  if (pid < 0) {
    close(ends[1]);
    return child;
  }
  setpgid(pid, pid);
  child.pid = pid;
  child.go.reset(ends[1]);
  return child;
}

void json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

// The header's lost count is written in a field of fixed width, so that
// a file can be told of a loss in its first line once the run is over.
constexpr std::size_t lost_width = 20;

std::string header(char** command, pid_t root, unsigned long ring, std::size_t& lost_at) {
  std::string out = "# pipes-trace {\"version\": 1, \"clock\": \"monotonic\", \"root\": ";
  out += std::to_string(root);
  // The folder the command starts in, from which its relative paths are found.
  char folder[4096];
  const std::string link = "/proc/" + std::to_string(root) + "/cwd";
  const ssize_t n = readlink(link.c_str(), folder, sizeof(folder));
  out += ", \"cwd\": ";
  json_string(out, n > 0 ? std::string_view(folder, static_cast<std::size_t>(n)) : "");
  out += ", \"ring_buffer\": ";
  out += std::to_string(ring);
  out += ", \"command\": [";
  for (char** word = command; *word; ++word) {
    if (word != command) out += ", ";
    json_string(out, *word);
  }
  out += "], \"lost\": ";
  lost_at = out.size();
  out += '0';
  out.append(lost_width - 1, ' ');
  out += "}\n";
  return out;
}

// What the command was given, as its /proc shows it before its exec:
// every descriptor that the exec keeps.
void write_given(text::Out& out, text::Paths& paths, pid_t pid) {
  std::vector<int> kept = proc::kept_descriptors(pid);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    proc::Object seen = proc::object(pid, kept[i]);
    int shares = -1;
    for (std::size_t j = 0; j < i; ++j) {
      if (proc::same_file(pid, kept[j], kept[i])) {
        shares = kept[j];
        break;
      }
    }
    if (!seen.path.empty() && seen.object.kind != K_ANON) {
      paths.known[std::make_pair(seen.object.dev, seen.object.ino)] = seen.path;
    }
    text::write_given(out, kept[i], seen.object, seen.path, seen.mode, shares);
  }
}

struct Run {
  pipes_trace* skel = nullptr;
  text::Out* out = nullptr;
  text::Paths paths;
};

int on_record(void* context, void* data, size_t size) {
  auto* run = static_cast<Run*>(context);
  if (size < REC_HEAD) return 0;
  // The tail the ring buffer left out is never read: its lengths say so.
  static record copy;
  std::memcpy(&copy, data, std::min(size, sizeof(copy)));
  text::write(*run->out, copy, run->paths);
  return 0;
}

[[nodiscard]] bool any_traced(int map) {
  __u32 key = 0;
  return bpf_map_get_next_key(map, nullptr, &key) == 0;
}

std::uint64_t lost_count(int map) {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<__u64> counts(static_cast<std::size_t>(cpus));
  __u32 zero = 0;
  if (bpf_map_lookup_elem(map, &zero, counts.data()) != 0) return 0;
  std::uint64_t sum = 0;
  for (const __u64 count : counts) sum += count;
  return sum;
}

// At the stop: each task of the command that is inside a call, which call,
// since when, in which state and where in the kernel it sleeps.
void write_sleeping(Run& run) {
  const int inside = bpf_map__fd(run.skel->maps.inside);
  const int traced = bpf_map__fd(run.skel->maps.traced);
  std::vector<__u32> groups;
  __u32 key = 0;
  __u32 next = 0;
  bool first = true;
  while (bpf_map_get_next_key(traced, first ? nullptr : &key, &next) == 0) {
    groups.push_back(next);
    key = next;
    first = false;
  }
  for (const __u32 group : groups) {
    for (const pid_t tid : proc::tasks(static_cast<pid_t>(group))) {
      record r{};
      r.type = REC_BEGUN;
      r.pid = group;
      r.tid = static_cast<__u32>(tid);
      // The map is kept with each thread, and asked by a pidfd of it.
      struct pending p {};
      Fd thread(static_cast<int>(syscall(SYS_pidfd_open, tid, pidfd_thread)));
      // Before Linux 6.9 there is no pidfd of a thread, only of a leader.
      if (thread.get() < 0 && errno == EINVAL) {
        thread.reset(static_cast<int>(syscall(SYS_pidfd_open, tid, 0u)));
      }
      const int by = thread.get();
      if (by >= 0 && bpf_map_lookup_elem(inside, &by, &p) == 0 && p.inside) {
        r.nr = p.nr;
        r.start = p.start;
        std::memcpy(r.args, p.args, sizeof(r.args));
        if (p.before.fd >= 0) {
          r.fd[0] = p.before;
          r.nfd = 1;
        }
      } else if (proc::in_call(static_cast<pid_t>(group), tid, r.nr, r.args)) {
        r.start = now_ns();  // a call not recorded: when it began is not known
      } else {
        continue;
      }
      const proc::Sleep sleep = proc::sleep_of(static_cast<pid_t>(group), tid);
      r.state = static_cast<__u8>(sleep.state);
      const std::size_t n = std::min(sleep.wchan.size(), std::size_t{S1 - 1});
      std::memcpy(r.s1, sleep.wchan.data(), n);
      r.len1 = static_cast<__u16>(n);
      const calls::Call* call = calls::find(r.nr);
      if (call != nullptr && call->text == calls::Text::path && call->text_arg >= 0) {
        const std::string path = proc::string_at(tid, r.args[call->text_arg], S0);
        std::memcpy(r.s0, path.data(), path.size());
        r.len0 = static_cast<__u16>(path.size());
      }
      if (r.nfd == 0 && call != nullptr && proc::names_descriptor(r.nr)) {
        proc::Object seen = proc::object(tid, static_cast<int>(r.args[0]));
        if (seen.object.kind != K_NONE) {
          r.fd[0] = seen.object;
          r.fd[0].role = ROLE_ARG0;
          r.nfd = 1;
          if (!seen.path.empty() && seen.object.kind != K_ANON) {
            run.paths.known[std::make_pair(seen.object.dev, seen.object.ino)] = seen.path;
          }
        }
      }
      text::write(*run.out, r, run.paths);
    }
  }
}

void end_all(int traced, pid_t group) {
  kill(-group, SIGKILL);
  __u32 key = 0;
  __u32 next = 0;
  bool first = true;
  while (bpf_map_get_next_key(traced, first ? nullptr : &key, &next) == 0) {
    kill(static_cast<pid_t>(next), SIGKILL);
    key = next;
    first = false;
  }
}

int libbpf_quiet(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_WARN && std::getenv("PIPES_TRACE_DEBUG") != nullptr) {
    return std::vfprintf(stderr, format, args);
  }
  return 0;
}

class Terminal {
 public:
  // The command gets the terminal's foreground where we had it, so that
  // it may read the terminal.
  void hand(pid_t group) {
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    quiet([&] { handed_ = tcsetpgrp(STDIN_FILENO, group) == 0; });
  }
  ~Terminal() {
    if (handed_) quiet([] { (void)tcsetpgrp(STDIN_FILENO, getpgrp()); });
  }

 private:
  template <typename F>
  static void quiet(F f) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &old);
    f();
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  bool handed_ = false;
};

std::string load_error(int error) {
  std::string why = "cannot load the BPF program: ";
  why += std::strerror(error);
  if (error == EPERM || error == EACCES) why += " (it needs root, or CAP_BPF with CAP_PERFMON)";
  return why;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    (void)!::write(STDERR_FILENO, usage.data(), usage.size());
    return 2;
  }
  Fd output_file;
  int output = STDOUT_FILENO;
  if (options.output != nullptr) {
    output_file.reset(open(options.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (output_file.get() < 0) {
      say(std::string("cannot write ") + options.output + ": " + std::strerror(errno));
      return setup_failed;
    }
    output = output_file.get();
  }

  // Handlers without SA_RESTART: a stop wakes the wait on the ring buffer.
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &stop, nullptr);
  struct sigaction child_ended {};
  child_ended.sa_handler = on_child;
  sigaction(SIGCHLD, &child_ended, nullptr);
  struct sigaction sigpipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &sigpipe);  // a failed write is told, not fatal
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  // Orphans of the command come to us, to be ended with it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  Fd watchdog_pipe;
  const pid_t watchdog = start_watchdog(watchdog_pipe);
  if (watchdog < 0) {
    say(std::string("cannot start the watchdog: ") + std::strerror(errno));
    return setup_failed;
  }

  libbpf_set_print(libbpf_quiet);
  pipes_trace* skel = pipes_trace__open();
  if (skel == nullptr) {
    say(load_error(errno));
    return setup_failed;
  }
  struct Destroy {
    pipes_trace* skel;
    ~Destroy() { pipes_trace__destroy(skel); }
  } destroy{skel};
  skel->rodata->wake_at = options.ring / 4;
  if (bpf_map__set_max_entries(skel->maps.events, static_cast<__u32>(options.ring)) != 0 ||
      pipes_trace__load(skel) != 0) {
    say(load_error(errno));
    return setup_failed;
  }
  const int interest = bpf_map__fd(skel->maps.interest);
  for (const calls::Call& call : calls::table) {
    const __u32 nr = static_cast<__u32>(call.nr);
    const __u32 how = call.interest;
    bpf_map_update_elem(interest, &nr, &how, BPF_ANY);
  }

  Child child = start_command(options.command, sigpipe, mask);
  if (child.pid < 0) {
    say(std::string("cannot start the command: ") + std::strerror(errno));
    return setup_failed;
  }
  (void)!::write(watchdog_pipe.get(), &child.pid, sizeof(child.pid));

  text::Out out(output);
  Run run;
  run.skel = skel;
  run.out = &out;
  std::size_t lost_at = 0;
  const std::string head = header(options.command, child.pid, options.ring, lost_at);
  out.put(head);
  write_given(out, run.paths, child.pid);

  const int traced = bpf_map__fd(skel->maps.traced);
  const __u32 root = static_cast<__u32>(child.pid);
  const __u32 armed = T_ARMED;
  ring_buffer* ring = nullptr;
  skel->bss->groups[(root >> 6) & 0xffff] |= 1ull << (root & 63);
  if (bpf_map_update_elem(traced, &root, &armed, BPF_ANY) != 0 || pipes_trace__attach(skel) != 0 ||
      (ring = ring_buffer__new(bpf_map__fd(skel->maps.events), on_record, &run, nullptr)) ==
          nullptr) {
    const int error = errno;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    say("cannot attach the BPF program: " + std::string(std::strerror(error)));
    return setup_failed;
  }
  struct FreeRing {
    ring_buffer* ring;
    ~FreeRing() { ring_buffer__free(ring); }
  } free_ring{ring};

  Terminal terminal;
  terminal.hand(child.pid);
  const char go = 'g';
  (void)!::write(child.go.get(), &go, 1);
  child.go.reset();

  const double deadline = options.timeout > 0 ? now() + options.timeout : 0;
  int status = -1;  // the command's, once it is reaped
  std::string_view reason = "ended";
  double flushed = now();
  while (true) {
    // A record wakes us only past the buffer's fill mark: the rest are
    // taken on this timer.
    const int polled = ring_buffer__poll(ring, poll_ms);
    if ((polled < 0 && polled != -EINTR) || ring_buffer__consume(ring) < 0) {
      reason = "failed";
      break;
    }
    // A reader of the file as it grows sees it within a tenth of a second.
    if (now() - flushed > 0.1) {
      (void)out.flush();
      flushed = now();
    }
    int got = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &got, WNOHANG)) > 0) {
      if (pid == child.pid) status = got;
    }
    if (stop_signal != 0) {
      reason = "signal";
      break;
    }
    if (deadline > 0 && now() > deadline) {
      reason = "timeout";
      break;
    }
    if (status >= 0 && !any_traced(traced)) break;
  }
  const bool stopped = reason != "ended";
  if (stopped) {
    skel->bss->stopped = 1;
    ring_buffer__consume(ring);
    write_sleeping(run);
  } else {
    ring_buffer__consume(ring);
  }
  end_all(traced, child.pid);
  // Every child but the watchdog reaped, orphans of the command included.
  const double reaped_by = now() + 5;
  while (now() < reaped_by) {
    int got = 0;
    const pid_t pid = waitpid(-1, &got, WNOHANG);
    if (pid == child.pid) status = got;
    if (pid > 0) continue;
    const std::vector<pid_t> left = proc::children(getpid());
    if (left.empty() || (left.size() == 1 && left[0] == watchdog)) break;
    end_all(traced, child.pid);
    for (const pid_t orphan : left) {
      if (orphan != watchdog) kill(orphan, SIGKILL);
    }
    usleep(2000);
  }
  skel->bss->stopped = 1;
  ring_buffer__consume(ring);

  const std::uint64_t lost = lost_count(bpf_map__fd(skel->maps.lost));
  out.put("end ");
  out.time(now_ns());
  out.put(" reason=");
  out.put(reason);
  out.put(" status=");
  out.number(status);
  out.put(" lost=");
  out.number(static_cast<std::int64_t>(lost));
  out.put('\n');
  const bool written = out.flush();
  if (lost > 0) {
    char number[lost_width + 1];
    const int n =
        std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(lost));
    if (n > 0 && static_cast<std::size_t>(n) < lost_width) {
      (void)!pwrite(output, number, static_cast<std::size_t>(n), static_cast<off_t>(lost_at));
    }
    say("lost " + std::to_string(lost) +
        " events: the ring buffer had no room for them (--ring-kb gives it more)");
  }
  if (!written) say("cannot write the record: " + std::string(std::strerror(errno)));
  watchdog_pipe.reset();
  waitpid(watchdog, nullptr, 0);
  if (!written || reason == "failed") return setup_failed;
  if (stopped) return reason == "timeout" ? 124 : 128 + stop_signal;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
