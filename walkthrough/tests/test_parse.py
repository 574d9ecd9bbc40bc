"""The trace parser on recorded runs and on lines it must refuse."""

import unittest

import recorded
from recorded import strace_log


class Parser(unittest.TestCase):
    def test_joins_a_call_that_another_process_split(self):
        events = recorded.events("anonymous")
        vfork = next(e for e in events if e.name == "vfork")
        self.assertTrue(vfork.split)
        child = [e for e in events if e.pid == vfork.value]
        self.assertEqual(child[0].name, "dup2")  # the child ran inside the vfork
        self.assertTrue(vfork.start < child[0].start < vfork.end)
        waitid = next(e for e in events if e.name == "waitid")
        self.assertTrue(waitid.split)
        self.assertTrue(waitid.args.startswith(f"P_PID, {vfork.value}, {{"))
        self.assertIn("si_status=0", waitid.args)

    def test_a_split_call_ends_no_earlier_than_the_line_of_its_return(self):
        # As seen on a loaded machine: -T a few microseconds short of the
        # resumed line, which comes after the child's end it reports.
        events = strace_log.parse([
            "1 1.000000 waitid(P_PID, 2,  <unfinished ...>\n",
            "2 1.001470 +++ exited with 0 +++\n",
            "1 1.001490 <... waitid resumed>{si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=2, "
            "si_uid=0, si_status=0, si_utime=0, si_stime=0}, WEXITED, NULL) = 0 <0.001468>\n",
        ])
        waitid, exited = events
        self.assertEqual(waitid.end, 1.001490)
        self.assertLess(exited.start, waitid.end)

    def test_reads_results_signals_ends_and_holds(self):
        events = recorded.events("missing-child")
        execve = next(e for e in events if e.name == "execve" and e.pid != events[0].pid)
        self.assertEqual((execve.value, execve.errno, execve.failed), (-1, "ENOENT", True))
        self.assertEqual([e.name for e in events if e.kind == "signal"], ["SIGCHLD"])
        self.assertEqual([e.status for e in events if e.kind == "exited"], [127, 1])
        held = [e for e in recorded.events("reader-gone") if e.held]
        self.assertEqual([(e.name, e.label.rsplit("/", 1)[-1]) for e in held],
                         [("openat", "my_pipe")])
        killed = strace_log.parse([
            "7 1.000000 read(0</dev/null>, 0x1, 100 <unfinished ...>\n",
            "7 1.500000 +++ killed by SIGSEGV (core dumped) +++\n",
        ])
        self.assertEqual([(e.kind, e.name, e.core) for e in killed],
                         [("call", "read", False), ("killed", "SIGSEGV", True)])
        self.assertEqual(killed[0].result, "?")  # never returned

    def test_orders_two_traces_by_time(self):
        events = recorded.events("named")
        self.assertEqual([e.start for e in events], sorted(e.start for e in events))
        self.assertEqual({e.trace for e in events}, {0, 1})
        # The reader starts while the writer waits in its open.
        writer_open = next(e for e in events if e.name == "openat" and "O_WRONLY" in e.args)
        reader_start = next(e for e in events if e.trace == 1)
        self.assertTrue(writer_open.start < reader_start.start < writer_open.end)

    def test_leaves_out_a_dynamic_loaders_work(self):
        events = strace_log.merge(strace_log.parse([
            '5 1.0 openat(AT_FDCWD</x>, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = '
            '3</etc/ld.so.cache> <0.000010>\n',
            '5 1.1 read(3</usr/lib/x86_64-linux-gnu/libc.so.6>, "\\177ELF", 832) = 832 '
            '<0.000010>\n',
            '5 1.2 close(3</usr/lib/x86_64-linux-gnu/libc.so.6>) = 0 <0.000010>\n',
            '5 1.3 pipe2([3<pipe:[1]>, 4<pipe:[1]>], O_CLOEXEC) = 0 <0.000010>\n',
        ]))
        self.assertEqual([e.name for e in events], ["pipe2"])

    def test_refuses_what_it_cannot_read_and_names_the_line(self):
        good = "5 1.0 close(3) = 0 <0.1>\n"
        for lines, line in (([good, "not strace at all\n"], 2),
                            ([good, good, "5 1.0 <... read resumed>) = 1 <0.1>\n"], 3),
                            (["5 1.0 read(0, \n"], 1)):
            with self.subTest(lines[-1]):
                with self.assertRaises(strace_log.TraceError) as caught:
                    strace_log.parse(lines)
                self.assertEqual(caught.exception.line, line)
                self.assertTrue(str(caught.exception).startswith(f"line {line}: "))


if __name__ == "__main__":
    unittest.main()
