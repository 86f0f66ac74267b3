#!/usr/bin/env python3
"""The EDK II check's own parts, on made-up inputs (no EDK II, no QEMU):
the page's lines found and pasted where an engineer pastes them, the
private apt folder's deb-src entries, VolInfo's listing read (its trap
included), and the DXE core's log lines."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_edk2  # noqa: E402
import edk2_tree  # noqa: E402
import platform_lines  # noqa: E402

PAGE = """Some text.

```
[Components.X64]
  Platform/Board/BoardDxe/BoardDxe.inf
```

```
fvtool insert A B C
```

```
[FV.DXEFV]
  ...
  INF RuleOverride = BINARY Platform/Board/BoardDxe/BoardDxe.inf

[Rule.Common.DXE_DRIVER.BINARY]
  FILE DRIVER = $(NAMED_GUID) CHECKSUM {
    PE32      PE32                |.efi
  }
```

```
[FV.DXEFV]
  ...
  FILE DRIVER = 60D1313D-0868-4D47-901E-4181D6A765E9 CHECKSUM {
    SECTION PE32      = Platform/Board/BoardDxe/BoardDxe.efi
  }
```
"""

FDF = """[FV.DXEFV]
FvForceRebase      = FALSE
INF  MdeModulePkg/Core/Dxe/DxeMain.inf

#
# TPM support
#
!include OvmfPkg/OvmfTpmDxe.fdf.inc

################################################################################

