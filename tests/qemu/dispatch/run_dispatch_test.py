#!/usr/bin/env python3
"""Boots OVMF firmware that carries BoardDxe.ffs and checks that OVMF's own
DXE dispatcher loaded the driver (or, for a file whose dependency
expression nothing satisfies, that it did not).

Nothing loads the driver but the firmware: the FAT drive's
\\EFI\\BOOT\\BOOTX64.EFI (SignalLegacyBoot.cpp) only reports the resident
image of the driver's file and signals the legacy-boot event group. The
checks, on QEMU's memory-region trace and the application's lines on the
debug console (port 0xE9):

  loaded:      the application finds one image loaded from the driver's
               file; while the group is signalled, the driver's CMOS
               accesses, exactly (the reset-request check first, the
               presence mark last), and no reset. The SMBus host's base
               reads 0 on plain q35, so no SMBus access at all, neither
               at load nor at legacy boot.
  not-loaded:  no SMBus access before the application, no image from the
               driver's file, and no driver access while the group is
               signalled.

usage: run_dispatch_test.py --firmware OVMF_CODE.fd --app SignalLegacyBoot.efi
                            --file-guid GUID --expect loaded|not-loaded
                            --workdir DIR [--timeout SECONDS] [--firmware-log FILE]

--firmware-log: a DEBUG build of OVMF writes its log to port 0x402; this
takes it into FILE (tests/edk2 reads the DXE core's lines from it).
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import qemu_harness  # noqa: E402
from qemu_harness import (CMOS_PORTS, LEGACY_BOOT_CMOS, RESET_REQUEST_CHECK, SMBUS_PORTS,  # noqa: E402
                          describe, io, only, trace_access)

TAG = "dispatch: "

RESET_PORT = 0xCF9
# The driver's CMOS sequence at legacy boot and the SMBus ports it must
# leave alone (LEGACY_BOOT_CMOS, SMBUS_PORTS): qemu_harness.
LEGACY_PORTS = SMBUS_PORTS | CMOS_PORTS | {RESET_PORT}

EXPECTED_LINES = {
    "loaded": [
        r"start",
        r"image from firmware file {guid} resident at 0x[0-9A-F]+, size 0x[0-9A-F]+",
        r"loaded images 0x[0-9A-F]+, from the driver's file 0x1",
        r"CreateEventEx status 0x0",
        r"ACPI registers at 0x0400",
        r"signalling legacy boot group",
        r"SignalEvent returned status 0x0, notify ran",
        r"CloseEvent status 0x0",
        r"shutdown",
    ],
    "not-loaded": [
        r"start",
        r"loaded images 0x[0-9A-F]+, from the driver's file 0x0",
        r"CreateEventEx status 0x0",
        r"ACPI registers at 0x0400",
        r"signalling legacy boot group",
        r"SignalEvent returned status 0x0, notify ran",
        r"CloseEvent status 0x0",
        r"shutdown",
    ],
}


class Trace:
    """Reads QEMU's trace as it is written and keeps what the checks need:
    SMBus-port accesses before the application's first output (each with
    its place in the trace) and the accesses made while the group was
    signalled."""

    def __init__(self):
        self.count = 0
        self.before_app = []  # (index, access)
        self.app_started = None  # index of the first debug-console write
        self.legacy = None  # accesses after "signalling legacy boot group"
        self._text = ""
        self._in_legacy = False

    def feed(self, raw):
        access = trace_access(raw)
        if access is None:
            return
        self.count += 1
        kind, address, value, size, debug = access
        if debug:
            if self.app_started is None:
                self.app_started = self.count
            self._debug_byte(value & 0xFF)
            return
        if self.app_started is None and address in SMBUS_PORTS:
            self.before_app.append((self.count, io(kind, address, value, size)))
        if self._in_legacy and address in LEGACY_PORTS:
            self.legacy.append(io(kind, address, value, size))

    def _debug_byte(self, byte):
        if byte != 0x0A:
            # Any output of the application ends the legacy-boot slice.
            self._in_legacy = False
            self._text += chr(byte)
            return
        line, self._text = self._text, ""
        if line == TAG + "signalling legacy boot group":
            self._in_legacy = True
            self.legacy = []


def check_lines(expect, guid, lines):
    problems = []
    position = 0
    for pattern in EXPECTED_LINES[expect]:
        pattern = pattern.format(guid=re.escape(guid.upper()))
        found = next((i for i in range(position, len(lines)) if re.fullmatch(pattern, lines[i])), None)
        if found is None:
            problems.append("missing, after line %d: %s" % (position, pattern))
        else:
            position = found + 1
    for line in lines:
        if line.startswith("FAIL"):
            problems.append("unexpected line: " + line)
        if expect == "not-loaded" and line.startswith("image from firmware file"):
            problems.append("the driver is resident: " + line)
    if sum(1 for line in lines if line == "start") > 1:
        problems.append("the application started more than once (a reset)")
    return problems


def check_trace(expect, trace):
    problems = []
    if trace.app_started is None:
        return ["the trace shows no output of the application"]
    load = [a for _, a in trace.before_app]
    if load:
        problems.append("before the application: SMBus accesses " + describe(load) +
                        " (the host's base reads 0 here: nothing may reach it)")
    if trace.legacy is None:
        return problems + ["the trace has no legacy-boot slice"]
    if expect == "loaded":
        if only(trace.legacy, CMOS_PORTS) != LEGACY_BOOT_CMOS:
            problems.append("legacy boot: CMOS accesses are " + describe(only(trace.legacy, CMOS_PORTS)))
        if only(trace.legacy, SMBUS_PORTS):
            problems.append("legacy boot: SMBus accesses " + describe(only(trace.legacy, SMBUS_PORTS)))
        if only(trace.legacy, {RESET_PORT}):
            problems.append("legacy boot: reset control written with no request pending")
        if trace.legacy and trace.legacy[0] != RESET_REQUEST_CHECK[0]:
            problems.append("legacy boot: the reset request check is not the first action")
    elif trace.legacy:
        problems.append("legacy boot, with the driver not loaded: accesses " + describe(trace.legacy))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--firmware", required=True, help="OVMF code image with the driver's file inserted")
    parser.add_argument("--app", required=True, help="SignalLegacyBoot.efi")
    parser.add_argument("--file-guid", required=True, help="the driver's firmware file name")
    parser.add_argument("--expect", required=True, choices=sorted(EXPECTED_LINES))
    parser.add_argument("--workdir", required=True, help="emptied and filled on every run")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before QEMU is stopped")
    parser.add_argument("--firmware-log", help="where a DEBUG firmware's log (port 0x402) goes")
    args = parser.parse_args()

    if not qemu_harness.installed("run_dispatch_test", (args.firmware, qemu_harness.OVMF_VARS, args.app),
                                  "packages qemu-system-x86 and ovmf; the build makes the rest"):
        return 1
    work = qemu_harness.Workdir(args.workdir, args.app)
    trace = Trace()
    devices = []
    if args.firmware_log:
        devices = ["-chardev", "file,id=fwlog,path=" + os.path.abspath(args.firmware_log),
                   "-device", "isa-debugcon,iobase=0x402,chardev=fwlog"]
    command = qemu_harness.qemu_command(os.path.abspath(args.firmware), work,
                                        "enable=memory_region_ops_*,file=" + work.trace, devices=devices)
    run = qemu_harness.run_qemu(command, work, args.timeout, trace.feed, reader_wait=30)

    lines = qemu_harness.report_lines(work.debugcon, TAG)
    print("expect %s: QEMU ran %.1f s, exit status %d, %d trace lines" % (args.expect, run.elapsed, run.status,
                                                                          trace.count))
    for line in lines:
        print("  " + line)
    if trace.before_app:
        print("  before the application: %d SMBus-port accesses, trace lines %d-%d; the application's first output:"
              " line %d" % (len(trace.before_app), trace.before_app[0][0], trace.before_app[-1][0], trace.app_started))
    elif trace.app_started is not None:
        print("  before the application: no SMBus-port access; the application's first output: line %d" %
              trace.app_started)
    if trace.legacy is not None:
        print("  while signalled: " + describe(trace.legacy))

    return qemu_harness.verdict(run, args.timeout, work, check_lines(args.expect, args.file_guid, lines),
                                lambda: check_trace(args.expect, trace))


if __name__ == "__main__":
    sys.exit(main())
