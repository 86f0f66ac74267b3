#!/usr/bin/env python3
"""The dispatch harness's own checks, on made-up traces: each fault must be
reported, and a good run must pass. Needs no QEMU."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_dispatch_test as harness  # noqa: E402
from qemu_harness import traced_access as access  # noqa: E402
from qemu_harness import traced_chars  # noqa: E402


def debug_line(text):
    return traced_chars(harness.TAG + text + "\n")


LOAD = [access(*a) for a in harness.SMBUS_BLOCK_WRITE]
# The boot manager's console: a divisor written with DLAB set, then DLAB
# cleared and a character sent.
DIVISOR = [access("W", 0x3FB, 0x83), access("W", 0x3F8, 0x01), access("W", 0x3FB, 0x03)]
CONSOLE = [access("W", 0x3F8, 0x1B)]
LEGACY = [access(*a) for a in harness.RESET_REQUEST_CHECK] + [access("W", 0x600, 0x0F)] + \
    [access(*a) for a in harness.SMBUS_RELEASE]


def run(lines):
    trace = harness.Trace()
    for line in lines:
        trace.feed(line)
    return trace


def boot(before_console=LOAD, after_console=(), legacy=LEGACY):
    return (DIVISOR + list(before_console) + CONSOLE + list(after_console) + debug_line("start") +
            debug_line("signalling legacy boot group") + list(legacy) + debug_line("SignalEvent returned status 0x0"))


class TraceChecks(unittest.TestCase):
    def problems(self, expect, lines):
        return harness.check_trace(expect, run(lines))

    def test_loaded_run_passes(self):
        self.assertEqual(self.problems("loaded", boot()), [])

    def test_divisor_write_is_not_the_first_character(self):
        trace = run(boot())
        self.assertEqual(trace.first_serial_char[1], 0x1B)

    def test_load_after_the_boot_manager_started_fails(self):
        problems = self.problems("loaded", boot(before_console=[], after_console=LOAD))
        self.assertIn("the load-time SMBus write ended after the boot manager's first console character", problems)

    def test_missing_or_extra_smbus_write_fails(self):
        self.assertTrue(self.problems("loaded", boot(before_console=LOAD[:-1])))
        self.assertTrue(self.problems("loaded", boot(before_console=LOAD + LOAD[:1])))

    def test_legacy_boot_faults_fail(self):
        no_release = [access(*a) for a in harness.RESET_REQUEST_CHECK]
        self.assertIn("legacy boot: SMBus accesses are nothing", self.problems("loaded", boot(legacy=no_release)))
        reset = LEGACY + [access("W", 0xCF9, 0x06, 2)]
        self.assertIn("legacy boot: reset control written with no request pending",
                      self.problems("loaded", boot(legacy=reset)))
        late_check = [access(*a) for a in harness.SMBUS_RELEASE] + [access(*a) for a in harness.RESET_REQUEST_CHECK]
        self.assertTrue(self.problems("loaded", boot(legacy=late_check)))

    def test_not_loaded_passes_only_without_driver_accesses(self):
        self.assertEqual(self.problems("not-loaded", boot(before_console=[], legacy=[access("W", 0x600, 0x0F)])), [])
        self.assertTrue(self.problems("not-loaded", boot()))
        self.assertTrue(self.problems("not-loaded", boot(before_console=[])))

    def test_accesses_after_the_application_started_are_not_load_time(self):
        lines = DIVISOR + CONSOLE + debug_line("start") + LOAD + debug_line("signalling legacy boot group") + LEGACY
        self.assertIn("before the application: SMBus accesses are nothing", self.problems("loaded", lines))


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
