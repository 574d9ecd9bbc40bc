#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/named_pipe.hpp"

namespace {

using support::NamedPipe;

using FifoWriter = NamedPipe;

// Opens my_pipe the way a reader does, once the writer waits for one, and
// takes everything the writer sends until it has gone.
std::string read_as_reader(const std::string& fifo, support::Running& writer,
                           support::Result& ended) {
  // Non-blocking, so that the open cannot hang; the writer's open completes all the same.
  const support::Fd reading = support::open_or_fail(fifo, O_RDONLY | O_NONBLOCK);
  ended = writer.finish();
  std::string bytes;
  char buffer[256];
  ssize_t n;
  while ((n = read(reading.get(), buffer, sizeof buffer)) > 0) {
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// Leaves a socket file at path, as a server that has gone would.
void make_socket(const std::string& path) {
  const support::Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
}

const std::string not_a_fifo =
    "Error opening named pipe for writing: open my_pipe: not a named pipe\n";

TEST_F(FifoWriter, MakesTheFifoWaitsForAReaderAndDeliversTheMessage) {
  const struct {
    mode_t umask;
    int mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    std::filesystem::remove(fifo());
    support::Running running(writer({.args = {"ignored"}, .umask = c.umask}));
    // It made my_pipe and now sleeps in its open until a reader comes.
    ASSERT_TRUE(support::blocked_on(running.pid(), SYS_openat, "my_pipe"));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo()));
    EXPECT_EQ(support::mode_of(fifo()), c.mode);

    support::Result r;
    EXPECT_EQ(read_as_reader(fifo(), running, r), support::message);
    EXPECT_EQ(r.outcome(), support::exited(0));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo()));  // left for later runs
  }
}

TEST_F(FifoWriter, UsesAnExistingFifoUnchanged) {
  make_fifo(0600);
  struct stat before {};
  ASSERT_EQ(stat(fifo().c_str(), &before), 0);
  support::Running running(writer({.umask = 0}));
  ASSERT_TRUE(support::blocked_on(running.pid(), SYS_openat, "my_pipe"));
  support::Result r;
  EXPECT_EQ(read_as_reader(fifo(), running, r), support::message);
  EXPECT_EQ(r.outcome(), support::exited(0));
  struct stat after {};
  ASSERT_EQ(stat(fifo().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(support::mode_of(fifo()), 0600);
}

TEST_F(FifoWriter, ReportsWhatItCannotMakeOrOpen) {
  const struct {
    const char* name;
    std::function<void()> make;
    bool unprivileged;
    const char* out;
  } cases[] = {
      {"a directory", [&] { std::filesystem::create_directory(fifo()); }, false,
       "Error opening named pipe for writing: open my_pipe: is a directory\n"},
      {"folder not writable", [&] { chmod(dir.path().c_str(), 0555); }, true,
       "Error creating named pipe: permission denied\n"},
      {"fifo not writable", [&] { make_fifo(0444); }, true,
       "Error opening named pipe for writing: open my_pipe: permission denied\n"},
      {"dangling symbolic link", [&] { std::filesystem::create_symlink(dir / "nowhere", fifo()); },
       false, "Error opening named pipe for writing: open my_pipe: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(fifo());
    c.make();
    const auto before = std::filesystem::symlink_status(fifo()).type();
    const auto r = support::run(writer({.unprivileged = c.unprivileged}));
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(r.outcome(), support::exited(1, c.out));
    EXPECT_EQ(std::filesystem::symlink_status(fifo()).type(), before);  // nothing made
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  }
}

TEST_F(FifoWriter, LeavesAnythingButAFifoUntouched) {
  const std::string content = std::string("someone's data\0 and more\n", 25);
  const std::string file = dir / "file";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string keeps;  // a file whose bytes must stay as they were
  } cases[] = {
      {"regular file", [&] { support::write_file(fifo(), content); }, fifo()},
      {"link to a regular file",
       [&] {
         support::write_file(file, content);
         std::filesystem::create_symlink(file, fifo());
       },
       file},
      {"link to a device", [&] { std::filesystem::create_symlink(make_device(), fifo()); }, ""},
      {"socket", [&] { make_socket(fifo()); }, ""},
  };
  for (const auto& c : cases) {
    // With standard output closed the open gets descriptor 1, where the
    // failure line goes.
    for (const bool stdout_closed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stdout_closed ? ", standard output closed" : ""));
      std::filesystem::remove(fifo());
      std::filesystem::remove(file);
      c.make();
      // Not even opened: whoever watches the file sees nothing happen.
      const support::Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      if (!c.keeps.empty()) {
        ASSERT_GE(inotify_add_watch(watch.get(), c.keeps.c_str(), IN_ALL_EVENTS), 0);
      }
      const auto r =
          support::run(writer({.fds = {{1, stdout_closed ? support::closed : support::capture}}}));
      EXPECT_EQ(r.outcome(), support::exited(1, stdout_closed ? "" : not_a_fifo));
      if (!c.keeps.empty()) {
        char event[4096];
        EXPECT_EQ(read(watch.get(), event, sizeof event), -1) << "my_pipe was touched";
        EXPECT_EQ(support::read_file(c.keeps), content);
        EXPECT_EQ(support::mode_of(c.keeps), 0644);
      }
    }
  }
}

