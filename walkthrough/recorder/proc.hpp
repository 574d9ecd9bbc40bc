// What /proc says of the command's processes: the descriptors it was
// given before its exec, and, at the stop, where each task sleeps.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <linux/types.h>

#include "record.h"
}

namespace proc {

struct Object {
  fd_obj object{};
  std::string path;           // its label: a path, "pipe:[5]", "anon_inode:[pidfd]"
  const char* mode = "both";  // how it is open: read, write or both
};

// The descriptors of `pid` that an exec keeps: those not close-on-exec.
[[nodiscard]] std::vector<int> kept_descriptors(pid_t pid);
// The object behind a descriptor, as stat and fdinfo show it.
[[nodiscard]] Object object(pid_t pid, int fd);
// The two descriptors share one open file (kcmp).
[[nodiscard]] bool same_file(pid_t pid, int a, int b);
[[nodiscard]] std::vector<pid_t> tasks(pid_t group);
[[nodiscard]] std::vector<pid_t> children(pid_t pid);

struct Sleep {
  char state = '?';   // R, S, D, T...
  std::string wchan;  // where in the kernel it sleeps, "" where it does not
};
[[nodiscard]] Sleep sleep_of(pid_t group, pid_t tid);
// The call a task is in, from /proc/PID/task/TID/syscall; false where it
// is in none (running in user space, or gone).
[[nodiscard]] bool in_call(pid_t group, pid_t tid, __s32& nr, __u64 (&args)[6]);
// A string in the task's memory, up to `most` bytes.
[[nodiscard]] std::string string_at(pid_t tid, __u64 address, std::size_t most);
// The call's first argument is a descriptor.
[[nodiscard]] bool names_descriptor(int nr);

}  // namespace proc
