#!/usr/bin/env python3
"""Runs two builds of boardsim over every golden and docs board in every view
and output it has, and reports each output that is not byte for byte the same.

    scripts/views-compare.py BEFORE AFTER [--allow FILE] [--jobs N] [--no-image]
                             [--only PATTERN] [--list]

BEFORE and AFTER are each a build folder (holding bin/boardsim and
efi/BoardDxe.efi) or a boardsim binary (its image is then
<bin>/../efi/BoardDxe.efi). Both builds run on this checkout's boards
(tests/golden/*.json, docs/boards/*.json), each run in a scratch folder of
its own, and every output is compared: stdout, stderr, the exit status and
each file the run writes (trace, state, timeline, waveform dump and its
translate files, record areas).

Before comparing, four things that name the build rather than what it did
are replaced on both sides: the build's own folder (<build>), the run's
scratch folder (<out>), the shared inputs' folder (<fixtures>) and the
revision in the version text (boardsim 1.1 (revision <rev>)).

--allow FILE lists the differences a change makes on purpose, one a line:
a pattern over the output's name (`*` any text, `?` one character, all
else as it stands; the name ends in the part, such as `[stdout]`), optionally ` :: ` and a regular expression for
the changed lines, then ` # ` and why. A line without a regular expression
allows the output's difference whole; otherwise each changed line (before
and after) must match the expression of one of the lines naming the
output:

    *[stdout] :: ^  CMOS upper 0x7F  # the summary's CMOS line changed
    mistake: boardsim --quiet=x [stderr]  # a flag's value told in our words

Those are reported as allowed; an allowed line that matches no difference
is reported too, so the list stays true. --list prints every run's name
and exits.

Exit status: 0 no difference beyond the allowed ones, 1 a difference that
is not allowed, 2 a usage error (a build that has no boardsim).
"""

import argparse
import concurrent.futures
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The devices --only knows; a name the build does not know shows as a
# difference in its own right.
DEVICES = ["cmos", "pause", "timer", "board-controller", "reset", "smbus", "host-bridge", "lan",
           "root-port", "usb", "dmi", "legacy-segment", "firmware"]

REVISION = re.compile(rb"\(revision [^)\n]*\)")


class Build:
    def __init__(self, given):
        path = os.path.abspath(given)
        if os.path.isdir(path):
            self.boardsim = os.path.join(path, "bin", "boardsim")
            self.folder = path
        else:
            self.boardsim = path
            self.folder = os.path.dirname(os.path.dirname(path))
        self.image = os.path.join(self.folder, "efi", "BoardDxe.efi")
        if not os.access(self.boardsim, os.X_OK):
            sys.exit(f"views-compare: {given}: no boardsim there (give a build folder or the binary)")


class Case:
    """One run: its name, its arguments ({out} the scratch folder, {image}
    the build's image, {fixtures} the shared inputs), stdin, and the files
    it writes into {out}."""

    def __init__(self, name, args, files=(), stdin=None, image=False):
        self.name, self.args, self.files, self.stdin, self.image = name, args, list(files), stdin, image


def boards():
    found = []
    for folder, label in (("tests/golden", "golden"), ("docs/boards", "docs")):
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if name.endswith(".json"):
                found.append((f"{label}/{name[:-5]}", f"{folder}/{name}"))
    return found


