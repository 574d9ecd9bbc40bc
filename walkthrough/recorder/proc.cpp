/*
 * Reads process state out of /proc and, for two questions /proc cannot answer, asks the kernel by
 * kcmp and process_vm_readv. The small readers at the top turn a failure into an empty string or
 * list, and the functions built on them pass that on as an empty or default result, so a task that
 * ends midway raises no error. Nothing is kept between calls: each one builds its /proc path from
 * the ids it is given and reads afresh. Two answers taken one after the other can therefore
 * describe different moments of a running process.
 */
#include "proc.hpp"

#include <asm/unistd_64.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace proc {

namespace {

// One read takes at most 4095 bytes, and a longer file is cut there. A file that cannot be opened
// and one that is empty both give "".
std::string read_small(const std::string& path) {
  char buffer[4096];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
  close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::vector<long> numbers_in(const std::string& folder) {
  std::vector<long> out;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    // The whole name must be a number, which drops "." and "..". Order is whatever readdir gives,
    // so callers that need it sorted do that themselves.
    if (end != entry->d_name && *end == 0) out.push_back(n);
  }
  closedir(dir);
  return out;
}

unsigned kind_of(mode_t mode, std::string_view label, unsigned major_number) {
  // The label is tested before the mode, since an anonymous inode need not carry a file type that
  // the switch knows.
  if (label.starts_with("anon_inode:")) return K_ANON;
  switch (mode & S_IFMT) {
    case S_IFIFO:
      // Pipes and named FIFOs share S_IFIFO; the label alone tells them apart.
      return label.starts_with("pipe:[") ? K_PIPE : K_FIFO;
    case S_IFSOCK:
      return K_SOCKET;
    case S_IFCHR:
      // Majors 4 and 5 are the Linux terminals, 136 to 143 the pseudo-terminal slaves: /dev/pts/3
      // is 136:3 and gives K_TTY, /dev/null is 1:3 and gives K_CHR.
      return major_number == 4 || major_number == 5 || (major_number >= 136 && major_number <= 143)
                 ? K_TTY
                 : K_CHR;
    case S_IFBLK:
      return K_BLK;
    case S_IFDIR:
      return K_DIR;
    case S_IFREG:
      return K_FILE;
    default:
      return K_OTHER;
  }
}

}  // namespace

