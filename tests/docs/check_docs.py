#!/usr/bin/env python3
"""The README, the changelog and the pages under docs/ name only what exists.

Every relative link (and its #anchor, when it has one) must lead to a file
of the repository and a heading there; every repository path the text names
(in prose, code spans or examples) must exist, up to its first placeholder
(NAME, <fuzzer>, *); and no absolute path of a machine may appear, since a
reader's checkout lives elsewhere. Paths under build*/ are build outputs and
are not checked here.

    check_docs.py SOURCE_DIR [FILE.md ...]
"""
import glob
import os
import re
import sys

# Top-level folders and files a path in the text may start with.
TOP = r"(?:BoardDxe|boardmap|sim|emu|hostlib|tools|tests|docs|scripts|\.ci)"
PATH = re.compile(r"(?<![\w./~$-])(" + TOP + r"/[\w./<>*{}+-]*)")
ROOT_FILES = re.compile(r"(?<![\w./-])((?:README|CHANGELOG)\.md|run\.sh|test\.sh|CMakePresets\.json|\.clang-(?:format|tidy))(?![\w/-])")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
# Home folders, scratch and work trees of one machine; system paths that come
# from Debian packages (/usr/share/OVMF/...) are the same on every machine.
ABSOLUTE = re.compile(r"(?<![\w.~$}-])/(?:work|home|root|tmp|mnt|media|Users|var/tmp|srv|opt|scratch)(?:/|\b)")
PLACEHOLDER = re.compile(r"[<>*{}]|^[A-Z][A-Z0-9_-]*(?:\.[a-z0-9]+)*$")


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        in_fence = False
        for line in open(path, encoding="utf-8"):
            if line.startswith("```"):
                in_fence = not in_fence
            elif not in_fence and re.match(r"#{1,6} ", line):
                base = slug(line.lstrip("#"))
                n = seen.get(base, 0)
                seen[base] = n + 1
                found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def path_exists(root, path):
    parts = [p for p in path.split("/") if p]
    kept = []
    for part in parts:
        if PLACEHOLDER.search(part):
            if "*" in part and not any(c in part for c in "<>{}"):
                return bool(glob.glob(os.path.join(root, *kept, part)))
            break
        kept.append(part)
    return os.path.exists(os.path.join(root, *kept))


def check(root, md):
    problems = []
    rel = os.path.relpath(md, root)
    text = open(md, encoding="utf-8").read()
    for number, line in enumerate(text.split("\n"), 1):
        where = f"{rel}:{number}"
        for m in ABSOLUTE.finditer(line):
            problems.append(f"{where}: an absolute path of a machine: {line.strip()}")
        for target in LINK.findall(line):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
                continue
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(md), file_part)) if file_part else md
            if not os.path.exists(dest):
                problems.append(f"{where}: link to {target}: no such file")
            elif anchor and dest.endswith(".md") and anchor not in anchors(dest):
                problems.append(f"{where}: link to {target}: no such heading in {os.path.relpath(dest, root)}")
        for m in PATH.finditer(line):
            path = m.group(1).rstrip(".,:;")
            if not path_exists(root, path):
                problems.append(f"{where}: names {path}, which does not exist")
        for m in ROOT_FILES.finditer(line):
            if not os.path.exists(os.path.join(root, m.group(1))):
                problems.append(f"{where}: names {m.group(1)}, which does not exist")
    return problems


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[1])
    files = sys.argv[2:] or (
        [os.path.join(root, "README.md"), os.path.join(root, "CHANGELOG.md")]
        + sorted(glob.glob(os.path.join(root, "docs", "*.md"))))
    problems = []
    for md in files:
        if not os.path.exists(md):
            problems.append(f"{os.path.relpath(md, root)}: missing")
            continue
        problems += check(root, md)
    for p in problems:
        print(p)
    print(f"{len(files)} pages, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
