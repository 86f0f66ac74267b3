#!/usr/bin/env python3
"""Boots a firmware image that carries BoardDxe under QEMU (q35, TCG) and
shows what the driver did there: the shell's list of loaded images, and
the driver's accesses as QEMU's own trace records them, each with the note
`boardsim --annotate` gives it on the same board, and what differs from
the notebook board and why.

By default the firmware is Debian's OVMF (/usr/share/OVMF/OVMF_CODE_4M.fd)
with build/efi/BoardDxe.ffs inserted by fvtool; --firmware boots your own
build instead (an OVMF_CODE.fd of OVMF's 4 MiB layout, as EDK II's build
writes it). The shell runs `dh -p LoadedImage` and powers off.

Which accesses are the driver's: the host build of the same driver, run by
boardsim on the board as q35 shows it to the driver (the SMBus host's base
reading 0), lists the addresses it touches at load; every access QEMU
traces at those addresses is shown. Exit status 0 when the shell lists
LoadedImage(BoardDxe) and QEMU's accesses are boardsim's, in order (a
delay's timer reads, whose number and values differ by nature, as one);
1 otherwise; 2 when something it needs is missing.

usage: scripts/try-in-ovmf.py [--firmware OVMF_CODE.fd] [--build DIR] [--workdir DIR] [--timeout SECONDS]
"""

import argparse
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing into the source tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "qemu"))
import qemu_harness  # noqa: E402  (the QEMU run the project's checks use)

DEBIAN_OVMF = qemu_harness.OVMF_CODE
STARTUP = "dh -p LoadedImage\nreset -s\n"
# The board as q35 shows it to the driver: the configuration window at
# 0xF8000000 is not decoded there (OVMF's is at 0xB0000000) and reads 0,
# so the SMBus host's I/O base (0:1F.3 offset 0x20) is 0.
Q35_SCENARIO = {"pci": {"0:1F.3": {"0x20": "0x0000"}}}
SIM_LINE = re.compile(r"^(io|mem)\.([rw])(8|16|32) (0x[0-9A-F]+) (0x[0-9A-F]+)(?:  ; (.*))?$")
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
PM_TIMER_ON_Q35 = 0x608  # OVMF's ACPI registers at 0x600


def shown_path(path):
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def line_text(kind, space, address, value, size):
    width = 4 if space == "io" else 8
    return "%s.%s%d 0x%0*X 0x%0*X" % (space, kind.lower(), size * 8, width, address, size * 2, value)