std::vector<int> kept_descriptors(pid_t pid) {
  std::vector<int> out;
  const std::string base = "/proc/" + std::to_string(pid);
  for (const long fd : numbers_in(base + "/fd")) {
    const std::string info = read_small(base + "/fdinfo/" + std::to_string(fd));
    const std::size_t at = info.find("flags:");
    if (at == std::string::npos) continue;
    // The field is octal and starts after the six characters of "flags:"; strtoul skips the blank.
    // On x86-64, 02000001 holds the close-on-exec bit 02000000 and is skipped, while 0100002 is
    // kept.
    const unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
    if (flags & O_CLOEXEC) continue;
    out.push_back(static_cast<int>(fd));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Object object(pid_t pid, int fd) {
  Object seen;
  seen.object.fd = fd;
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof(target));
  struct stat st {};
  // stat follows the link to the open object, where lstat would describe the /proc link itself. On
  // failure the result has just its fd set, and its kind stays 0, which is K_NONE.
  if (n <= 0 || stat(link.c_str(), &st) != 0) return seen;
  seen.path.assign(target, static_cast<std::size_t>(n));
  seen.object.ino = st.st_ino;
  // The kernel's own encoding of a device number, as the BPF program reads it.
  seen.object.dev = static_cast<__u32>((major(st.st_dev) << 20) | minor(st.st_dev));
  seen.object.mode = static_cast<__u16>(st.st_mode);
  seen.object.major = static_cast<__u16>(major(st.st_rdev));
  // The label has to be in path by now, because kind_of reads it; for pipes and sockets it is
  // cleared further down.
  seen.object.kind = static_cast<__u8>(kind_of(st.st_mode, seen.path, major(st.st_rdev)));
  const std::string info =
      read_small("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  const std::size_t at = info.find("flags:");
  if (at != std::string::npos) {
    const unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
    seen.object.flags = static_cast<__u32>(flags);
    // The access mode is a two-bit value and O_RDONLY is 0, so it is masked and compared rather
    // than tested as a bit.
    seen.mode = (flags & O_ACCMODE) == O_RDONLY   ? "read"
                : (flags & O_ACCMODE) == O_WRONLY ? "write"
                                                  : "both";
  }
  // A pipe's, socket's or anonymous inode's label is no path.
  if (seen.object.kind == K_PIPE || seen.object.kind == K_SOCKET) seen.path.clear();
  return seen;
}

bool same_file(pid_t pid, int a, int b) {
  // kcmp gives 0 for the same open file, a positive number for different ones and -1 on error, so
  // a failure counts as not shared.
  return syscall(SYS_kcmp, pid, pid, KCMP_FILE, a, b) == 0;
}

std::vector<pid_t> tasks(pid_t group) {
  std::vector<pid_t> out;
  for (const long tid : numbers_in("/proc/" + std::to_string(group) + "/task")) {
    out.push_back(static_cast<pid_t>(tid));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  // Each thread's children file lists the children of that thread alone, so the whole group has to
  // be walked.
  for (const pid_t tid : tasks(pid)) {
    const std::string text =
        read_small("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children");
    const char* at = text.c_str();
    char* end = nullptr;
    // strtol leaves end at its start when no number is left, which ends the loop: "12 15 " gives
    // 12, then 15, then stops.
    for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
      out.push_back(static_cast<pid_t>(child));
      at = end;
    }
  }
  return out;
}

Sleep sleep_of(pid_t group, pid_t tid) {
  Sleep sleep;
  const std::string base = "/proc/" + std::to_string(group) + "/task/" + std::to_string(tid);
  const std::string stat = read_small(base + "/stat");
  // The command name sits in parentheses and may itself hold spaces or ")". In "7 (a) b) S 1" the
  // last ")" is the right one, and the state S is two characters on.
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos && close + 2 < stat.size()) sleep.state = stat[close + 2];
  sleep.wchan = read_small(base + "/wchan");
  if (sleep.wchan == "0") sleep.wchan.clear();
  return sleep;
}

bool in_call(pid_t group, pid_t tid, __s32& nr, __u64 (&args)[6]) {
  const std::string text =
      read_small("/proc/" + std::to_string(group) + "/task/" + std::to_string(tid) + "/syscall");
  if (text.empty() || text.starts_with("running")) return false;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  // The kernel writes -1 for a task blocked outside a system call. On each false return nr and
  // args are left untouched.
  if (end == text.c_str() || number < 0) return false;
  nr = static_cast<__s32>(number);
  const char* at = end;
  for (__u64& arg : args) {
    // The arguments are hexadecimal with a 0x prefix, which base 16 accepts. Each parse starts
    // where the last one ended.
    arg = std::strtoull(at, &end, 16);
    at = end;
  }
  return true;
}

std::string string_at(pid_t tid, __u64 address, std::size_t most) {
  std::string out(most, '\0');
  iovec local{out.data(), most};
  iovec remote{reinterpret_cast<void*>(address), most};
  ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
  if (n <= 0) {
    // The string may end near the end of a page: a byte at a time is slow but sure.
    out.clear();
    for (std::size_t i = 0; i < most; ++i) {
      char c = 0;
      iovec one{&c, 1};
      iovec from{reinterpret_cast<void*>(address + i), 1};
      // Stops at the terminating zero or at the first byte that cannot be read, keeping what came
      // before; an unreadable address gives "".
      if (process_vm_readv(tid, &one, 1, &from, 1, 0) != 1 || c == 0) break;
      out += c;
    }
    return out;
  }
  // The bytes read may run past the string, so it is cut at the first zero, or at n when there is
  // none.
  out.resize(strnlen(out.data(), static_cast<std::size_t>(n)));
  return out;
}

bool names_descriptor(int nr) {
  switch (nr) {
    case __NR_read:
    case __NR_write:
    case __NR_readv:
    case __NR_writev:
    case __NR_pread64:
    case __NR_pwrite64:
    case __NR_recvfrom:
    case __NR_sendto:
    case __NR_recvmsg:
    case __NR_sendmsg:
    case __NR_recvmmsg:
    case __NR_sendmmsg:
    case __NR_splice:
    case __NR_tee:
    case __NR_vmsplice:
    case __NR_accept:
    case __NR_accept4:
    case __NR_connect:
    case __NR_flock:
    case __NR_epoll_wait:
    case __NR_epoll_pwait:
    case __NR_ioctl:
    case __NR_fcntl:
      return true;
    default:
      return false;
  }
}

}  // namespace proc
