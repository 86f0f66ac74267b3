#!/usr/bin/env python3
"""The signing policy (BoardDxe/image/Signing.cmake) as a user meets it,
on a project of its own around the built board image, in one build folder
configured again and again:

  - a key and certificate made now with openssl: the build writes
    efi/BoardDxe.signed.efi, which sbverify accepts;
  - the key damaged after configuring, so that sbsign fails: the build
    fails and leaves neither the earlier signed image nor a part of one;
  - a key protected by a passphrase, in both PEM forms (PKCS#8 and the
    older Proc-Type one): refused when configuring, with one line saying
    how to write a key sbsign can read, and the earlier signed image gone;
  - a file that is no private key (the certificate given as the key):
    refused when configuring;
  - both options given empty: no signing target and no signed image.

Exit status 77 (ctest's skip) when sbsign, sbverify or openssl is missing
outside CI.

usage: check_signing_policy.py --image BoardDxe.efi --policy Signing.cmake --workdir DIR
"""

import argparse
import os
import shutil
import subprocess
import sys
sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import check_outcome  # noqa: E402

TOOLS = {"sbsign": "sbsigntool", "sbverify": "sbsigntool", "openssl": "openssl", "ninja": "ninja-build"}


def run(command, env=None):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--policy", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    status = check_outcome.missing_tools("check_signing_policy", [
        "%s (package %s)" % (tool, package) for tool, package in TOOLS.items() if shutil.which(tool) is None])
    if status is not None:
        return status

    work = os.path.abspath(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    keys = os.path.join(work, "keys")
    os.makedirs(keys)
    key, cert = os.path.join(keys, "db.key"), os.path.join(keys, "db.pem")
    for command in (
        ["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=policy test",
         "-keyout", key, "-out", cert],
        ["openssl", "pkey", "-in", key, "-aes256", "-passout", "pass:secret", "-out", os.path.join(keys, "pkcs8.key")],
        ["openssl", "rsa", "-in", key, "-aes256", "-traditional", "-passout", "pass:secret",
         "-out", os.path.join(keys, "traditional.key")],
    ):
        result = run(command)
        if result.returncode != 0:
            return check_outcome.finish(["%s: %s" % (" ".join(command[:2]), result.stdout.strip())])
    with open(key) as f:
        good_key = f.read()

    build = os.path.join(work, "build")
    signed = os.path.join(build, "efi", "BoardDxe.signed.efi")
    # The environment's pair would stand in for empty options.
    env = {k: v for k, v in os.environ.items() if k not in ("BOARDDXE_SIGN_KEY", "BOARDDXE_SIGN_CERT")}
    problems = []

    def configure(sign_key, sign_cert=cert):
        return run(["cmake", "-S", os.path.join(os.path.dirname(os.path.abspath(__file__)), "policy"), "-B", build,
                    "-G", "Ninja", "-DIMAGE=" + os.path.abspath(args.image), "-DPOLICY=" + os.path.abspath(args.policy),
                    "-DBOARDDXE_SIGN_KEY=" + sign_key, "-DBOARDDXE_SIGN_CERT=" + sign_cert], env)

    def sign(step):
        """Configures with the good key and builds: True when signed."""
        for result in (configure(key), run(["cmake", "--build", build], env)):
            if result.returncode != 0:
                problems.append("%s: %s" % (step, result.stdout.strip()[-600:]))
                return False
        verify = run(["sbverify", "--cert", cert, signed])
        if verify.returncode != 0:
            problems.append("%s: sbverify refuses the signed image: %s" % (step, verify.stdout.strip()))
            return False
        return True

    if sign("a key without a passphrase"):
        # sbsign fails at build time: the key no longer parses.
        with open(key, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
        os.utime(key)
        result = run(["cmake", "--build", build], env)
        with open(key, "w") as f:
            f.write(good_key)
        if result.returncode == 0:
            problems.append("a key sbsign cannot read: the build succeeded")
        for left in (signed, signed + ".part"):
            if os.path.exists(left):
                problems.append("a failed signing left %s" % os.path.relpath(left, work))

    for path, refused, expected in (
        (os.path.join(keys, "pkcs8.key"), "a PKCS#8 key with a passphrase", "is protected by a passphrase"),
        (os.path.join(keys, "traditional.key"), "a Proc-Type key with a passphrase", "is protected by a passphrase"),
        (cert, "the certificate given as the key", "is not a PEM private key"),
    ):
        if not sign("before " + refused):
            continue
        result = configure(path)
        errors = [line for line in result.stdout.splitlines() if line.startswith("CMake Error")]
        said = " ".join(result.stdout.split())  # CMake wraps a message at its width
        if result.returncode == 0:
            problems.append("%s: configuring succeeded" % refused)
        elif expected not in said:
            problems.append("%s: configuring failed without saying it %s: %s" % (refused, expected, result.stdout))
        elif len(errors) != 1:
            problems.append("%s: %d errors, not one: %s" % (refused, len(errors), result.stdout))
        elif "passphrase" in expected and "openssl pkey -in" not in said:
            problems.append("%s: the refusal does not say how to write a key sbsign reads" % refused)
        if os.path.exists(signed):
            problems.append("%s: the earlier signed image is still there" % refused)

    if sign("before turning signing off"):
        result = configure("", "")
        targets = run(["cmake", "--build", build, "--target", "help"], env).stdout
        if result.returncode != 0:
            problems.append("empty options: configuring failed: " + result.stdout.strip()[-600:])
        elif os.path.exists(signed) or "boarddxe_signed" in targets:
            problems.append("empty options: signing is still on")
    return check_outcome.finish(problems)


if __name__ == "__main__":
    sys.exit(main())
