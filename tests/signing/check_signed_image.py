#!/usr/bin/env python3
"""The board image signed the way a Secure Boot platform takes it, read
back by the project's tools and checked against independent ones.

In WORKDIR (emptied first; the keys made or copied there stay in the
build tree): a plain copy of Debian's test key (ovmf's PkKek-1-snakeoil,
passphrase "snakeoil") and a second key made now with openssl; the image
signed with each by sbsign. Then:
  - sbverify accepts each signed image with its certificate;
  - pe-report's SHA-256 is the file's (hashlib), its Authenticode digest
    is pesign's (-h), the same for the unsigned and the signed images;
  - pe-report's certificate table line gives the table's size and offset
    as the security directory holds them, the WIN_CERTIFICATE's length,
    revision 0x0200 and type 0x0002, and the signer's subject as openssl
    reads it from the certificate, and from the table's own PKCS#7;
  - boardsim --image runs each signed image with the unsigned one's trace;
  - copies whose certificate table runs past the end of the file, or
    overlaps the sections, are refused by the loader and by pe-report;
  - data between the last section and the table (the image grown by 24
    bytes, then signed) is in the digest: pe-report's is pesign's and not
    the plain image's; data after the table (16 bytes appended to a signed
    image) is reported, and the digest is still pesign's (which, like the
    firmware, then takes in the table's first 16 bytes).

Exit status 77 (ctest's skip) when a tool is missing outside CI.

usage: check_signed_image.py --image BoardDxe.efi --pe-report PATH
                             --boardsim PATH --workdir DIR
"""

import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import check_outcome  # noqa: E402

TEST_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
TEST_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
TEST_KEY_PASSPHRASE = "snakeoil"
TOOLS = {"sbsign": "sbsigntool", "sbverify": "sbsigntool", "pesign": "pesign", "openssl": "openssl"}


def missing_tools():
    missing = ["%s (package %s)" % (tool, package) for tool, package in TOOLS.items() if shutil.which(tool) is None]
    if not os.path.isfile(TEST_KEY) or not os.path.isfile(TEST_CERT):
        missing.append("%s and %s (package ovmf)" % (TEST_KEY, TEST_CERT))
    return missing


def run(command, expect_status=0):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if expect_status is not None and result.returncode != expect_status:
        raise SystemExit("FAILED: %s exited with %d: %s" % (" ".join(command), result.returncode,
                                                           result.stderr.strip()))
    return result


def security_directory(data):
    """(offset, size) of the certificate table, read with struct."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    return struct.unpack_from("<II", data, optional + 112 + 8 * 4)


def openssl_subject(args):
    """openssl's one-line subject, "C = US, O = X", as "C=US, O=X"."""
    out = run(["openssl"] + args).stdout
    line = next(l for l in out.splitlines() if l.startswith("subject="))
    return line[len("subject="):].strip().replace(" = ", "=")


def report(pe_report, image):
    return run([pe_report, image]).stdout


def check_report(problems, name, text, data, pesign_hash, cert_subject, workdir):
    sha = re.search(r"^- SHA-256 ([0-9a-f]{64}); Authenticode SHA-256 ([0-9a-f]{64})$", text, re.M)
    if not sha:
        return problems.append("%s: pe-report has no SHA-256 line" % name)
    if sha.group(1) != hashlib.sha256(data).hexdigest():
        problems.append("%s: SHA-256 %s is not the file's" % (name, sha.group(1)))
    if sha.group(2) != pesign_hash:
        problems.append("%s: Authenticode SHA-256 %s, pesign says %s" % (name, sha.group(2), pesign_hash))
    offset, size = security_directory(data)
    tables = re.findall(r"^- Certificate table: (.*)$", text, re.M)
    if cert_subject is None:
        if tables != ["none (unsigned)"]:
            problems.append("%s: certificate table lines %s for an unsigned image" % (name, tables))
        return
    length, revision, kind = struct.unpack_from("<IHH", data, offset)
    expected = ("%d bytes at file offset 0x%X; WIN_CERTIFICATE of %d bytes, revision 0x0200, type 0x0002 "
                "(PKCS#7 signed data), signer %s" % (size, offset, length, cert_subject))
    if (revision, kind) != (0x0200, 0x0002):
        problems.append("%s: sbsign wrote revision 0x%04X type 0x%04X" % (name, revision, kind))
    if tables != [expected]:
        problems.append("%s: certificate table lines %s, expected [%r]" % (name, tables, expected))
    # The same subject from the table's own PKCS#7, read by openssl.
    pkcs7 = os.path.join(workdir, name + ".p7")
    with open(pkcs7, "wb") as f:
        f.write(data[offset + 8:offset + length])
    in_table = openssl_subject(["pkcs7", "-inform", "DER", "-in", pkcs7, "-print_certs", "-noout"])
    if in_table != cert_subject:
        problems.append("%s: openssl reads the signer %r from the table, not %r" % (name, in_table, cert_subject))


