#!/usr/bin/env python3
"""Boots one BootTest application in OVMF under QEMU and checks its report.

The application (tests/qemu/BootTest.cpp) is the FAT drive's \\EFI\\BOOT\\BOOTX64.EFI.
It writes one line per step to QEMU's debug console (port 0xE9), which goes
to a file in the work directory; this script waits for QEMU to end (the
application powers the machine off), then checks that every expected line
is there, in order, and that QEMU's trace of the driver's port accesses
holds the sequences below. A missing line, a "FAIL" line, a wrong access
sequence, a QEMU error or a time-out fails the test. The work directory
keeps the logs afterwards (driver-accesses.txt: the driver's slices).

usage: run_qemu_test.py --scenario legacy|reset|segment --app BootTest.efi
                        --workdir DIR [--timeout SECONDS]
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness  # noqa: E402
from qemu_harness import (CMOS_PORTS, LEGACY_BOOT_CMOS, RESET_REQUEST_CHECK, SMBUS_PORTS,  # noqa: E402
                          describe, io, only, trace_access)

# What each scenario must report, in order. Each entry is a regular
# expression matched against one whole line (after the "boottest: " tag).
# A tuple is a choice: any of its expressions may match.
LOAD_AND_SIGNAL = [
    # The board's timer port must tick, or the driver's delays never end.
    r"ACPI registers moved from 0x0600 to 0x0400, timer at 0x408 reads 0x00[0-9A-F]{6}",
    r"LoadImage status 0x0, image size 0x[0-9A-F]+",
    r"StartImage status 0x0",
    r"CreateEventEx status 0x0",
    r"signalling legacy boot group",
    r"SignalEvent returned status 0x0, notify ran before it returned",
]

EXPECTED = {
    "legacy": [r"start scenario=legacy", r"cmos 7F = 0x[0-9A-F]{2}", r"PAM0 before = 0x[0-9A-F]{2}"]
    + LOAD_AND_SIGNAL
    + [
        r"ACPI registers back at 0x0600",
        r"CloseEvent status 0x0",
        r"PAM0 after = 0x[0-9A-F]{2}",
        (r"texts match", r"texts not checked: segment reads the firmware copy \(PAM0 0x[0-9A-F]{2}\)"),
        r"shutdown",
    ],
    # First boot: the request is left in CMOS and the driver must reset the
    # machine from inside SignalEvent, so SignalEvent never returns. Second
    # boot: the request reads consumed.
    "reset": [
        r"start scenario=reset",
        r"cmos 7F = 0x00",
        r"wrote 0xAA to cmos 7F, read back 0xAA",
    ]
    + LOAD_AND_SIGNAL[:-1]
    + [
        r"start scenario=reset",
        r"cmos 7F = 0xFF",
        r"reset request consumed",
        r"shutdown",
    ],
    # The application opens the segment to RAM and fills the texts' place;
    # the driver must overwrite all 48 bytes before SignalEvent returns.
    "segment": [
        r"start scenario=segment",
        r"PAM0 set to 0x3[0-9A-F], texts' place filled with 0xA5",
    ]
    + LOAD_AND_SIGNAL
    + [
        r"ACPI registers back at 0x0600",
        r"CloseEvent status 0x0",
        r"PAM0 after = 0x3[0-9A-F]",
        r"texts match",
        r"PAM0 restored = 0x[0-9A-F]{2}",
        r"shutdown",
    ],
}

# Lines that must not appear at all in a scenario's report.
FORBIDDEN = {
    "legacy": [r"FAIL .*", r"texts differ"],
    "reset": [r"FAIL .*", r"SignalEvent returned .*"],
    "segment": [r"FAIL .*", r"texts differ"],
}
# Each boot starts the application once: more starts than this mean the
# machine reset when it should not have.
MAX_STARTS = {"legacy": 1, "reset": 2, "segment": 1}

TAG = "boottest: "

# ---- The driver's accesses, from QEMU's memory-region trace ---------------
#
# QEMU traces every access that reaches a device region (ports and MMIO, not
# RAM or flash reads), the application's debug console writes included. So
# the debug console lines cut the trace into slices: what happened between
# "LoadImage status ..." and "StartImage status ..." is the driver's entry
# point, and what followed "signalling legacy boot group" is its legacy-boot
# notification. Each check keeps the ports one behaviour uses and compares
# them with the sequence that behaviour must make; firmware interrupt
# handlers (timer, PIC, local APIC) touch none of these ports.

TRACE_EVENTS = "memory_region_ops_*"

# Slices kept: the application line that opens each, by its start.
SLICE_OPENERS = ("LoadImage status", "signalling legacy boot group")


# The SMBus ports nothing may reach (the host's base reads 0 on plain q35)
# and the CMOS accesses at legacy boot: qemu_harness. A pending reset
# request: consumed, then one 16-bit write of 0x0006 to 0xCF9.
RESET_PORTS = {0x70, 0x71, 0xCF9}
RESET_SEQUENCE = [io("W", 0x70, 0x7F), io("R", 0x71, 0xAA), io("W", 0x70, 0x7F), io("W", 0x71, 0xFF),
                  io("W", 0xCF9, 0x0006, 2)]


# Accesses kept in full, in order; the rest of a slice is counted, and its
# start kept for the record (a dead controller's bounded waits alone make
# hundreds of thousands of accesses).
WATCHED_PORTS = SMBUS_PORTS | CMOS_PORTS | RESET_PORTS
TIMER_PORT = 0x408
SAMPLE_SIZE = 4000


class Slice:
    def __init__(self, line):
        self.line = line
        self.accesses = []  # watched ports only
        self.timer_reads = 0
        self.total = 0
        self.sample = []  # the first accesses of any port

    def add(self, a):
        self.total += 1
        if len(self.sample) < SAMPLE_SIZE:
            self.sample.append(a)
        if a[1] == TIMER_PORT and a[0] == "R":
            self.timer_reads += 1
        elif a[1] in WATCHED_PORTS:
            self.accesses.append(a)


class TraceSlicer:
    """Reads QEMU's trace as it is written and keeps the slices named above."""

    def __init__(self):
        self.slices = []
        self._text = ""
        self._current = None

    def feed(self, raw):
        # Most of a boot lies outside the slices: skip it without parsing.
        if self._current is None and " addr 0xe9 " not in raw:
            return
        access = trace_access(raw)
        if access is None:
            return
        kind, address, value, size, debug = access
        if debug:
            self._debug_byte(value & 0xFF)
        elif self._current is not None:
            self._current.add(io(kind, address, value, size))

    def _debug_byte(self, byte):
        if byte != 0x0A:
            # Any output of the application ends the slice in progress.
            if not self._text:
                self._current = None
            self._text += chr(byte)
            return
        line, self._text = self._text, ""
        if line.startswith(TAG) and line[len(TAG):].startswith(SLICE_OPENERS):
            self._current = Slice(line[len(TAG):])
            self.slices.append(self._current)

    def slice(self, opener, occurrence=0):
        found = [s for s in self.slices if s.line.startswith(opener)]
        return found[occurrence] if occurrence < len(found) else None


