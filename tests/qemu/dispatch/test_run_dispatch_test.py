#!/usr/bin/env python3
"""The dispatch harness's own checks, on made-up traces: each fault must be
reported, and a good run must pass. Needs no QEMU."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_dispatch_test as harness  # noqa: E402
import qemu_harness  # noqa: E402
from qemu_harness import traced_access as access  # noqa: E402
from qemu_harness import traced_chars  # noqa: E402


def debug_line(text):
    return traced_chars(harness.TAG + text + "\n")


def accesses(sequence):
    return [access(*a) for a in sequence]


RESET_CHECK = accesses(qemu_harness.RESET_REQUEST_CHECK)
MARK = accesses(qemu_harness.PRESENCE_MARK)
# The driver at legacy boot on plain q35: the request read, the board
# controller's ports (not watched), the presence mark.
LEGACY = RESET_CHECK + [access("W", 0x600, 0x0F)] + MARK


def run(lines):
    trace = harness.Trace()
    for line in lines:
        trace.feed(line)
    return trace


def boot(before_app=(), legacy=LEGACY):
    return (list(before_app) + debug_line("start") + debug_line("signalling legacy boot group") + list(legacy) +
            debug_line("SignalEvent returned status 0x0"))


class TraceChecks(unittest.TestCase):
    def problems(self, expect, lines):
        return harness.check_trace(expect, run(lines))

    def test_loaded_run_passes(self):
        self.assertEqual(self.problems("loaded", boot()), [])

    def test_an_smbus_access_through_the_zero_base_fails(self):
        load = accesses(qemu_harness.SMBUS_BLOCK_WRITE)
        self.assertTrue(self.problems("loaded", boot(before_app=load)))
        self.assertTrue(self.problems("loaded", boot(legacy=LEGACY + accesses(qemu_harness.SMBUS_RELEASE))))

    def test_legacy_boot_faults_fail(self):
        self.assertIn("legacy boot: CMOS accesses are " + qemu_harness.describe(qemu_harness.RESET_REQUEST_CHECK),
                      self.problems("loaded", boot(legacy=RESET_CHECK)))
        reset = LEGACY + [access("W", 0xCF9, 0x06, 2)]
        self.assertIn("legacy boot: reset control written with no request pending",
                      self.problems("loaded", boot(legacy=reset)))
        self.assertTrue(self.problems("loaded", boot(legacy=MARK + RESET_CHECK)))
        self.assertIn("the trace has no legacy-boot slice", self.problems("loaded", debug_line("start")))

    def test_not_loaded_passes_only_without_driver_accesses(self):
        self.assertEqual(self.problems("not-loaded", boot(legacy=[access("W", 0x600, 0x0F)])), [])
        self.assertTrue(self.problems("not-loaded", boot()))


class LineChecks(unittest.TestCase):
    GUID = "60D1313D-0868-4D47-901E-4181D6A765E9"
    LOADED = ["start", "image from firmware file %s resident at 0xF02D000, size 0x4000" % GUID,
              "loaded images 0x66, from the driver's file 0x1", "CreateEventEx status 0x0", "ACPI registers at 0x0400",
              "signalling legacy boot group", "SignalEvent returned status 0x0, notify ran", "CloseEvent status 0x0",
              "shutdown"]

    def test_loaded_report_passes(self):
        self.assertEqual(harness.check_lines("loaded", self.GUID, self.LOADED), [])

    def test_other_file_or_none_fails(self):
        other = [line.replace(self.GUID, "60D1313D-0868-4D47-901E-4181D6A765E8") for line in self.LOADED]
        self.assertTrue(harness.check_lines("loaded", self.GUID, other))
        self.assertTrue(harness.check_lines("not-loaded", self.GUID, self.LOADED))

    def test_a_second_start_fails(self):
        self.assertTrue(harness.check_lines("loaded", self.GUID, self.LOADED + ["start"]))


if __name__ == "__main__":
    unittest.main()