def trace(boardsim, image, path):
    result = run([boardsim, "--image", image, "--trace", path], expect_status=None)
    with open(path) as f:
        return result.returncode, f.read() if result.returncode == 0 else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image", required=True)
    parser.add_argument("--pe-report", required=True)
    parser.add_argument("--boardsim", required=True)
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()

    missing = missing_tools()
    status = check_outcome.missing_tools("check_signed_image", missing)
    if status is not None:
        return status

    work = os.path.abspath(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    test_key = os.path.join(work, "snakeoil.key")
    run(["openssl", "rsa", "-passin", "pass:" + TEST_KEY_PASSPHRASE, "-in", TEST_KEY, "-out", test_key])
    other_key = os.path.join(work, "other.key")
    other_cert = os.path.join(work, "other.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-keyout", other_key, "-out",
         other_cert, "-subj", "/CN=BoardDxe test signer/O=Example Board Co/OU=Firmware/emailAddress=fw@example.com"])

    with open(args.image, "rb") as f:
        unsigned = f.read()
    pesign_hash = re.search(r"hash: ([0-9a-f]{64})", run(["pesign", "-h", "-i", args.image]).stdout).group(1)
    problems = []
    check_report(problems, "unsigned", report(args.pe_report, args.image), unsigned, pesign_hash, None, work)
    status, unsigned_trace = trace(args.boardsim, args.image, os.path.join(work, "unsigned.trace"))
    if status != 0 or not unsigned_trace:
        problems.append("boardsim --image on the unsigned image: status %d" % status)

    for name, key, cert in (("snakeoil", test_key, TEST_CERT), ("other", other_key, other_cert)):
        signed = os.path.join(work, "BoardDxe.%s.efi" % name)
        run(["sbsign", "--key", key, "--cert", cert, "--output", signed, args.image])
        run(["sbverify", "--cert", cert, signed])
        with open(signed, "rb") as f:
            data = f.read()
        signed_hash = re.search(r"hash: ([0-9a-f]{64})", run(["pesign", "-h", "-i", signed]).stdout).group(1)
        if signed_hash != pesign_hash:
            problems.append("%s: pesign's digest changed with signing" % name)
        subject = openssl_subject(["x509", "-in", cert, "-noout", "-subject"])
        text = report(args.pe_report, signed)
        print("pe-report %s:\n%s" % (signed, "".join("  " + l + "\n" for l in text.splitlines()[:3])))
        check_report(problems, name, text, data, signed_hash, subject, work)
        status, signed_trace = trace(args.boardsim, signed, os.path.join(work, name + ".trace"))
        if status != 0 or signed_trace != unsigned_trace:
            problems.append("%s: boardsim --image gives status %d and %s trace" %
                            (name, status, "the same" if signed_trace == unsigned_trace else "another"))

        # Damaged tables: past the end of the file, and over the sections.
        offset, size = security_directory(data)
        directory_at = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 112 + 8 * 4
        for damage, value, refusal in (("past-end", (offset, size + 8), "runs past the end of the file"),
                                       ("over-sections", (0x400, size), "overlaps the headers or the sections")):
            damaged = bytearray(data)
            struct.pack_into("<II", damaged, directory_at, *value)
            path = os.path.join(work, "BoardDxe.%s.%s.efi" % (name, damage))
            with open(path, "wb") as f:
                f.write(damaged)
            for tool in ([args.boardsim, "--image", path], [args.pe_report, path]):
                result = run(tool, expect_status=None)
                if result.returncode == 0 or refusal not in result.stderr:
                    problems.append("%s %s: status %d, %r" % (os.path.basename(tool[0]), damage, result.returncode,
                                                              result.stderr.strip()))
    # Data before the table, and after it: pesign -h is the second opinion.
    grown = os.path.join(work, "BoardDxe.grown.efi")
    with open(grown, "wb") as f:
        f.write(unsigned + bytes([0x5A]) * 24)
    grown_signed = os.path.join(work, "BoardDxe.grown.signed.efi")
    run(["sbsign", "--key", test_key, "--cert", TEST_CERT, "--output", grown_signed, grown])
    with open(grown_signed, "rb") as f:
        grown_data = f.read()
    trailing = os.path.join(work, "BoardDxe.trailing.efi")
    with open(trailing, "wb") as f:
        f.write(grown_data + bytes([0xA5]) * 16)
    for path, after in ((grown_signed, None), (trailing, 16)):
        name = os.path.basename(path)
        expected = re.search(r"hash: ([0-9a-f]{64})", run(["pesign", "-h", "-i", path]).stdout).group(1)
        text = report(args.pe_report, path)
        digest = re.search(r"Authenticode SHA-256 ([0-9a-f]{64})$", text, re.M)
        if not digest or digest.group(1) != expected:
            problems.append("%s: Authenticode SHA-256 %s, pesign says %s" %
                            (name, digest.group(1) if digest else "missing", expected))
        if expected == pesign_hash:
            problems.append("%s: the 24 bytes before the table left the digest unchanged" % name)
        told = re.findall(r"^- Data after the certificate table: (\d+) bytes", text, re.M)
        if told != ([str(after)] if after else []):
            problems.append("%s: data after the table reported as %s, expected %s bytes" % (name, told, after))
    return check_outcome.finish(
        problems, "passed: pe-report agrees with pesign, sbverify and openssl on the unsigned and two signed images; "
        "the signed images run with the unsigned one's trace (%d lines); damaged tables refused; data before "
        "and after the table counted as pesign counts it" %
        unsigned_trace.count("\n"))


if __name__ == "__main__":
    sys.exit(main())
