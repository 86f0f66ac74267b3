"""Debian's EDK II source tree for the platform-build check, fetched and
prepared once per version in a cache folder outside the build tree:

  CACHE/boarddxe-edk2/VERSION/
    apt/       a private apt folder: the machine's own Debian entries made
               deb-src, the lists and the downloaded source package
    edk2/      the unpacked source (Debian's patches applied), BaseTools
               built, Conf/ and the platform build's Build/ output
    *.done     one stamp a finished step

VERSION is the installed ovmf package's source version, so the tree
builds the firmware the other QEMU checks boot. The machine's apt setup is
left untouched: every apt-get call names the private folder. Standard
library only.
"""

import fcntl
import glob
import os
import re
import shutil
import subprocess
import time


def ovmf_source_version():
    """The installed ovmf's source version (edk2's), or None."""
    out = subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", "ovmf"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    return out.stdout.strip() if out.returncode == 0 and out.stdout.strip() else None


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "boarddxe-edk2")


def deb_src_entries(text, deb822):
    """A copy of one of the machine's apt source files that names the same
    archives for source packages: in a .sources file (deb822) each
    "Types: deb" line becomes "Types: deb-src"; in a .list file each "deb "
    line becomes "deb-src ". Everything else stays as it is (comments,
    disabled stanzas, entries of other types), as `sed` on a copy would
    leave it, so no archive is named here but the machine's own."""
    if deb822:
        return re.sub(r"^Types: deb$", "Types: deb-src", text, flags=re.M)
    return re.sub(r"^deb ", "deb-src ", text, flags=re.M)


def apt_source_files():
    """The machine's own apt source files, where apt itself reads them."""
    out = subprocess.run(["apt-config", "shell", "LIST", "Dir::Etc::sourcelist/f", "PARTS", "Dir::Etc::sourceparts/d"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    found = dict(re.findall(r"^(LIST|PARTS)='([^']*)'$", out.stdout, re.M))
    files = []
    if found.get("LIST") and os.path.isfile(found["LIST"]):
        files.append(found["LIST"])
    parts = found.get("PARTS") or "/etc/apt/sources.list.d/"
    files += sorted(glob.glob(os.path.join(parts, "*.list")) + glob.glob(os.path.join(parts, "*.sources")))
    return files


class Tree:
    """The cached tree of one version; every step is done once, under the
    cache's lock (two checks at once wait for each other)."""

    def __init__(self, version, root=None, log=print):
        self.version = version
        self.path = os.path.join(root or cache_root(), version)
        self.apt = os.path.join(self.path, "apt")
        self.src = os.path.join(self.path, "edk2")
        self.log = log
        self.times = {}
        self._lock = None

    def lock(self):
        os.makedirs(self.path, exist_ok=True)
        self._lock = open(os.path.join(self.path, ".lock"), "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)

    def _step(self, name, action):
        stamp = os.path.join(self.path, name + ".done")
        if os.path.exists(stamp):
            self.times[name] = None
            return
        started = time.monotonic()
        action()
        self.times[name] = time.monotonic() - started
        open(stamp, "w").close()

    def _run(self, command, cwd=None, env=None, logname=None):
        """Runs one command; its output goes to a log in the cache folder,
        whose last lines a failure quotes."""
        logfile = os.path.join(self.path, (logname or os.path.basename(command[0])) + ".log")
        with open(logfile, "w") as f:
            status = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=f,
                                    stderr=subprocess.STDOUT).returncode
        if status != 0:
            with open(logfile, errors="replace") as f:
                tail = f.read().splitlines()[-15:]
            raise StepFailed("%s exited with status %d (%s):\n    %s" %
                             (" ".join(command), status, logfile, "\n    ".join(tail)))

    def apt_options(self):
        return ["-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + self.apt + "/sources",
                "-o", "Dir::State::Lists=" + self.apt + "/lists", "-o", "Dir::Cache=" + self.apt + "/cache"]

    def fetch(self):
        """apt-get source of edk2 at the pinned version, through the
        private folder, and dpkg-source -x into edk2/."""

        def action():
            shutil.rmtree(self.apt, ignore_errors=True)
            shutil.rmtree(self.src, ignore_errors=True)
            for sub in ("sources", "lists/partial", "cache/archives/partial", "download"):
                os.makedirs(os.path.join(self.apt, sub))
            written = 0
            for source in apt_source_files():
                with open(source, errors="replace") as f:
                    text = f.read()
                entries = deb_src_entries(text, source.endswith(".sources"))
                if entries != text:  # the file had a deb entry to take over
                    name = os.path.basename(source).rsplit(".", 1)[0] + "-src"
                    with open(os.path.join(self.apt, "sources", name + os.path.splitext(source)[1]), "w") as f:
                        f.write(entries)
                    written += 1
            if not written:
                raise StepFailed("no Debian package entry in the machine's apt sources to derive deb-src from")
            self._run(["apt-get", "-q"] + self.apt_options() + ["update"], logname="apt-update")
            download = os.path.join(self.apt, "download")
            self._run(["apt-get", "-q"] + self.apt_options() + ["source", "--download-only", "edk2=" + self.version],
                      cwd=download, logname="apt-source")
            dsc = glob.glob(os.path.join(download, "edk2_*.dsc"))
            if len(dsc) != 1:
                raise StepFailed("apt-get source left %d .dsc files in %s" % (len(dsc), download))
            self._run(["dpkg-source", "-x", dsc[0], self.src], logname="dpkg-source")
            # The packed archives are not needed once unpacked.
            shutil.rmtree(download)

        self._step("fetch", action)

    def env(self):
        """The environment EDK II's tools expect (what edksetup.sh sets)."""
        env = dict(os.environ)
        tools = os.path.join(self.src, "BaseTools")
        env.update({
            "WORKSPACE": self.src,
            "EDK_TOOLS_PATH": tools,
            "CONF_PATH": os.path.join(self.src, "Conf"),
            "PYTHON_COMMAND": "/usr/bin/python3",
            "PATH": os.pathsep.join([os.path.join(tools, "BinWrappers", "PosixLike"), os.path.join(tools, "Source", "C", "bin"),
                                     env.get("PATH", "")]),
        })
        env.pop("PACKAGES_PATH", None)
        env.pop("MAKEFLAGS", None)
        return env

    def build_basetools(self, jobs):
        def action():
            self._run(["make", "-C", os.path.join(self.src, "BaseTools"), "-j%d" % jobs,
                       "PYTHON_COMMAND=/usr/bin/python3"], env=self.env(), logname="basetools")
            conf = os.path.join(self.src, "Conf")
            os.makedirs(conf, exist_ok=True)
            for name in ("target", "tools_def", "build_rule"):
                shutil.copyfile(os.path.join(self.src, "BaseTools", "Conf", name + ".template"),
                                os.path.join(conf, name + ".txt"))

        self._step("basetools", action)

    def tool(self, name):
        """A BaseTools command by its wrapper (the Python ones need it)."""
        return os.path.join(self.src, "BaseTools", "BinWrappers", "PosixLike", name)

    def bin(self):
        """The folder of BaseTools' C tools (GenSec, GenFfs, GenFv, VolInfo, LzmaCompress)."""
        return os.path.join(self.src, "BaseTools", "Source", "C", "bin")


class StepFailed(Exception):
    pass