TEST_F(FifoWriter, HandsOffWhateverItsOpensMeet) {
  using Proc = support::Launch::Proc;
  const struct {
    const char* name;
    support::Launch launch;
    bool needs_strace;
    bool needs_proc;
  } cases[] = {
      // The first openat takes hold of the entry to check it; the second waits.
      {"interrupted look", {.strace = support::inject("openat", "error=EINTR", "", "1")}, true},
      {"interrupted wait for a reader",
       {.strace = support::inject("openat", "error=EINTR", "", "2")},
       true},
      // Room for one more descriptor only: the open by name must do.
      {"descriptors for one open only", {.limits = {{RLIMIT_NOFILE, 4}}}},
      // The open by name is the second openat that names my_pipe: the one
      // through /proc names a link.
      {"descriptors for one open only, its wait interrupted",
       {.limits = {{RLIMIT_NOFILE, 4}},
        .strace = support::inject("openat", "error=EINTR", "my_pipe", "2")},
       true},
      {"/proc inaccessible, as an ordinary user",
       {.unprivileged = true, .proc = Proc::hidden},
       false,
       true},
      // Without /proc/self the writer opens the name, and gets descriptor 0,
      // which its O_PATH hold has just let go: a success like any other.
      {"no /proc/self, standard input closed",
       {.fds = {{0, support::closed}}, .proc = Proc::hidden},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_strace && support::leave_out(c.name, support::cannot_inject())) continue;
    if (c.needs_proc && support::leave_out(c.name, support::cannot_replace_proc())) continue;
    std::filesystem::remove(fifo());
    make_fifo(0666);
    support::Running running(writer(c.launch));
    // Our reading end, open from before the writer's open to its end, lets
    // that open complete whenever it comes.
    support::Result r;
    EXPECT_EQ(read_as_reader(fifo(), running, r), support::message);
    EXPECT_EQ(r.outcome(), support::exited(0));
  }
}

TEST_F(FifoWriter, WritesToNothingButTheFifoItChecked) {
  if (const auto why = support::cannot_replace_proc()) GTEST_SKIP() << *why;
  // A /proc that is no procfs: its /proc/self/fd/3, where the writer looks
  // for the FIFO it holds, leads somewhere else. Each case has fresh tmpfs
  // mounts, in a mount namespace of the test's own, on the writer's folder
  // and on another: the first FIFO made on each has the same inode number,
  // so only their file systems tell my_pipe and the other one apart.
  const support::TempDir elsewhere;
  const std::string file = dir / "file";
  const std::string other = dir / "other_fifo";
  const std::string other_elsewhere = elsewhere / "other_fifo";
  const struct {
    const char* name;
    std::string target;
  } cases[] = {
      {"a file beside it", file},
      {"another FIFO beside it", other},
      {"a FIFO elsewhere with my_pipe's inode number", other_elsewhere},
  };
  const auto why = support::in_mount_namespace([&] {
    for (const auto& [name, target] : cases) {
      SCOPED_TRACE(name);
      support::mount_tmpfs(dir.path());
      support::mount_tmpfs(elsewhere.path());
      make_fifo();
      support::Fd other_reading;
      if (target == file) {
        support::write_file(file, "someone's data\n");
      } else {
        ASSERT_EQ(mkfifo(target.c_str(), 0644), 0) << std::strerror(errno);
        other_reading = support::open_or_fail(target, O_RDONLY | O_NONBLOCK);
      }
      struct stat mine {};
      struct stat theirs {};
      ASSERT_EQ(stat(fifo().c_str(), &mine), 0);
      ASSERT_EQ(stat(target.c_str(), &theirs), 0);
      if (target == other_elsewhere && mine.st_ino != theirs.st_ino &&
          support::leave_out(name, "fresh tmpfs mounts do not number their files alike here")) {
        continue;
      }
      const support::Fd reading = support::open_or_fail(fifo(), O_RDONLY | O_NONBLOCK);
      const auto r =
          support::run(writer({.proc = support::Launch::Proc::fake, .proc_fd3 = target}));
      EXPECT_EQ(r.outcome(), support::exited(1, not_a_fifo));
      if (target == file) {
        EXPECT_EQ(support::read_file(file), "someone's data\n");
      } else {
        EXPECT_EQ(support::drain(other_reading.get()), "") << "the other FIFO got bytes";
      }
      EXPECT_EQ(support::drain(reading.get()), "") << "my_pipe got bytes";
    }
  });
  if (why) GTEST_SKIP() << *why;
}

