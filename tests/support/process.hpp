// Runs a built program as a process with chosen descriptors, folder,
// environment, limits, signal dispositions and user, and captures what it
// wrote and how it ended. Every wait has a deadline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace support {

using namespace std::chrono_literals;

// An owned descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens path or fails the current test.
Fd open_or_fail(const std::string& path, int flags, mode_t mode = 0644);

// A descriptor for the launched program that is not one of ours.
enum class Given {
  closed,       // none: the program starts with it closed
  capture,      // a pipe whose bytes Result collects (1 and 2 only)
  null_device,  // /dev/null
};
inline constexpr Given closed = Given::closed;
inline constexpr Given capture = Given::capture;

// What a target descriptor of the program is made of: one of ours, or a Given.
class FdSource {
 public:
  FdSource(int ours) : ours_(ours) {}  // NOLINT: implicit, so that {1, fd.get()} reads plainly
  FdSource(Given given) : given_(given), is_given_(true) {}  // NOLINT: as above
  [[nodiscard]] bool given(Given which) const { return is_given_ && given_ == which; }
  [[nodiscard]] int ours() const { return is_given_ ? -1 : ours_; }

 private:
  int ours_ = -1;
  Given given_ = Given::closed;
  bool is_given_ = false;
};

constexpr uid_t nobody = 65534;

struct Launch {
  std::string program;            // exec'd as it stands: an absolute path, or relative to cwd
  std::vector<std::string> args;  // after argv[0], which is program
  std::string cwd;
  std::optional<std::vector<std::string>> env;  // nullopt: this process's environment
  // The child's descriptors: target -> a descriptor of ours, `closed` or
  // `capture`. 0 defaults to /dev/null, 1 and 2 to capture; no other
  // descriptor of ours reaches the child.
  std::map<int, FdSource> fds;
  // Soft and hard limit alike, for the program alone: under strace, the
  // stand-in child sets them just before it execs the program, since strace
  // needs more room than a tight limit leaves. Its own calls are traced
  // then too: pick the program's by path (inject's path).
  std::vector<std::pair<int, rlim_t>> limits;
  std::vector<int> ignored;     // signals set to SIG_IGN, 32 and 33 too
  std::vector<int> blocked;     // signals in the mask, 32 and 33 too
  std::vector<int> pending;     // sent to it, blocked, before the exec
  std::optional<mode_t> umask;  // nullopt: ours
  // Without root's power over file modes: as root, run as nobody:nogroup;
  // any other user runs as itself, so a case denies access by mode bits alone.
  bool unprivileged = false;
  // Start with a child of its own that has already exited with status 7 and
  // not been reaped, as a program exec'd by a shell's subshell can be. Under
  // strace the stand-in child makes it and then execs the program, so that it
  // is the traced program's child; the stand-in's own calls, traced too, are
  // no waitid.
  bool finished_child = false;
  // What the program finds at /proc (root only: in a mount namespace of its
  // own): the real one, an empty tmpfs of mode 0700 (as a service manager's
  // "inaccessible /proc" leaves it), or a tmpfs whose /proc/self/fd/3 is a
  // symbolic link to proc_fd3.
  enum class Proc { real, hidden, fake } proc = Proc::real;
  std::string proc_fd3;
  // Run the program at a real-time priority, alone on one CPU with its
  // children, which start at the normal priority (root only; not under
  // strace): a child that wakes the program then waits until the program
  // sleeps again. See cannot_preempt_children.
  bool preempts_children = false;
  // Non-empty: run the program under strace with these options, to make
  // chosen system calls fail, return short or wait (see cannot_inject).
  std::vector<std::string> strace;
  std::chrono::milliseconds timeout = 10s;
};

// What a run showed, as one value: a test compares it with one EXPECT_EQ
// and a failure prints all three parts side by side.
struct Outcome {
  std::string out;
  std::string err;
  std::string how;  // "exit 0", "signal 13", "timed out"
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& outcome, std::ostream* os);

// The outcomes a test expects: exited(1, "", "Error ...\n"), killed(SIGPIPE).
Outcome exited(int code, std::string out = "", std::string err = "");
Outcome killed(int signo, std::string out = "", std::string err = "");

struct Result {
  std::string out;  // captured descriptor 1
  std::string err;  // captured descriptor 2
  int status = 0;   // raw wait status
  bool timed_out = false;
  [[nodiscard]] bool exited(int code) const;
  [[nodiscard]] std::string how() const;  // "exit 0", "signal 9", "timed out", for messages
  [[nodiscard]] Outcome outcome() const { return {out, err, how()}; }
};

class Running {
 public:
  explicit Running(const Launch& launch);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();  // kills a child still running
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits until the child has ended and closed both captures, or the deadline passed.
  Result finish();