def boardsim_load(boardsim, work):
    """The host build's load-time accesses on the q35-like board:
    [(kind, space, address, value, size, note)]."""
    scenario = os.path.join(work, "q35.json")
    with open(scenario, "w") as f:
        json.dump(Q35_SCENARIO, f)
    trace = os.path.join(work, "boardsim.trace")
    subprocess.run([boardsim, scenario, "--quiet", "--annotate", "--trace", trace], check=True)
    accesses, phase = [], None
    with open(trace) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# "):
                phase = line[2:]
                continue
            match = SIM_LINE.match(line)
            if phase == "load" and match:
                space, kind, bits, address, value, note = match.groups()
                accesses.append((kind.upper(), space, int(address, 16), int(value, 16), int(bits) // 8, note or ""))
    return accesses


class Trace:
    """QEMU's accesses at the given addresses, with the region QEMU names."""

    def __init__(self, addresses):
        self.addresses = addresses
        self.seen = []  # (kind, space, address, value, size, region)

    def feed(self, raw):
        access = qemu_harness.trace_access(raw)
        if access is None:
            return
        kind, address, value, size, debug = access
        if debug or address not in self.addresses:
            return
        region = re.search(r"name '([^']*)'", raw).group(1)
        space = "mem" if address > 0xFFFF else "io"
        self.seen.append((kind, space, address, value, size, region))


def runs(accesses):
    """The accesses in runs: a run of reads of one place (a delay's polls)
    is one, each write its own. [(key, accesses)]; a read's key leaves its
    value out, as a delay's values and count differ by nature."""
    found = []
    for access in accesses:
        kind, space, address, value, size = access[:5]
        key = (kind, space, address, size) if kind == "R" else (kind, space, address, value, size)
        if kind == "R" and found and found[-1][0] == key:
            found[-1][1].append(access)
        else:
            found.append((key, [access]))
    return found


def run_line(run, note, region):
    first = run[0]
    text = "  %-24s %-10s ; %s" % (line_text(*first[:5]), region, note)
    if len(run) > 1:
        values = sorted({a[3] for a in run})
        text += " (%d reads, %s)" % (len(run), "all 0x%X" % values[0] if len(values) == 1 else
                                      "0x%X..0x%X" % (values[0], values[-1]))
    return text


def shown(sim, seen):
    """(the lines that show QEMU's accesses with boardsim's notes, whether
    they are boardsim's in order). Boardsim's accesses QEMU cannot trace
    (memory nothing answers at) are shown in their place."""
    traced_at = {a[2] for a in seen}
    sim_runs = runs(sim)
    seen_runs = runs(seen)
    expected = [r for r in sim_runs if r[1][0][1] != "mem" or r[1][0][2] in traced_at]
    same = [k for k, _ in expected] == [k for k, _ in seen_runs]
    lines = []
    if same:
        qemu = iter(seen_runs)
        for key, run in sim_runs:
            if run in [r for _, r in expected]:
                traced = next(qemu)[1]
                lines.append(run_line(traced, run[0][5], traced[0][5]))
            else:
                lines.append(run_line(run, run[0][5] + " (no trace line: nothing answers there on q35)", "-"))
        return lines, True
    notes = {}
    for access in sim:
        notes.setdefault(access[:3] + (access[4],), access[5])
    for _, run in seen_runs:
        first = run[0]
        lines.append(run_line(run, notes.get(first[:3] + (first[4],), ""), first[5]))
    return lines, False


def differences(sim, seen):
    """What differs from the board on q35, and why, as this run shows it."""
    said = []
    window = [a for a in sim if a[1] == "mem" and "SMBus host I/O base" in a[5]]
    if window:
        said.append("The SMBus host's I/O base (0:1F.3 offset 0x20) is read through the configuration window at "
                    "0xF8000000 (%s). On the board it is 0xEFA0; q35 decodes no window there (OVMF's is at "
                    "0xB0000000), so the read returns 0 and leaves no line in QEMU's trace." %
                    line_text(*window[0][:5]))
        said.append("The driver takes the base 0 for an unassigned one and makes no SMBus access at all.")
    delays = [run for key, run in runs(seen) if key[:3] == ("R", "io", 0x408)]
    if delays:
        said.append("The ACPI PM timer is the board's at port 0x408; q35's is at 0x%X (OVMF puts the ACPI "
                    "registers at 0x600), so 0x408 reads 0x%X (QEMU: %s) and each delay ends after %s reads "
                    "rather than after its time: the driver's delay takes a timer that does not move for one "
                    "that has wrapped." % (PM_TIMER_ON_Q35, delays[0][0][3], delays[0][0][5],
                                           "/".join(sorted({str(len(r)) for r in delays}))))
    said.append("The shell starts no legacy OS, so the legacy-boot event group is never signalled and the "
                "driver's legacy-boot actions do not run (the qemu.dispatch test signals it to see them).")
    return said


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--firmware", help="a firmware image to boot (default: Debian's OVMF with the driver's "
                                           "file inserted)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the host build (default: build)")
    parser.add_argument("--workdir", help="emptied and filled (default: BUILD/try-in-ovmf)")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds before QEMU is stopped")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    fvtool, boardsim = os.path.join(build, "bin", "fvtool"), os.path.join(build, "bin", "boardsim")
    ffs = os.path.join(build, "efi", "BoardDxe.ffs")
    needed = [boardsim] + ([] if args.firmware else [fvtool, ffs, DEBIAN_OVMF])
    if not qemu_harness.installed("try-in-ovmf", needed + [args.firmware or DEBIAN_OVMF, qemu_harness.OVMF_VARS],
                                  "build the host preset first; packages qemu-system-x86 and ovmf"):
        return 2
    work = qemu_harness.Workdir(args.workdir or os.path.join(build, "try-in-ovmf"), None, startup=STARTUP)
    if args.firmware:
        firmware = os.path.abspath(args.firmware)
        print("Firmware: %s" % args.firmware)
    else:
        firmware = work.file("OVMF_CODE_4M-BoardDxe.fd")
        subprocess.run([fvtool, "insert", "--quiet", "--fast", DEBIAN_OVMF, ffs, firmware], check=True)
        print("Firmware: Debian's OVMF (%s) with %s inserted by fvtool" % (DEBIAN_OVMF, shown_path(ffs)))

    sim = boardsim_load(boardsim, work.path)
    trace = Trace({a[2] for a in sim})
    command = qemu_harness.qemu_command(firmware, work, "enable=memory_region_ops_*,file=" + work.trace)
    run = qemu_harness.run_qemu(command, work, args.timeout, trace.feed, reader_wait=30)

    try:
        with open(work.serial, "rb") as f:
            console = ANSI.sub("", f.read().decode("ascii", errors="replace"))
    except FileNotFoundError:
        console = ""
    listed = [l.strip() for l in console.replace("\r", "\n").split("\n") if "LoadedImage(BoardDxe)" in l]
    print("QEMU (q35, TCG) ran %.1f s, exit status %d; the shell's `dh -p LoadedImage` lists:" %
          (run.elapsed, run.status))
    print("  " + (listed[0] if listed else "no LoadedImage(BoardDxe)"))
    print("What the driver did at load, from QEMU's trace (access, QEMU's device ; boardsim's note):")
    lines, same = shown(sim, trace.seen)
    print("\n".join(lines) or "  no access at the driver's addresses")
    print("What differs from the board, and why:")
    for text in differences(sim, trace.seen):
        print("  - " + text)

    problems = []
    if run.timed_out or run.status != 0 or not run.reader_finished:
        problems.append("QEMU did not finish cleanly (see %s)" % work.qemu_log)
    if not listed:
        problems.append("the shell does not list LoadedImage(BoardDxe)")
    if not same:
        problems.append("QEMU's accesses are not those of the host build on the same board (boardsim's trace: %s)" %
                        os.path.join(work.path, "boardsim.trace"))
    else:
        print("QEMU's accesses are the host build's on the same board (boardsim, SMBus host base 0), in order.")
    for problem in problems:
        print("FAILED: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
