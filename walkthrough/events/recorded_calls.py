"""Each call of the recorder's text form with its arguments and result
spelt as strace -y spells them (spelling.py has the names): the fields of
the Event that strace's reader would have made of the same call. One
function per kind of call; `arguments` picks it."""

from typing import Callable, Dict, List

from . import spelling as sp
from .spelling import (Fd, Record, Text, Value, int32, fd_text, flag_names, label_text,
                       pointer, quoted, signal_name)


def _text(value: Value) -> str:
    if isinstance(value, Text):
        return quoted(value.data, value.cut)
    return pointer(value)


class Spelling:
    """What each call's arguments look like; `cwd(pid)` gives the folder
    AT_FDCWD stands for."""

    def __init__(self, cwd: Callable[[int], str]):
        self.cwd = cwd

    def dirfd(self, r: Record, value: Value) -> str:
        if isinstance(value, int) and int32(value) == -100:
            folder = self.cwd(r.pid)
            return f"AT_FDCWD<{label_text(folder)}>" if folder else "AT_FDCWD"
        return fd_text(value)

    def arguments(self, r: Record) -> str:
        spell = _CALLS.get(r.name)
        if spell is not None:
            return spell(self, r)
        # Any other call: its first argument a descriptor, the rest as numbers.
        parts = [fd_text(r.arg(0))] + [_number(a) for a in r.args[1:]]
        return ", ".join(parts)


def _number(value: Value) -> str:
    if isinstance(value, Fd):
        return fd_text(value)
    if isinstance(value, int):
        signed = int32(value) if value < (1 << 32) else value
        return str(signed) if -4096 < signed < 1 << 20 else hex(value)
    return _text(value)


# --- The calls ------------------------------------------------------------------------

def _rw(s: Spelling, r: Record) -> str:
    tail = [str(r.int_arg(2))] + ([str(r.int_arg(3))] if r.name in ("pread64", "pwrite64")
                                  else [])
    if r.name in ("recvfrom", "sendto"):
        tail = [str(r.int_arg(2)), flag_names(r.int_arg(3), sp.MSG_FLAGS),
                pointer(r.arg(4)), pointer(r.arg(5)) if r.name == "recvfrom" else
                str(r.int_arg(5))]
    return ", ".join([fd_text(r.arg(0)), _text(r.arg(1))] + tail)


def _iovec(r: Record) -> str:
    lengths = r.extras.get("iov", [])
    data = r.extras.get("data", Text(b""))
    parts = []
    for i, length in enumerate(lengths):
        if not isinstance(length, int):
            parts.append("...")
            continue
        base = _text(data) if i == 0 else '""...'
        parts.append(f"{{iov_base={base}, iov_len={length}}}")
    return "[" + ", ".join(parts) + "]"


def _vector(s: Spelling, r: Record) -> str:
    parts = [fd_text(r.arg(0)), _iovec(r), str(r.int_arg(2))]
    if r.name in ("preadv", "pwritev", "preadv2", "pwritev2"):
        parts.append(str(r.int_arg(3)))
    if r.name in ("preadv2", "pwritev2", "vmsplice"):
        parts.append(flag_names(r.int_arg(5 if r.name != "vmsplice" else 3), sp.SPLICE_FLAGS))
    return ", ".join(parts)


def _msghdr(r: Record) -> str:
    control = ""
    rights = r.extras.get("rights")
    length = r.extras.get("controllen", 0)
    if isinstance(rights, list) and rights:
        data = ", ".join(fd_text(f) for f in rights)
        control = (f"[{{cmsg_len={16 + 4 * len(rights)}, cmsg_level=SOL_SOCKET, "
                   f"cmsg_type=SCM_RIGHTS, cmsg_data=[{data}]}}]")
    elif length:
        control = "0x0"
    flags = r.extras.get("msg_flags", 0)
    iov = _iovec(r)
    return (f"{{msg_name=NULL, msg_namelen=0, msg_iov={iov}, msg_iovlen={len(r.extras.get('iov', []))}"
            + (f", msg_control={control}" if control else "") +
            f", msg_controllen={length}, msg_flags={flag_names(flags, sp.MSG_FLAGS)}}}")


