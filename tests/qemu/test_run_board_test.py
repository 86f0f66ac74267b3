#!/usr/bin/env python3
"""The board-like QEMU harness's own checks, on made-up traces: the driver's
slices and what is left out of them, the scenario built from QEMU's values,
the delay rule of the comparison, and the board checks. Needs no QEMU."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_board_test as harness  # noqa: E402
from qemu_harness import traced_access as access  # noqa: E402
from qemu_harness import traced_chars as chars  # noqa: E402


def debug_line(text):
    return chars(harness.TAG + text + "\n")


def wire(*events):
    return ["i2c_event start(addr:0x65)"] + ["i2c_send send(addr:0x65) data:0x%02x" % b for b in events] + \
        ["i2c_event finish(addr:0x65)"]


def feed(lines):
    trace = harness.BoardTrace()
    for line in lines:
        trace.feed(line)
    trace.finish()
    return trace


def texts(trace):
    return [item if isinstance(item, str) else item.text() for item in trace.sequence]


class Slices(unittest.TestCase):
    def test_the_driver_s_accesses_and_calls_and_nothing_else(self):
        trace = feed(
            [access("w", 0x80, 0x11)] + debug_line("LoadImage status 0x0") +
            debug_line("fw CreateEventEx type=0x00000200 status=0x0") +
            [access("w", 0x7202, 0x54)] +
            debug_line("SMBus start trapped, host status read ")[:-1] + [access("r", 0x7200, 1)] +
            chars("0x01\n") +
            [access("w", 0xfee000b0, 0, 4, "apic-msi"), access("r", 0x408, 0x123456, 4)] +
            wire(0x01, 0x03, 0x18, 0x10, 0x0B) +
            debug_line("StartImage status 0x0") + [access("r", 0x71, 0)] +
            debug_line("legacy-boot notification begins") + [access("r", 0xf80fb020, 0x7201, 2)] +
            debug_line("cpuio.r16 0x72B0 ")[:-1] + [access("r", 0x72b0, 0x85, 2, "uhci")] + chars("0x0085\n") +
            debug_line("legacy-boot notification returned"))
        self.assertEqual(texts(trace), [
            "# load", "fw CreateEventEx type=0x00000200 status=0x0", "io.w8 0x7202 0x54", "io.r32 0x0408 0x00123456",
            "# legacy-boot", "mem.r16 0xF80FB020 0x7201", "cpuio.r16 0x72B0 0x0085", "# end"])
        self.assertEqual(trace.problems, [])
        self.assertEqual(trace.interrupts, 1)
        self.assertEqual([(b.text(), [a.text() for a in r]) for b, r in trace.trap_reads],
                         [("io.w8 0x7202 0x54", ["io.r8 0x7200 0x01"])])
        self.assertEqual(trace.wire[0], ("# load", "start 0x65"))

    def test_faults_of_the_application_side_are_reported(self):
        cases = {
            "shim read a different port": debug_line("LoadImage status 0x0") + debug_line("cpuio.r16 0x72B0 ")[:-1] +
            [access("r", 0x72b2, 0x85, 2)] + chars("0x0085\n") + debug_line("StartImage status 0x0"),
            "another line inside the driver": debug_line("LoadImage status 0x0") + debug_line("notify ran") +
            debug_line("StartImage status 0x0"),
            "a driver call outside the slices": debug_line("fw LocateProtocol guid=x status=0x0"),
            "the trace ends inside the driver": debug_line("legacy-boot notification begins"),
        }
        for name, lines in cases.items():
            with self.subTest(name):
                self.assertNotEqual(feed(lines).problems, [])


class Scenario(unittest.TestCase):
    def test_each_read_answers_what_qemu_gave(self):
        A = harness.Access
        sequence = ["# load", A("r", 0xF80FB020, 0x7201, 2), A("w", 0x600, 0x0F), A("r", 0x601, 0x00),
                    A("r", 0x80, 0xFF), A("w", 0x80, 0xFF), A("r", 0x408, 5, 4), A("w", 0x70, 0x7F), A("r", 0x71, 0xAA),
                    A("r", 0xF8200000, 0x10D38086, 4), A("r", 0xC1414068, 0x1005, 4),
                    "fw LocateProtocol guid=B0732526 status=0x800000000000000E", "cpuio.r16 0x72B0 0x0085"]
        scenario, problems = harness.build_scenario(sequence, "", {0xC1411080: 0})
        self.assertEqual(problems, [])
        self.assertEqual(scenario["pci"], {"0:1F.3": {"0x20": "0x7201"}, "2:0.0": {"0x00": "0x10D38086"}})
        self.assertEqual(scenario["board_controller"], {"registers": {"0x0F": "0x00"}, "busy_reads": 0})
        hung, _ = harness.build_scenario([A("w", 0x600, 0x00), A("r", 0x601, 0x01)], "", {})
        self.assertEqual(hung["board_controller"]["busy_reads"], -1)
        self.assertEqual((scenario["port80"], scenario["cmos"]["lower"], scenario["io"]),
                         ("0xFF", {"0x7F": "0xAA"}, {"0x72B0": "0x0085"}))
        self.assertEqual(scenario["mmio"], {"0xC1414068": "0x00001005", "0xC1411080": "0x00000000"})
        self.assertIs(scenario["firmware"]["cpu_io"], False)

    def test_what_a_scenario_cannot_hold_is_reported(self):
        A = harness.Access
        for name, sequence in {
            "two values for one register": [A("w", 0x600, 0x09), A("r", 0x601, 0), A("w", 0x600, 0x09),
                                            A("r", 0x601, 1)],
            "a 16-bit device-memory read": [A("r", 0xC1414068, 0x1005, 2)],
            "an unknown port": [A("r", 0x1234, 0)],
        }.items():
            with self.subTest(name):
                self.assertNotEqual(harness.build_scenario(sequence, "", {})[1], [])


class Delays(unittest.TestCase):
    # The simulated delay reads one tick apart and ends on its target, 10.
    SIM = ["# load"] + ["io.r32 0x0408 0x%08X" % (0x100 + t) for t in range(11)] + ["io.w8 0x7200 0xFF"]

    def qemu(self, ticks):
        return ["# load"] + ["io.r32 0x0408 0x%08X" % ((0xFFFFF0 + t) & 0xFFFFFF) for t in ticks] + \
            ["io.w8 0x7200 0xFF"]

    def test_a_delay_matches_when_it_ended_on_its_first_read_at_the_target(self):
        self.assertEqual(harness.compare(self.qemu([0, 4, 9, 13]), self.SIM), [])  # across the counter's wrap
        self.assertEqual(harness.compare(self.qemu([0, 10]), self.SIM), [])

    def test_a_delay_that_ended_early_or_late_is_reported(self):
        for name, ticks in {"early": [0, 4, 9], "one read late": [0, 4, 10, 13], "a lone read": [0]}.items():
            with self.subTest(name):
                self.assertNotEqual(harness.compare(self.qemu(ticks), self.SIM), [])

    def test_any_other_difference_is_reported_at_its_place(self):
        problems = harness.compare(self.qemu([0, 10])[:-1] + ["io.w8 0x7200 0x80"], self.SIM)
        self.assertIn("item 2 differs", problems[0])


class BoardChecks(unittest.TestCase):
    def trace(self, commands, wire_events=("# load",)):
        A = harness.Access
        sequence = ["# legacy-boot"]
        for code, param in commands:
            sequence += [A("w", 0x600, 0x01), A("w", 0x601, param), A("w", 0x600, 0x00), A("w", 0x601, code)]
        trace = harness.BoardTrace()
        trace.sequence = sequence
        trace.wire = [(name, event) for name in wire_events for event in harness.SMBUS_WIRE]
        return trace

    def test_the_mask_and_the_wire_are_checked(self):
        good = [(0x89, 0x00), (0xA4, 0x99), (0x82, 0x00), (0x8E, 0x01)]

        def problems(trace):
            return [p for p in harness.check_board("empty", trace) if p.startswith(("SMBus wire", "board controller c"))]

        self.assertEqual(problems(self.trace(good)), [])
        self.assertNotEqual(problems(self.trace([(0x89, 0x02)] + good[1:])), [])
        self.assertNotEqual(problems(self.trace(good, ("# load", "# load"))), [])
        self.assertNotEqual(problems(self.trace(good, (None,))), [])


if __name__ == "__main__":
    unittest.main()
