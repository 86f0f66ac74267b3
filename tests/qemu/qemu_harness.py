"""What the QEMU harnesses (run_qemu_test.py, run_board_test.py,
dispatch/run_dispatch_test.py) share: the check that QEMU, OVMF and the
application are there, the work directory with its FAT drive and fresh
variable store, the QEMU command line they have in common, one run of
QEMU whose trace goes through a pipe to a parser, and the verdict; and,
for the two plain-q35 harnesses, the trace line's form and the driver's
SMBus and CMOS sequences there. Each harness keeps its own trace parser
and checks. Standard library only.
"""

import os
import re
import shutil
import signal
import subprocess
import threading
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
QEMU = "qemu-system-x86_64"


def installed(script, needed, packages="packages qemu-system-x86 and ovmf"):
    """True when every file in needed and QEMU are there; otherwise says
    what is missing, as script, and returns False."""
    for path in needed:
        if not os.path.isfile(path):
            print("%s: %s is missing (%s)" % (script, path, packages))
            return False
    if shutil.which(QEMU) is None:
        print("%s: %s is not installed (package qemu-system-x86)" % (script, QEMU))
        return False
    return True


class Workdir:
    """The work directory, emptied and filled for one run: the FAT drive
    with the application as \\EFI\\BOOT\\BOOTX64.EFI, and a fresh variable
    store (no boot entries, so OVMF boots the drive's removable-media
    path; vars_template: another store to start from). Without an
    application OVMF starts its shell, which runs the drive's startup.nsh
    (startup: its text). The logs stay there afterwards."""

    def __init__(self, path, app, vars_template=None, startup=None):
        self.path = os.path.abspath(path)
        shutil.rmtree(self.path, ignore_errors=True)
        self.esp = self.file("esp")
        os.makedirs(os.path.join(self.esp, "EFI", "BOOT"))
        if app:
            shutil.copyfile(app, os.path.join(self.esp, "EFI", "BOOT", "BOOTX64.EFI"))
        if startup is not None:
            with open(os.path.join(self.esp, "startup.nsh"), "w", newline="\r\n") as f:
                f.write(startup)
        self.vars = self.file("OVMF_VARS_4M.fd")
        shutil.copyfile(vars_template or OVMF_VARS, self.vars)
        self.debugcon = self.file("debugcon.log")
        self.serial = self.file("serial.log")
        self.qemu_log = self.file("qemu.log")
        # The trace goes through a pipe: a whole boot traces some 100 MB,
        # of which each harness keeps only what it checks.
        self.trace = self.file("trace.fifo")
        os.mkfifo(self.trace)

    def file(self, name):
        return os.path.join(self.path, name)


def qemu_command(firmware, work, trace, no_reboot=True, devices=()):
    """q35 under TCG with firmware as its code flash, the work directory's
    variable store and FAT drive, the serial console and the debug console
    (port 0xE9) into the work directory's logs; trace: the -trace option's
    value; devices: more options at the end."""
    command = [
        QEMU,
        "-machine", "q35,accel=tcg",
        "-m", "256",
        "-nographic",
        "-monitor", "none",
        "-net", "none",
    ]
    if no_reboot:
        command.append("-no-reboot")
    return command + [
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + firmware,
        "-drive", "if=pflash,format=raw,unit=1,file=" + work.vars,
        "-drive", "format=raw,file=fat:rw:" + work.esp,
        "-serial", "file:" + work.serial,
        "-chardev", "file,id=dbg,path=" + work.debugcon,
        "-device", "isa-debugcon,iobase=0xe9,chardev=dbg",
        "-trace", trace,
    ] + list(devices)


class Run:
    """How one run of QEMU went."""

    def __init__(self, status, timed_out, elapsed, reader_finished):
        self.status = status
        self.timed_out = timed_out
        self.elapsed = elapsed
        self.reader_finished = reader_finished


