#!/usr/bin/env python3
"""The README's block under "What `./run.sh` prints" is what ./run.sh prints.

Runs the three commands ./run.sh runs after its build (boardsim with no
arguments, pe-report on the image, fvtool list on the firmware file), from a
scratch folder where `build` leads to BUILD_DIR, so the paths they print are
the ones ./run.sh shows, and compares their output with the block line for
line.

    check_run_output.py SOURCE_DIR BUILD_DIR
"""
import difflib
import os
import re
import subprocess
import sys
import tempfile


def readme_block(source):
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    section = text.split("## What `./run.sh` prints", 1)
    if len(section) != 2:
        sys.exit("README.md: no section \"What `./run.sh` prints\"")
    m = re.search(r"^```\n(.*?)^```$", section[1], re.S | re.M)
    if not m:
        sys.exit("README.md: no code block under \"What `./run.sh` prints\"")
    return m.group(1)


def run_sh_output(build):
    with tempfile.TemporaryDirectory(prefix="boarddxe-run-sh.") as scratch:
        os.symlink(os.path.abspath(build), os.path.join(scratch, "build"))

        def run(*argv):
            r = subprocess.run(argv, cwd=scratch, capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                sys.exit(f"{' '.join(argv)}: exit status {r.returncode}\n{r.stderr}")
            return r.stdout

        # As run.sh prints it, with no arguments.
        return (run("build/bin/boardsim") + "\n"
                + "Board image build/efi/BoardDxe.efi:\n"
                + run("build/bin/pe-report", "build/efi/BoardDxe.efi", "build/efi/BoardDxe.map") + "\n"
                + "Firmware file build/efi/BoardDxe.ffs:\n"
                + run("build/bin/fvtool", "list", "build/efi/BoardDxe.ffs"))


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    expected, actual = readme_block(sys.argv[1]), run_sh_output(sys.argv[2])
    if expected == actual:
        print(f"README's ./run.sh block: {len(actual.splitlines())} lines, as printed")
        return 0
    sys.stdout.writelines(difflib.unified_diff(expected.splitlines(True), actual.splitlines(True),
                                               "README.md (What ./run.sh prints)", "./run.sh"))
    return 1


if __name__ == "__main__":
    sys.exit(main())