def check_trace(scenario, slicer):
    problems = []
    load = slicer.slice("LoadImage status")
    legacy = slicer.slice("signalling legacy boot group")
    if load is None or legacy is None:
        return ["the trace has no entry-point or legacy-boot slice"]

    smbus_at_load = only(load.accesses, SMBUS_PORTS)
    if smbus_at_load:
        problems.append("entry point: SMBus accesses " + describe(smbus_at_load) +
                        " (the host's base reads 0 here: nothing may reach it)")

    if scenario == "reset":
        # After the reset the slice runs on into the next boot's firmware;
        # the driver's part is what comes first.
        resets = only(legacy.accesses, RESET_PORTS)[:len(RESET_SEQUENCE)]
        if resets != RESET_SEQUENCE:
            problems.append("legacy boot: reset request handling is " + describe(resets))
    else:
        cmos = only(legacy.accesses, CMOS_PORTS)
        if cmos != LEGACY_BOOT_CMOS:
            problems.append("legacy boot: CMOS accesses are " + describe(cmos))
        if only(legacy.accesses, {0xCF9}):
            problems.append("legacy boot: reset control written with no request pending")
        release = only(legacy.accesses, SMBUS_PORTS)
        if release:
            problems.append("legacy boot: SMBus accesses " + describe(release))
        first = only(legacy.accesses, CMOS_PORTS | SMBUS_PORTS)
        if first and first[0] != RESET_REQUEST_CHECK[0]:
            problems.append("legacy boot: the reset request check is not the first action")
    return problems