def _message(s: Spelling, r: Record) -> str:
    header = _msghdr(r)
    if r.name in ("sendmmsg", "recvmmsg"):
        header = f"[{{msg_hdr={header}, msg_len={r.extras.get('msg_len', 0)}}}]"
        return ", ".join([fd_text(r.arg(0)), header, str(r.int_arg(2)),
                          flag_names(r.int_arg(3), sp.MSG_FLAGS)] +
                         (["NULL"] if r.name == "recvmmsg" else []))
    return ", ".join([fd_text(r.arg(0)), header, flag_names(r.int_arg(2), sp.MSG_FLAGS)])


def _ends(r: Record, at: int) -> str:
    value = r.arg(at)
    if isinstance(value, list):
        return "[" + ", ".join(fd_text(v) for v in value) + "]"
    return pointer(value)


def _pipe(s: Spelling, r: Record) -> str:
    ends = _ends(r, 0)
    if r.name == "pipe":
        return ends
    return f"{ends}, {flag_names(r.int_arg(1), sp.OPEN_FLAGS)}"


def _socket_type(value: int) -> str:
    kind = sp.SOCK_TYPES.get(value & 0xF, str(value & 0xF))
    rest = flag_names(value & ~0xF, sp.SOCK_FLAGS, "")
    return kind + ("|" + rest if rest else "")


def _socketpair(s: Spelling, r: Record) -> str:
    return ", ".join([sp.FAMILIES.get(r.int_arg(0), str(r.int_arg(0))),
                      _socket_type(r.int_arg(1)), str(r.int_arg(2)), _ends(r, 3)])


def _socket(s: Spelling, r: Record) -> str:
    return ", ".join([sp.FAMILIES.get(r.int_arg(0), str(r.int_arg(0))),
                      _socket_type(r.int_arg(1)), str(r.int_arg(2))])


def _accept(s: Spelling, r: Record) -> str:
    parts = [fd_text(r.arg(0)), pointer(r.arg(1)), pointer(r.arg(2))]
    if r.name == "accept4":
        parts.append(flag_names(r.int_arg(3), sp.SOCK_FLAGS))
    return ", ".join(parts)


def _open_tail(flags: int, mode: int) -> List[str]:
    out = [sp.open_flags(flags)]
    if flags & 0o100 or flags & 0o20000000:  # O_CREAT, O_TMPFILE: the mode counts
        out.append(f"{mode & 0o7777:04o}")
    return out


def _open(s: Spelling, r: Record) -> str:
    if r.name == "creat":
        return f"{_text(r.arg(0))}, {r.int_arg(1) & 0o7777:04o}"
    if r.name == "open":
        return ", ".join([_text(r.arg(0))] + _open_tail(r.int_arg(1), r.int_arg(2)))
    head = [s.dirfd(r, r.arg(0)), _text(r.arg(1))]
    if r.name == "openat2":
        how = r.extras.get("how", [0, 0, 0])
        flags, mode, resolve = (list(how) + [0, 0, 0])[:3]
        return ", ".join(head + [f"{{flags={sp.open_flags(flags)}, mode={mode:04o}, "
                                 f"resolve={flag_names(resolve, ())}}}", str(r.int_arg(3))])
    return ", ".join(head + _open_tail(r.int_arg(2), r.int_arg(3)))


def _mknod(s: Spelling, r: Record) -> str:
    at = r.name == "mknodat"
    head = [s.dirfd(r, r.arg(0))] if at else []
    mode = r.int_arg(2 if at else 1)
    parts = head + [_text(r.arg(1 if at else 0)), sp.mode_text(mode)]
    if mode & 0o170000 in (0o20000, 0o60000):
        parts.append(f"makedev({r.int_arg(3 if at else 2) >> 8:#x}, "
                     f"{r.int_arg(3 if at else 2) & 0xFF:#x})")
    return ", ".join(parts)


def _dup(s: Spelling, r: Record) -> str:
    parts = [fd_text(r.arg(0))]
    if r.name in ("dup2", "dup3"):
        replaced = r.extras.get("replaced")
        parts.append(fd_text(replaced) if isinstance(replaced, Fd) else str(r.int_arg(1)))
    if r.name == "dup3":
        parts.append(flag_names(r.int_arg(2), sp.OPEN_FLAGS))
    return ", ".join(parts)


