"""The trace parser on recorded runs, on every kind of line strace writes,
and on lines it must refuse."""

import unittest

import recorded
from recorded import calls, reader


def parse(*lines):
    return reader.parse([line + "\n" for line in lines])


class Parser(unittest.TestCase):
    def test_joins_a_call_that_another_process_split(self):
        events = recorded.events("anonymous")
        vfork = next(e for e in events if e.name == "vfork")
        self.assertTrue(vfork.split)
        child = [e for e in events if e.pid == vfork.value]
        self.assertEqual(child[0].name, "dup2")  # the child ran inside the vfork
        self.assertTrue(vfork.line < child[0].line < vfork.end_line)
        waitid = next(e for e in events if e.name == "waitid")
        self.assertTrue(waitid.split)
        self.assertTrue(waitid.args.startswith(f"P_PID, {vfork.value}, {{"))
        self.assertIn("si_status=0", waitid.args)

    def test_one_strace_one_clock(self):
        # Both programs of a named scenario come from one strace: in the
        # order of the lines, no time goes back.
        for scenario in recorded.ALL:
            with self.subTest(scenario):
                events = recorded.events(scenario)
                stamps = sorted([(e.line, e.start) for e in events] +
                                [(e.end_line, e.resumed) for e in events if e.split])
                times = [t for _, t in stamps]
                self.assertEqual(times, sorted(times))
        named = recorded.events("named")
        self.assertEqual(len({e.pid for e in named if e.name == "execve"}), 2)

    def test_a_split_call_ends_no_earlier_than_the_line_of_its_return(self):
        # As seen on a loaded machine: -T a few microseconds short of the
        # resumed line, which comes after the child's end it reports.
        waitid, exited = parse(
            "1 1.000000 waitid(P_PID, 2,  <unfinished ...>",
            "2 1.001470 +++ exited with 0 +++",
            "1 1.001490 <... waitid resumed>{si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=2, "
            "si_uid=0, si_status=0, si_utime=0, si_stime=0}, WEXITED, NULL) = 0 <0.001468>")
        self.assertEqual(waitid.end, 1.001490)
        self.assertLess(exited.start, waitid.end)

    def test_every_kind_of_line(self):
        events = parse(
            '7 1.000000 openat(AT_FDCWD</t>, "my\\76pipe", O_RDONLY) = ? ERESTARTSYS '
            '(To be restarted if SA_RESTART is set) <0.3>',
            "7 1.300000 --- SIGSTOP {si_signo=SIGSTOP, si_code=SI_USER, si_pid=9, si_uid=0} ---",
            "7 1.300100 --- stopped by SIGSTOP ---",
            "7 1.500000 --- SIGCONT {si_signo=SIGCONT, si_code=SI_USER, si_pid=9, si_uid=0} ---",
            '7 1.500100 openat(AT_FDCWD</t>, "my\\76pipe", O_RDONLY) = 3</t/my\\76pipe> <0.2>',
            "7 1.700000 nanosleep({tv_sec=5, tv_nsec=0}, 0x1) = ? ERESTART_RESTARTBLOCK "
            "(Interrupted by signal) <0.1>",
            "7 1.800000 restart_syscall(<... resuming interrupted nanosleep ...>) = 0 <4.9>",
            "7 6.700000 write(1</dev/null>, \"x\", 1) = 1 (DELAYED) <0.1>",
            "7 6.800000 read(0</dev/null>, 0x1, 1) = -1 EIO (Input/output error) (INJECTED) <0.000000>",
            "8 6.900000 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 7",
            "8 7.000000 read(0</dev/pts/1>,  <unfinished ...>",
            "9 7.100000 read(5<pipe:[1]>,  <detached ...>",
            "10 7.200000 +++ superseded by execve in pid 11 +++",
            "11 7.300000 +++ killed by SIGKILL +++",
            "12 7.400000 exit_group(0)                    = ?",
            "13 7.450000 read(0</dev/null>,  <unfinished ...>) = ?",
            '14 7.460000 openat(AT_FDCWD</t>, "f", O_RDONLY) = ?',
            "12 7.500000 +++ exited with 0 +++",
        )
        kinds = [(e.pid, e.kind, e.name) for e in events]
        self.assertEqual(kinds, [
            (7, "call", "openat"), (7, "signal", "SIGSTOP"), (7, "stopped", "SIGSTOP"),
            (7, "signal", "SIGCONT"), (7, "call", "openat"), (7, "call", "nanosleep"),
            (7, "call", "nanosleep"), (7, "call", "write"), (7, "call", "read"),
            (8, "call", "wait4"), (8, "call", "read"), (9, "call", "read"), (9, "detached", ""),
            (10, "superseded", ""), (11, "killed", "SIGKILL"), (12, "call", "exit_group"),
            (13, "call", "read"), (14, "call", "openat"), (12, "exited", "")])
        interrupted, _, _, _, restart, sleep, resumed, held, injected, before, pending, \
            detached, *_ = events
        # One open, interrupted by the stop and restarted by the kernel, is one.
        self.assertTrue(interrupted.interrupted)
        self.assertIs(interrupted.restart, restart)
        self.assertTrue(restart.restarted)
        self.assertEqual(restart.label, "/t/my>pipe")  # -y's octal escapes read back
        self.assertIs(sleep.restart, resumed)
        self.assertEqual((resumed.name, resumed.value), ("nanosleep", 0))
        self.assertTrue(held.held)
        self.assertEqual((injected.errno, injected.injected), ("EIO", True))
        self.assertTrue(before.before)  # begun before strace came to it
        self.assertEqual(before.value, 7)
        self.assertTrue(pending.pending)  # the trace ends before it returns
        self.assertTrue(detached.pending)
        self.assertEqual(events[13].value, 11)
        self.assertTrue(events[16].pending)  # ended inside it, nothing between
        self.assertTrue(events[17].pending)  # the same, with nothing at all between
        self.assertFalse(events[15].pending)  # exit_group never returns: no wait

    def test_an_interruption_without_a_restart_is_an_eintr(self):
        read, signal, handled, after = parse(
            "7 1.0 read(0</dev/null>, 0x1, 1) = ? ERESTARTSYS (To be restarted if SA_RESTART "
            "is set) <0.1>",
            "7 1.1 --- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL} ---",
            "7 1.2 rt_sigreturn({mask=[]}) = -1 EINTR (Interrupted system call) <0.0>",
            "7 1.3 write(1</dev/null>, \"x\", 1) = 1 <0.0>")
        self.assertTrue(read.interrupted)
        self.assertIsNone(read.restart)
        self.assertFalse(after.restarted)

    def test_a_restart_after_a_handler_that_makes_calls_of_its_own(self):
        read, signal, handler, chld, back, again = parse(
            "7 1.0 read(0<pipe:[5]>, 0x1, 1) = ? ERESTARTSYS (To be restarted if SA_RESTART "
            "is set) <0.1>",
            "7 1.1 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=8, si_uid=0} ---",
            '7 1.2 write(2</dev/pts/0>, "h", 1) = 1 <0.0>',
            "7 1.25 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=8, si_uid=0, "
            "si_status=0, si_utime=0, si_stime=0} ---",
            "7 1.3 rt_sigreturn({mask=[USR2]}) = 0 <0.0>",
            "7 1.4 read(0<pipe:[5]>, \"x\", 1) = 1 <0.2>")
        self.assertIs(read.restart, again)
        self.assertTrue(again.restarted)
        self.assertFalse(handler.restarted)
        # A handler whose return gives EINTR: no restart, whatever comes next.
        read, _, _, _, after = parse(
            "7 1.0 read(0<pipe:[5]>, 0x1, 1) = ? ERESTARTNOHAND (To be restarted if no "
            "handler) <0.1>",
            "7 1.1 --- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL} ---",
            '7 1.2 write(2</dev/pts/0>, "h", 1) = 1 <0.0>',
            "7 1.3 rt_sigreturn({mask=[]}) = -1 EINTR (Interrupted system call) <0.0>",
            "7 1.4 read(0<pipe:[5]>, \"x\", 1) = 1 <0.2>")
        self.assertIsNone(read.restart)
        self.assertFalse(after.restarted)

    def test_a_pid_killed_inside_a_call_is_used_again(self):
        first, killed, second = parse(
            "7 1.0 read(0</dev/null>,  <unfinished ...>",
            "7 1.1 +++ killed by SIGKILL +++",
            "7 1.2 read(3<pipe:[5]>,  <unfinished ...>",
            "7 1.3 <... read resumed>\"x\", 1) = 1 <0.1>")
        self.assertTrue(first.pending)
        self.assertEqual((second.value, second.pending), (1, False))

    def test_an_exec_by_a_thread_whose_line_strace_cut_short(self):
        execve, superseded = parse(
            '8 1.0 execve("/bin/true", ["/bin/true"], 0x1 /* 1 vars */ <pid changed to 7 ...>',
            "7 1.1 +++ superseded by execve in pid 8 +++",
            "7 1.2 <... execve resumed>) = 0 <0.2>")
        self.assertEqual((execve.name, execve.value, execve.tid, execve.pending), ("execve", 0, 8,
                                                                                  False))
        self.assertEqual(superseded.kind, "superseded")

    def test_a_call_strace_cannot_name(self):
        begun, other = parse("1 1.0 ???(1, 2 <unfinished ...>", "2 1.1 close(3) = 0",
                             "1 1.2 <... ??? resumed>) = -1 ENOSYS (Function not implemented)")
        self.assertEqual((begun.name, begun.errno, begun.split), ("???", "ENOSYS", True))
        (whole,) = parse("1 1.0 ???() = ?")
        self.assertEqual(whole.name, "???")

    def test_escapes_and_structure(self):
        opened, dup = parse(
            '1 1.0 openat(AT_FDCWD</t/caf\\303\\251>, "a\\76b) = 1", O_RDONLY) = '
            '3</t/caf\\303\\251/a\\76b) = 1> <0.1>',
            "1 1.1 dup2(3</t/x>, 4) = 4</t/x> <0.1>")
        self.assertEqual((opened.value, opened.label), (3, "/t/café/a>b) = 1"))
        self.assertEqual(opened.argv, ["AT_FDCWD</t/caf\\303\\251>", '"a\\76b) = 1"',
                                       "O_RDONLY"])
        self.assertEqual(calls.string(opened.arg(1)), "a>b) = 1")
        self.assertEqual(calls.path_of(opened), ("/t/café", "a>b) = 1"))
        self.assertEqual(calls.decode("\\377x"), "\udcffx")  # not text: kept as the byte

    def test_reads_results_signals_ends_and_holds(self):
        events = recorded.events("missing-child")
        execve = next(e for e in events if e.name == "execve" and e.pid != events[0].pid)
        self.assertEqual((execve.value, execve.errno, execve.failed), (-1, "ENOENT", True))
        self.assertEqual([e.name for e in events if e.kind == "signal"], ["SIGCHLD"])
        self.assertEqual([e.status for e in events if e.kind == "exited"], [127, 1])
        held = [e for e in recorded.events("reader-gone") if e.held and
                not calls.loader_work(e)]
        self.assertEqual([(e.name, e.args.split(",")[0]) for e in held],
                         [("newfstatat", f"4<{held[0].args[2:].split('>')[0]}>")])
        killed = parse("7 1.000000 read(0</dev/null>, 0x1, 100 <unfinished ...>",
                       "7 1.500000 +++ killed by SIGSEGV (core dumped) +++")
        self.assertEqual([(e.kind, e.name, e.core) for e in killed],
                         [("call", "read", False), ("killed", "SIGSEGV", True)])
        self.assertTrue(killed[0].pending)  # never returned

    def test_knows_a_dynamic_loaders_work(self):
        events = parse(
            '5 1.0 openat(AT_FDCWD</x>, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = '
            '3</etc/ld.so.cache> <0.000010>',
            '5 1.1 read(3</usr/lib/x86_64-linux-gnu/libc.so.6>, "\\177ELF", 832) = 832 '
            '<0.000010>',
            '5 1.3 pipe2([3<pipe:[1]>, 4<pipe:[1]>], O_CLOEXEC) = 0 <0.000010>')
        self.assertEqual([calls.loader_work(e) for e in events], [True, True, False])

    def test_refuses_what_it_cannot_read_and_names_the_line(self):
        good = "5 1.0 close(3) = 0 <0.1>"
        for lines, line in (([good, "not strace at all"], 2),
                            ([good, "5 1.0 read(0, "], 2),
                            (["5 1.0 read(0,  <unfinished ...>", "5 1.1 <... write resumed>) = 1"],
                             2)):
            with self.subTest(lines[-1]):
                with self.assertRaises(reader.TraceError) as caught:
                    parse(*lines)
                self.assertEqual(caught.exception.line, line)
                self.assertTrue(str(caught.exception).startswith(f"line {line}: "))


if __name__ == "__main__":
    unittest.main()