def board_cases(label, path, with_image):
    golden_trace = path[:-5] + ".trace" if path.startswith("tests/golden/") else None
    trace = ["--quiet", "--trace", "-"]
    cases = [
        Case("summary", [path]),
        Case("--trace", [path] + trace),
        Case("--state", [path, "--quiet", "--state", "-"]),
        Case("--trace --annotate", [path] + trace + ["--annotate"]),
        Case("--trace --transactions", [path] + trace + ["--transactions"]),
        Case("--trace --trace-time", [path] + trace + ["--trace-time"]),
        Case("--trace --fold", [path] + trace + ["--fold"]),
        Case("--trace --fold --trace-time --annotate", [path] + trace + ["--fold", "--trace-time", "--annotate"]),
        Case("--trace to a file, --state to a file, summary",
             [path, "--trace", "{out}/run.trace", "--state", "{out}/run.state.json"],
             files=["run.trace", "run.state.json"]),
        Case("--timeline", [path, "--quiet", "--timeline", "{out}/run.svg"], files=["run.svg"]),
        Case("--vcd --vcd-filters",
             [path, "--quiet", "--vcd", "{out}/run.vcd", "--vcd-filters", "{out}/filters"],
             files=["run.vcd", "filters/kind.txt", "filters/phase.txt", "filters/smbus_device.txt",
                    "filters/device.txt", "filters/addr.txt"]),
        Case("--print-board", [path, "--print-board"]),
        Case("--cost", [path, "--cost"]),
        Case("--expect default trace", [path, "--expect", "tests/golden/default.trace"]),
        Case("--expect default state", [path, "--expect", "{fixtures}/default.state.json"]),
        Case("--expect default trace and state, --quiet",
             [path, "--quiet", "--expect", "tests/golden/default.trace", "--expect", "{fixtures}/default.state.json"]),
        Case("--expect a board file", [path, "--quiet", "--expect", path]),
        Case("--expect on stdin", [path, "--expect", "-"], stdin="tests/golden/default.trace"),
    ]
    if golden_trace:
        cases.append(Case("--expect its golden trace", [path, "--expect", golden_trace]))
    for device in DEVICES:
        cases.append(Case(f"--trace --only {device} --trace-time --annotate",
                          [path] + trace + ["--only", device, "--trace-time", "--annotate"]))
        cases.append(Case(f"--trace --only {device} --transactions",
                          [path] + trace + ["--only", device, "--transactions"]))
    if with_image:
        image = ["--image", "{image}", path]
        cases += [
            Case("--image summary", image, image=True),
            Case("--image --trace", image + trace, image=True),
            Case("--image --state", image + ["--quiet", "--state", "-"], image=True),
            Case("--image --trace --annotate", image + trace + ["--annotate"], image=True),
            Case("--image --trace --transactions", image + trace + ["--transactions"], image=True),
            Case("--image --timeline --vcd",
                 image + ["--quiet", "--timeline", "{out}/run.svg", "--vcd", "{out}/run.vcd"],
                 files=["run.svg", "run.vcd"], image=True),
            Case("--image --expect default trace and state",
                 image + ["--expect", "tests/golden/default.trace", "--expect", "{fixtures}/default.state.json"],
                 image=True),
            Case("--image --cost", image + ["--cost"], image=True),
        ]
    for case in cases:
        case.name = f"{label}: {case.name}"
    return cases


def tool_cases(with_image):
    """What is not one board's: the folders in batch, the record-area tool,
    the board-less runs, help and the command-line mistakes."""
    cases = [
        Case("batch docs/boards", ["batch", "docs/boards"]),
        Case("batch tests/golden", ["batch", "tests/golden"]),
        Case("batch {fixtures}/names", ["batch", "{fixtures}/names"]),
        Case("default: summary", []),
        Case("default: --cost", ["--cost"]),
        Case("default: --print-board", ["--print-board"]),
        Case("--help", ["--help"]),
        Case("--version", ["--version"]),
        Case("batch --help", ["batch", "--help"]),
        Case("dmi --help", ["dmi", "--help"]),
        Case("dmi build --help", ["dmi", "build", "--help"]),
        Case("dmi list --help", ["dmi", "list", "--help"]),
        Case("dmi build", ["dmi", "build", "{fixtures}/records.json", "{out}/area.bin"], files=["area.bin"]),
        Case("dmi list", ["dmi", "list", "{fixtures}/area.bin"]),
        Case("dmi list a broken area", ["dmi", "list", "{fixtures}/broken-area.bin"]),
        Case("dmi build a broken records file", ["dmi", "build", "{fixtures}/bad-records.json", "{out}/area.bin"]),
    ]
    if with_image:
        cases += [
            Case("batch --image docs/boards", ["batch", "--image", "{image}", "docs/boards"], image=True),
            Case("--image batch tests/golden", ["--image", "{image}", "batch", "tests/golden"], image=True),
            Case("default: --cost --image", ["--cost", "--image", "{image}"], image=True),
        ]
    mistakes = [
        ["--state", "-", "--trace", "-"],
        ["--trace", "{out}/x", "--state", "{out}/x"],
        ["--timeline", "{out}/x.png"],
        ["--timeline"],
        ["--trace"],
        ["--only", "cmos"],
        ["--trace", "-", "--only", "nosuch"],
        ["--trace", "-", "--transactions", "--fold"],
        ["--trace", "{out}/no/such/folder/t"],
        ["--quiet", "--expect", "{out}/none.trace"],
        ["--quiet", "--expect", "{out}"],
        ["--quiet", "--expect", "{fixtures}/default.state.json", "--expect", "{fixtures}/default.state.json"],
        ["--quiet", "--expect", "-", "--expect", "-"],
        ["--trace", "--state", "-"], ["--trace", ""], ["--quiet=x"], ["--vcd-filters", "{out}/f"],
        ["--trace", "a", "--trace", "b"], ["--only"], ["--expect"], ["--trace", "-", "--only", "cmos,"],
        ["--cost", "--print-board"], ["--trace", "-", "--cost"], ["--image", "docs/boards/default.json", "--cost",
                                                               "--trace", "-"],
        ["--", "-x.json"], ["-x"], ["--trace", "-", "dmi", "list", "a"], ["dmi", "list", "a", "--trace", "-"],
        ["dmi", "list", "a", "--bogus"], ["batch", "docs/boards", "tests/golden"], ["batch", "--image"],
        ["--fold"], ["--annotate"], ["--bogus"], ["--frobnicate"], ["--trce", "-"], ["--stat=-"],
        ["--image", "x.efi", "--image", "x.efi"],
        ["--cost", "--timeline", "t.svg"], ["--cost", "--trace", "-"], ["--print-board", "--trace", "-"],
        ["--cost", "--image", "{out}/missing.efi"],
        ["--image", "{fixtures}/not-an-image.efi"],
        ["help"], ["bacth"], ["bacth", "docs/boards"], ["dmi"], ["dmi", "frob"], ["dmi", "build"],
        ["dmi", "list"], ["dmi", "build", "a", "b", "c"],
        ["batch"], ["batch", "{out}/nothing"], ["batch", "--imag", "docs/boards"],
        ["--trace", "-", "batch", "docs/boards"], ["--quiet", "batch", "docs/boards"],
        ["batch", "docs/boards", "--timeline", "t.svg"],
        ["docs/boards/default.json", "docs/boards/default.json"],
        ["{out}/missing.json"],
        ["{fixtures}/bad-board.json"],
        ["{fixtures}/names"],
    ]
    for args in mistakes:
        cases.append(Case("mistake: boardsim " + " ".join(args), args))
    return cases


