#!/usr/bin/env python3
"""Boots OVMF firmware that carries BoardDxe.ffs and checks that OVMF's own
DXE dispatcher loaded the driver (or, for a file whose dependency
expression nothing satisfies, that it did not).

Nothing loads the driver but the firmware: the FAT drive's
\\EFI\\BOOT\\BOOTX64.EFI (SignalLegacyBoot.cpp) only reports the resident
image of the driver's file and signals the legacy-boot event group. The
checks, on QEMU's memory-region trace and the application's lines on the
debug console (port 0xE9):

  loaded:      the driver's load-time SMBus block write, exactly, before
               the boot manager's first character on the serial console
               and before the application starts; the application finds
               one image loaded from the driver's file; while the group is
               signalled, the driver's reset-request check (CMOS) and the
               SMBus host release, exactly, and no reset.
  not-loaded:  no SMBus access before the application, no image from the
               driver's file, and no driver access while the group is
               signalled.

usage: run_dispatch_test.py --firmware OVMF_CODE.fd --app SignalLegacyBoot.efi
                            --file-guid GUID --expect loaded|not-loaded
                            --workdir DIR [--timeout SECONDS]
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
TAG = "dispatch: "

TRACE_LINE = re.compile(
    r"memory_region_ops_(read|write) cpu \d+ mr 0x[0-9a-f]+ addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+) name '([^']*)'")
DEBUG_PORT = 0xE9
SERIAL_DATA = 0x3F8
SERIAL_LINE_CONTROL = 0x3FB

# The board's SMBus host base word reads 0 on q35 (nothing answers at
# 0xF8000000), so the driver's SMBus registers land at ports 0x00-0x07,
# which nothing else in OVMF touches.
SMBUS_PORTS = set(range(0x00, 0x08))
CMOS_PORTS = {0x70, 0x71}
RESET_PORT = 0xCF9


def io(kind, port, value, size=1):
    return (kind, port, value, size)


# Load time: status cleared twice, address 0xCA (0x65, write), command
# 0x01, count 3, first byte 0x18, start a block write; then 0x10 and 0x0B,
# each released by clearing byte-done; then the status cleared twice.
SMBUS_BLOCK_WRITE = [
    io("W", 0x00, 0xFF), io("W", 0x00, 0xFF), io("W", 0x04, 0xCA), io("W", 0x03, 0x01), io("W", 0x05, 0x03),
    io("W", 0x07, 0x18), io("W", 0x02, 0x54), io("W", 0x07, 0x10), io("W", 0x00, 0x80), io("W", 0x07, 0x0B),
    io("W", 0x00, 0x80), io("W", 0x00, 0xFF), io("W", 0x00, 0xFF),
]
# Legacy boot: the reset request read first (none pending: fresh CMOS),
# and last the SMBus host release, in-use then the error flags.
RESET_REQUEST_CHECK = [io("W", 0x70, 0x7F), io("R", 0x71, 0x00)]
SMBUS_RELEASE = [io("W", 0x00, 0x40), io("W", 0x00, 0x1E)]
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
    its place in the trace), the place of the serial console's first
    character, and the accesses made while the group was signalled."""

    def __init__(self):
        self.count = 0
        self.before_app = []  # (index, access)
        self.first_serial_char = None  # (index, character)
        self.app_started = None  # index of the first debug-console write
        self.legacy = None  # accesses after "signalling legacy boot group"
        self._dlab = False
        self._text = ""
        self._in_legacy = False

    def feed(self, raw):
        match = TRACE_LINE.search(raw)
        if not match:
            return
        self.count += 1
        kind = "R" if match.group(1) == "read" else "W"
        address = int(match.group(2), 16)
        size = int(match.group(4))
        value = int(match.group(3), 16) & ((1 << (8 * size)) - 1)
        if address == DEBUG_PORT and kind == "W" and "debugcon" in match.group(5):
            if self.app_started is None:
                self.app_started = self.count
            self._debug_byte(value & 0xFF)
            return
        if address == SERIAL_LINE_CONTROL and kind == "W":
            self._dlab = bool(value & 0x80)
        elif address == SERIAL_DATA and kind == "W" and not self._dlab and self.first_serial_char is None:
            self.first_serial_char = (self.count, value & 0xFF)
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


def describe(accesses):
    return ", ".join("%s %X%s%X" % (a[0], a[1], " <- " if a[0] == "W" else " -> ", a[2]) +
                     ("" if a[3] == 1 else " (%d bytes)" % a[3]) for a in accesses) or "nothing"


def only(accesses, ports):
    return [a for a in accesses if a[1] in ports]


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
    if expect == "loaded":
        if load != SMBUS_BLOCK_WRITE:
            problems.append("before the application: SMBus accesses are " + describe(load))
        elif trace.first_serial_char is None:
            problems.append("the boot manager wrote nothing on the serial console")
        elif trace.before_app[-1][0] > trace.first_serial_char[0]:
            problems.append("the load-time SMBus write ended after the boot manager's first console character")
    elif load:
        problems.append("before the application, with the driver not loaded: SMBus accesses " + describe(load))
    if trace.legacy is None:
        return problems + ["the trace has no legacy-boot slice"]
    if expect == "loaded":
        if only(trace.legacy, CMOS_PORTS) != RESET_REQUEST_CHECK:
            problems.append("legacy boot: CMOS accesses are " + describe(only(trace.legacy, CMOS_PORTS)))
        if only(trace.legacy, SMBUS_PORTS) != SMBUS_RELEASE:
            problems.append("legacy boot: SMBus accesses are " + describe(only(trace.legacy, SMBUS_PORTS)))
        if only(trace.legacy, {RESET_PORT}):
            problems.append("legacy boot: reset control written with no request pending")
        if trace.legacy and trace.legacy[0] != RESET_REQUEST_CHECK[0]:
            problems.append("legacy boot: the reset request check is not the first action")
    elif trace.legacy:
        problems.append("legacy boot, with the driver not loaded: accesses " + describe(trace.legacy))
    return problems


