#!/usr/bin/env python3
"""Debian's UEFIExtract (uefitool-cli) as a second reader of what fvtool
reads and writes:

  - on each IMAGE, fvtool list and UEFIExtract's dump agree file by file:
    the same files in the same order, each with the same GUID, type, size
    and offset in its volume (and the same volume);
  - on each firmware with the driver inserted (--driver-image), UEFIExtract
    finds the driver's file (--file-guid): a DXE driver named BoardDxe in
    state 0xF8 with valid header and data checksums, and its sections
    DXE_DEPEX (TRUE END), PE32 and UI "BoardDxe", in that order.

Exit status 77 (ctest's skip) when UEFIExtract or an image is missing
outside CI; in CI (environment CI set) that is a failure.

usage: check_uefiextract.py --fvtool PATH --workdir DIR --image FD... --driver-image FD... --file-guid GUID
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import check_outcome  # noqa: E402

# The PI standard's file types, by fvtool's names.
FILE_TYPES = {
    "RAW": 0x01, "FREEFORM": 0x02, "SECURITY_CORE": 0x03, "PEI_CORE": 0x04, "DXE_CORE": 0x05, "PEIM": 0x06,
    "DRIVER": 0x07, "COMBINED_PEIM_DRIVER": 0x08, "APPLICATION": 0x09, "MM": 0x0A, "FV_IMAGE": 0x0B,
    "COMBINED_MM_DXE": 0x0C, "MM_CORE": 0x0D, "MM_STANDALONE": 0x0E, "MM_CORE_STANDALONE": 0x0F, "PAD": 0xF0,
}
VOLUME_LINE = re.compile(r"^\s*volume (0x[0-9A-F]+) .* name ([0-9A-F-]{36}):")
FILE_LINE = re.compile(r"^(\s*)file (0x[0-9A-F]+) ([0-9A-F-]{36}) (\S+) size (0x[0-9A-F]+)")


def fvtool_files(fvtool, image):
    """(volume name, file GUID, type, size, offset in the volume) for each
    file fvtool lists, in order."""
    out = subprocess.run([fvtool, "list", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        raise SystemExit("FAILED: fvtool list %s: %s" % (image, out.stderr.strip()))
    volumes = []  # (indent, offset, name)
    files = []
    for line in out.stdout.splitlines():
        indent = len(line) - len(line.lstrip())
        volume = VOLUME_LINE.match(line)
        if volume:
            volumes = [v for v in volumes if v[0] < indent] + [(indent, int(volume.group(1), 16), volume.group(2))]
            continue
        match = FILE_LINE.match(line)
        if match:
            _, offset, name = [v for v in volumes if v[0] < indent][-1]
            kind = match.group(4)
            kind = int(kind[5:], 16) if kind.startswith("TYPE_") else FILE_TYPES[kind]
            files.append((name, match.group(3), kind, int(match.group(5), 16), int(match.group(2), 16) - offset))
    return files


def info(path):
    """An info.txt as a dict of its "Key: value" lines (the first of each)."""
    fields = {}
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    for index, line in enumerate(lines):
        key, sep, value = line.partition(": ")
        if sep and key not in fields:
            fields[key] = value.strip()
        elif line.endswith(":") and line[:-1] not in fields:
            # A value on the lines below ("Parsed expression:").
            fields[line[:-1]] = " ".join(l.strip() for l in lines[index + 1:])
    return fields


def number(text):
    """ "1C7Ah (7290)" or "07h" -> the number."""
    return int(text.split()[0].rstrip("h"), 16)


def children(folder):
    """Sub-folders in UEFIExtract's order (they are numbered)."""
    names = [n for n in os.listdir(folder) if os.path.isdir(os.path.join(folder, n))]
    return [os.path.join(folder, n) for n in sorted(names, key=lambda n: int(n.split(" ", 1)[0]))]


