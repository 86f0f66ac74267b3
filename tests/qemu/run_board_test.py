#!/usr/bin/env python3
"""Runs the board image in OVMF on a QEMU machine laid out like the board,
and checks what it did there against the simulated board.

The machine (q35, TCG) carries QEMU's own models at the board's functions:
PCI Express root ports at 1C.0 (a device behind it in some configurations)
and 1C.2 (an e1000e, which the driver must leave alone: QEMU has no 8168),
EHCI at 1A.7 and 1D.7, UHCI at 1A.0 and 1D.3 (and 1D.0, so that slot's
functions are found at all), USB devices at the ports the driver tests in
some configurations, the ICH9 SMBus at 1F.3 with an IPMI device at 0x65,
and stand-ins for the board controller at 0x600/0x601 (debug consoles whose
data port reads one fixed value: 0, or 0x01 for a mailbox that stays busy). The configuration window at 0xF8000000 is a QEMU NVMe controller's
memory buffer, which the application (tests/qemu/BoardTest.cpp) moves there and
fills from the real functions.

Checks, from the application's report and QEMU's trace (memory-region
accesses with values, the I2C wire, EHCI port reads):
- the report's steps, in order; the texts are in the legacy segment;
- the SMBus wire shows exactly one transaction, during the entry point: a
  block write to 0x65, command 0x01, count 3, data 0x18 0x10 0x0B;
- the board controller gets 0x89 with the configuration's presence mask,
  0xA4 with 0x99, 0x82 and 0x8E with their parameters (none at all when it
  stays busy, after 10000 mailbox reads per wait), and register 0x1A gets
  bit 0 exactly when port 5 of 1D.7 has a device;
- the driver's only configuration writes are 0x30 then 0x10 to 0:0.0
  offset 0x90, and the three copies into the segment saw 0x30 there;
- the driver's whole sequence of port, device-memory and firmware accesses
  in QEMU equals, access for access, boardsim's trace on a scenario built
  from the values QEMU gave (see compare()).

The work directory keeps qemu.trace (the driver's sequence as QEMU saw it,
in boardsim's trace format), scenario.json, sim.trace, sim-state.json and
the logs.

usage: run_board_test.py --config NAME --app BoardTest.efi --boardsim PATH
                         --workdir DIR [--timeout SECONDS]
"""

import argparse
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness  # noqa: E402
import run_qemu_test as plain  # noqa: E402

TAG = plain.TAG

# ---- The machines ----------------------------------------------------------

# QEMU USB port numbers count from 1; the driver's port n (counting from 0)
# is QEMU's port n + 1.
def machine(controller_reads=0):
    """The board's layout; the controller stand-in's data port reads
    controller_reads for every register."""
    return [d.replace("chardev=bcdata,readback=0", "chardev=bcdata,readback=%d" % controller_reads) for d in MACHINE]


MACHINE = [
    "-device", "pcie-root-port,id=rp1c0,bus=pcie.0,addr=1c.0,chassis=1,multifunction=on",
    "-device", "pcie-root-port,id=rp1c2,bus=pcie.0,addr=1c.2,chassis=3",
    # No option ROM: the NIC is there to be left alone, not to boot from.
    "-device", "e1000e,bus=rp1c2,romfile=",
    "-device", "ich9-usb-uhci1,id=uhci1a0,addr=1a.0,multifunction=on",
    "-device", "ich9-usb-ehci2,id=ehci1a7,addr=1a.7",
    "-device", "ich9-usb-uhci2,id=uhci1d0,addr=1d.0,multifunction=on",
    "-device", "ich9-usb-uhci4,id=uhci1d3,addr=1d.3",
    "-device", "ich9-usb-ehci1,id=ehci1d7,addr=1d.7",
    "-device", "ipmi-bmc-sim,id=bmc0",
    "-device", "smbus-ipmi,bmc=bmc0,address=0x65",
    "-chardev", "null,id=bcindex",
    "-device", "isa-debugcon,iobase=0x600,chardev=bcindex,readback=0",
    "-chardev", "null,id=bcdata",
    "-device", "isa-debugcon,iobase=0x601,chardev=bcdata,readback=0",
    # The configuration window's stand-in: 16 MiB, buses 0-15.
    "-device", "nvme,id=cfgwindow,serial=cfgwindow,cmb_size_mb=16,addr=04.0",
]
EHCI_DEVICES = [
    "-device", "edu,bus=rp1c0",
    "-device", "usb-tablet,bus=ehci1a7.0,port=2",  # 1A.7 port 1
    "-device", "usb-kbd,bus=ehci1d7.0,port=6",     # 1D.7 port 5
]
UHCI_DEVICES = [
    "-device", "usb-kbd,bus=uhci1a0.0,port=1",     # 1A.0 first port
    "-device", "usb-mouse,bus=uhci1d3.0,port=2",   # 1D.3 second port
]



