#!/usr/bin/env python3
"""The Secure Boot harness's own checks, on made-up reports and traces:
each fault must be reported, and a good run must pass. Needs no QEMU."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_secureboot_test as harness  # noqa: E402
import qemu_harness  # noqa: E402
from qemu_harness import traced_access as access  # noqa: E402
from qemu_harness import traced_chars  # noqa: E402

DENIED = "0x800000000000000F"
GOOD_LINES = [
    "start",
    "LoadImage unsigned (0x1000 bytes) status " + DENIED,
    "LoadImage altered (0x16A8 bytes) status " + DENIED,
    "LoadImage other-key (0x1658 bytes) status 0x800000000000001A",
    "UnloadImage other-key status 0x0",
    "LoadImage signed (0x16A8 bytes) status 0x0",
    "starting signed",
    "StartImage signed status 0x0",
    "CreateEventEx status 0x0",
    "signalling legacy boot group",
    "SignalEvent returned status 0x0, notify ran",
    "CloseEvent status 0x0",
    "images started 1",
    "shutdown",
]
# What reaching through the SMBus host's zero base would write.
ZERO_BASE_WRITE = [access(*a) for a in qemu_harness.SMBUS_BLOCK_WRITE]
LEGACY = [access(*a) for a in qemu_harness.LEGACY_BOOT_CMOS]


def debug_line(text):
    return traced_chars(harness.TAG + text + "\n")


def trace(during_start=(), during_legacy=LEGACY, after_refusal=()):
    lines = [access("W", 0x70, 0x10), access("R", 0x71, 0x00)]  # the firmware's own CMOS reads
    for text in GOOD_LINES:
        lines += debug_line(text)
        if text.startswith("LoadImage unsigned"):
            lines += list(after_refusal)
        elif text == "starting signed":
            lines += list(during_start)
        elif text == "signalling legacy boot group":
            lines += list(during_legacy)
    t = harness.PhaseTrace()
    for line in lines:
        t.feed(line)
    return t


class LineChecks(unittest.TestCase):
    def test_good_report_passes_and_gives_the_statuses(self):
        problems, statuses = harness.check_load_lines(GOOD_LINES)
        self.assertEqual(problems, [])
        self.assertEqual(statuses, {"unsigned": 0x800000000000000F, "altered": 0x800000000000000F,
                                    "other-key": 0x800000000000001A})

    def test_a_refused_copy_that_loads_fails(self):
        lines = [l.replace("altered (0x16A8 bytes) status " + DENIED, "altered (0x16A8 bytes) status 0x0")
                 for l in GOOD_LINES]
        problems, _ = harness.check_load_lines(lines)
        self.assertIn("the altered copy was loaded (status 0x0)", problems)

    def test_signed_copy_refused_fails(self):
        lines = [l.replace("signed (0x16A8 bytes) status 0x0", "signed (0x16A8 bytes) status " + DENIED)
                 for l in GOOD_LINES]
        self.assertTrue(harness.check_load_lines(lines)[0])

    def test_application_refused_by_the_boot_manager_fails(self):
        problems, _ = harness.check_load_lines([])
        self.assertIn("the application did not start (the boot manager refused it?)", problems)


class TraceChecks(unittest.TestCase):
    def test_good_trace_passes(self):
        self.assertEqual(harness.check_load_trace(trace()), [])

    def test_smbus_accesses_through_the_zero_base_fail(self):
        problems = harness.check_load_trace(trace(during_start=ZERO_BASE_WRITE))
        self.assertTrue(any(p.startswith("after \"starting signed\": SMBus") for p in problems), problems)
        problems = harness.check_load_trace(trace(after_refusal=ZERO_BASE_WRITE))
        self.assertTrue(any(p.startswith("after \"LoadImage unsigned") for p in problems), problems)

    def test_wrong_or_missing_sequences_fail(self):
        self.assertTrue(harness.check_load_trace(trace(during_legacy=LEGACY[2:])))
        self.assertTrue(harness.check_load_trace(trace(during_legacy=LEGACY[:2])))
        self.assertTrue(harness.check_load_trace(trace(during_legacy=LEGACY + [access("W", 0xCF9, 0x06)])))


if __name__ == "__main__":
    unittest.main()