def write_fixtures(folder, before):
    """Inputs both builds read, made once (the stored state by the BEFORE
    build, so both compare against the same file)."""
    os.makedirs(os.path.join(folder, "names"))
    state = subprocess.run([before.boardsim, "--quiet", "--state", "-"], cwd=ROOT, capture_output=True, check=True)
    with open(os.path.join(folder, "default.state.json"), "wb") as f:
        f.write(state.stdout)
    with open(os.path.join(folder, "records.json"), "w", encoding="utf-8") as f:
        f.write('{"records": [{"type": 1, "field": 5, "status": "0x00", "data": "NB-1300 Notebook"},'
                ' {"type": 2, "field": 4, "data": "Mainboard"},'
                ' {"type": 1, "field": 5, "data": "NB-1400 Notebook"}]}\n')
    with open(os.path.join(folder, "bad-records.json"), "w", encoding="utf-8") as f:
        f.write('{"records": [{"type": 1, "field": 5, "data": 7}]}\n')
    subprocess.run([before.boardsim, "dmi", "build", "records.json", "area.bin"], cwd=folder, capture_output=True,
                   check=True)
    with open(os.path.join(folder, "area.bin"), "rb") as f:
        area = bytearray(f.read())
    area[8] = 2  # the first record's Length below its header's size
    with open(os.path.join(folder, "broken-area.bin"), "wb") as f:
        f.write(area)
    with open(os.path.join(folder, "not-an-image.efi"), "wb") as f:
        f.write(b"MZ" + bytes(62))
    with open(os.path.join(folder, "bad-board.json"), "w", encoding="utf-8") as f:
        f.write('{"pci": {"0:1F.3": {"0x20": "0x123"}}}\n')
    # batch prints each file's name: names with a space, a tab, a newline
    # and an escape sequence in them, beside a plain one.
    for name in ("plain.json", "with space.json", "tab\there.json", "new\nline.json", "esc\x1b[31mred.json"):
        with open(os.path.join(folder, "names", name), "w", encoding="utf-8") as f:
            f.write('{"board_controller": {"variant": "0x80"}}\n' if name == "plain.json" else "{}\n")
    with open(os.path.join(folder, "names", "broken.json"), "w", encoding="utf-8") as f:
        f.write('{"nosuch": 1}\n')


def normalise(data, build, out, fixtures):
    data = data.replace(out.encode(), b"<out>")
    data = data.replace(fixtures.encode(), b"<fixtures>")
    data = data.replace(build.folder.encode(), b"<build>")
    return REVISION.sub(b"(revision <rev>)", data)