def sent(mask):
    """The commands a controller that reads 0 gets: register 0x09 gives
    0x82 parameter 0x00, register 0x0D gives 0x8E parameter 0x01 (bit 1
    clear, inverted)."""
    return [(0x89, mask), (0xA4, 0x99), (0x82, 0x00), (0x8E, 0x01)]


# What each configuration must produce: the commands, and whether register
# 0x1A gets bit 0.
CONFIGS = {
    "empty": {"devices": machine(), "cpu_io": True, "commands": sent(0x00), "port5": False},
    "populated": {"devices": machine() + EHCI_DEVICES + UHCI_DEVICES, "cpu_io": True, "commands": sent(0x0F),
                  "port5": True},
    # Without the CPU I/O protocol the two UHCI reads are skipped: bits
    # 0x01 (1A.0) and 0x04 (1D.3, QEMU's 1D.7 having no port 7) stay clear.
    "populated-no-cpuio": {"devices": machine() + EHCI_DEVICES + UHCI_DEVICES, "cpu_io": False,
                           "commands": sent(0x0A), "port5": True},
    # Devices on the two UHCI ports alone: each bit comes from its own port.
    "uhci-only": {"devices": machine() + UHCI_DEVICES, "cpu_io": True, "commands": sent(0x05), "port5": False},
    # A controller whose mailbox never reads idle: each of the four waits
    # gives up after 10000 reads and nothing is sent; variant 0x01 has no
    # LAN tuning. The register writes still happen.
    "hung-controller": {"devices": machine(controller_reads=1) + EHCI_DEVICES + UHCI_DEVICES, "cpu_io": True,
                        "commands": [], "port5": True, "mailbox_reads": 4 * 10000},
}

EVENTS = ["memory_region_ops_read", "memory_region_ops_write", "i2c_event", "i2c_send", "i2c_recv",
          "usb_ehci_portsc_read"]

# ---- The report ------------------------------------------------------------

EXPECTED = [
    r"start scenario=board cpu_io=(installed|none)",
    r"cmos 7F = 0x00",
    r"window stand-in 0:04\.0 buffer at 0x[0-9A-F]+, command 0x[0-9A-F]{4}",
    r"window at 0xF8000000 reads 0x29C08086, SMBus base word 0x[0-9A-F]{4}",
    r"dmi area: [0-9A-F]*",
    r"ehci 0:1D\.7 register 0x80 reads 0x[0-9A-F]{8}",
    r"ACPI registers moved from 0x0600 to 0x0400, timer at 0x408 reads 0x00[0-9A-F]{6}",
    r"LoadImage status 0x0, .*",
    r"SMBus start trapped, host status read 0x01",
    r"StartImage status 0x0",
    r"SMBus start trap removed after 1 trap\(s\)",
    r"ACPI registers back at 0x0600",
    r"CreateEventEx status 0x0",
    r"signalling legacy boot group",
    r"legacy-boot notification begins",
    r"legacy-boot notification returned",
    r"notify ran",
    r"SignalEvent returned status 0x0, notify ran before it returned",
    r"CloseEvent status 0x0",
    r"segment control in the window = 0x10, PAM0 = 0x1[0-9A-F]",
    r"texts match",
    r"window stand-in back at 0x[0-9A-F]+",
    r"PAM0 restored = 0x[0-9A-F]{2}",
    r"shutdown",
]
FORBIDDEN = [r"FAIL .*", r"texts differ", r"window range taken .*"]