def report_lines(path):
    try:
        with open(path, "rb") as f:
            raw = f.read().decode("ascii", errors="replace")
    except FileNotFoundError:
        return []
    return [line[len(TAG):].rstrip("\r") for line in raw.split("\n") if line.startswith(TAG)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--firmware", required=True, help="OVMF code image with the driver's file inserted")
    parser.add_argument("--app", required=True, help="SignalLegacyBoot.efi")
    parser.add_argument("--file-guid", required=True, help="the driver's firmware file name")
    parser.add_argument("--expect", required=True, choices=sorted(EXPECTED_LINES))
    parser.add_argument("--workdir", required=True, help="emptied and filled on every run")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before QEMU is stopped")
    args = parser.parse_args()

    for needed in (args.firmware, OVMF_VARS, args.app):
        if not os.path.isfile(needed):
            print("run_dispatch_test: %s is missing (packages qemu-system-x86 and ovmf; the build makes the rest)" % needed)
            return 1
    if shutil.which("qemu-system-x86_64") is None:
        print("run_dispatch_test: qemu-system-x86_64 is not installed (package qemu-system-x86)")
        return 1

    workdir = os.path.abspath(args.workdir)
    shutil.rmtree(workdir, ignore_errors=True)
    esp = os.path.join(workdir, "esp")
    os.makedirs(os.path.join(esp, "EFI", "BOOT"))
    shutil.copyfile(args.app, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
    # A fresh variable store: no boot entries, so OVMF boots the FAT drive's
    # removable-media path.
    vars_copy = os.path.join(workdir, "OVMF_VARS_4M.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    debugcon = os.path.join(workdir, "debugcon.log")
    trace_path = os.path.join(workdir, "trace.fifo")
    os.mkfifo(trace_path)
    trace = Trace()

    def read_trace():
        with open(trace_path, "r", errors="replace") as f:
            for raw in f:
                trace.feed(raw)

    reader = threading.Thread(target=read_trace, daemon=True)
    reader.start()

    command = [
        "qemu-system-x86_64",
        "-machine", "q35,accel=tcg",
        "-m", "256",
        "-nographic",
        "-monitor", "none",
        "-net", "none",
        "-no-reboot",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + os.path.abspath(args.firmware),
        "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
        "-drive", "format=raw,file=fat:rw:" + esp,
        "-serial", "file:" + os.path.join(workdir, "serial.log"),
        "-chardev", "file,id=dbg,path=" + debugcon,
        "-device", "isa-debugcon,iobase=0xe9,chardev=dbg",
        "-trace", "enable=memory_region_ops_*,file=" + trace_path,
    ]
    with open(os.path.join(workdir, "command.txt"), "w") as f:
        f.write(" ".join(command) + "\n")

    started = time.monotonic()
    timed_out = False
    with open(os.path.join(workdir, "qemu.log"), "wb") as qemu_log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=subprocess.STDOUT,
                                   cwd=workdir, start_new_session=True)
        try:
            status = process.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            # Only the QEMU started here, by its own process group.
            os.killpg(process.pid, signal.SIGKILL)
            status = process.wait()
    elapsed = time.monotonic() - started
    if reader.is_alive():
        # A QEMU that never opened the pipe leaves the reader in open().
        try:
            os.close(os.open(trace_path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    reader.join(timeout=30)

    lines = report_lines(debugcon)
    print("expect %s: QEMU ran %.1f s, exit status %d, %d trace lines" % (args.expect, elapsed, status, trace.count))
    for line in lines:
        print("  " + line)
    serial = "line %d (0x%02X)" % trace.first_serial_char if trace.first_serial_char else "none"
    if trace.before_app:
        print("  before the application: %d SMBus-port accesses, trace lines %d-%d; the boot manager's first serial"
              " character: %s; the application's first output: line %d" %
              (len(trace.before_app), trace.before_app[0][0], trace.before_app[-1][0], serial, trace.app_started))
    elif trace.app_started is not None:
        print("  before the application: no SMBus-port access; the boot manager's first serial character: %s;"
              " the application's first output: line %d" % (serial, trace.app_started))
    if trace.legacy is not None:
        print("  while signalled: " + describe(trace.legacy))

    problems = check_lines(args.expect, args.file_guid, lines)
    if reader.is_alive():
        problems.append("the trace reader did not finish")
    else:
        problems += check_trace(args.expect, trace)
    if timed_out:
        problems.insert(0, "QEMU did not finish within %g s" % args.timeout)
    elif status != 0:
        problems.insert(0, "QEMU exited with status %d (see %s)" % (status, os.path.join(workdir, "qemu.log")))
    if problems:
        print("FAILED:")
        for problem in problems:
            print("  " + problem)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
