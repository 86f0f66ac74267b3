#!/usr/bin/env python3
"""The same sources give the same bytes wherever they are built, and the
build signs only when told to, never with the test key.

The source tree is copied into two folders of WORKDIR (different paths,
as two clones would be) and each is configured and built up to the
firmware file: the image, the .ffs, the INF and the depex must be
byte-identical, and pe-report's SHA-256 line must be the image's. The
first copy is given a key and certificate made now with openssl in the
environment (BOARDDXE_SIGN_KEY, BOARDDXE_SIGN_CERT), the second the same
pair as -D options: both write efi/BoardDxe.signed.efi, which sbverify
accepts with that certificate. Then, configuring only: without a key a
signed image left from an earlier build is removed and none is made; the
test key (Debian's PkKek-1-snakeoil certificate) and a key without its
certificate are refused with one message.

Exit status 77 (ctest's skip) when sbsign or openssl is missing outside CI.

usage: check_reproducible.py --source DIR --workdir DIR [--jobs N]
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import check_outcome  # noqa: E402

TEST_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
OUTPUTS = ("efi/BoardDxe.efi", "efi/BoardDxe.ffs", "efi/BoardDxe.inf", "efi/BoardDxe.depex")
# Enough of the project for the image and the tools that make its files.
CONFIGURE = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBOARDDXE_QEMU_TESTS=OFF",
             "-DBOARDDXE_BENCHMARKS=OFF"]
TARGETS = ["boarddxe_ffs", "pe-report"]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("BOARDDXE_SIGN_KEY", "BOARDDXE_SIGN_CERT")}
    env.update(extra)
    return env


def run(command, env=None, expect=0):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=env or clean_env())
    if expect is not None and result.returncode != expect:
        raise SystemExit("FAILED: %s exited with %d:\n%s" % (" ".join(command), result.returncode,
                                                           result.stdout[-3000:]))
    return result


def copy_source(source, target):
    """The tracked tree as it stands (no build folders, no .git)."""
    def ignore(folder, names):
        if os.path.abspath(folder) == os.path.abspath(source):
            return [n for n in names if n.startswith("build") or n == ".git"]
        return [n for n in names if n == "__pycache__"]
    shutil.copytree(source, target, ignore=ignore, symlinks=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--jobs", default="4")
    args = parser.parse_args()

    missing = ["%s (package %s)" % (tool, package)
               for tool, package in (("sbsign", "sbsigntool"), ("sbverify", "sbsigntool"), ("openssl", "openssl"))
               if shutil.which(tool) is None]
    status = check_outcome.missing_tools("check_reproducible", missing)
    if status is not None:
        return status

    work = os.path.abspath(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    key, cert = os.path.join(work, "release.key"), os.path.join(work, "release.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout", key, "-out", cert,
         "-subj", "/CN=BoardDxe reproducibility test/O=BoardDxe tests"])

    builds = []
    ways = (("environment", [], clean_env(BOARDDXE_SIGN_KEY=key, BOARDDXE_SIGN_CERT=cert)),
            ("options", ["-DBOARDDXE_SIGN_KEY=" + key, "-DBOARDDXE_SIGN_CERT=" + cert], clean_env()))
    for index, (way, options, env) in enumerate(ways):
        source = os.path.join(work, "clone-%d" % index, "src")
        build = os.path.join(work, "clone-%d" % index, "out")
        copy_source(args.source, source)
        run(["cmake", "-S", source, "-B", build] + CONFIGURE + options, env=env)
        run(["cmake", "--build", build, "-j", args.jobs, "--target"] + TARGETS + ["boarddxe_signed"], env=env)
        builds.append(build)
        print("built in %s (key and certificate by %s)" % (build, way))

    problems = []
    for output in OUTPUTS:
        first, second = (read(os.path.join(b, output)) for b in builds)
        same = first == second
        print("  %-18s %6d bytes, sha256 %s%s" % (output, len(first), hashlib.sha256(first).hexdigest(),
                                                  "" if same else " DIFFERS"))
        if not same:
            problems.append("%s differs between the two builds" % output)
    image = os.path.join(builds[0], OUTPUTS[0])
    report = run([os.path.join(builds[0], "bin", "pe-report"), image]).stdout
    line = re.search(r"^- SHA-256 ([0-9a-f]{64});", report, re.M)
    if not line or line.group(1) != hashlib.sha256(read(image)).hexdigest():
        problems.append("pe-report's SHA-256 line is not the image's: %r" % (line.group(0) if line else None))
    for build in builds:
        signed = os.path.join(build, "efi", "BoardDxe.signed.efi")
        if not os.path.isfile(signed):
            problems.append("%s: no signed image" % build)
            continue
        verify = run(["sbverify", "--cert", cert, signed], expect=None)
        if verify.returncode != 0:
            problems.append("%s: sbverify refuses the signed image: %s" % (build, verify.stdout.strip()))

    # Configuring only: without a key, with the test key, with half a pair.
    build = builds[1]
    run(["cmake", "-S", os.path.join(work, "clone-1", "src"), "-B", build, "-UBOARDDXE_SIGN_KEY",
         "-UBOARDDXE_SIGN_CERT"])
    if os.path.exists(os.path.join(build, "efi", "BoardDxe.signed.efi")):
        problems.append("without a key, the signed image of the earlier build is still there")
    targets = run(["cmake", "--build", build, "--target", "help"]).stdout
    if "boarddxe_signed" in targets:
        problems.append("without a key, the build still has a signing target")
    refusals = []
    if os.path.isfile(TEST_CERT):
        refusals.append((["-DBOARDDXE_SIGN_KEY=" + key, "-DBOARDDXE_SIGN_CERT=" + TEST_CERT],
                         "is Debian's Secure Boot test certificate"))
    refusals.append((["-DBOARDDXE_SIGN_KEY=" + key], "needs both BOARDDXE_SIGN_KEY and BOARDDXE_SIGN_CERT"))
    for index, (options, message) in enumerate(refusals):
        folder = os.path.join(work, "refused-%d" % index)
        result = run(["cmake", "-S", os.path.join(work, "clone-1", "src"), "-B", folder] + CONFIGURE + options,
                     expect=None)
        # CMake wraps its messages: compare with the lines joined.
        text = " ".join(result.stdout.split())
        if result.returncode == 0 or message not in text:
            problems.append("configure with %s: status %d, no %r" % (" ".join(options), result.returncode, message))
        else:
            error = re.search(r"CMake Error at .*?:\d+ \(message\): (.*?)(?: -- Configuring incomplete|$)", text)
            print("  refused: %s" % (error.group(1) if error else message))

    return check_outcome.finish(problems)


if __name__ == "__main__":
    sys.exit(main())
