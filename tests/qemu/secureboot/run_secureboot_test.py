#!/usr/bin/env python3
"""BoardDxe under Secure Boot: Debian's OVMF Secure Boot build with its
variables (Secure Boot on, Debian's test key enrolled in db).

The harness signs, at run time and in WORKDIR/keys: the two test
applications and the driver with the test key (a plain copy of
PkKek-1-snakeoil.key, passphrase "snakeoil"), one more copy of the driver
with a key and certificate it makes with openssl. Then two boots:

  load:      SecureBootLoad.efi asks LoadImage for four copies of the
             driver from memory (passed in through QEMU's -fw_cfg):
             unsigned, signed with one .text byte changed afterwards,
             signed with the unknown key - each must be refused, with an
             error status that is reported - and signed with the enrolled
             key, which must load and start with EFI_SUCCESS, and while
             the legacy-boot group is signalled make its CMOS accesses,
             exactly (the reset-request check, the presence mark). The
             SMBus host's base reads 0 on plain q35: no SMBus access at
             any time.
  dispatch:  the firmware with the unsigned BoardDxe.ffs in its own DXE
             volume, and the dispatch test's application (signed): the
             DXE dispatcher loads the unsigned file anyway (volumes are
             trusted), with the checks of run_dispatch_test.py's
             "loaded" case.

The statuses the firmware gave and each boot's wall time are printed.

usage: run_secureboot_test.py --code OVMF_CODE_4M.snakeoil.fd --vars OVMF_VARS_4M.snakeoil.fd
                              --firmware-with-driver FD --app SecureBootLoad.efi
                              --dispatch-app SignalLegacyBoot.efi --driver BoardDxe.efi
                              --file-guid GUID --workdir DIR [--timeout SECONDS]
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing into the source tree
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(here))
sys.path.insert(0, os.path.join(os.path.dirname(here), "dispatch"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(here)), "support"))
import qemu_harness  # noqa: E402
import run_dispatch_test  # noqa: E402
import check_outcome  # noqa: E402
from qemu_harness import (CMOS_PORTS, LEGACY_BOOT_CMOS, SMBUS_PORTS, describe, io, only,  # noqa: E402
                          trace_access)

TAG = "secureboot: "
TEST_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
TEST_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
TEST_KEY_PASSPHRASE = "snakeoil"
RESET_PORT = 0xCF9
WATCHED_PORTS = SMBUS_PORTS | CMOS_PORTS | {RESET_PORT}

# The copies, in the order the application loads them.
REFUSED = ("unsigned", "altered", "other-key")
STATUS_NAMES = {0x800000000000000F: "EFI_ACCESS_DENIED", 0x800000000000001A: "EFI_SECURITY_VIOLATION"}
STARTING = "starting signed"
SIGNALLING = "signalling legacy boot group"
EXPECTED_AFTER_REFUSALS = [
    r"LoadImage signed \(0x[0-9A-F]+ bytes\) status 0x0",
    r"starting signed",
    r"StartImage signed status 0x0",
    r"CreateEventEx status 0x0",
    r"signalling legacy boot group",
    r"SignalEvent returned status 0x0, notify ran",
    r"CloseEvent status 0x0",
    r"images started 1",
    r"shutdown",
]


def run_tool(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SystemExit("FAILED: %s: %s" % (" ".join(command), result.stderr.strip()))


def text_byte_offset(data):
    """The file offset of a byte in the middle of .text."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    for index in range(sections):
        at = table + 40 * index
        name = data[at:at + 8].rstrip(b"\0")
        virtual_size, raw_size, raw_pointer = (struct.unpack_from("<I", data, at + 8)[0],
                                               struct.unpack_from("<I", data, at + 16)[0],
                                               struct.unpack_from("<I", data, at + 20)[0])
        if name == b".text":
            return raw_pointer + min(virtual_size, raw_size) // 2
    raise SystemExit("FAILED: the driver has no .text section")


