#!/usr/bin/env python3
"""Every ctest test of a build has a TIMEOUT, so a test that hangs is stopped
and named instead of holding the whole run until CI's own limit.

    check_timeouts.py CTEST BUILD_DIR
"""
import json
import subprocess
import sys


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    ctest, build = sys.argv[1:]
    r = subprocess.run([ctest, "--test-dir", build, "-N", "--show-only=json-v1"], capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        print(r.stderr, file=sys.stderr)
        return 1
    tests = json.loads(r.stdout)["tests"]
    missing = []
    for test in tests:
        timeout = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        if not timeout or float(timeout[0]) <= 0:
            missing.append(test["name"])
    for name in missing:
        print(f"{name}: no TIMEOUT (set_tests_properties(... PROPERTIES TIMEOUT seconds), or "
              f"gtest_discover_tests(... PROPERTIES TIMEOUT seconds))")
    print(f"{len(tests)} tests, {len(missing)} without a TIMEOUT")
    return 1 if missing or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