def check_report(config, lines):
    problems = []
    position = 0
    for expected in EXPECTED:
        found = next((i for i in range(position, len(lines)) if re.fullmatch(expected, lines[i])), None)
        if found is None:
            problems.append("report: missing, after line %d: %s" % (position, expected))
        else:
            position = found + 1
    for pattern in FORBIDDEN:
        problems += ["report: unexpected line: " + line for line in lines if re.fullmatch(pattern, line)]
    want = "start scenario=board cpu_io=" + ("installed" if CONFIGS[config]["cpu_io"] else "none")
    if want not in lines:
        problems.append("report: the application is not the one for this configuration (%r missing)" % want)
    if sum(1 for line in lines if line.startswith("start scenario=")) > 1:
        problems.append("report: the application started more than once (unexpected reset)")
    return problems


def report_value(lines, prefix):
    """The rest of the first report line that starts with prefix."""
    return next((line[len(prefix):] for line in lines if line.startswith(prefix)), None)


# ---- QEMU's trace ------------------------------------------------------------

ACCESS = re.compile(r"memory_region_ops_(read|write) cpu (-?\d+) mr 0x[0-9a-f]+ addr (0x[0-9a-f]+) "
                    r"value (0x[0-9a-f]+) size (\d+) name '([^']*)'")
WIRE = re.compile(r"i2c_(event|send|recv) (start|finish|send|recv)\(addr:(0x[0-9a-f]+)\)(?: data:(0x[0-9a-f]+))?")
PORTSC = re.compile(r"usb_ehci_portsc_read rd mmio (0x[0-9a-f]+) \[port (\d+)\] = (0x[0-9a-f]+)")
DEBUG_PORT = 0xE9
# Below 0x10000 a region address is a port; device memory lies far above.
PORT_SPACE_END = 0x10000
# Interrupt handling runs at any time, inside the driver too; it touches
# the interrupt controllers and timers, which the driver never does.
INTERRUPT_REGIONS = {"apic-msi", "pic", "pit", "hpet", "ioapic"}

# The slices: the entry point lies between these two lines, and the
# notification between the application's wrapper lines.
SLICES = {"LoadImage status": ("# load", "StartImage status"),
          "legacy-boot notification begins": ("# legacy-boot", "legacy-boot notification returned")}
# QEMU's UHCI model, which the two Io.Read calls must reach.
UHCI_REGION = "uhci"
# Lines the application writes for the driver's own firmware calls.
HOOK_LINES = ("fw ", "cpuio.")
# The application's debug trap after the driver's SMBus start write: its
# one status read starts QEMU's transfer (see tests/qemu/BoardTest.cpp).
TRAP_LINE = "SMBus start trapped"


class Access:
    __slots__ = ("rw", "addr", "value", "size", "region")

    def __init__(self, rw, addr, value, size=1, region=""):
        self.rw, self.addr, self.value, self.size, self.region = rw, addr, value, size, region

    @property
    def space(self):
        return "io" if self.addr < PORT_SPACE_END else "mem"

    def text(self):
        digits = 4 if self.space == "io" else 8
        return "%s.%s%d 0x%0*X 0x%0*X" % (self.space, self.rw, 8 * self.size, digits, self.addr, 2 * self.size,
                                          self.value)


