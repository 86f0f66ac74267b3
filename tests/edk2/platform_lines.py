"""The lines docs/firmware-file.md gives a platform for the driver, read
from the page and applied to copies of the platform's description (DSC)
and flash description (FDF), as an engineer would paste them. Standard
library only.

Each fenced block of the page that starts with a section header is a
snippet: its sections, each a header and the lines under it; a line "..."
stands for what the section holds already. Applying a snippet to a file
puts each section's lines at the end of the file's section of that name
(before the comments leading to the next header), or, where the file has none, appends the
section whole.
"""

import re

FENCE = re.compile(r"^```[a-z]*\n(.*?)^```", re.M | re.S)
HEADER = re.compile(r"^\s*\[([^\]]+)\]\s*$")


def snippets(markdown):
    """The page's snippets: lists of (header, lines), in page order."""
    found = []
    for block in FENCE.findall(markdown):
        lines = block.splitlines()
        if not lines or not HEADER.match(lines[0]):
            continue
        sections = []
        for line in lines:
            header = HEADER.match(line)
            if header:
                sections.append((header.group(1).strip(), []))
            elif line.strip() != "...":
                sections[-1][1].append(line)
        found.append([(h, _trim(body)) for h, body in sections])
    return found


def _trim(lines):
    while lines and not lines[-1].strip():
        lines = lines[:-1]
    return lines


def platform_snippets(markdown):
    """(the DSC snippet, {"inf": FDF snippet by INF, "file": by FILE
    statement}) or raises ValueError naming what is missing or doubled."""
    dsc, forms = [], {"inf": [], "file": []}
    for snippet in snippets(markdown):
        headers = [h.split(".")[0].upper() for h, _ in snippet]
        text = "\n".join(l for _, body in snippet for l in body)
        if headers[0] == "COMPONENTS":
            dsc.append(snippet)
        elif headers[0] == "FV" and re.search(r"^\s*INF\b", text, re.M):
            forms["inf"].append(snippet)
        elif headers[0] == "FV" and re.search(r"^\s*FILE\s+DRIVER\b", text, re.M):
            forms["file"].append(snippet)
    problems = []
    for name, found in [("a DSC block ([Components...])", dsc)] + [
            ("an FDF block with an %s statement" % k.upper(), v) for k, v in forms.items()]:
        if len(found) != 1:
            problems.append("%d of %s, not one" % (len(found), name))
    if problems:
        raise ValueError("; ".join(problems))
    return dsc[0], {k: v[0] for k, v in forms.items()}


def apply(text, snippet):
    """text with the snippet's sections added (see the module's note)."""
    lines = text.splitlines()
    for header, body in snippet:
        start = next((i for i, l in enumerate(lines)
                      if HEADER.match(l) and HEADER.match(l).group(1).strip().lower() == header.lower()), None)
        if start is None:
            lines += ["", "[%s]" % header] + body
            continue
        end = next((i for i in range(start + 1, len(lines)) if HEADER.match(lines[i])), len(lines))
        # Before the comments and blank lines that lead to the next header.
        while end > start + 1 and (not lines[end - 1].strip() or lines[end - 1].lstrip().startswith("#")):
            end -= 1
        lines[end:end] = body
    return "\n".join(lines) + "\n"


def module_paths(dsc_snippet):
    """The INF paths the DSC snippet lists."""
    return [l.split("#")[0].strip() for _, body in dsc_snippet for l in body
            if l.split("#")[0].strip().lower().endswith(".inf")]
