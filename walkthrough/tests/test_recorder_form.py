"""The eBPF recorder's text form read into events: each record gives the
Event that strace's reader makes of strace's line for the same call, so
that the model reads both sources alike; strings and paths keep every
byte; a line the recorder does not write is refused with its number."""

import json
import unittest

import recorded  # noqa: F401 (puts the code on the path)
from recorded import reader

from walkthrough.events import recorded as form  # noqa: E402

HEAD = form.HEADER + json.dumps({"version": 1, "clock": "monotonic", "root": 7,
                                 "cwd": "/t", "lost": 0}) + "\n"
FIELDS = ("kind", "name", "args", "result", "value", "label", "errno", "pending", "status",
          "core")

# (record, strace's line for the same call), each of pid 7 at 1.000000.
CASES = [
    ('call pipe2 [3@pipe:5,4@pipe:5] 524288 = 0 took=0.000002',
     'pipe2([3<pipe:[5]>, 4<pipe:[5]>], O_CLOEXEC) = 0'),
    ('call pipe2 [3@pipe+direct:5,4@pipe+direct:5] 16384 = 0',
     'pipe2([3<pipe:[5]>, 4<pipe:[5]>], O_DIRECT) = 0'),
    ('call socketpair 1 524289 0 [3@socket/stream:10,4@socket/stream:11] = 0',
     'socketpair(AF_UNIX, SOCK_STREAM|SOCK_CLOEXEC, 0, [3<socket:[10]>, 4<socket:[11]>]) = 0'),
    ('call openat 4294967196 "my_pipe" 0 0 = 3@fifo:9:"/t/my_pipe"',
     'openat(AT_FDCWD</t>, "my_pipe", O_RDONLY) = 3</t/my_pipe>'),
    ('call openat 4294967196 "f" 577 420 = 4@file:8:"/t/f"',
     'openat(AT_FDCWD</t>, "f", O_WRONLY|O_CREAT|O_TRUNC, 0644) = 4</t/f>'),
    ('call openat 4294967196 "nope" 524288 0 = -2 ENOENT',
     'openat(AT_FDCWD</t>, "nope", O_RDONLY|O_CLOEXEC) = -1 ENOENT (No such file or directory)'),
    ('call openat2 4294967196 "f" 140733193388032 24 how=[0x80001,0x0,0x0] = 3@file:8:"/t/f"',
     'openat2(AT_FDCWD</t>, "f", {flags=O_WRONLY|O_CLOEXEC, mode=0000, resolve=0}, 24) = '
     '3</t/f>'),
    ('call mknodat 4294967196 "my_pipe" 4534 0 = 0',
     'mknodat(AT_FDCWD</t>, "my_pipe", S_IFIFO|0666) = 0'),
    ('call dup2 4@pipe:5 1 replaced=1@tty:3:"/dev/pts/0" = 1@pipe:5',
     'dup2(4<pipe:[5]>, 1</dev/pts/0>) = 1<pipe:[5]>'),
    ('call dup3 4@pipe:5 9 524288 = 9@pipe:5',
     'dup3(4<pipe:[5]>, 9, O_CLOEXEC) = 9<pipe:[5]>'),
    ('call close 3@pipe:5 = 0', 'close(3<pipe:[5]>) = 0'),
    ('call close 9 = -9 EBADF', 'close(9) = -1 EBADF (Bad file descriptor)'),
    ('call close_range 3 4294967295 4 = 0', 'close_range(3, 4294967295, CLOSE_RANGE_CLOEXEC) = 0'),
    ('call fcntl 3@pipe:5 1030 10 = 10@pipe:5',
     'fcntl(3<pipe:[5]>, F_DUPFD_CLOEXEC, 10) = 10<pipe:[5]>'),
    ('call fcntl 3@pipe:5 2 1 = 0', 'fcntl(3<pipe:[5]>, F_SETFD, FD_CLOEXEC) = 0'),
    ('call fcntl 3@pipe:5 4 2048 = 0', 'fcntl(3<pipe:[5]>, F_SETFL, O_RDONLY|O_NONBLOCK) = 0'),
    ('call fcntl 3@pipe:5 3 0 = 2048', 'fcntl(3<pipe:[5]>, F_GETFL) = 0x800 (flags O_RDONLY|O_NONBLOCK)'),
    ('call fcntl 3@pipe:5 1031 65536 = 65536', 'fcntl(3<pipe:[5]>, F_SETPIPE_SZ, 65536) = 65536'),
    ('call ioctl 3@pipe:5 21584 0 = 0', 'ioctl(3<pipe:[5]>, FIONCLEX) = 0'),
    ('call ioctl 3@pipe:5 21585 0 = 0', 'ioctl(3<pipe:[5]>, FIOCLEX) = 0'),
    ('call ioctl 3@pipe:5 21537 140 on=1 = 0', 'ioctl(3<pipe:[5]>, FIONBIO, [1]) = 0'),
    ('call write 1@pipe:5 "a\\"\\\\\\n\\x00\\x1b9\\xc3\\xa9\\x017" 11 = 11',
     'write(1<pipe:[5]>, "a\\"\\\\\\n\\0\\339\\303\\251\\0017", 11) = 11'),
    ('call read 0@pipe:5 "hi\\n" 131072 = 3', 'read(0<pipe:[5]>, "hi\\n", 131072) = 3'),
    ('call read 0@file:2:"/t/f" ""... 4096 = 4096',
     'read(0</t/f>, ""..., 4096) = 4096'),
    ('call writev 1@pipe:5 140 2 iov=[2,3] data="ab" = 5',
     'writev(1<pipe:[5]>, [{iov_base="ab", iov_len=2}, {iov_base=""..., iov_len=3}], 2) = 5'),
    ('call sendmsg 3@socket/stream:10 140 0 iov=[1] data="x" msg_flags=0x0 controllen=24 '
     'rights=[5@pipe:6,6@pipe:6] = 1',
     'sendmsg(3<socket:[10]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
     'iov_len=1}], msg_iovlen=1, msg_control=[{cmsg_len=24, cmsg_level=SOL_SOCKET, '
     'cmsg_type=SCM_RIGHTS, cmsg_data=[5<pipe:[6]>, 6<pipe:[6]>]}], msg_controllen=24, '
     'msg_flags=0}, 0) = 1'),
    ('call recvmsg 4@socket/stream:11 140 1073741824 iov=[10] data="x" msg_flags=0x8 '
     'controllen=20 rights=[7@pipe:6] = 1',
     'recvmsg(4<socket:[11]>, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="x", '
     'iov_len=10}], msg_iovlen=1, msg_control=[{cmsg_len=20, cmsg_level=SOL_SOCKET, '
     'cmsg_type=SCM_RIGHTS, cmsg_data=[7<pipe:[6]>]}], msg_controllen=20, '
     'msg_flags=MSG_CTRUNC}, MSG_CMSG_CLOEXEC) = 1'),
    ('call splice 3@pipe:5 0 4@pipe:6 0 65536 1 = 10',
     'splice(3<pipe:[5]>, NULL, 4<pipe:[6]>, NULL, 65536, SPLICE_F_MOVE) = 10'),
    ('call clone 18874385 0 0 140 0 = 8',
     'clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, '
     'child_tidptr=0x8c) = 8'),
    ('call clone3 140 88 flags=0x4100 exit_signal=17 stack=0x0 stack_size=0x0 tls=0x0 '
     'child_tid=0x0 = 8',
     'clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD}, 88) = 8'),
    ('call vfork = 8', 'vfork() = 8'),
    ('call execve 140 141 142 file="/usr/bin/cat" argv=["cat","x y"] envc=3 = 0',
     'execve("/usr/bin/cat", ["cat", "x y"], 0x8e /* 3 vars */) = 0'),
    ('call execve "/nowhere/cat" ["cat"] 142 envc=3 = -2 ENOENT',
     'execve("/nowhere/cat", ["cat"], 0x8e /* 3 vars */) = -1 ENOENT (No such file or '
     'directory)'),
    ('call wait4 4294967295 140 0 0 status=0x300 = 8',
     'wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 3}], 0, NULL) = 8'),
    ('call wait4 8 140 1 0 status=0x89 = 8',
     'wait4(8, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL && WCOREDUMP(s)}], WNOHANG, '
     'NULL) = 8'),
    ('call waitid 1 8 140 4 0 si=[17,2,8,0,9] = 0',
     'waitid(P_PID, 8, {si_signo=SIGCHLD, si_code=CLD_KILLED, si_pid=8, si_uid=0, '
     'si_status=SIGKILL, si_utime=0, si_stime=0}, WEXITED, NULL) = 0'),
    ('call rt_sigaction 13 140 141 8 act=[0x1,0x4000000,0x7f00,0x0] '
     'old=[0x0,0x0,0x0,0x0] = 0',
     'rt_sigaction(SIGPIPE, {sa_handler=SIG_IGN, sa_mask=[], sa_flags=SA_RESTORER, '
     'sa_restorer=0x7f00}, {sa_handler=SIG_DFL, sa_mask=[], sa_flags=0}, 8) = 0'),
    ('call rt_sigaction 10 140 0 8 act=[0x5500,0x14000000,0x7f00,0x10000] = 0',
     'rt_sigaction(SIGUSR1, {sa_handler=0x5500, sa_mask=[CHLD], sa_flags=SA_RESTORER|'
     'SA_RESTART, sa_restorer=0x7f00}, NULL, 8) = 0'),
    ('call rt_sigprocmask 2 140 141 8 set=0x0 old=0x10002 = 0',
     'rt_sigprocmask(SIG_SETMASK, [], [INT CHLD], 8) = 0'),
    ('call kill 8 15 = 0', 'kill(8, SIGTERM) = 0'),
    ('call pidfd_open 8 0 = 3@anon:12:"anon_inode:[pidfd]"',
     'pidfd_open(8, 0) = 3<anon_inode:[pidfd]>'),
    ('call pidfd_getfd 3@anon:12:"anon_inode:[pidfd]" 4 0 = 5@pipe:5',
     'pidfd_getfd(3<anon_inode:[pidfd]>, 4, 0) = 5<pipe:[5]>'),
    ('call read 0@pipe:5 "" 10 = -512 ERESTARTSYS',
     'read(0<pipe:[5]>, "", 10) = ? ERESTARTSYS (To be restarted if SA_RESTART is set)'),
    ('call exit_group 3 = ?', 'exit_group(3) = ?'),
    ('begun read 0@pipe:5 140 10 state=S wchan="anon_pipe_read" = ?',
     'read(0<pipe:[5]>,  <unfinished ...>'),
    ('begun openat 4294967196 "my_pipe" 1 0 = ?',
     'openat(AT_FDCWD</t>, "my_pipe", O_WRONLY <unfinished ...>'),
    ('signal 17 code=1 pid=8 uid=0 status=3 handler=0x5500',
     '--- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=8, si_uid=0, si_status=3, '
     'si_utime=0, si_stime=0} ---'),
    ('exit status=0x300 group=1', '+++ exited with 3 +++'),
    ('exit status=0x8b group=1', '+++ killed by SIGSEGV (core dumped) +++'),
]


