#!/usr/bin/env python3
"""The QEMU harness's own checks, on made-up reports and traces: each fault
must be reported, and a good run must pass. Needs no QEMU."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_qemu_test as harness  # noqa: E402
import qemu_harness  # noqa: E402
from qemu_harness import traced_access as access  # noqa: E402
from qemu_harness import traced_chars  # noqa: E402


def debug_line(text):
    """The trace lines of one application line on the debug console."""
    return traced_chars(harness.TAG + text + "\n")


def run(trace_lines):
    slicer = harness.TraceSlicer()
    for line in trace_lines:
        slicer.feed(line)
    return slicer


# At load on plain q35 the driver makes no port access (the SMBus host's
# base reads 0); the firmware's timer interrupt does (the PIC's end of
# interrupt).
GOOD_LOAD = [access("W", 0x20, 0x20)]


def boot(legacy_accesses, load_accesses=GOOD_LOAD):
    """A whole traced run: entry point, then the legacy-boot notification."""
    return (debug_line("start scenario=legacy") + [access("W", 0x80, 0x11)] +
            debug_line("LoadImage status 0x0, image size 0x1000") + load_accesses +
            debug_line("StartImage status 0x0") + [access("W", 0x71, 0x99)] +
            debug_line("signalling legacy boot group") + legacy_accesses +
            debug_line("SignalEvent returned status 0x0, notify ran before it returned"))


GOOD_LEGACY = [access("W", 0x70, 0x7F), access("R", 0x71, 0x00), access("W", 0x600, 0x0F, 2),
               access("W", 0x72, 0x7F), access("W", 0x73, 0x01)]


class TraceChecks(unittest.TestCase):
    def test_slices_hold_only_what_happened_between_the_lines(self):
        slicer = run(boot(GOOD_LEGACY))
        self.assertEqual([s.line for s in slicer.slices],
                         ["LoadImage status 0x0, image size 0x1000", "signalling legacy boot group"])
        load = slicer.slice("LoadImage status")
        self.assertEqual((load.total, load.timer_reads, len(load.accesses)), (1, 0, 0))
        self.assertEqual(slicer.slice("signalling legacy boot group").accesses[0], ("W", 0x70, 0x7F, 1))
        self.assertEqual(harness.check_trace("legacy", slicer), [])

    def test_each_fault_is_reported(self):
        cases = {
            "request check missing": GOOD_LEGACY[2:],
            "reset with nothing pending": GOOD_LEGACY + [access("W", 0xCF9, 0x06, 2)],
            "presence mark missing": GOOD_LEGACY[:3],
            "presence mark before the request check": GOOD_LEGACY[3:] + GOOD_LEGACY[:3],
            "SMBus release through the zero base": GOOD_LEGACY + [access(*a) for a in qemu_harness.SMBUS_RELEASE],
        }
        for name, legacy in cases.items():
            with self.subTest(name):
                self.assertNotEqual(harness.check_trace("legacy", run(boot(legacy))), [])
        block_write = [access(*a) for a in qemu_harness.SMBUS_BLOCK_WRITE]
        self.assertNotEqual(harness.check_trace("legacy", run(boot(GOOD_LEGACY, block_write))), [])

    def test_reset_must_be_one_word_write_after_the_request_is_consumed(self):
        good = [access(*a) for a in harness.RESET_SEQUENCE] + [access("W", 0x70, 0x0F)]  # next boot
        self.assertEqual(harness.check_trace("reset", run(boot(good))), [])
        byte_write = [access(*a) for a in harness.RESET_SEQUENCE[:4]] + [access("W", 0xCF9, 0x06, 1)]
        not_cleared = [access(*a) for a in harness.RESET_SEQUENCE[:2]] + [access("W", 0xCF9, 0x06, 2)]
        for name, legacy in {"byte write": byte_write, "request not cleared": not_cleared}.items():
            with self.subTest(name):
                self.assertNotEqual(harness.check_trace("reset", run(boot(legacy))), [])


class ReportChecks(unittest.TestCase):
    LEGACY = ["start scenario=legacy", "cmos 7F = 0x00", "PAM0 before = 0x00",
              "ACPI registers moved from 0x0600 to 0x0400, timer at 0x408 reads 0x0052D86C",
              "LoadImage status 0x0, image size 0x1000", "StartImage status 0x0", "CreateEventEx status 0x0",
              "signalling legacy boot group", "notify ran",
              "SignalEvent returned status 0x0, notify ran before it returned", "ACPI registers back at 0x0600",
              "CloseEvent status 0x0",
              "PAM0 after = 0x00", "texts not checked: segment reads the firmware copy (PAM0 0x00)", "shutdown"]

    def test_a_complete_report_passes(self):
        self.assertEqual(harness.check("legacy", self.LEGACY), [])

    def test_each_fault_is_reported(self):
        cases = {
            "entry point failed": [l.replace("StartImage status 0x0", "StartImage status 0x8000000000000001")
                                   for l in self.LEGACY],
            "no shutdown": self.LEGACY[:-1],
            "out of order": self.LEGACY[:4] + self.LEGACY[5:6] + self.LEGACY[4:5] + self.LEGACY[6:],
            "dead timer port": [l.replace("0x0052D86C", "0xFFFFFFFF") for l in self.LEGACY],
            "a FAIL line": self.LEGACY[:-1] + ["FAIL CreateEventEx status 0x2"] + self.LEGACY[-1:],
            "started twice": self.LEGACY[:7] + self.LEGACY,
            "texts differ": self.LEGACY[:-2] + ["texts differ", "shutdown"],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                self.assertNotEqual(harness.check("legacy", lines), [])


if __name__ == "__main__":
    unittest.main()
