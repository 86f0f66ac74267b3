"""How the Python checks outside QEMU end (the signed image, the
reproducible build, the second reader, the Secure Boot run): the list of
problems found, or a skip when a Debian tool they need is missing. ctest
takes exit status 77 as a skip (SKIP_RETURN_CODE); under CI a missing tool
is a failure, since CI installs every one (scripts/packages.sh).
Standard library only.
"""

import os

SKIP = 77


def missing_tools(script, missing):
    """None when nothing is missing; otherwise says what is, as script, and
    returns the exit status: a failure under CI, else a skip."""
    if not missing:
        return None
    print("%s: missing %s" % (script, ", ".join(missing)))
    if os.environ.get("CI"):
        print("FAILED: CI installs them (scripts/packages.sh)")
        return 1
    print("skipped")
    return SKIP


def finish(problems, passed="passed"):
    """Prints the verdict (passed, the line to print when nothing was found)
    and returns the exit status."""
    if problems:
        print("FAILED:")
        for problem in problems:
            print("  " + problem)
        return 1
    print(passed)
    return 0