def make_copies(keys, driver, app, dispatch_app):
    """The signed applications and the driver's four copies, in keys/."""
    shutil.rmtree(keys, ignore_errors=True)
    os.makedirs(keys)
    key = os.path.join(keys, "snakeoil.key")
    run_tool(["openssl", "rsa", "-passin", "pass:" + TEST_KEY_PASSPHRASE, "-in", TEST_KEY, "-out", key])
    other_key, other_cert = os.path.join(keys, "other.key"), os.path.join(keys, "other.pem")
    run_tool(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout", other_key,
              "-out", other_cert, "-subj", "/CN=Not enrolled/O=BoardDxe tests"])

    def sign(source, out, with_key=key, with_cert=TEST_CERT):
        run_tool(["sbsign", "--key", with_key, "--cert", with_cert, "--output", out, source])
        return out

    copies = {"unsigned": os.path.join(keys, "BoardDxe.unsigned.efi")}
    shutil.copyfile(driver, copies["unsigned"])
    copies["signed"] = sign(driver, os.path.join(keys, "BoardDxe.signed.efi"))
    with open(copies["signed"], "rb") as f:
        altered = bytearray(f.read())
    at = text_byte_offset(altered)
    altered[at] ^= 0x01
    copies["altered"] = os.path.join(keys, "BoardDxe.altered.efi")
    with open(copies["altered"], "wb") as f:
        f.write(altered)
    copies["other-key"] = sign(driver, os.path.join(keys, "BoardDxe.other-key.efi"), other_key, other_cert)
    return (sign(app, os.path.join(keys, "SecureBootLoad.signed.efi")),
            sign(dispatch_app, os.path.join(keys, "SignalLegacyBoot.signed.efi")), copies, at)


class PhaseTrace:
    """QEMU's trace, as it is written: each access to the driver's ports
    filed under the application's last line before it (None: before the
    application's first output)."""

    def __init__(self):
        self.count = 0
        self.phases = {None: []}
        self.order = [None]
        self._phase = None
        self._text = ""
        self.app_started = False

    def feed(self, raw):
        access = trace_access(raw)
        if access is None:
            return
        self.count += 1
        kind, address, value, size, debug = access
        if debug:
            self.app_started = True
            byte = value & 0xFF
            if byte != 0x0A:
                self._text += chr(byte)
                return
            line, self._text = self._text, ""
            if line.startswith(TAG):
                self._phase = line[len(TAG):]
                self.phases.setdefault(self._phase, [])
                self.order.append(self._phase)
            return
        if address in WATCHED_PORTS:
            self.phases[self._phase].append(io(kind, address, value, size))


def check_load_lines(lines):
    """Problems, and the status each refused copy got."""
    problems = []
    statuses = {}
    if not lines or lines[0] != "start":
        problems.append("the application did not start (the boot manager refused it?)")
    position = 1
    for name in REFUSED:
        prefix = "LoadImage %s (" % name
        found = next((i for i in range(position, len(lines)) if lines[i].startswith(prefix)), None)
        if found is None:
            problems.append("no LoadImage line for the %s copy" % name)
            continue
        position = found + 1
        status = int(lines[found].rsplit(" ", 1)[1], 16)
        statuses[name] = status
        if not status & (1 << 63):
            problems.append("the %s copy was loaded (status 0x%X)" % (name, status))

    for pattern in EXPECTED_AFTER_REFUSALS:
        found = next((i for i in range(position, len(lines)) if re.fullmatch(pattern, lines[i])), None)
        if found is None:
            problems.append("missing, after line %d: %s" % (position, pattern))
        else:
            position = found + 1
    for line in lines:
        if line.startswith("FAIL") or (line.startswith("starting ") and line != STARTING):
            problems.append("unexpected line: " + line)
    if lines.count("start") > 1:
        problems.append("the application started more than once (a reset)")
    return problems, statuses


def check_load_trace(trace):
    problems = []
    if not trace.app_started:
        return ["the trace shows no output of the application"]
    for phase in trace.order:
        accesses = trace.phases[phase]
        smbus = only(accesses, SMBUS_PORTS)
        if phase == SIGNALLING and only(accesses, CMOS_PORTS) != LEGACY_BOOT_CMOS:
            problems.append("legacy boot: CMOS accesses are " + describe(only(accesses, CMOS_PORTS)))
        if smbus:
            problems.append("%s: SMBus accesses %s (the host's base reads 0 here: nothing may reach it)" %
                            ("before the application" if phase is None else "after \"%s\"" % phase, describe(smbus)))
        if phase is not None and only(accesses, {RESET_PORT}):
            problems.append("after \"%s\": reset control written" % phase)
    if STARTING not in trace.phases:
        problems.append("the signed driver was never started")
    if SIGNALLING not in trace.phases:
        problems.append("the trace has no legacy-boot slice")
    return problems


