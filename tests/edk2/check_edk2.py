#!/usr/bin/env python3
"""The firmware engineer's route, run for real with EDK II as Debian ships
it (the source package of the installed ovmf's version):

  1. the tree: fetched through a private apt folder, unpacked with
     Debian's patches, BaseTools built; all of it cached outside the build
     tree, keyed by the version (edk2_tree.py), so a second run reuses it;
  2. the platform build: OVMF (OvmfPkg/OvmfPkgX64.dsc, GCC5, DEBUG, the
     flags of Debian's 4 MiB image) with the driver added by exactly the
     lines docs/firmware-file.md gives, pasted into copies of the DSC and
     FDF, the INF and its binaries where the page says. EDK II's build
     with the page's INF form, then GenFds (the step build ends with) on
     that build with its FILE form: GenFds's file for the driver must be
     byte-identical to build/efi/BoardDxe.ffs each time;
  3. the firmware so built, booted under QEMU by the dispatch harness
     (tests/qemu/dispatch/run_dispatch_test.py, whatever it requires of the
     driver on plain q35), and its DEBUG log: the DXE core's "Loading
     driver" line for the driver's file and no start failure of its image;
  4. GenSec and GenFfs rebuilding the .ffs from the INF's files: the same
     bytes with the data checksum (-s); without it, exactly the three
     header bytes the page names;
  5. GenFv on a volume at a fixed address: the image refused when the
     volume is rebased (ERROR 3000, section and file alignment differ),
     accepted with FvForceRebase FALSE, as the page says;
  6. VolInfo reading every OVMF image the tests make (--image) and the one
     built here: each top-level volume by --offset (its -f reads offset 0),
     with LzmaCompress on PATH and a GuidedSectionTools.txt beside the
     image (else it skips the nested volumes and still exits 0); the files
     it lists must be fvtool list's, in order (GUID, type, size, offset in
     the volume), the pad file holding each volume's extended header aside.

Exit status 77 (ctest's skip) when a Debian tool it needs is missing
outside CI (in CI a failure: CI installs them, scripts/packages.sh).

usage: check_edk2.py --source DIR --efi-dir build/efi --ffs BoardDxe.ffs --fvtool PATH
                     --app SignalLegacyBoot.efi --file-guid GUID --image FD... --workdir DIR [--jobs N]
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "uefiextract"))
import check_outcome  # noqa: E402
import check_uefiextract  # noqa: E402  (fvtool list's files and type numbers)
import edk2_tree  # noqa: E402
import platform_lines  # noqa: E402

DISPATCH_HARNESS = os.path.join(TESTS, "qemu", "dispatch", "run_dispatch_test.py")
PLATFORM_DSC = "OvmfPkg/OvmfPkgX64.dsc"
PLATFORM_FDF = "OvmfPkg/OvmfPkgX64.fdf"
# The copies sit beside the originals: their !include lines are relative.
CHECK_DSC = "OvmfPkg/OvmfPkgX64-BoardDxe.dsc"
CHECK_FDF = {"inf": "OvmfPkg/OvmfPkgX64-BoardDxe.fdf", "file": "OvmfPkg/OvmfPkgX64-BoardDxe-file.fdf"}
MODULE_FILES = ("BoardDxe.inf", "BoardDxe.efi", "BoardDxe.depex")
TOOLCHAIN = "GCC5"
TARGET = "DEBUG"
BUILD_DIR = "Build/OvmfX64/%s_%s" % (TARGET, TOOLCHAIN)
# Debian's flags for its 4 MiB OVMF (debian/rules, OVMF_4M_FLAGS; SMM off).
DEBIAN_4M_FLAGS = ["-DNETWORK_HTTP_BOOT_ENABLE=TRUE", "-DNETWORK_IP6_ENABLE=TRUE", "-DNETWORK_TLS_ENABLE",
                   "-DSECURE_BOOT_ENABLE=TRUE", "-DTPM2_ENABLE=TRUE", "-DFD_SIZE_4MB"]
LZMA_GUID = "EE4E5898-3914-4259-9D6E-DC7BD79403CF"
PAD_TYPE = 0xF0
# Where GenFfs's file differs without the data checksum: the header
# checksum, the file checksum and the attributes.
HEADER_CHECKSUM, FILE_CHECKSUM, ATTRIBUTES = 0x10, 0x11, 0x13

# Tool, Debian package; a path for a header.
TOOLS = [("apt-get", "apt"), ("dpkg-source", "dpkg-dev"), ("make", "make"), ("gcc", "gcc"), ("g++", "g++"),
         ("nasm", "nasm"), ("iasl", "acpica-tools"), ("/usr/include/uuid/uuid.h", "uuid-dev"),
         ("qemu-system-x86_64", "qemu-system-x86"), ("/usr/share/OVMF/OVMF_VARS_4M.fd", "ovmf")]


def missing():
    found = []
    for tool, package in TOOLS:
        there = os.path.isfile(tool) if tool.startswith("/") else shutil.which(tool)
        if not there:
            found.append("%s (package %s)" % (tool, package))
    if edk2_tree.ovmf_source_version() is None:
        found.append("the ovmf package's version (package ovmf)")
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


def differing(a, b):
    """Offsets where two byte strings differ (a length difference counts as
    one more at the shorter's end)."""
    offsets = [i for i in range(min(len(a), len(b))) if a[i] != b[i]]
    if len(a) != len(b):
        offsets.append(min(len(a), len(b)))
    return offsets


def describe_difference(a, b):
    offsets = differing(a, b)
    shown = ", ".join("0x%X (0x%02X, ours 0x%02X)" % (i, a[i], b[i]) if i < min(len(a), len(b)) else
                      "length 0x%X, ours 0x%X" % (len(a), len(b)) for i in offsets[:8])
    return "%d bytes differ: %s%s" % (len(offsets), shown, ", ..." if len(offsets) > 8 else "")


# ---- 2. the platform build --------------------------------------------------

def write_if_changed(path, data):
    """Writes data unless the file holds it already: EDK II's build redoes
    every module when the DSC's or the FDF's time changes."""
    if os.path.isfile(path) and read(path) == data:
        return
    with open(path, "wb") as f:
        f.write(data)


def prepare_platform(tree, snippets, efi_dir):
    """Pastes the page's lines into copies of the DSC and FDF (one FDF for
    each form; the DSC's names the INF form's), and puts the INF and its
    binaries where the DSC line says. Returns the module's folder,
    relative to the tree."""
    dsc_snippet, fdf_snippets = snippets
    modules = platform_lines.module_paths(dsc_snippet)
    if len(modules) != 1:
        raise edk2_tree.StepFailed("the page's DSC lines list %d INF files, not one" % len(modules))
    folder = os.path.normpath(os.path.dirname(modules[0]))
    if os.path.isabs(folder) or folder.startswith("..") or folder in ("", "."):
        raise edk2_tree.StepFailed("the page's INF path %s is not a folder inside the platform's tree" % modules[0])
    target = os.path.join(tree.src, folder)
    os.makedirs(target, exist_ok=True)
    for name in os.listdir(target):
        if name not in MODULE_FILES:
            os.remove(os.path.join(target, name))
    for name in MODULE_FILES:
        write_if_changed(os.path.join(target, name), read(os.path.join(efi_dir, name)))
    with open(os.path.join(tree.src, PLATFORM_DSC)) as f:
        dsc = f.read()
    # The copy builds the copied FDF; nothing else of the platform changes.
    dsc, count = re.subn(r"^(\s*FLASH_DEFINITION\s*=\s*)%s\s*$" % re.escape(PLATFORM_FDF),
                         r"\g<1>" + CHECK_FDF["inf"], dsc, flags=re.M)
    if count != 1:
        raise edk2_tree.StepFailed("%s: no FLASH_DEFINITION = %s line" % (PLATFORM_DSC, PLATFORM_FDF))
    write_if_changed(os.path.join(tree.src, CHECK_DSC), platform_lines.apply(dsc, dsc_snippet).encode())
    with open(os.path.join(tree.src, PLATFORM_FDF)) as f:
        fdf = f.read()
    for form, path in CHECK_FDF.items():
        write_if_changed(os.path.join(tree.src, path), platform_lines.apply(fdf, fdf_snippets[form]).encode())
    return folder


def platform_build(tree, form, guid, jobs, work):
    """The INF form: EDK II's build of the platform copy. The FILE form,
    after it: GenFds on that build's output with the FILE form's FDF (the
    step build ends with; a build of its own would redo every module, as
    the FDF differs). Returns (seconds, the driver's GenFds file, the GenFds
    commands for it, OVMF_CODE.fd copied to work)."""
    ffs_dirs = os.path.join(tree.src, BUILD_DIR, "FV", "Ffs", guid + "*")
    for stale in glob.glob(ffs_dirs):
        shutil.rmtree(stale)
    log = os.path.join(work, "build-%s.log" % form)
    if form == "inf":
        command = [tree.tool("build"), "-a", "X64", "-t", TOOLCHAIN, "-b", TARGET, "-n", str(jobs), "-p", CHECK_DSC]
    else:
        # GenFds on its own reads the DSC's !include lines only with
        # WORKSPACE given as a macro (a KeyError otherwise).
        command = [tree.tool("GenFds"), "-f", CHECK_FDF[form], "-p", CHECK_DSC, "-a", "X64", "-b", TARGET,
                   "-t", TOOLCHAIN, "-o", BUILD_DIR, "-D", "WORKSPACE=" + tree.src]
    command += DEBIAN_4M_FLAGS
    started = time.monotonic()
    with open(log, "w") as f:
        f.write(" ".join(command) + "\n")
        f.flush()
        status = subprocess.run(command, cwd=tree.src, env=tree.env(), stdin=subprocess.DEVNULL, stdout=f,
                                stderr=subprocess.STDOUT).returncode
    seconds = time.monotonic() - started
    if status != 0:
        with open(log, errors="replace") as f:
            errors = [l for l in f.read().splitlines() if re.search(r"error|Error|ERROR", l)][-8:]
        raise edk2_tree.StepFailed("the %s form: %s exited with status %d (%s):\n    %s" %
                                   (form.upper(), os.path.basename(command[0]), status, log, "\n    ".join(errors)))
    files = glob.glob(os.path.join(ffs_dirs, guid + ".ffs"))
    if len(files) != 1:
        raise edk2_tree.StepFailed("the %s form: GenFds made %d files named %s, not one" %
                                   (form.upper(), len(files), guid))
    commands = []
    for txt in sorted(glob.glob(os.path.join(os.path.dirname(files[0]), "*.txt"))):
        with open(txt) as f:
            commands.append(f.read().strip().replace(tree.src + "/", ""))
    firmware = os.path.join(work, "OVMF_CODE-%s.fd" % form)
    shutil.copyfile(os.path.join(tree.src, BUILD_DIR, "FV", "OVMF_CODE.fd"), firmware)
    return seconds, read(files[0]), commands, firmware


# ---- 3. the boot --------------------------------------------------------------

def dxe_core_lines(log_text, guid):
    """(the DXE core's lines for the driver's file: "Loading driver GUID"
    and the "Loading driver at" line after it, problems)."""
    lines = log_text.splitlines()
    start = next((i for i, l in enumerate(lines) if l.strip() == "Loading driver " + guid.upper()), None)
    if start is None:
        return [], ["the firmware's log has no line 'Loading driver %s'" % guid.upper()]
    shown = [lines[start]]
    at = None
    problems = []
    for line in lines[start + 1:]:
        if re.match(r"Loading driver [0-9A-F]{8}-", line):
            break
        if line.startswith("ConvertPages: failed to find range"):
            # The core trying the image's link address first (the page's
            # "harmless" line).
            shown.append(line.rstrip())
        match = re.match(r"Loading driver at 0x([0-9A-Fa-f]+) EntryPoint=0x[0-9A-Fa-f]+(.*)$", line)
        if match:
            at = int(match.group(1), 16)
            shown.append(line.rstrip())
            if match.group(2).strip():
                problems.append("the image now carries a debug-file name (%s): the page says it is blank" %
                                match.group(2).strip())
            break
    if at is None:
        return shown, ["the firmware's log has no 'Loading driver at' line for the driver's file"]
    for line in lines:
        failed = re.match(r"Error: Image at ([0-9A-Fa-f]+) start failed: (.*)", line)
        if failed and int(failed.group(1), 16) == at:
            problems.append("the driver's image did not start: " + line.strip())
    return shown, problems


def boot(firmware, args, work, form):
    run_dir = os.path.join(work, "boot-" + form)
    log = os.path.join(work, "firmware-%s.log" % form)
    result = subprocess.run([sys.executable, DISPATCH_HARNESS, "--firmware", firmware, "--app", args.app,
                             "--file-guid", args.file_guid, "--expect", "loaded", "--workdir", run_dir,
                             "--timeout", "120", "--firmware-log", log],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print("  dispatch harness on the %s form's firmware:" % form.upper())
    for line in result.stdout.splitlines():
        print("    " + line)
    problems = [] if result.returncode == 0 else ["the dispatch harness failed on the %s form's firmware" %
                                                  form.upper()]
    try:
        with open(log, errors="replace") as f:
            shown, found = dxe_core_lines(f.read(), args.file_guid)
    except FileNotFoundError:
        shown, found = [], ["no firmware log " + log]
    for line in shown:
        print("  DXE core: " + line)
    return problems + found


# ---- 4. GenSec and GenFfs; 5. GenFv ---------------------------------------------

def genffs_rebuild(tree, efi_dir, ours, guid, work):
    folder = os.path.join(work, "genffs")
    os.makedirs(folder)
    bin_dir = tree.bin()
    sections = [(["-s", "EFI_SECTION_DXE_DEPEX", os.path.join(efi_dir, "BoardDxe.depex")], "depex.sec"),
                (["-s", "EFI_SECTION_PE32", os.path.join(efi_dir, "BoardDxe.efi")], "pe32.sec"),
                (["-s", "EFI_SECTION_USER_INTERFACE", "-n", "BoardDxe"], "ui.sec")]
    for options, name in sections:
        subprocess.run([os.path.join(bin_dir, "GenSec")] + options + ["-o", os.path.join(folder, name)], check=True,
                       stdout=subprocess.DEVNULL)
    problems = []
    made = {}
    for checksum in (True, False):
        out = os.path.join(folder, "BoardDxe%s.ffs" % ("" if checksum else "-nochecksum"))
        command = [os.path.join(bin_dir, "GenFfs"), "-t", "EFI_FV_FILETYPE_DRIVER", "-g", guid, "-o", out]
        command += ["-s"] if checksum else []
        for _, name in sections:
            command += ["-i", os.path.join(folder, name)]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        made[checksum] = read(out)
    if made[True] != ours:
        problems.append("GenFfs -s from the INF's files: " + describe_difference(made[True], ours))
    plain = made[False]
    if (differing(plain, ours) != [HEADER_CHECKSUM, FILE_CHECKSUM, ATTRIBUTES] or plain[ATTRIBUTES] != 0x00
            or plain[FILE_CHECKSUM] != 0xAA):
        problems.append("GenFfs without -s: not the three header bytes (attributes 0x00, file checksum 0xAA): " +
                        describe_difference(plain, ours))
    print("  GenSec + GenFfs -s: %s; without -s: %s" %
          ("byte-identical" if made[True] == ours else "different", describe_difference(plain, ours)))
    return problems


def genfv_rebase(tree, ffs, work):
    """Our file in a volume at a fixed address: GenFv's default rebases it
    and fails; FvForceRebase FALSE (GenFv -F FALSE) keeps it as it is."""
    folder = os.path.join(work, "genfv")
    os.makedirs(folder)
    inf = os.path.join(folder, "fixed.inf")
    with open(inf, "w") as f:
        f.write("[options]\nEFI_BASE_ADDRESS = 0xFF000000\nEFI_BLOCK_SIZE = 0x1000\nEFI_NUM_BLOCKS = 0x10\n"
                "[attributes]\nEFI_ERASE_POLARITY = 1\nEFI_MEMORY_MAPPED = TRUE\n"
                "[files]\nEFI_FILE_NAME = %s\n" % os.path.abspath(ffs))
    problems = []
    for force, expect_ok in ((None, False), ("TRUE", False), ("FALSE", True)):
        command = [os.path.join(tree.bin(), "GenFv"), "-i", inf, "-o", os.path.join(folder, "fixed.fv")]
        command += ["-F", force] if force else []
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        said = " ".join(result.stdout.split())
        label = "FvForceRebase " + (force or "not given")
        if expect_ok and result.returncode != 0:
            problems.append("GenFv, %s: failed: %s" % (label, said))
        elif not expect_ok and (result.returncode == 0 or "Section-Alignment and File-Alignment do not match"
                                not in said):
            problems.append("GenFv, %s: expected ERROR 3000 (alignments do not match), got status %d: %s" %
                            (label, result.returncode, said))
        print("  GenFv at 0xFF000000, %s: status %d%s" % (label, result.returncode,
                                                          (": " + said[:110]) if said else ""))
    return problems


# ---- 6. VolInfo against fvtool list ----------------------------------------------

def volinfo_files(text):
    """(files as (volume ordinal, GUID, type, size, offset in the volume),
    header pad files) from VolInfo's output. A volume starts at its
    "Signature:" line (a top-level one) or "Firmware Volume section start"
    (a nested one) and ends at "There are a total of N files"; the first
    file of a volume, when a pad file, is the one holding the volume's
    extended header, which fvtool shows as part of the header. Volumes are
    numbered in the order their first file appears, as for fvtool's list."""
    files, pads = [], [0]
    stack = []  # [ordinal, files seen]
    current = {}

    def flush():
        if current.get("name") and stack:
            volume = stack[-1]
            if current.get("type") == PAD_TYPE and volume[1] == 0:
                pads[0] += 1
            else:
                files.append((volume[0], current["name"], current.get("type"), current.get("size"),
                              current.get("offset")))
            volume[1] += 1
        current.clear()

    opened = 0
    for line in text.splitlines():
        if (line.startswith("Signature:") and "_FVH" in line) or "Firmware Volume section start" in line:
            flush()
            opened += 1
            stack.append([opened, 0])
        elif line.startswith("File Name:"):
            flush()
            current["name"] = line.split()[2].upper()
        elif line.startswith("File Offset:"):
            current["offset"] = int(line.split()[-1], 16)
        elif line.startswith("File Length:"):
            current["size"] = int(line.split()[-1], 16)
        elif line.startswith("File Type:"):
            current["type"] = int(line.split()[2], 16)
        elif re.match(r"There are a total of \d+ files in (the child|this) FV", line):
            flush()
            if stack:
                stack.pop()
    flush()
    return numbered(files), pads[0]


def numbered(files):
    """The files, each one's volume (its first field) numbered 0, 1, ... in
    the order the volumes first appear."""
    ordinals = {}
    return [(ordinals.setdefault(volume, len(ordinals)),) + tuple(rest) for volume, *rest in files]


def fvtool_numbered(fvtool, image):
    return numbered(check_uefiextract.fvtool_files(fvtool, image))


def top_volumes(fvtool, image):
    out = subprocess.run([fvtool, "list", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return [int(m.group(1), 16) for m in re.finditer(r"^volume (0x[0-9A-F]+) ", out.stdout, re.M)]


def volinfo_agrees(tree, fvtool, images, work):
    folder = os.path.join(work, "volinfo")
    os.makedirs(folder)
    # VolInfo reads GuidedSectionTools.txt beside the image, and runs the
    # tool it names from PATH.
    with open(os.path.join(folder, "GuidedSectionTools.txt"), "w") as f:
        f.write("%s LZMA LzmaCompress\n" % LZMA_GUID)
    env = dict(os.environ, PATH=tree.bin() + os.pathsep + os.environ.get("PATH", ""))
    if not shutil.which("LzmaCompress", path=env["PATH"]):
        return ["LzmaCompress is not on VolInfo's PATH: VolInfo would skip every nested volume"]
    problems = []
    for index, image in enumerate(images):
        link = os.path.join(folder, "%d-%s" % (index, os.path.basename(image)))
        os.symlink(os.path.abspath(image), link)
        text = ""
        for offset in top_volumes(fvtool, image):
            result = subprocess.run([os.path.join(tree.bin(), "VolInfo"), "--offset", "0x%X" % offset, link],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                    errors="replace")
            with open(link + ".0x%X.txt" % offset, "w") as f:
                f.write(result.stdout)
            if result.returncode != 0 or "ERROR" in result.stdout:
                errors = [l for l in result.stdout.splitlines() if "ERROR" in l][:3]
                problems.append("%s: VolInfo at 0x%X: status %d %s" % (image, offset, result.returncode,
                                                                       " ".join(errors)))
            text += result.stdout + "\n"
        theirs, pads = volinfo_files(text)
        ours = fvtool_numbered(fvtool, image)
        if theirs != ours:
            first = next((i for i in range(min(len(theirs), len(ours))) if theirs[i] != ours[i]),
                         min(len(theirs), len(ours)))
            problems.append("%s: VolInfo lists %d files, fvtool %d; first difference at file %d: %s against %s" %
                            (image, len(theirs), len(ours), first, theirs[first:first + 1], ours[first:first + 1]))
        our_volumes = len({f[0] for f in ours})
        their_volumes = len({f[0] for f in theirs})
        print("  %s: %d files in %d volumes agree%s, plus %d header pad files VolInfo lists" %
              (image, len(ours), our_volumes, "" if theirs == ours else " NOT", pads))
        if pads != their_volumes:
            problems.append("%s: %d header pad files for %d volumes" % (image, pads, their_volumes))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the project's tree (docs/firmware-file.md)")
    parser.add_argument("--efi-dir", required=True, help="build/efi: BoardDxe.inf, .efi, .depex")
    parser.add_argument("--ffs", required=True, help="the project's firmware file to compare")
    parser.add_argument("--fvtool", required=True)
    parser.add_argument("--app", required=True, help="SignalLegacyBoot.efi (the dispatch harness's)")
    parser.add_argument("--file-guid", required=True)
    parser.add_argument("--image", action="append", default=[], help="an OVMF image a test makes")
    parser.add_argument("--workdir", required=True, help="emptied and filled on every run")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--cache", help="the cache folder (default: $XDG_CACHE_HOME or ~/.cache, boarddxe-edk2)")
    args = parser.parse_args()

    status = check_outcome.missing_tools("check_edk2", missing())
    if status is not None:
        return status
    started = time.monotonic()
    work = os.path.abspath(args.workdir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    guid = args.file_guid.upper()
    ours = read(args.ffs)
    try:
        with open(os.path.join(args.source, "docs", "firmware-file.md")) as f:
            snippets = platform_lines.platform_snippets(f.read())
    except ValueError as problem:
        return check_outcome.finish(["docs/firmware-file.md: %s" % problem])

    tree = edk2_tree.Tree(edk2_tree.ovmf_source_version(), args.cache)
    print("EDK II %s in %s" % (tree.version, tree.path))
    tree.lock()
    problems = []
    try:
        tree.fetch()
        tree.build_basetools(args.jobs)
        for step in ("fetch", "basetools"):
            took = tree.times[step]
            print("  %s: %s" % (step, "cached" if took is None else "%.1f s" % took))
        firmware = {}
        folder = prepare_platform(tree, snippets, args.efi_dir)
        for form in ("inf", "file"):
            seconds, made, commands, firmware[form] = platform_build(tree, form, guid, args.jobs, work)
            same = made == ours
            print("  the %s form (%s): %s %.1f s; GenFds's %s.ffs %s" %
                  (form.upper(), folder, "build" if form == "inf" else "GenFds", seconds, guid,
                   "is byte-identical to %s (%d bytes)" % (args.ffs, len(ours)) if same else
                   "differs from %s: %s" % (args.ffs, describe_difference(made, ours))))
            for command in commands:
                print("    " + command)
            if not same:
                problems.append("the %s form: GenFds's file differs from %s: %s" %
                                (form.upper(), args.ffs, describe_difference(made, ours)))
        # The forms give one volume's bytes when their files are the same;
        # a firmware that differs is booted too.
        forms = ["inf"] + ([] if read(firmware["file"]) == read(firmware["inf"]) else ["file"])
        print("  the two forms' OVMF_CODE.fd are %s" % ("byte-identical" if len(forms) == 1 else "different"))
        for form in forms:
            problems += boot(firmware[form], args, work, form)
        problems += genffs_rebuild(tree, args.efi_dir, ours, guid, work)
        problems += genfv_rebase(tree, args.ffs, work)
        problems += volinfo_agrees(tree, args.fvtool, args.image + [firmware["inf"]], work)
    except (edk2_tree.StepFailed, subprocess.CalledProcessError) as failure:
        problems.append(str(failure))
    print("  %.1f s in all" % (time.monotonic() - started))
    return check_outcome.finish(problems)


if __name__ == "__main__":
    sys.exit(main())