def run(case, build, fixtures, scratch_root, side):
    out = tempfile.mkdtemp(prefix=side + ".", dir=scratch_root)
    args = [a.replace("{out}", out).replace("{image}", build.image).replace("{fixtures}", fixtures)
            for a in case.args]
    stdin = None
    if case.stdin:
        with open(os.path.join(ROOT, case.stdin), "rb") as f:
            stdin = f.read()
    p = subprocess.run([build.boardsim] + args, cwd=ROOT, input=stdin, capture_output=True, timeout=600)
    outputs = {"exit status": str(p.returncode).encode() + b"\n",
               "stdout": normalise(p.stdout, build, out, fixtures),
               "stderr": normalise(p.stderr, build, out, fixtures)}
    for name in case.files:
        path = os.path.join(out, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                outputs["file " + name] = normalise(f.read(), build, out, fixtures)
        else:
            outputs["file " + name] = None
    shutil.rmtree(out)
    return outputs


def first_difference(a, b):
    """The first line that differs, both sides, shown with escapes."""
    if a is None or b is None:
        return "before: " + ("not written" if a is None else "written") + "; after: " + (
            "not written" if b is None else "written")
    la, lb = a.split(b"\n"), b.split(b"\n")
    for i in range(max(len(la), len(lb))):
        x = la[i] if i < len(la) else None
        y = lb[i] if i < len(lb) else None
        if x != y:
            show = lambda line: "(no such line)" if line is None else repr(line)[2:-1][:300]
            return (f"line {i + 1} of {len(la)} before, {len(lb)} after\n"
                    f"      before: {show(x)}\n      after:  {show(y)}")
    return "the same lines, different bytes"


def glob(pattern):
    """`*` any text, `?` one character; every other character as it is."""
    return re.compile(re.escape(pattern).replace(r"\*", ".*").replace(r"\?", "."), re.S)


def allowing(rules, name, a, b):
    """The rules that allow this difference, or []: a rule without a line
    pattern allows it whole; otherwise every changed line must match the
    line pattern of one of the rules that name this output."""
    named = [r for r in rules if r[0].fullmatch(name)]
    whole = [r for r in named if r[3] is None]
    if whole:
        return whole[:1]
    if not named or a is None or b is None:
        return []
    used = []
    for line in difflib.diff_bytes(difflib.unified_diff, a.split(b"\n"), b.split(b"\n"), lineterm=b"", n=0):
        if line.startswith((b"---", b"+++", b"@@")):
            continue
        rule = next((r for r in named if r[3].search(line[1:])), None)
        if rule is None:
            return []
        if rule not in used:
            used.append(rule)
    return used


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--allow", help="the differences made on purpose: PATTERN  # why, one a line")
    parser.add_argument("--jobs", type=int, default=4, help="runs at once (default 4)")
    parser.add_argument("--no-image", action="store_true", help="leave out the runs of the board image")
    parser.add_argument("--only", help="only the runs whose name matches this pattern (* and ?)")
    parser.add_argument("--list", action="store_true", help="print the name of every run and exit")
    opt = parser.parse_args()
    before, after = Build(opt.before), Build(opt.after)
    with_image = not opt.no_image and os.path.exists(before.image) and os.path.exists(after.image)

    cases = []
    for label, path in boards():
        cases += board_cases(label, path, with_image)
    cases += tool_cases(with_image)
    if opt.only:
        cases = [c for c in cases if glob(opt.only).fullmatch(c.name)]
    if opt.list:
        for c in cases:
            print(c.name)
        return 0

    allowed = []
    if opt.allow:
        with open(opt.allow, encoding="utf-8") as f:
            for line in f:
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                rule, _, why = line.rstrip("\n").rpartition(" # ")
                if not rule:
                    rule, why = why, ""
                pattern, _, lines = rule.partition(" :: ")
                allowed.append([glob(pattern.strip()), why.strip(), 0,
                                re.compile(lines.strip().encode()) if lines.strip() else None])

    scratch = tempfile.mkdtemp(prefix="views-compare.")
    try:
        fixtures = os.path.join(scratch, "fixtures")
        write_fixtures(fixtures, before)
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opt.jobs)) as pool:
            results = [(c, pool.submit(run, c, before, fixtures, scratch, "before"),
                        pool.submit(run, c, after, fixtures, scratch, "after")) for c in cases]
            compared = differing = allowed_count = 0
            for case, fa, fb in results:
                a, b = fa.result(), fb.result()
                for part in a:
                    compared += 1
                    if a[part] == b[part]:
                        continue
                    name = f"{case.name} [{part}]"
                    rules = allowing(allowed, name, a[part], b[part])
                    if rules:
                        for rule in rules:
                            rule[2] += 1
                        allowed_count += 1
                        print(f"allowed: {name}  ({'; '.join(rule[1] for rule in rules)})")
                    else:
                        differing += 1
                        print(f"DIFFERS: {name}")
                    print("    " + first_difference(a[part], b[part]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    for pattern, why, hits, _ in allowed:
        if hits == 0:
            print(f"allowed but not seen: {pattern.pattern}  ({why})")
    print(f"views-compare: {compared} outputs of {len(cases)} runs compared"
          f"{'' if with_image else ' (no image runs)'}: {differing} differ, {allowed_count} differ as allowed, "
          f"{compared - differing - allowed_count} identical")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