TEST_F(FifoWriter, NeverOpensADevice) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node to watch needs root";
  // A null device of our own, so that no one else's opens show on the watch.
  const std::string device = dir / "null";
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  std::filesystem::create_symlink(device, fifo());
  const support::Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(inotify_add_watch(watch.get(), device.c_str(), IN_ALL_EVENTS), 0);
  const auto r = support::run(writer());
  EXPECT_EQ(r.outcome(), support::exited(1, not_a_fifo));
  char event[4096];
  EXPECT_EQ(read(watch.get(), event, sizeof event), -1) << "the device was opened";
}

// What can take my_pipe's place while fifowriter is at work, each made
// beside it and renamed over it in one step.
class FifoReplaced : public NamedPipe {
 protected:
  const std::string content = "someone's data\n";

  void replace_with(const std::string& kind) {
    const std::string made = dir / "replacement";
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(made.c_str(), 0644), 0) << std::strerror(errno);
      replacement_reading = support::open_or_fail(made, O_RDONLY | O_NONBLOCK);
    }
    if (kind == "file") support::write_file(made, content);
    if (kind == "socket") make_socket(made);
    if (kind == "link to a device") std::filesystem::create_symlink(make_device(), made);
    if (kind == "nothing") {
      ASSERT_EQ(unlink(fifo().c_str()), 0) << std::strerror(errno);
      return;
    }
    ASSERT_EQ(rename(made.c_str(), fifo().c_str()), 0) << std::strerror(errno);
  }
  // Whatever was put there is as it was.
  void expect_untouched(const std::string& kind) {
    if (kind == "file") {
      EXPECT_EQ(support::read_file(fifo()), content);
    } else if (kind == "socket") {
      EXPECT_EQ(std::filesystem::symlink_status(fifo()).type(), std::filesystem::file_type::socket);
    } else if (kind == "fifo") {
      EXPECT_EQ(support::drain(replacement_reading.get()), "") << "the FIFO put there got bytes";
    }
  }

  // Our reader of the FIFO put in my_pipe's place, there before it takes it.
  support::Fd replacement_reading;
};

TEST_F(FifoReplaced, BeforeTheCheckIsRefused) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  for (const std::string kind : {"file", "socket", "link to a device"}) {
    // With standard output closed the open gets descriptor 1, where the
    // failure line would go: into the file itself.
    for (const bool stdout_closed : {false, true}) {
      SCOPED_TRACE(kind + (stdout_closed ? ", standard output closed" : ""));
      std::filesystem::remove(fifo());
      make_fifo();
      // The first look at my_pipe is held back, after createNamedPipe has
      // found the FIFO there.
      support::Running running(
          writer({.fds = {{1, stdout_closed ? support::closed : support::capture}},
                  .strace = support::inject("openat", "delay_enter=500000", "my_pipe")}));
      ASSERT_TRUE(
          support::blocked_on(support::traced_pid(running, "fifowriter"), SYS_openat, "my_pipe"));
      replace_with(kind);
      const auto r = running.finish();
      EXPECT_EQ(r.outcome(), support::exited(1, stdout_closed ? "" : not_a_fifo));
      expect_untouched(kind);
    }
  }
}