def run_problems(run, timeout, work):
    if run.timed_out:
        return ["QEMU did not finish within %g s" % timeout]
    if run.status != 0:
        return ["QEMU exited with status %d (see %s)" % (run.status, work.qemu_log)]
    if not run.reader_finished:
        return ["the trace reader did not finish"]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--code", required=True, help="OVMF_CODE_4M.snakeoil.fd")
    parser.add_argument("--vars", required=True, help="OVMF_VARS_4M.snakeoil.fd, copied for each boot")
    parser.add_argument("--firmware-with-driver", required=True, help="the code image with BoardDxe.ffs inserted")
    parser.add_argument("--app", required=True, help="SecureBootLoad.efi, unsigned")
    parser.add_argument("--dispatch-app", required=True, help="SignalLegacyBoot.efi, unsigned")
    parser.add_argument("--driver", required=True, help="BoardDxe.efi, unsigned")
    parser.add_argument("--file-guid", required=True, help="the driver's firmware file name")
    parser.add_argument("--workdir", required=True, help="emptied and filled on every run")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before each QEMU is stopped")
    args = parser.parse_args()

    needed = (args.code, args.vars, args.firmware_with_driver, args.app, args.dispatch_app, args.driver, TEST_KEY,
              TEST_CERT)
    if not qemu_harness.installed("run_secureboot_test", needed,
                                  "packages qemu-system-x86 and ovmf; the build makes the rest"):
        return 1
    for tool, package in (("sbsign", "sbsigntool"), ("openssl", "openssl")):
        if shutil.which(tool) is None:
            print("run_secureboot_test: %s is not installed (package %s)" % (tool, package))
            return 1

    started = time.monotonic()
    workdir = os.path.abspath(args.workdir)
    app, dispatch_app, copies, altered_at = make_copies(os.path.join(workdir, "keys"), args.driver, args.app,
                                                        args.dispatch_app)
    problems = []

    # Boot 1: the four copies loaded from memory.
    work = qemu_harness.Workdir(os.path.join(workdir, "load"), app, vars_template=args.vars)
    trace = PhaseTrace()
    fw_cfg = []
    for name, path in copies.items():
        fw_cfg += ["-fw_cfg", "name=opt/org.boarddxe/%s,file=%s" % (name, path)]
    command = qemu_harness.qemu_command(os.path.abspath(args.code), work, "enable=memory_region_ops_*,file=" +
                                        work.trace, devices=fw_cfg)
    run = qemu_harness.run_qemu(command, work, args.timeout, trace.feed, reader_wait=30)
    lines = qemu_harness.report_lines(work.debugcon, TAG)
    print("load: QEMU ran %.1f s, exit status %d, %d trace lines; .text byte changed at file offset 0x%X" %
          (run.elapsed, run.status, trace.count, altered_at))
    for line in lines:
        print("  " + line)
    line_problems, statuses = check_load_lines(lines)
    problems += ["load: " + p for p in run_problems(run, args.timeout, work) + line_problems]
    if run.reader_finished:
        problems += ["load: " + p for p in check_load_trace(trace)]
    for name in REFUSED:
        if name in statuses:
            print("  refused: %-9s 0x%016X %s" % (name, statuses[name], STATUS_NAMES.get(statuses[name], "")))
    if SIGNALLING in trace.phases:
        print("  while signalled: " + describe(trace.phases[SIGNALLING]))
    load_time = run.elapsed

    # Boot 2: the unsigned file in the firmware's own volume.
    work = qemu_harness.Workdir(os.path.join(workdir, "dispatch"), dispatch_app, vars_template=args.vars)
    dispatch = run_dispatch_test.Trace()
    command = qemu_harness.qemu_command(os.path.abspath(args.firmware_with_driver), work,
                                        "enable=memory_region_ops_*,file=" + work.trace)
    run = qemu_harness.run_qemu(command, work, args.timeout, dispatch.feed, reader_wait=30)
    lines = qemu_harness.report_lines(work.debugcon, run_dispatch_test.TAG)
    print("dispatch: QEMU ran %.1f s, exit status %d, %d trace lines" % (run.elapsed, run.status, dispatch.count))
    for line in lines:
        print("  " + line)
    problems += ["dispatch: " + p for p in run_problems(run, args.timeout, work) +
                 run_dispatch_test.check_lines("loaded", args.file_guid, lines)]
    if run.reader_finished:
        problems += ["dispatch: " + p for p in run_dispatch_test.check_trace("loaded", dispatch)]

    print("wall time: %.1f s in all (boots %.1f s and %.1f s)" % (time.monotonic() - started, load_time,
                                                                 run.elapsed))
    return check_outcome.finish(problems)


if __name__ == "__main__":
    sys.exit(main())