def _fcntl(s: Spelling, r: Record) -> str:
    command = r.int_arg(1)
    name = sp.FCNTL.get(command, hex(command))
    parts = [fd_text(r.arg(0)), name]
    arg = r.int_arg(2)
    if command == 2:
        parts.append("FD_CLOEXEC" if arg == 1 else str(arg))
    elif command == 4:
        parts.append(sp.open_flags(arg))
    elif command in (0, 1030, 1031, 1024, 8):
        parts.append(str(int32(arg)))
    elif command not in (1, 3, 9, 1025, 1032, 1034):
        parts.append(pointer(arg))
    return ", ".join(parts)


def _ioctl(s: Spelling, r: Record) -> str:
    request = r.int_arg(1) & 0xFFFFFFFF
    name = sp.IOCTLS.get(request, hex(request))
    parts = [fd_text(r.arg(0)), name]
    if request == 0x5421:
        parts.append(f"[{r.extras.get('on', 0)}]")
    elif request not in (0x5450, 0x5451):
        parts.append(pointer(r.arg(2)))
    return ", ".join(parts)


def _stat_of(r: Record) -> str:
    mode = r.extras.get("st_mode")
    if not isinstance(mode, int) or r.result != 0:
        return pointer(r.arg(1 if r.name == "fstat" else 2))
    return f"{{st_mode={sp.mode_text(mode)}, ...}}"


def _fstat(s: Spelling, r: Record) -> str:
    return f"{fd_text(r.arg(0))}, {_stat_of(r)}"


def _newfstatat(s: Spelling, r: Record) -> str:
    return ", ".join([s.dirfd(r, r.arg(0)), _text(r.arg(1)), _stat_of(r),
                      flag_names(r.int_arg(3), sp.AT_FLAGS)])


def _lseek(s: Spelling, r: Record) -> str:
    return ", ".join([fd_text(r.arg(0)), str(r.int_arg(1)),
                      sp.WHENCE.get(r.int_arg(2), str(r.int_arg(2)))])


def _close_range(s: Spelling, r: Record) -> str:
    return ", ".join([str(r.int_arg(0) & 0xFFFFFFFF), str(r.int_arg(1) & 0xFFFFFFFF),
                      flag_names(r.int_arg(2), sp.CLOSE_RANGE_FLAGS)])


def clone_flags(value: int) -> str:
    """clone's flags with its exit signal named, as strace shows them."""
    signal = value & 0xFF
    rest = flag_names(value & ~0xFF, sp.CLONE_FLAGS, "")
    parts = ([rest] if rest else []) + ([signal_name(signal)] if signal else [])
    return "|".join(parts) or "0"


def _clone(s: Spelling, r: Record) -> str:
    flags = r.int_arg(0)
    parts = [f"child_stack={pointer(r.arg(1))}", f"flags={clone_flags(flags)}"]
    pidfd = r.extras.get("pidfd")
    if flags & 0x1000 and isinstance(pidfd, Fd):
        parts.append(f"parent_tid=[{fd_text(pidfd)}]")
    elif flags & 0x100000:
        parts.append(f"parent_tid={pointer(r.arg(2))}")
    if flags & 0x1200000:
        parts.append(f"child_tidptr={pointer(r.arg(3))}")
    if flags & 0x80000:
        parts.append(f"tls={pointer(r.arg(4))}")
    return ", ".join(parts)


def _clone3(s: Spelling, r: Record) -> str:
    flags = r.extras.get("flags", 0)
    flags = flags if isinstance(flags, int) else 0
    exit_signal = r.extras.get("exit_signal", 0)
    exit_signal = exit_signal if isinstance(exit_signal, int) else 0
    fields = [f"flags={flag_names(flags, sp.CLONE_FLAGS)}"]
    if flags & 0x1200000:  # CLONE_CHILD_SETTID, CLONE_CHILD_CLEARTID
        fields.append(f"child_tid={pointer(r.extras.get('child_tid', 0))}")
    fields.append(f"exit_signal={signal_name(exit_signal) if exit_signal else 0}")
    for name in ("stack", "stack_size"):
        if r.extras.get(name):
            fields.append(f"{name}={pointer(r.extras[name])}")
    if flags & 0x80000:  # CLONE_SETTLS
        fields.append(f"tls={pointer(r.extras.get('tls', 0))}")
    head = "{" + ", ".join(fields) + "}"
    pidfd = r.extras.get("pidfd")
    returned = []
    if flags & 0x1000 and isinstance(pidfd, Fd):
        returned.append(f"pidfd=[{fd_text(pidfd)}]")
    if flags & 0x100000 and isinstance(r.result, int) and r.result > 0:
        returned.append(f"parent_tid=[{r.result}]")
    if returned:
        head += " => {" + ", ".join(returned) + "}"
    return f"{head}, {r.int_arg(1)}"