TEST_F(FifoReplaced, ByAFifoAfterTheLookIsStillRefused) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  // my_pipe is a file when the writer takes hold of it, and a FIFO by the
  // time it checks what it holds: what it holds is still the file.
  const std::string file = dir / "file";
  support::write_file(file, content);
  ASSERT_EQ(link(file.c_str(), fifo().c_str()), 0) << std::strerror(errno);
  support::Running running(
      writer({.strace = support::inject("openat", "delay_exit=500000", "my_pipe")}));
  ASSERT_TRUE(support::holds_open(support::traced_pid(running, "fifowriter"), "my_pipe"));
  const std::string made = dir / "replacement";
  ASSERT_EQ(mkfifo(made.c_str(), 0644), 0) << std::strerror(errno);
  const support::Fd reading = support::open_or_fail(made, O_RDONLY | O_NONBLOCK);
  ASSERT_EQ(rename(made.c_str(), fifo().c_str()), 0) << std::strerror(errno);
  const auto r = running.finish();
  EXPECT_EQ(r.outcome(), support::exited(1, not_a_fifo));
  EXPECT_EQ(support::read_file(file), content);
  char buffer[64];
  EXPECT_EQ(read(reading.get(), buffer, sizeof buffer), 0) << "the FIFO got bytes";
}

TEST_F(FifoReplaced, AfterTheCheckLeavesTheMessageInTheFifoChecked) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  // The open for writing through /proc, after the check, is held back, and
  // meanwhile something else takes my_pipe's name.
  const struct {
    const char* name;
    const char* fault;
    const char* kind;
  } cases[] = {
      {"held back", "delay_enter=500000", "file"},
      // Interrupted at last, the open through /proc is made again, not one
      // by name, which would lead to the other FIFO.
      {"held back, then interrupted", "error=EINTR:delay_enter=500000", "fifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fifo());
    make_fifo();
    // Our reader, there before the swap: the FIFO has no name afterwards.
    const support::Fd reading = support::open_or_fail(fifo(), O_RDONLY | O_NONBLOCK);
    support::Running running(writer({.strace = support::inject("openat", c.fault, "", "2")}));
    ASSERT_TRUE(support::holds_open(support::traced_pid(running, "fifowriter"), "my_pipe"));
    replace_with(c.kind);
    const auto r = running.finish();
    EXPECT_EQ(r.outcome(), support::exited(0));
    EXPECT_EQ(support::drain(reading.get()), support::message);
    expect_untouched(c.kind);
  }
}

TEST_F(FifoReplaced, WithoutProcIsCheckedAgainAfterTheOpen) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  // The open through /proc fails as it does where /proc is not mounted, and
  // the writer is held for a while after it: then it opens the name itself,
  // and whatever took the FIFO's place by then is opened before it is seen:
  // another FIFO gets the message, anything else is refused.
  const auto no_proc = support::inject("openat", "error=ENOENT:delay_exit=300000", "", "2");
  // Where devices cannot be opened at all, the device's open fails with EACCES.
  struct statvfs fs {};
  std::optional<std::string> no_devices;
  if (statvfs(dir.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NODEV) != 0) {
    no_devices = "the tests' folder is on a file system mounted nodev";
  }
  for (const std::string kind : {"", "fifo", "file", "socket", "link to a device", "nothing"}) {
    SCOPED_TRACE(kind.empty() ? "my_pipe left as it is" : kind);
    if (kind == "link to a device" && support::leave_out(kind, no_devices)) continue;
    std::filesystem::remove(fifo());
    make_fifo();
    const support::Fd reading = support::open_or_fail(fifo(), O_RDONLY | O_NONBLOCK);
    support::Running running(writer({.strace = no_proc}));
    if (!kind.empty()) {
      ASSERT_TRUE(support::holds_open(support::traced_pid(running, "fifowriter"), "my_pipe"));
      replace_with(kind);
    }
    const auto r = running.finish();
    if (kind.empty() || kind == "fifo") {
      // By name, the open takes whatever FIFO is there by then.
      EXPECT_EQ(r.outcome(), support::exited(0));
      EXPECT_EQ(support::drain(kind.empty() ? reading.get() : replacement_reading.get()),
                support::message);
      continue;
    }
    EXPECT_EQ(r.outcome(),
              support::exited(
                  1, kind == "nothing"
                         ? "Error opening named pipe for writing: open my_pipe: no such file or "
                           "directory\n"
                         : not_a_fifo));
    expect_untouched(kind);
  }
}