def uefiextract_dump(image, workdir):
    """UEFIExtract's dump of a copy of image in workdir: its folder."""
    copy = os.path.join(workdir, os.path.basename(image))
    shutil.copyfile(image, copy)
    shutil.rmtree(copy + ".dump", ignore_errors=True)
    result = subprocess.run(["UEFIExtract", copy, "all"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            cwd=workdir)
    if not os.path.isdir(copy + ".dump"):
        raise SystemExit("FAILED: UEFIExtract %s all made no dump (status %d): %s" % (copy, result.returncode,
                                                                                     result.stdout[-2000:]))
    return copy + ".dump"


def uefiextract_files(dump):
    """The same tuples as fvtool_files, from UEFIExtract's dump, and each
    file's folder by GUID."""
    files, folders = [], {}

    def walk(folder, volume):
        for child in children(folder):
            path = os.path.join(child, "info.txt")
            if not os.path.isfile(path):
                continue
            fields = info(path)
            if fields.get("Type") == "Volume":
                walk(child, fields.get("Volume GUID", "unnamed"))
                continue
            if fields.get("Type") == "File":
                guid = fields["File GUID"]
                files.append((volume, guid, number(_file_type(path)), number(fields["Full size"]),
                              number(fields["Offset"])))
                folders.setdefault(guid, child)
            walk(child, volume)

    walk(dump, None)
    return files, folders


def _file_type(path):
    """A file's type byte: the second "Type:" line of its info.txt."""
    with open(path, errors="replace") as f:
        types = [line.split(": ", 1)[1] for line in f.read().splitlines() if line.startswith("Type: ")]
    return types[1]


def describe(entry):
    return "%s type 0x%02X size 0x%X at 0x%X in volume %s" % (entry[1], entry[2], entry[3], entry[4], entry[0])


def compare(name, ours, theirs):
    problems = []
    for index in range(max(len(ours), len(theirs))):
        a = ours[index] if index < len(ours) else None
        b = theirs[index] if index < len(theirs) else None
        if a != b:
            problems.append("%s: file %d: fvtool %s, UEFIExtract %s" % (name, index, describe(a) if a else "nothing",
                                                                     describe(b) if b else "nothing"))
            if len(problems) >= 10:
                break
    return problems


def check_driver(folders, guid):
    folder = folders.get(guid.upper())
    if folder is None:
        return ["UEFIExtract finds no file %s" % guid]
    fields = info(os.path.join(folder, "info.txt"))
    problems = []
    expected = {"Subtype": "DXE driver", "Text": "BoardDxe", "State": "F8h"}
    for key, value in expected.items():
        if fields.get(key) != value:
            problems.append("driver file: %s is %r, not %r" % (key, fields.get(key), value))
    for key in ("Header checksum", "Data checksum"):
        if not fields.get(key, "").endswith(", valid"):
            problems.append("driver file: %s %r" % (key, fields.get(key)))
    sections = [info(os.path.join(c, "info.txt")) for c in children(folder)]
    subtypes = [s.get("Subtype") for s in sections]
    if subtypes != ["DXE dependency", "PE32 image", "UI"]:
        problems.append("driver file: sections %s" % subtypes)
    else:
        if sections[0].get("Parsed expression") != "TRUE END":
            problems.append("driver file: depex %r" % sections[0].get("Parsed expression"))
        if sections[2].get("Text") != "BoardDxe":
            problems.append("driver file: UI %r" % sections[2].get("Text"))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fvtool", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--image", action="append", required=True)
    parser.add_argument("--driver-image", action="append", required=True)
    parser.add_argument("--file-guid", required=True)
    args = parser.parse_args()

    missing = [] if shutil.which("UEFIExtract") else ["UEFIExtract (package uefitool-cli)"]
    missing += ["%s (package ovmf; the build makes the rest)" % p for p in args.image + args.driver_image
                if not os.path.isfile(p)]
    status = check_outcome.missing_tools("check_uefiextract", missing)
    if status is not None:
        return status

    work = os.path.abspath(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    problems = []
    images = list(dict.fromkeys(args.image + args.driver_image))
    for index, image in enumerate(images):
        folder = os.path.join(work, str(index))
        os.makedirs(folder)
        ours = fvtool_files(args.fvtool, image)
        theirs, folders = uefiextract_files(uefiextract_dump(image, folder))
        found = compare(image, ours, theirs)
        problems += found
        print("%s: %d files listed by fvtool, %d by UEFIExtract, %d agree (GUID, type, size, offset)" %
              (image, len(ours), len(theirs), sum(1 for a, b in zip(ours, theirs) if a == b)))
        if image in args.driver_image:
            driver = check_driver(folders, args.file_guid)
            problems += driver
            if not driver:
                print("  %s: DXE driver BoardDxe, state 0xF8, header and data checksums valid, sections "
                      "DXE_DEPEX (TRUE END), PE32, UI \"BoardDxe\"" % args.file_guid)
    return check_outcome.finish(problems)


if __name__ == "__main__":
    sys.exit(main())