def run_qemu(command, work, timeout, feed, reader_wait, keep=None):
    """Runs command in the work directory (command.txt records it, qemu.log
    takes its output) for at most timeout seconds, while a thread hands
    each line of the trace pipe to feed (and writes it to the file keep, if
    given). reader_wait: how long the reader may take to finish after QEMU
    ends."""

    def read_trace():
        kept = open(keep, "w") if keep else None
        with open(work.trace, "r", errors="replace") as f:
            for raw in f:
                feed(raw)
                if kept:
                    kept.write(raw)
        if kept:
            kept.close()

    reader = threading.Thread(target=read_trace, daemon=True)
    reader.start()
    with open(work.file("command.txt"), "w") as f:
        f.write(" ".join(command) + "\n")

    started = time.monotonic()
    timed_out = False
    with open(work.qemu_log, "wb") as qemu_log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=subprocess.STDOUT,
                                   cwd=work.path, start_new_session=True)
        try:
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            # Only the QEMU started here, by its own process group.
            os.killpg(process.pid, signal.SIGKILL)
            status = process.wait()
    elapsed = time.monotonic() - started
    if reader.is_alive():
        # A QEMU that never opened the pipe leaves the reader waiting in
        # open(): open the write end once so it sees the end of the trace.
        try:
            os.close(os.open(work.trace, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    reader.join(timeout=reader_wait)
    return Run(status, timed_out, elapsed, not reader.is_alive())


def report_lines(path, tag):
    """The application's lines on the debug console, without the tag;
    other output is dropped."""
    try:
        with open(path, "rb") as f:
            raw = f.read().decode("ascii", errors="replace")
    except FileNotFoundError:
        return []
    return [line[len(tag):].rstrip("\r") for line in raw.split("\n") if line.startswith(tag)]


def verdict(run, timeout, work, problems, check_trace):
    """Prints the harness's verdict and returns its exit status. The
    problems, in order: the run's own fault, then problems (the report's),
    then check_trace()'s, or that the trace reader did not finish (whose
    parser then holds a trace cut short, and check_trace is not called)."""
    if run.timed_out:
        problems = ["QEMU did not finish within %g s" % timeout] + problems
    elif run.status != 0:
        problems = ["QEMU exited with status %d (see %s)" % (run.status, work.qemu_log)] + problems
    if not run.reader_finished:
        problems.append("the trace reader did not finish")
    else:
        problems += check_trace()
    if problems:
        print("FAILED:")
        for problem in problems:
            print("  " + problem)
        return 1
    print("passed")
    return 0


# ---- The driver on plain q35 (run_qemu_test.py, run_dispatch_test.py, run_secureboot_test.py)

# One line of QEMU's memory-region trace: read or write, address, value,
# size, region name.
TRACE_LINE = re.compile(
    r"memory_region_ops_(read|write) cpu \d+ mr 0x[0-9a-f]+ addr (0x[0-9a-f]+) value (0x[0-9a-f]+) size (\d+) name '([^']*)'")
DEBUG_PORT = 0xE9


def trace_access(raw):
    """One trace line as (kind "R"/"W", address, value cut to its size, size
    in bytes, whether it is the application's debug-console write); None for
    a line of another kind."""
    match = TRACE_LINE.search(raw)
    if not match:
        return None
    kind = "R" if match.group(1) == "read" else "W"
    address = int(match.group(2), 16)
    size = int(match.group(4))
    value = int(match.group(3), 16) & ((1 << (8 * size)) - 1)
    debug = address == DEBUG_PORT and kind == "W" and "debugcon" in match.group(5)
    return kind, address, value, size, debug


def io(kind, port, value, size=1):
    """One access: kind "R" or "W", port, value, size in bytes."""
    return (kind, port, value, size)


# The board's SMBus host base word reads 0 on q35 (nothing answers at
# 0xF8000000): a base the firmware never assigned, which the driver
# reaches nothing through. Its registers would land at ports 0x00-0x07
# (the DMA controller's, which nothing else in OVMF touches), so the
# harnesses watch those ports and want no access there.
SMBUS_PORTS = set(range(0x00, 0x08))
CMOS_PORTS = {0x70, 0x71, 0x72, 0x73}
# What a driver that used the zero base would write there: at load the
# block write (status cleared twice, address 0xCA, command 0x01, count 3,
# the bytes 0x18, 0x10, 0x0B, the status cleared twice), at legacy boot
# the host's release. The harnesses' self-tests feed them as faults.
SMBUS_BLOCK_WRITE = [
    io("W", 0x00, 0xFF), io("W", 0x00, 0xFF), io("W", 0x04, 0xCA), io("W", 0x03, 0x01), io("W", 0x05, 0x03),
    io("W", 0x07, 0x18), io("W", 0x02, 0x54), io("W", 0x07, 0x10), io("W", 0x00, 0x80), io("W", 0x07, 0x0B),
    io("W", 0x00, 0x80), io("W", 0x00, 0xFF), io("W", 0x00, 0xFF),
]
SMBUS_RELEASE = [io("W", 0x00, 0x40), io("W", 0x00, 0x1E)]
# The sign of the driver's run on plain q35: its CMOS accesses at legacy
# boot with no reset request pending, the request read first and, at the
# end of the presence report, upper-bank byte 0x7F marked.
RESET_REQUEST_CHECK = [io("W", 0x70, 0x7F), io("R", 0x71, 0x00)]
PRESENCE_MARK = [io("W", 0x72, 0x7F), io("W", 0x73, 0x01)]
LEGACY_BOOT_CMOS = RESET_REQUEST_CHECK + PRESENCE_MARK


def only(accesses, ports):
    return [a for a in accesses if a[1] in ports]


def describe(accesses):
    return ", ".join("%s %X%s%X" % (a[0], a[1], " <- " if a[0] == "W" else " -> ", a[2]) +
                     ("" if a[3] == 1 else " (%d bytes)" % a[3]) for a in accesses) or "nothing"


# ---- QEMU's trace lines, made up (for the harnesses' self-tests) --------------

def traced_chars(text):
    """The trace lines of text written to the debug console."""
    return ["memory_region_ops_write cpu 0 mr 0x1 addr 0xe9 value 0x%x size 1 name 'isa-debugcon'" % ord(c)
            for c in text]


def traced_access(kind, addr, value, size=1, region="x"):
    """The trace line of one access; kind "R"/"r" or "W"/"w"."""
    event = "read" if kind in ("R", "r") else "write"
    return "memory_region_ops_%s cpu 0 mr 0x2 addr 0x%x value 0x%x size %d name '%s'" % (event, addr, value, size,
                                                                                           region)