TEST_F(FifoWriter, ReportsABrokenPipeInsteadOfDying) {
  make_fifo();
  // We are reader and writer at once, so the writer's open completes; a full
  // pipe then holds its write until we close, leaving no reader.
  support::Fd both = support::open_or_fail(fifo(), O_RDWR | O_NONBLOCK);
  support::fill(both.get());
  support::Running running(writer());
  ASSERT_TRUE(support::blocked_on(running.pid(), SYS_write, "my_pipe"));
  both.reset();
  const auto r = running.finish();
  EXPECT_EQ(r.outcome(),
            support::exited(1, "Error writing to named pipe: write my_pipe: broken pipe\n"));
}

TEST_F(FifoWriter, ReportsAWriteThatTakesNothing) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  make_fifo();
  const support::Fd reading = support::open_or_fail(fifo(), O_RDONLY | O_NONBLOCK);
  // -P: the write to my_pipe returns 0; the failure line's write is left alone.
  const auto r = support::run(writer({.strace = support::inject("write", "retval=0", "my_pipe")}));
  EXPECT_EQ(r.outcome(),
            support::exited(1, "Error writing to named pipe: write my_pipe: short write\n"));
}

TEST_F(FifoWriter, KeepsMyPipeOffStandardOutput) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  // With 0 and 1 closed the open for writing gets descriptor 1. Left there,
  // the failure line after a failed write would go into my_pipe, to the
  // reader, instead of to the closed standard output.
  make_fifo();
  const support::Fd reading = support::open_or_fail(fifo(), O_RDONLY | O_NONBLOCK);
  const auto r = support::run(writer({.fds = {{0, support::closed}, {1, support::closed}},
                                      .strace = support::inject("write", "error=EIO", "my_pipe")}));
  EXPECT_EQ(r.outcome(), support::exited(1));
  char buffer[256];
  EXPECT_EQ(read(reading.get(), buffer, sizeof buffer), 0) << "the reader got something";
}

TEST_F(FifoWriter, ReportsAFailedLookOrMove) {
  if (const auto why = support::cannot_inject()) GTEST_SKIP() << *why;
  const struct {
    const char* name;
    std::map<int, support::FdSource> fds;
    std::vector<std::string> strace;
    const char* out;
  } cases[] = {
      {"fstat of my_pipe fails",
       {},
       support::inject("newfstatat", "error=EIO"),
       "Error opening named pipe for writing: open my_pipe: input/output error\n"},
      // The check of what the open for writing gave.
      {"the second fstat fails",
       {},
       support::inject("newfstatat", "error=EIO", "", "2"),
       "Error opening named pipe for writing: open my_pipe: input/output error\n"},
      // With 0 and 2 closed the check takes 0 and the open 2, whose move
      // above 2 then fails.
      {"its move above 2 fails",
       {{0, support::closed}, {2, support::closed}},
       support::inject("fcntl", "error=EMFILE"),
       "Error opening named pipe for writing: open my_pipe: too many open files\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fifo());
    make_fifo();
    const support::Fd reading = support::open_or_fail(fifo(), O_RDONLY | O_NONBLOCK);
    const auto r = support::run(writer({.fds = c.fds, .strace = c.strace}));
    EXPECT_EQ(r.outcome(), support::exited(1, c.out));
  }
}

TEST_F(FifoWriter, MeetsTheReaderWithStandardInputClosed) {
  // Each open then gets descriptor 0, which is a success like any other.
  support::Running writing(writer({.fds = {{0, support::closed}}}));
  ASSERT_TRUE(support::blocked_on(writing.pid(), SYS_openat, "my_pipe"));
  const auto r = support::run(reader({.fds = {{0, support::closed}}}));
  const auto w = writing.finish();
  EXPECT_EQ(r.outcome(), support::exited(0, support::result_line));
  EXPECT_EQ(w.outcome(), support::exited(0));
}

TEST_F(FifoWriter, MeetsTheReaderInEitherOrderRoundAfterRound) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The writer comes first in round 0, as a reader started before my_pipe
    // exists fails at once; whichever comes first waits in its open.
    const bool writer_first = round % 2 == 0;
    support::Running first(writer_first ? writer() : reader());
    ASSERT_TRUE(support::blocked_on(first.pid(), SYS_openat, "my_pipe"));
    support::Running second(writer_first ? reader() : writer());
    auto w = first.finish();
    auto r = second.finish();
    if (!writer_first) std::swap(w, r);
    EXPECT_EQ(w.outcome(), support::exited(0));
    EXPECT_EQ(r.outcome(), support::exited(0, support::result_line));
  }
}

}  // namespace
