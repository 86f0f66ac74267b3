#!/usr/bin/env python3
"""The shared harness steps (qemu_harness.py) on stand-ins for QEMU: the
trace reaches the parser through the pipe, a run that never opens the pipe
or never ends does not hang the harness, and the verdict puts the run's
own fault first. Needs no QEMU."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness  # noqa: E402

# Stand-ins for QEMU, each given the trace pipe's path.
WRITES_TRACE = "import sys\nwith open(sys.argv[1], 'w') as f:\n    f.write('one\\ntwo\\n')\n"
NEVER_OPENS_PIPE = "import sys\nsys.exit(3)\n"
HANGS = "import time\ntime.sleep(60)\n"


class Runs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.app = os.path.join(self.dir.name, "app.efi")
        store = os.path.join(self.dir.name, "vars.fd")
        for path in (self.app, store):
            with open(path, "wb") as f:
                f.write(b"\0" * 16)
        vars_path = qemu_harness.OVMF_VARS
        qemu_harness.OVMF_VARS = store
        self.addCleanup(setattr, qemu_harness, "OVMF_VARS", vars_path)
        self.work = self.fresh_workdir()

    def fresh_workdir(self):
        return qemu_harness.Workdir(os.path.join(self.dir.name, "work"), self.app)

    def run_standin(self, script, timeout=20):
        fed = []
        run = qemu_harness.run_qemu([sys.executable, "-c", script, self.work.trace], self.work, timeout, fed.append,
                                    reader_wait=10, keep=self.work.file("kept.trace"))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = qemu_harness.verdict(run, timeout, self.work, ["report problem"], lambda: ["trace problem"])
        return run, fed, status, out.getvalue().splitlines()

    def test_the_work_directory(self):
        with open(os.path.join(self.work.esp, "EFI", "BOOT", "BOOTX64.EFI"), "rb") as f:
            self.assertEqual(f.read(), b"\0" * 16)
        self.assertTrue(os.path.isfile(self.work.vars))
        self.assertEqual(qemu_harness.qemu_command("code.fd", self.work, "t")[-2:], ["-trace", "t"])

    def test_each_ending_of_a_run(self):
        cases = {
            # script: (status, timed out, lines fed, the verdict's problems)
            "trace written": (WRITES_TRACE, 0, False, ["one\n", "two\n"], ["report problem", "trace problem"]),
            "pipe never opened": (NEVER_OPENS_PIPE, 3, False, [],
                                  ["QEMU exited with status 3 (see %s)" % self.work.qemu_log, "report problem",
                                   "trace problem"]),
            "never ends": (HANGS, -9, True, [],
                           ["QEMU did not finish within 1 s", "report problem", "trace problem"]),
        }
        for name, (script, status, timed_out, fed_lines, problems) in cases.items():
            with self.subTest(name):
                self.work = self.fresh_workdir()
                run, fed, exit_status, out = self.run_standin(script, timeout=1 if timed_out else 20)
                self.assertEqual((run.status, run.timed_out, run.reader_finished), (status, timed_out, True))
                self.assertEqual(fed, fed_lines)
                with open(self.work.file("kept.trace")) as f:
                    self.assertEqual(f.read(), "".join(fed_lines))
                self.assertEqual((exit_status, out), (1, ["FAILED:"] + ["  " + p for p in problems]))
                with open(self.work.file("command.txt")) as f:
                    self.assertTrue(f.read().startswith(sys.executable + " -c "))

    def test_a_clean_run_passes_and_a_cut_trace_is_not_checked(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(qemu_harness.verdict(qemu_harness.Run(0, False, 1.0, True), 60, self.work, [],
                                                  lambda: []), 0)
            self.assertEqual(qemu_harness.verdict(qemu_harness.Run(0, False, 1.0, False), 60, self.work, [],
                                                  lambda: self.fail("a cut trace checked")), 1)
        self.assertEqual(out.getvalue().splitlines(), ["passed", "FAILED:", "  the trace reader did not finish"])


if __name__ == "__main__":
    unittest.main()