def read(*records):
    return form.read([HEAD] + [f"1.000000000 7 7 {r}\n" for r in records])


class Form(unittest.TestCase):
    def test_each_record_is_the_event_strace_makes_of_the_same_call(self):
        for record, line in CASES:
            with self.subTest(line):
                (got,) = read(record).events
                (want,) = reader.parse([f"7 1.000000 {line}\n"])
                if want.pending:  # strace's unfinished call keeps its separator
                    want.args = want.args.rstrip() + (" " if want.args.endswith(", ") else "")
                for name in FIELDS:
                    self.assertEqual(getattr(got, name), getattr(want, name), name)

    def test_times_splits_and_lines_as_strace_would_have_written_them(self):
        # A wait4 that another process's calls came inside, written after them.
        events = form.read([HEAD,
                            "1.000002000 8 8 call write 1@pipe:5 \"x\" 1 = 1 took=0.000001\n",
                            "1.000001000 7 7 call wait4 4294967295 140 0 0 status=0x0 = 8 "
                            "took=0.000005\n",
                            "1.000003000 8 8 exit status=0x0 group=1\n"]).events
        wait, write, end = events
        self.assertEqual((wait.name, write.name, end.kind), ("wait4", "write", "exited"))
        self.assertTrue(wait.split)
        self.assertAlmostEqual(wait.resumed, 1.000006)
        self.assertEqual([(e.line, e.end_line) for e in events], [(1, 4), (2, 2), (3, 3)])
        self.assertFalse(write.split)
        self.assertAlmostEqual(write.duration, 0.000001)

    def test_the_folder_of_at_fdcwd_follows_chdir_and_forks(self):
        made = read('call chdir "sub" cwd="/t/sub dir" = 0',
                    "call clone 17 0 0 0 0 = 8")
        made = form.read([HEAD, '1.0 7 7 call chdir "sub" cwd="/t/sub dir" = 0\n',
                          "1.1 7 7 call clone 17 0 0 0 0 = 8\n",
                          '1.2 8 8 call openat 4294967196 "f" 0 0 = -2 ENOENT\n',
                          '1.3 7 7 call openat 4294967196 "g" 0 0 = -2 ENOENT\n'])
        opens = [e for e in made.events if e.name == "openat"]
        self.assertEqual([e.args.split(",")[0] for e in opens],
                         ["AT_FDCWD</t/sub dir>", "AT_FDCWD</t/sub dir>"])

    def test_every_byte_of_a_path_survives(self):
        name = b"/t/a \"b\"\\c\n\xff>"
        quoted = "".join(chr(b) if 32 <= b < 127 and b not in b'"\\' else
                         {34: '\\"', 92: "\\\\", 10: "\\n"}.get(b, f"\\x{b:02x}") for b in name)
        made = read(f'call openat 4294967196 "x" 0 0 = 3@fifo:9:"{quoted}"')
        (event,) = made.events
        self.assertEqual(event.label, name.decode("utf-8", "surrogateescape"))
        self.assertEqual(made.kinds, {event.label: "fifo"})
        # And the same label read back from the args the model reads.
        (number, label), = recorded.calls.fds_in(event.result)
        self.assertEqual((number, label), (3, event.label))

    def test_what_the_command_was_given_and_what_was_lost(self):
        made = form.read([HEAD.replace('"lost": 0', '"lost": 3'),
                          'given 0@tty:3:"/dev/pts/1" mode=both shares=-\n',
                          "given 1@pipe:5 mode=write shares=-\n",
                          "given 2@pipe:5 mode=write shares=1\n",
                          "1.0 7 7 call close 2@pipe:5 = 0\n",
                          "end 2.0 reason=timeout status=9 lost=3\n"])
        self.assertEqual(made.given, {0: ("/dev/pts/1", "both", None),
                                      1: ("pipe:[5]", "write", None),
                                      2: ("pipe:[5]", "write", 1)})
        self.assertEqual((made.lost, made.ended), (3, "timeout"))

    def test_a_line_the_recorder_does_not_write_is_refused_with_its_number(self):
        for bad in ('1.0 7 7 call write 1@pipe:5 "x 1 = 1', "1.0 7 7 call close 3@:5 = 0",
                    "not a record at all", '1.0 7 7 call write "\\q" = 1'):
            with self.subTest(bad):
                with self.assertRaises(form.FormError) as raised:
                    form.read([HEAD, "given 0@- mode=read shares=-\n", bad + "\n"])
                self.assertEqual(raised.exception.line, 3)
        with self.assertRaises(form.FormError):
            form.read(['# pipes-trace {"version": 2}\n'])


if __name__ == "__main__":
    unittest.main()