def _argv(value: Value) -> str:
    if isinstance(value, list):
        return "[" + ", ".join(_text(v) for v in value) + "]"
    return pointer(value)


def _exec(s: Spelling, r: Record) -> str:
    at = r.name == "execveat"
    path = r.extras.get("file", r.arg(1 if at else 0))
    argv = r.extras.get("argv", r.arg(2 if at else 1))
    envp = f"{pointer(r.arg(3 if at else 2))} /* {r.extras.get('envc', 0)} vars */"
    parts = ([s.dirfd(r, r.arg(0))] if at else []) + [_text(path), _argv(argv), envp]
    if at:
        parts.append(flag_names(r.int_arg(4), sp.AT_FLAGS))
    return ", ".join(parts)


def wait_status(status: int) -> str:
    """A wait status as strace decodes it."""
    if status & 0x7F == 0:
        return f"[{{WIFEXITED(s) && WEXITSTATUS(s) == {status >> 8 & 0xFF}}}]"
    if status & 0xFF == 0x7F:
        return f"[{{WIFSTOPPED(s) && WSTOPSIG(s) == {signal_name(status >> 8 & 0xFF)}}}]"
    if status == 0xFFFF:
        return "[{WIFCONTINUED(s)}]"
    core = " && WCOREDUMP(s)" if status & 0x80 else ""
    return f"[{{WIFSIGNALED(s) && WTERMSIG(s) == {signal_name(status & 0x7F)}{core}}}]"


def _wait4(s: Spelling, r: Record) -> str:
    status = r.extras.get("status")
    shown = wait_status(status) if isinstance(status, int) else pointer(r.arg(1))
    return ", ".join([str(int32(r.int_arg(0))), shown, flag_names(r.int_arg(2), sp.WAIT_FLAGS),
                      pointer(r.arg(3))])


def siginfo(signo: int, code: int, pid: int, uid: int, status: int) -> str:
    """A siginfo as strace writes it, for a child's end or a sent signal."""
    if signo == 17:
        shown = str(status) if code in (1,) else signal_name(status)
        return (f"{{si_signo=SIGCHLD, si_code={sp.CHILD_CODES.get(code, code)}, si_pid={pid}, "
                f"si_uid={uid}, si_status={shown}, si_utime=0, si_stime=0}}")
    if not signo:
        return "{}"
    return (f"{{si_signo={signal_name(signo)}, si_code={sp.SI_CODES.get(code, code)}, "
            f"si_pid={pid}, si_uid={uid}}}")


def _waitid(s: Spelling, r: Record) -> str:
    info = r.extras.get("si")
    shown = siginfo(*[int(v) for v in info]) if isinstance(info, list) and len(info) == 5 \
        else pointer(r.arg(2))
    idtype = r.int_arg(0)
    who = fd_text(r.arg(1)) if idtype == 3 else str(int32(r.int_arg(1)))
    return ", ".join([sp.IDTYPES.get(idtype, str(idtype)), who, shown,
                      flag_names(r.int_arg(3), sp.WAIT_FLAGS), pointer(r.arg(4))])


def _kill(s: Spelling, r: Record) -> str:
    if r.name == "tgkill":
        return f"{int32(r.int_arg(0))}, {int32(r.int_arg(1))}, {signal_name(r.int_arg(2))}"
    return f"{int32(r.int_arg(0))}, {signal_name(r.int_arg(1))}"


def _action(words: Value) -> str:
    if not isinstance(words, list) or len(words) != 4:
        return "NULL"
    handler, flags, restorer, mask = (int(w) for w in words)
    name = {0: "SIG_DFL", 1: "SIG_IGN"}.get(handler, hex(handler))
    text = f"{{sa_handler={name}, sa_mask={sp.signal_set(mask)}, " \
           f"sa_flags={flag_names(flags, sp.SA_FLAGS)}"
    if flags & 0x04000000:
        text += f", sa_restorer={hex(restorer)}"
    return text + "}"


def _sigaction(s: Spelling, r: Record) -> str:
    new = _action(r.extras["act"]) if "act" in r.extras else pointer(r.arg(1))
    old = _action(r.extras["old"]) if "old" in r.extras else pointer(r.arg(2))
    return f"{signal_name(r.int_arg(0))}, {new}, {old}, {r.int_arg(3)}"