class BoardTrace:
    """Reads QEMU's trace as it is written: the driver's two slices as a
    sequence of boardsim-format lines and accesses, and the SMBus wire and
    EHCI port reads of the whole run."""

    def __init__(self):
        self.sequence = []      # strings ("# load", "fw ...", "cpuio...") and Access
        self.wire = []          # (slice or None, "start 0x65" / "send 0x01" / ...)
        self.portsc = []        # (slice, port, value) inside the slices
        self.interrupts = 0     # interrupt-handler accesses left out of the slices
        self.trap_reads = []    # (the access before the trap, the trap's status read)
        self.problems = []
        self._slice = None      # the closing line of the slice in progress
        self._name = None
        self._text = ""
        self._line_accesses = []

    def feed(self, raw):
        if raw.startswith("i2c_"):
            match = WIRE.search(raw)
            if match:
                data = match.group(4)
                self.wire.append((self._name, "%s %s" % (match.group(2), data if data else match.group(3))))
            return
        if self._slice is None and " addr 0xe9 " not in raw:
            return  # most of a boot lies outside the slices
        if raw.startswith("usb_ehci_portsc_read"):
            match = PORTSC.search(raw)
            if match:
                self.portsc.append((self._name, int(match.group(2)), int(match.group(3), 16)))
            return
        match = ACCESS.search(raw)
        if not match:
            return
        size = int(match.group(5))
        access = Access("r" if match.group(1) == "read" else "w", int(match.group(3), 16),
                        int(match.group(4), 16) & ((1 << (8 * size)) - 1), size, match.group(6))
        if access.addr == DEBUG_PORT and access.rw == "w" and access.region == "isa-debugcon":
            self._debug_byte(access.value & 0xFF)
        elif self._slice is not None:
            if self._text:
                self._line_accesses.append(access)  # the application's, while it writes a line
            elif access.region in INTERRUPT_REGIONS:
                self.interrupts += 1
            else:
                self.sequence.append(access)

    def _debug_byte(self, byte):
        if byte != 0x0A:
            self._text += chr(byte)
            return
        raw, self._text = self._text, ""
        accesses, self._line_accesses = self._line_accesses, []
        if not raw.startswith(TAG):
            return
        line = raw[len(TAG):].rstrip("\r")
        if self._slice is None:
            opener = next((o for o in SLICES if line.startswith(o)), None)
            if opener:
                self._name, self._slice = SLICES[opener]
                self.sequence.append(self._name)
            elif line.startswith(HOOK_LINES):
                self.problems.append("a firmware call of the driver's outside its entry point and notification: " + line)
            return
        if line.startswith(self._slice):
            self._slice = None
            self._name = None
        elif line.startswith("cpuio."):
            self.sequence.append(line)
            self._check_cpuio(line, accesses)
        elif line.startswith("fw "):
            self.sequence.append(line)
        elif line.startswith(TRAP_LINE):
            before = self.sequence[-1] if self.sequence else None
            reads = [a for a in accesses if a.addr != DEBUG_PORT and a.region not in INTERRUPT_REGIONS]
            self.trap_reads.append((before, reads))
        else:
            self.problems.append("the application wrote %r inside the driver's %s" % (line, self._name))

    def _check_cpuio(self, line, accesses):
        # The shim's port instruction must have reached QEMU as the line says.
        match = re.fullmatch(r"cpuio\.r(8|16|32) 0x([0-9A-F]{4}) 0x([0-9A-F]+)", line)
        if not match:
            self.problems.append("CPU I/O shim: unexpected line " + line)
            return
        want = Access("r", int(match.group(2), 16), int(match.group(3), 16), int(match.group(1)) // 8)
        reads = [a for a in accesses if a.addr != DEBUG_PORT and a.region not in INTERRUPT_REGIONS]
        if [(a.text(), a.region) for a in reads] != [(want.text(), UHCI_REGION)]:
            self.problems.append("CPU I/O shim: %s, but QEMU saw %s" % (line, ", ".join(
                "%s (%s)" % (a.text(), a.region) for a in reads) or "no port read"))

    def finish(self):
        if self._slice is not None:
            self.problems.append("the trace ends inside the driver's %s" % self._name)
        self.sequence.append("# end")


# ---- The scenario built from QEMU's values -----------------------------------

WINDOW = 0xF8000000
WINDOW_END = 0xFC000000  # buses 0-63, as the simulated window
BC_INDEX_PORT, BC_DATA_PORT = 0x600, 0x601
CMOS_INDEX_PORT, CMOS_DATA_PORT = 0x70, 0x71
PAUSE_PORT = 0x80
TIMER_PORT = 0x408
# A port access costs 250 ns in the scenario: under one timer tick
# (279 ns), so each simulated delay ends on the very tick it waits for and
# names its target exactly (see compare()).
SCENARIO_IO_NS = 250


def function_key(addr):
    offset = addr - WINDOW
    return "%X:%X.%X" % (offset >> 20, (offset >> 15) & 0x1F, (offset >> 12) & 7), "0x%02X" % (offset & 0xFFF)


def build_scenario(sequence, dmi_hex, untraced):
    """A boardsim scenario whose every read answers what QEMU gave. untraced:
    {address: value} of device-memory reads QEMU does not trace. Returns
    (scenario, problems)."""
    scenario = {"boot": "legacy", "timing": {"io_ns": SCENARIO_IO_NS},
                "board_controller": {"registers": {}},
                "cmos": {"lower": {}}, "pci": {}, "mmio": {}, "io": {}, "dmi": {"hex": dmi_hex}}
    problems = []
    answers = {}

    def answer(where, key, value, text):
        if answers.setdefault((where, key), value) != value:
            problems.append("QEMU gave two values for one location (the scenario holds one): " + text)
        return answers[(where, key)] == value

    index = {"bc": None, "cmos": None}
    for item in sequence:
        if isinstance(item, str):
            match = re.fullmatch(r"cpuio\.r16 0x([0-9A-F]{4}) 0x([0-9A-F]{4})", item)
            if match and answer("io", match.group(1), match.group(2), item):
                scenario["io"]["0x" + match.group(1)] = "0x" + match.group(2)
            match = re.fullmatch(r"fw LocateProtocol guid=\S+ status=0x([0-9A-F]+)", item)
            if match:
                scenario.setdefault("firmware", {})["cpu_io"] = int(match.group(1), 16) == 0
            match = re.fullmatch(r"fw CreateEventEx .* status=(0x[0-9A-F]+)", item)
            if match:
                scenario.setdefault("firmware", {})["create_event_status"] = match.group(1)
            continue
        a = item
        if a.rw == "w":
            if a.addr == BC_INDEX_PORT:
                index["bc"] = a.value
            elif a.addr == CMOS_INDEX_PORT:
                index["cmos"] = a.value & 0x7F
            continue
        if a.space == "io":
            if a.addr == TIMER_PORT:
                continue
            if a.addr == PAUSE_PORT:
                # Port 0x80 reads what was last written there; the driver
                # writes back what it read, so its first read is the start.
                scenario.setdefault("port80", "0x%02X" % a.value)
            elif a.addr == BC_DATA_PORT and index["bc"] is not None:
                key = "0x%02X" % index["bc"]
                if answer("bc", key, a.value, a.text()):
                    scenario["board_controller"]["registers"][key] = "0x%02X" % a.value
            elif a.addr == CMOS_DATA_PORT and index["cmos"] is not None:
                scenario["cmos"]["lower"]["0x%02X" % index["cmos"]] = "0x%02X" % a.value
            else:
                problems.append("a port read the scenario cannot answer: " + a.text())
        elif WINDOW <= a.addr < WINDOW_END:
            function, offset = function_key(a.addr)
            if answer("pci", a.addr, (a.size, a.value), a.text()):
                scenario["pci"].setdefault(function, {})[offset] = "0x%0*X" % (2 * a.size, a.value)
        elif a.size == 4:
            if answer("mmio", a.addr, a.value, a.text()):
                scenario["mmio"]["0x%08X" % a.addr] = "0x%08X" % a.value
        else:
            problems.append("a device-memory read the scenario cannot answer (not 32 bits): " + a.text())
    for addr, value in untraced.items():
        scenario["mmio"]["0x%08X" % addr] = "0x%08X" % value
    # The stand-in's mailbox reads one value for good: idle at once (0),
    # or busy for ever.
    mailbox = answers.get(("bc", "0x00"))
    scenario["board_controller"]["busy_reads"] = -1 if mailbox else 0
    return scenario, problems


# ---- The comparison ----------------------------------------------------------

# boardsim lines QEMU cannot show, by their annotation: reads of the flash
# record area come from QEMU's memory, not a device region, and 1D.7's
# port 7 lies beyond the six ports QEMU's EHCI has (its register there is
# a hole that reads 0, untraced). Their values are the application's
# (dmi area, ehci register 0x80) and go into the scenario.
UNTRACED_NOTES = ("DMI area", "0:1D.7 port 7 status")
TIMER_READ = "io.r32 0x0408 "
TIMER_MASK = 0xFFFFFF


class Delay:
    """A run of ACPI-timer reads: one delay of the driver's."""

    def __init__(self, values):
        self.values = values

    def elapsed(self):
        return [(v - self.values[0]) & TIMER_MASK for v in self.values]

    def text(self):
        e = self.elapsed()
        return "delay: %d timer reads over %d ticks" % (len(self.values), e[-1])


def parse_sim_trace(text):
    """boardsim --annotate output: (lines to compare, lines left out)."""
    kept, left_out = [], []
    for raw in text.splitlines():
        line, _, note = raw.partition("  ; ")
        if line.startswith("mem.r") and any(n in note for n in UNTRACED_NOTES):
            left_out.append(raw)
        elif line:
            kept.append(line)
    return kept, left_out


def with_delays(lines):
    """Runs of timer reads become one Delay each."""
    out = []
    for line in lines:
        if line.startswith(TIMER_READ):
            value = int(line.split()[2], 16)
            if out and isinstance(out[-1], Delay):
                out[-1].values.append(value)
            else:
                out.append(Delay([value]))
        else:
            out.append(line)
    return out


def delay_target(sim):
    """The tick count a simulated delay waited for: with each read under one
    tick apart, the delay ended on the first read at its target."""
    e = sim.elapsed()
    if len(e) < 2 or e[-1] - e[-2] != 1:
        return None
    return e[-1]


def compare(qemu_lines, sim_lines):
    """Problems, one string each; empty when QEMU's sequence is the
    simulator's, access for access. A delay matches when QEMU's run of
    timer reads ended on its first read at or past the simulated delay's
    target: the timer's values and so the number of reads differ by
    nature (real time against simulated time), the point where the delay
    ends does not."""
    q, s = with_delays(qemu_lines), with_delays(sim_lines)
    for position in range(max(len(q), len(s))):
        a = q[position] if position < len(q) else None
        b = s[position] if position < len(s) else None
        if isinstance(a, Delay) and isinstance(b, Delay):
            target = delay_target(b)
            e = a.elapsed()
            if target is None:
                return ["item %d: the simulated delay does not name its target (%s)" % (position, b.text())]
            if len(e) < 2 or not e[-2] < target <= e[-1]:
                return ["item %d: QEMU's delay (%s) did not end on its first read %d ticks or more after its first"
                        % (position, a.text(), target)]
            continue
        if a == b:
            continue
        around = slice(max(0, position - 3), position + 4)
        return ["item %d differs: QEMU %r, boardsim %r" % (position, show_one(a), show_one(b)),
                "  QEMU around it:     " + " | ".join(map(show_one, q[around])),
                "  boardsim around it: " + " | ".join(map(show_one, s[around]))]
    return []


def show_one(item):
    return item.text() if isinstance(item, Delay) else item


# ---- The board's checks --------------------------------------------------------

def board_controller(sequence, slice_name="# legacy-boot"):
    """(commands [(code, parameter)], register writes [(register, value)])
    decoded from the writes to 0x600/0x601 in one slice."""
    commands, registers = [], []
    index, parameter, inside = None, None, False
    for item in sequence:
        if isinstance(item, str):
            if item.startswith("#"):
                inside = item == slice_name
            continue
        if not inside or item.rw != "w":
            continue
        if item.addr == BC_INDEX_PORT:
            index = item.value
        elif item.addr == BC_DATA_PORT:
            if index == 0x01:
                parameter = item.value
            elif index == 0x00:
                commands.append((item.value, parameter))
            else:
                registers.append((index, item.value))
    return commands, registers


SMBUS_WIRE = ["start 0x65", "send 0x01", "send 0x03", "send 0x18", "send 0x10", "send 0x0b", "finish 0x65"]
SEGMENT_CONTROL = 0xF8000090


def check_board(config, trace):
    problems = []
    want = CONFIGS[config]
    if trace.wire != [("# load", event) for event in SMBUS_WIRE]:
        problems.append("SMBus wire: %s, not one block write to 0x65 (01 03 18 10 0B) during the entry point" %
                        (", ".join("%s in %s" % (e, s or "the firmware") for s, e in trace.wire) or "nothing"))
    # The start trap came once, straight after the driver's start write to
    # host control, and made one read of that host's status.
    trap = trace.trap_reads
    start = re.fullmatch(r"io\.w8 0x([0-9A-F]{2})02 0x54", trap[0][0].text()) if (
        len(trap) == 1 and isinstance(trap[0][0], Access)) else None
    if not start or [a.text()[:13] for a in trap[0][1]] != ["io.r8 0x%s00 " % start.group(1)]:
        problems.append("SMBus start trap: %s" % ("; ".join("after %s: %s" % (
            b.text() if isinstance(b, Access) else b, ", ".join(a.text() for a in r)) for b, r in trap) or "never"))
    commands, registers = board_controller(trace.sequence)
    expected = want["commands"]
    if commands != expected:
        problems.append("board controller commands: %s, expected %s" % (pairs(commands), pairs(expected)))
    port5 = [value for register, value in registers if register == 0x1A]
    if port5 != ([0x01] if want["port5"] else []):
        problems.append("board controller register 0x1A written %s" % (pairs(port5) or "never"))
    window_writes = [a for a in trace.sequence if isinstance(a, Access) and a.rw == "w" and WINDOW <= a.addr < WINDOW_END]
    if [(a.addr, a.size, a.value) for a in window_writes] != [(SEGMENT_CONTROL, 1, 0x30), (SEGMENT_CONTROL, 1, 0x10)]:
        problems.append("configuration writes: " + (", ".join(a.text() for a in window_writes) or "none"))
    copies = [line for line in trace.sequence if isinstance(line, str) and line.startswith("fw CopyMem dst=0x000F")]
    if len(copies) != 3 or not all(line.endswith("| segment control 0x30") for line in copies):
        problems.append("copies into the legacy segment: %s" % (copies or "none"))
    status = "0x0000000000000000" if want["cpu_io"] else "0x800000000000000E"
    locates = [line for line in trace.sequence if isinstance(line, str) and line.startswith("fw LocateProtocol")]
    if len(locates) != 2 or not all(line.endswith("status=" + status) for line in locates):
        problems.append("CPU I/O protocol look-ups: %s" % (locates or "none"))
    if "mailbox_reads" in want:
        reads = mailbox_reads(trace.sequence)
        if reads != want["mailbox_reads"]:
            problems.append("mailbox reads: %d, expected %d" % (reads, want["mailbox_reads"]))
    # QEMU's own EHCI model answered the port reads: port 1 of 1A.7 and
    # port 5 of 1D.7 (the driver reads both only after the notification
    # begins; OVMF's reads happen elsewhere).
    seen = {(port, value & 1) for name, port, value in trace.portsc if name == "# legacy-boot"}
    attached = 1 if want["port5"] else 0  # the configurations attach both EHCI devices or neither
    if seen != {(1, attached), (5, 1 if want["port5"] else 0)}:
        problems.append("EHCI port reads in the notification: %s" % sorted(seen))
    return problems


def mailbox_reads(sequence):
    """Reads of board-controller register 0x00 (the mailbox)."""
    index, reads = None, 0
    for item in sequence:
        if isinstance(item, Access):
            if item.rw == "w" and item.addr == BC_INDEX_PORT:
                index = item.value
            elif item.rw == "r" and item.addr == BC_DATA_PORT and index == 0x00:
                reads += 1
    return reads


def pairs(items):
    return ", ".join("(%s)" % ", ".join("0x%02X" % v for v in item) if isinstance(item, tuple) else "0x%02X" % item
                     for item in items)


def check_state(config, state):
    """boardsim's final state for the scenario built from QEMU's values."""
    want = CONFIGS[config]
    problems = []
    commands = [(int(c["code"], 16), int(c["param"], 16)) for c in state["board_controller"]["commands"]]
    if commands != want["commands"]:
        problems.append("boardsim: commands %s" % pairs(commands))
    if state["smbus"] != [{"address": "0x65", "command": "0x01", "data": ["0x18", "0x10", "0x0B"]}]:
        problems.append("boardsim: SMBus transactions %s" % state["smbus"])
    return problems


# ---- Running it ------------------------------------------------------------------

def qemu_command(config, work, events):
    return qemu_harness.qemu_command(qemu_harness.OVMF_CODE, work, "events=%s,file=%s" % (events, work.trace),
                                     devices=CONFIGS[config]["devices"])


def run_boardsim(boardsim, workdir, scenario):
    path = os.path.join(workdir, "scenario.json")
    with open(path, "w") as f:
        json.dump(scenario, f, indent=1, sort_keys=True)
        f.write("\n")
    trace = os.path.join(workdir, "sim.trace")
    state = os.path.join(workdir, "sim-state.json")
    result = subprocess.run([boardsim, path, "--quiet", "--annotate", "--trace", trace, "--state", state],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    if result.returncode != 0:
        return None, None, "boardsim exited with status %d: %s" % (result.returncode, result.stdout.strip())
    with open(trace) as f, open(state) as g:
        return f.read(), json.load(g), None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True, choices=sorted(CONFIGS))
    parser.add_argument("--app", required=True, help="the BoardTest application for this configuration")
    parser.add_argument("--boardsim", required=True, help="the boardsim command")
    parser.add_argument("--workdir", required=True, help="emptied and filled on every run")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds before QEMU is stopped")
    parser.add_argument("--keep-trace", action="store_true", help="also keep QEMU's whole trace (qemu-full.trace)")
    args = parser.parse_args()

    if not qemu_harness.installed("run_board_test", (qemu_harness.OVMF_CODE, qemu_harness.OVMF_VARS, args.app,
                                                       args.boardsim)):
        return 1
    work = qemu_harness.Workdir(args.workdir, args.app)
    events = work.file("trace-events")
    with open(events, "w") as f:
        f.write("\n".join(EVENTS) + "\n")
    trace = BoardTrace()
    run = qemu_harness.run_qemu(qemu_command(args.config, work, events), work, args.timeout, trace.feed,
                                reader_wait=20, keep=work.file("qemu-full.trace") if args.keep_trace else None)

    lines = qemu_harness.report_lines(work.debugcon, TAG)
    print("configuration %s: QEMU ran %.1f s, exit status %d" % (args.config, run.elapsed, run.status))
    for line in lines:
        print("  " + line)

    return qemu_harness.verdict(run, args.timeout, work, check_report(args.config, lines),
                                lambda: check_run(args, work, lines, trace))


def check_run(args, work, lines, trace):
    """The checks on the whole trace, qemu.trace written for the record."""
    trace.finish()
    problems = list(trace.problems)
    with open(work.file("qemu.trace"), "w") as f:
        f.write("".join((item if isinstance(item, str) else item.text()) + "\n" for item in trace.sequence))
    problems += check_board(args.config, trace)
    commands, registers = board_controller(trace.sequence)
    print("  presence mask (command 0x89): %s; commands %s; register writes %s" % (
        ", ".join("0x%02X" % p for c, p in commands if c == 0x89) or "none", pairs(commands), pairs(registers)))
    print("  SMBus wire: " + (", ".join("%s (%s)" % (e, s or "firmware") for s, e in trace.wire) or "nothing"))
    print("  %d accesses of the driver's traced; left out: %d of interrupt handlers, the start trap's %s" % (
        sum(1 for a in trace.sequence if isinstance(a, Access)), trace.interrupts,
        "; ".join(", ".join(a.text() for a in reads) for _, reads in trace.trap_reads) or "nothing"))
    return problems + compare_with_boardsim(args, work.path, lines, trace)


def compare_with_boardsim(args, workdir, lines, trace):
    dmi = report_value(lines, "dmi area: ")
    port7 = report_value(lines, "ehci 0:1D.7 register 0x80 reads ")
    if dmi is None or port7 is None:
        return ["report: no flash area or EHCI register 0x80 value for the scenario"]
    ehci_base = [a.value for a in trace.sequence if isinstance(a, Access) and a.addr == 0xF80EF010]
    untraced = {(ehci_base[0] & ~0xF) + 0x80: int(port7, 16)} if ehci_base else {}
    scenario, problems = build_scenario(trace.sequence, dmi, untraced)
    sim_text, state, error = run_boardsim(args.boardsim, workdir, scenario)
    if error:
        return problems + [error]
    sim_lines, left_out = parse_sim_trace(sim_text)
    # The application's notes on its hook lines (" | ...") are not boardsim's.
    qemu_lines = [item.partition(" | ")[0] if isinstance(item, str) else item.text() for item in trace.sequence]
    problems += compare(qemu_lines, sim_lines)
    problems += check_state(args.config, state)
    # The 48 bytes the segment holds in QEMU afterwards are the simulated ones.
    segment = "".join(line.split(":", 1)[1].replace(" ", "") for line in lines if line.startswith("segment after "))
    if segment != state["legacy_ids"]:
        problems.append("legacy segment: QEMU holds %s, boardsim %s" % (segment, state["legacy_ids"]))
    print("  boardsim on scenario.json: %d lines, %d of them not traceable in QEMU (%s); %s" % (
        len(sim_lines) + len(left_out), len(left_out), "; ".join(left_out) or "none",
        "same sequence" if not problems else "differs"))
    return problems


if __name__ == "__main__":
    sys.exit(main())