[FV.FVMAIN_COMPACT]
FvAlignment        = 16
"""


class PlatformLines(unittest.TestCase):
    def test_the_page_s_three_snippets(self):
        dsc, forms = platform_lines.platform_snippets(PAGE)
        self.assertEqual(platform_lines.module_paths(dsc), ["Platform/Board/BoardDxe/BoardDxe.inf"])
        self.assertEqual([h for h, _ in forms["inf"]], ["FV.DXEFV", "Rule.Common.DXE_DRIVER.BINARY"])
        self.assertEqual(forms["file"][0][1][0].strip()[:11], "FILE DRIVER")

    def test_a_missing_or_doubled_snippet_is_named(self):
        for page, said in ((PAGE.replace("FILE DRIVER = 60D1", "XFILE = 60D1"), "0 of an FDF block with an FILE"),
                           (PAGE + "```\n[Components]\n  A.inf\n```\n", "2 of a DSC block")):
            with self.assertRaises(ValueError) as caught:
                platform_lines.platform_snippets(page)
            self.assertIn(said, str(caught.exception))

    def test_lines_go_to_the_end_of_their_section_or_a_new_one(self):
        _, forms = platform_lines.platform_snippets(PAGE)
        lines = platform_lines.apply(FDF, forms["inf"]).splitlines()
        # Inside DXEFV after its last statement, before the comments that
        # lead to the next section; the rule, new, at the end.
        at = lines.index("  INF RuleOverride = BINARY Platform/Board/BoardDxe/BoardDxe.inf")
        self.assertEqual(lines[at - 1], "!include OvmfPkg/OvmfTpmDxe.fdf.inc")
        self.assertEqual(lines[at + 1:at + 4], ["", "#" * 80, ""])
        self.assertEqual(lines[-4:], ["[Rule.Common.DXE_DRIVER.BINARY]", "  FILE DRIVER = $(NAMED_GUID) CHECKSUM {",
                                      "    PE32      PE32                |.efi", "  }"])
        dsc, _ = platform_lines.platform_snippets(PAGE)
        self.assertEqual(platform_lines.apply("[Components]\n  A.inf\n", dsc),
                         "[Components]\n  A.inf\n\n[Components.X64]\n  Platform/Board/BoardDxe/BoardDxe.inf\n")


class DebSrc(unittest.TestCase):
    SED = {True: "s/^Types: deb$/Types: deb-src/", False: "s/^deb /deb-src /"}

    def sed_copy(self, path, deb822):
        with tempfile.TemporaryDirectory() as scratch:
            copy = os.path.join(scratch, "copy")
            shutil.copyfile(path, copy)
            subprocess.run(["sed", "-i", self.SED[deb822], copy], check=True)
            with open(copy) as f:
                return f.read()

    def test_the_machines_own_entries_become_deb_src(self):
        # The derivation is what sed makes of a copy of each of this
        # machine's own source files: no archive but the machine's is named.
        files = edk2_tree.apt_source_files()
        if not files:
            self.skipTest("this machine has no apt source files")
        for path in files:
            deb822 = path.endswith(".sources")
            with open(path) as f:
                text = f.read()
            with self.subTest(path=path):
                self.assertEqual(edk2_tree.deb_src_entries(text, deb822), self.sed_copy(path, deb822))

    def test_only_deb_entries_change(self):
        sources = "Types: deb\nSuites: s\n\nTypes: deb-src\nSuites: s\n\nTypes: deb deb-src\n# Types: deb\n"
        self.assertEqual(edk2_tree.deb_src_entries(sources, True),
                         "Types: deb-src\nSuites: s\n\nTypes: deb-src\nSuites: s\n\nTypes: deb deb-src\n# Types: deb\n")
        self.assertEqual(edk2_tree.deb_src_entries("deb [arch=amd64] X s main\n# deb Y s main\n", False),
                         "deb-src [arch=amd64] X s main\n# deb Y s main\n")


def volinfo_file(guid, offset, size, kind):
    return ("============================================================\nFile Name:        %s  \n"
            "File Offset:      0x%08X\nFile Length:      0x%08X\nFile Attributes:  0x00\nFile State:       0xF8\n"
            "        EFI_FILE_DATA_VALID\nFile Type:        0x%02X  X\n" % (guid, offset, size, kind))


PAD = "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"
A, B, C = ("%08X-0000-0000-0000-000000000000" % n for n in (1, 2, 3))
NESTED = ("Signature:        _FVH (4856465F)\nHeader Length:         0x00000048\n" + volinfo_file(PAD, 0x48, 0x2C, 0xF0) +
          volinfo_file(A, 0x78, 0x1000, 0x0B) + "/------------ Firmware Volume section start ---------------\\\n" +
          volinfo_file(PAD, 0x48, 0x2C, 0xF0) + volinfo_file(B, 0x78, 0x40, 0x07) + volinfo_file(PAD, 0xB8, 0x40, 0xF0) +
          "There are a total of 3 files in the child FV\n\\------------ Firmware Volume section end -----------------/\n"
          + volinfo_file(C, 0x1078, 0x20, 0x02) + "There are a total of 3 files in this FV\n")
# Without LzmaCompress VolInfo leaves the compressed section closed and
# still exits 0: the nested volume's files are missing.
SKIPPED = NESTED.split("/------------ Firmware")[0] + volinfo_file(C, 0x1078, 0x20, 0x02) + \
    "There are a total of 3 files in this FV\n"


class VolInfoListing(unittest.TestCase):
    def test_files_by_volume_with_each_header_pad_aside(self):
        files, pads = check_edk2.volinfo_files(NESTED)
        self.assertEqual(files, [(0, A, 0x0B, 0x1000, 0x78), (1, B, 0x07, 0x40, 0x78), (1, PAD, 0xF0, 0x40, 0xB8),
                                 (0, C, 0x02, 0x20, 0x1078)])
        self.assertEqual(pads, 2)

    def test_skipped_nested_volumes_show_as_missing_files(self):
        files, pads = check_edk2.volinfo_files(SKIPPED)
        self.assertEqual(files, [(0, A, 0x0B, 0x1000, 0x78), (0, C, 0x02, 0x20, 0x1078)])
        self.assertEqual(pads, 1)


GUID = "60D1313D-0868-4D47-901E-4181D6A765E9"
LOG = """Loading driver 11111111-0000-0000-0000-000000000000
Loading driver at 0x0000E8B4000 EntryPoint=0x0000E8B6C6F TcgDxe.efi
Error: Image at 0000E8B4000 start failed: Unsupported
Loading driver %s
ConvertPages: failed to find range 140000000 - 140003FFF
Loading driver at 0x0000EE57000 EntryPoint=0x0000EE58000 
Loading driver 6C2004EF-4E0E-4BE4-B14C-340EB4AA5891
""" % GUID


class DxeCoreLog(unittest.TestCase):
    def test_the_driver_s_lines_and_its_start(self):
        cases = (
            (LOG, 3, []),
            (LOG.replace("0x0000EE58000 ", "0x0000EE58000 BoardDxe.efi"), 3, ["debug-file name (BoardDxe.efi)"]),
            (LOG + "Error: Image at 0000EE57000 start failed: Aborted\n", 3, ["did not start"]),
            (LOG.replace("Loading driver at 0x0000EE57000", "x"), 2, ["no 'Loading driver at' line"]),
            (LOG.replace(GUID, "X"), 0, ["no line 'Loading driver %s'" % GUID]),
        )
        for log, shown, problems in cases:
            lines, found = check_edk2.dxe_core_lines(log, GUID.lower())
            self.assertEqual(len(lines), shown, log)
            self.assertEqual(len(found), len(problems), found)
            for problem, said in zip(problems, found):
                self.assertIn(problem, said)


if __name__ == "__main__":
    unittest.main()