def _sigprocmask(s: Spelling, r: Record) -> str:
    new = sp.signal_set(r.extras["set"]) if isinstance(r.extras.get("set"), int) \
        else pointer(r.arg(1))
    old = sp.signal_set(r.extras["old"]) if isinstance(r.extras.get("old"), int) \
        else pointer(r.arg(2))
    return ", ".join([sp.SIGPROCMASK.get(r.int_arg(0), str(r.int_arg(0))), new, old,
                      str(r.int_arg(3))])


def _splice(s: Spelling, r: Record) -> str:
    if r.name == "splice":
        return ", ".join([fd_text(r.arg(0)), pointer(r.arg(1)), fd_text(r.arg(2)),
                          pointer(r.arg(3)), str(r.int_arg(4)),
                          flag_names(r.int_arg(5), sp.SPLICE_FLAGS)])
    if r.name == "tee":
        return ", ".join([fd_text(r.arg(0)), fd_text(r.arg(1)), str(r.int_arg(2)),
                          flag_names(r.int_arg(3), sp.SPLICE_FLAGS)])
    if r.name == "sendfile":
        return ", ".join([fd_text(r.arg(0)), fd_text(r.arg(1)), pointer(r.arg(2)),
                          str(r.int_arg(3))])
    return ", ".join([fd_text(r.arg(0)), pointer(r.arg(1)), fd_text(r.arg(2)),
                      pointer(r.arg(3)), str(r.int_arg(4)), str(r.int_arg(5))])


def _pidfd(s: Spelling, r: Record) -> str:
    if r.name == "pidfd_open":
        return f"{r.int_arg(0)}, {r.int_arg(1)}"
    if r.name == "pidfd_send_signal":
        return f"{fd_text(r.arg(0))}, {signal_name(r.int_arg(1))}, {pointer(r.arg(2))}, " \
               f"{r.int_arg(3)}"
    return f"{fd_text(r.arg(0))}, {r.int_arg(1)}, {r.int_arg(2)}"


def _unshare(s: Spelling, r: Record) -> str:
    return flag_names(r.int_arg(0), sp.CLONE_FLAGS)


def _path_only(s: Spelling, r: Record) -> str:
    return _text(r.arg(0))


def _none(s: Spelling, r: Record) -> str:
    return ""


def _exit(s: Spelling, r: Record) -> str:
    return str(int32(r.int_arg(0)))


def _sigreturn(s: Spelling, r: Record) -> str:
    return "{mask=[]}"


_CALLS: Dict[str, Callable[[Spelling, Record], str]] = {
    **dict.fromkeys(("read", "write", "pread64", "pwrite64", "recvfrom", "sendto"), _rw),
    **dict.fromkeys(("readv", "writev", "preadv", "pwritev", "preadv2", "pwritev2",
                     "vmsplice"), _vector),
    **dict.fromkeys(("sendmsg", "recvmsg", "sendmmsg", "recvmmsg"), _message),
    "pipe": _pipe, "pipe2": _pipe, "socketpair": _socketpair, "socket": _socket,
    "accept": _accept, "accept4": _accept,
    **dict.fromkeys(("open", "creat", "openat", "openat2"), _open),
    "mknod": _mknod, "mknodat": _mknod, "chdir": _path_only,
    "dup": _dup, "dup2": _dup, "dup3": _dup, "fcntl": _fcntl, "ioctl": _ioctl,
    "fstat": _fstat, "newfstatat": _newfstatat, "lseek": _lseek, "close_range": _close_range,
    "clone": _clone, "clone3": _clone3, "fork": _none, "vfork": _none,
    "execve": _exec, "execveat": _exec, "exit": _exit, "exit_group": _exit,
    "wait4": _wait4, "waitid": _waitid, "kill": _kill, "tkill": _kill, "tgkill": _kill,
    "rt_sigaction": _sigaction, "rt_sigprocmask": _sigprocmask,
    **dict.fromkeys(("splice", "tee", "sendfile", "copy_file_range"), _splice),
    "pidfd_open": _pidfd, "pidfd_getfd": _pidfd, "pidfd_send_signal": _pidfd,
    "unshare": _unshare, "restart_syscall": _none, "rt_sigreturn": _sigreturn,
}