 private:
  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
  std::chrono::steady_clock::time_point deadline_;
  bool reaped_ = false;
};

Result run(const Launch& launch);

// The pid of `program` where it runs under strace (Launch::strace), once
// strace has started it; -1 if that has not happened in time.
pid_t traced_pid(const Running& running, const std::string& program);

// Polls check() until it holds or timeout passes; returns whether it held.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 10s);

// Why faults cannot be injected here, or nullopt when they can: strace must
// be installed and allowed to trace, and the programs statically linked,
// since a dynamic build's loader and sanitizer runtime make system calls of
// their own that a "the first write" injection would hit instead.
std::optional<std::string> cannot_inject();

// strace options for Launch::strace that tamper with the calls to `call`
// ("write", "openat") that `when` picks ("1", "2", "1+") as `action` says ("error=EINTR",
// "retval=5", "delay_enter=1000000"); with `path`, only with calls on that file, by its name or
// through a descriptor of it (not through a /proc/self/fd link).
std::vector<std::string> inject(const std::string& call, const std::string& action,
                                const std::string& path = "", const std::string& when = "1");

// Whether the case `name` of a table is to be left out for `why` (nullopt:
// it runs); a case left out says why on standard output.
bool leave_out(const std::string& name, const std::optional<std::string>& why);

// Why /proc cannot be replaced for a program here (Launch::proc), or nullopt.
std::optional<std::string> cannot_replace_proc();

// Why a mount namespace of a test's own cannot be had here, or nullopt.
std::optional<std::string> cannot_unshare_mounts();

// Runs body on a thread of its own in a mount namespace of its own, which
// shares no mount with the machine's and ends with that thread; the programs
// it starts begin there too. Returns why not, without running body, where no
// such namespace can be had.
std::optional<std::string> in_mount_namespace(const std::function<void()>& body);

// Mounts a fresh, empty tmpfs on dir (nodev, nosuid, noexec), on top of
// whatever is there. Only within in_mount_namespace: anywhere else it fails
// the test and mounts nothing.
void mount_tmpfs(const std::string& dir);

// Why a program cannot be given Launch::preempts_children here, or nullopt.
std::optional<std::string> cannot_preempt_children();

// The exit code a zombie left (as waitpid would give it), or -1 where pid is
// no zombie.
int zombie_exit_code(pid_t pid);

// The writing end of a pipe whose reading end is already closed.
Fd broken_pipe();

// Writes blocks of `byte` to the non-blocking fd until it takes no more: a
// pipe or FIFO whose buffer is full.
void fill(int fd, char byte = 'x');

// A pipe whose buffer is already full: handed to a program as its output,
// its first write waits until the test drains `reading` (non-blocking).
// `name` is the pipe as /proc shows it ("pipe:[1234]").
struct FullPipe {
  Fd reading;
  Fd writing;
  std::string name;
};
FullPipe full_pipe();
// Everything waiting on a non-blocking fd, without waiting for more.
std::string drain(int fd);

// The file that descriptor fd of this process leads to, as /proc names it.
std::string fd_target(int fd);

// A connected pair of sockets on which each write arrives as one packet:
// handed to a program as its standard output, `theirs` shows how many writes
// its output took.
struct PacketPair {
  Fd ours;
  Fd theirs;
};
PacketPair packet_pair();
// Every packet waiting on fd, in order, without waiting for more.
std::vector<std::string> packets(int fd);

// A pseudo-terminal: the program gets `terminal`, the test plays the other side.
struct Terminal {
  Fd master;
  Fd terminal;
};
// Opens one in raw-ish mode: no echo, "\n" stays "\n".
Terminal open_terminal();
// A terminal whose other side has gone: every write to it fails.
Fd hung_up_terminal();

// Waits until pid sleeps in system call `call` (SYS_openat, SYS_read or
// SYS_write) on the file `name` in its folder, or timeout passes. With an
// empty name, any call of that number will do (SYS_vfork held by strace).
bool blocked_on(pid_t pid, long call, const std::string& name,
                std::chrono::milliseconds timeout = 10s);

// Waits until pid has a descriptor on the file `name`, or timeout passes.
bool holds_open(pid_t pid, const std::string& name, std::chrono::milliseconds timeout = 10s);

// The pids of pid's children, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid);

// Where the tests make their folders: $TMPDIR, or /tmp where it is unset
// or empty, so that a run given a folder of its own finds there all that
// the tests left, and nothing that others did.
std::string temporary_base();

// A fresh folder under base, removed with everything in it when this goes.
class TempDir {
 public:
  explicit TempDir(const std::string& base = temporary_base());
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);

// Where the built programs are.
std::string program(const std::string& name);

// The permission bits of path, or -1 when there is nothing there.
int mode_of(const std::string& path);

}  // namespace support