def write_slices(path, slicer):
    """The slices for a reader: counts, then the first accesses, with runs
    of one repeated access folded into one line."""
    with open(path, "w") as f:
        for s in slicer.slices:
            f.write("after \"%s\": %d accesses, %d timer reads at 0x408; the first %d:\n" %
                    (s.line, s.total, s.timer_reads, len(s.sample)))
            run = None
            count = 0
            for a in s.sample + [None]:
                if a == run:
                    count += 1
                    continue
                if run is not None:
                    f.write("  %s %04X %0*X size %d%s\n" % (run[0], run[1], 2 * run[3], run[2], run[3],
                                                           "" if count == 1 else " (x%d)" % count))
                run, count = a, 1


def check(scenario, lines):
    """Problems with the report, one string each; empty if it passes."""
    problems = []
    position = 0
    for expected in EXPECTED[scenario]:
        choices = expected if isinstance(expected, tuple) else (expected,)
        found = None
        for index in range(position, len(lines)):
            if any(re.fullmatch(choice, lines[index]) for choice in choices):
                found = index
                break
        if found is None:
            problems.append("missing, after line %d: %s" % (position, " | ".join(choices)))
        else:
            position = found + 1
    starts = sum(1 for line in lines if line.startswith("start scenario="))
    if starts > MAX_STARTS[scenario]:
        problems.append("the application started %d times (unexpected reset)" % starts)
    for pattern in FORBIDDEN[scenario]:
        for line in lines:
            if re.fullmatch(pattern, line):
                problems.append("unexpected line: " + line)
    return problems


def qemu_command(scenario, work):
    # The reset scenario needs QEMU to reboot in the same process, which
    # keeps CMOS; elsewhere a reset is a fault, and ending QEMU on it shows
    # the fault at once instead of at the time-out.
    return qemu_harness.qemu_command(qemu_harness.OVMF_CODE, work, "enable=%s,file=%s" % (TRACE_EVENTS, work.trace),
                                     no_reboot=scenario != "reset")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", required=True, choices=sorted(EXPECTED))
    parser.add_argument("--app", required=True, help="the BootTest application for this scenario")
    parser.add_argument("--workdir", required=True, help="emptied and filled on every run")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before QEMU is stopped")
    args = parser.parse_args()

    if not qemu_harness.installed("run_qemu_test", (qemu_harness.OVMF_CODE, qemu_harness.OVMF_VARS, args.app)):
        return 1
    work = qemu_harness.Workdir(args.workdir, args.app)
    slicer = TraceSlicer()
    run = qemu_harness.run_qemu(qemu_command(args.scenario, work), work, args.timeout, slicer.feed, reader_wait=10)
    write_slices(work.file("driver-accesses.txt"), slicer)

    lines = qemu_harness.report_lines(work.debugcon, TAG)
    print("scenario %s: QEMU ran %.1f s, exit status %d" % (args.scenario, run.elapsed, run.status))
    for line in lines:
        print("  " + line)

    return qemu_harness.verdict(run, args.timeout, work, check(args.scenario, lines),
                                lambda: check_trace(args.scenario, slicer))


if __name__ == "__main__":
    sys.exit(main())
