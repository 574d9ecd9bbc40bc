// The calls pipes-trace records (x86-64 numbers), each with how many
// arguments it has and where the BPF program put what it read of them.
#pragma once

#include <asm/unistd_64.h>

#include <array>
#include <cstdint>
#include <string_view>

extern "C" {
#include <linux/types.h>

#include "record.h"
}

namespace calls {

// What s0 and s1 hold for a call, and at which argument they stand.
enum class Text : std::uint8_t {
  none,
  path,   // s0: the path argument, as the call was given it
  bytes,  // s0: the bytes it moved (the first iov's for a vector)
  exec,   // s0: the path argument; s1: argv, NUL after each
};

struct Call {
  int nr;
  std::string_view name;
  std::uint8_t args;
  std::uint32_t interest;
  Text text = Text::none;
  std::int8_t text_arg = -1;  // the argument s0 stands for
};

constexpr std::uint32_t R = I_RECORD;

// Every call the walkthrough's model reads, and those that name a
// descriptor it follows: they mark the descriptor as used.
constexpr std::array table{
    Call{__NR_read, "read", 3, R, Text::bytes, 1},
    Call{__NR_write, "write", 3, R, Text::bytes, 1},
    Call{__NR_pread64, "pread64", 4, R, Text::bytes, 1},
    Call{__NR_pwrite64, "pwrite64", 4, R, Text::bytes, 1},
    Call{__NR_readv, "readv", 3, R, Text::bytes, -1},
    Call{__NR_writev, "writev", 3, R, Text::bytes, -1},
    Call{__NR_preadv, "preadv", 5, R, Text::bytes, -1},
    Call{__NR_pwritev, "pwritev", 5, R, Text::bytes, -1},
    Call{__NR_preadv2, "preadv2", 6, R, Text::bytes, -1},
    Call{__NR_pwritev2, "pwritev2", 6, R, Text::bytes, -1},
    Call{__NR_recvfrom, "recvfrom", 6, R, Text::bytes, 1},
    Call{__NR_sendto, "sendto", 6, R, Text::bytes, 1},
    Call{__NR_recvmsg, "recvmsg", 3, R, Text::bytes, -1},
    Call{__NR_sendmsg, "sendmsg", 3, R, Text::bytes, -1},
    Call{__NR_recvmmsg, "recvmmsg", 5, R, Text::bytes, -1},
    Call{__NR_sendmmsg, "sendmmsg", 4, R, Text::bytes, -1},
    Call{__NR_splice, "splice", 6, R},
    Call{__NR_tee, "tee", 4, R},
    Call{__NR_vmsplice, "vmsplice", 4, R, Text::bytes, -1},
    Call{__NR_sendfile, "sendfile", 4, R},
    Call{__NR_copy_file_range, "copy_file_range", 6, R},
    Call{__NR_pipe, "pipe", 1, R},
    Call{__NR_pipe2, "pipe2", 2, R},
    Call{__NR_socketpair, "socketpair", 4, R},
    Call{__NR_socket, "socket", 3, R},
    Call{__NR_accept, "accept", 3, R},
    Call{__NR_accept4, "accept4", 4, R},
    Call{__NR_connect, "connect", 3, R},
    Call{__NR_shutdown, "shutdown", 2, R},
    Call{__NR_open, "open", 3, R, Text::path, 0},
    Call{__NR_creat, "creat", 2, R, Text::path, 0},
    Call{__NR_openat, "openat", 4, R, Text::path, 1},
    Call{__NR_openat2, "openat2", 4, R, Text::path, 1},
    Call{__NR_mknod, "mknod", 3, R, Text::path, 0},
    Call{__NR_mknodat, "mknodat", 4, R, Text::path, 1},
    Call{__NR_chdir, "chdir", 1, R, Text::path, 0},
    Call{__NR_fchdir, "fchdir", 1, R},
    Call{__NR_close, "close", 1, R | I_FD0_BEFORE},
    Call{__NR_close_range, "close_range", 3, R},
    Call{__NR_dup, "dup", 1, R},
    Call{__NR_dup2, "dup2", 2, R | I_FD1_BEFORE},
    Call{__NR_dup3, "dup3", 3, R | I_FD1_BEFORE},
    Call{__NR_fcntl, "fcntl", 3, R},
    Call{__NR_ioctl, "ioctl", 3, R},
    Call{__NR_fstat, "fstat", 2, R},
    Call{__NR_newfstatat, "newfstatat", 4, R, Text::path, 1},
    Call{__NR_lseek, "lseek", 3, R},
    Call{__NR_ftruncate, "ftruncate", 2, R},
    Call{__NR_flock, "flock", 2, R},
    Call{__NR_clone, "clone", 5, R},
    Call{__NR_clone3, "clone3", 2, R},
    Call{__NR_fork, "fork", 0, R},
    Call{__NR_vfork, "vfork", 0, R},
    Call{__NR_unshare, "unshare", 1, R},
    Call{__NR_execve, "execve", 3, R, Text::exec, 0},
    Call{__NR_execveat, "execveat", 5, R, Text::exec, 1},
    Call{__NR_exit, "exit", 1, R | I_NO_RETURN},
    Call{__NR_exit_group, "exit_group", 1, R | I_NO_RETURN},
    Call{__NR_wait4, "wait4", 4, R},
    Call{__NR_waitid, "waitid", 5, R},
    Call{__NR_kill, "kill", 2, R},
    Call{__NR_tkill, "tkill", 2, R},
    Call{__NR_tgkill, "tgkill", 3, R},
    Call{__NR_rt_sigaction, "rt_sigaction", 4, R},
    Call{__NR_rt_sigprocmask, "rt_sigprocmask", 4, R},
    Call{__NR_pidfd_open, "pidfd_open", 2, R},
    Call{__NR_pidfd_getfd, "pidfd_getfd", 3, R},
    Call{__NR_pidfd_send_signal, "pidfd_send_signal", 4, R},
    Call{__NR_eventfd2, "eventfd2", 2, R},
    Call{__NR_epoll_create1, "epoll_create1", 1, R},
    Call{__NR_signalfd4, "signalfd4", 4, R},
    Call{__NR_timerfd_create, "timerfd_create", 2, R},
    Call{__NR_memfd_create, "memfd_create", 2, R},
    Call{__NR_restart_syscall, "restart_syscall", 0, R},
    Call{__NR_rt_sigreturn, "rt_sigreturn", 0, R},
    // Calls that sleep: where a task still sleeps in one at the stop, its
    // start is known.
    Call{__NR_poll, "poll", 3, R},
    Call{__NR_ppoll, "ppoll", 5, R},
    Call{__NR_select, "select", 5, R},
    Call{__NR_pselect6, "pselect6", 6, R},
    Call{__NR_epoll_wait, "epoll_wait", 4, R},
    Call{__NR_epoll_pwait, "epoll_pwait", 6, R},
    Call{__NR_nanosleep, "nanosleep", 2, R},
    Call{__NR_clock_nanosleep, "clock_nanosleep", 4, R},
    Call{__NR_pause, "pause", 0, R},
    Call{__NR_rt_sigsuspend, "rt_sigsuspend", 2, R},
    Call{__NR_rt_sigtimedwait, "rt_sigtimedwait", 4, R},
    // Too frequent to record: named where a task sleeps in one at the stop.
    Call{__NR_futex, "futex", 6, 0},
};

[[nodiscard]] constexpr const Call* find(int nr) {
  for (const Call& call : table) {
    if (call.nr == nr) return &call;
  }
  return nullptr;
}

}  // namespace calls
