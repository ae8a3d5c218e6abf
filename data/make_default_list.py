#!/usr/bin/env python3
"""Writes the built-in default filter list from a list in the EasyList syntax.

The module's default list is UTF-8 text without a byte-order mark, each line
ending "\\r\\n", with "[Adblock Plus 1.1]" as its first line; the engine reads
a list as UTF-8 when its bytes are valid UTF-8.

A line of the source that is UTF-8 once read as Windows-1252 and written out
again as UTF-8 (so that "\\u200c" became "\\u00e2\\u20ac\\u0152") is written as
it was meant: such a line encodes to Windows-1252 bytes that are valid UTF-8
holding other than ASCII. Each mended line is listed on stderr.

After EasyList come the list's own lines (OWN_LINES below): what the sample
page (samples/page.html, shown as http://veloxa.test/page.html) needs beyond
EasyList to show every kind of filter at work.

usage: make_default_list.py data/easylist.txt src/filter/default_list.txt
"""
import sys

# The marker line before the list's own lines, and the lines.
OWN_MARKER = "! *** veloxa: the sample page's lines ***"
OWN_LINES = [
    # A selector on the element's children hides a teaser marked sponsored.
    "veloxa.test##.teaser:has(> .sponsor-label)",
    # EasyList hides ".google-sponsored-ads" everywhere; the sample keeps it.
    "veloxa.test#@#.google-sponsored-ads",
    # A link of the sample opens this address in a new window.
    "||adpopup.veloxa.test^$popup",
]


def mend(line):
    """The line as meant when it is UTF-8 read as Windows-1252, else None."""
    if line.isascii():
        return None
    try:
        meant = line.encode("cp1252").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return None
    return meant if not meant.isascii() else None


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        lines = f.read().split("\n")
    lines = [l[:-1] if l.endswith("\r") else l for l in lines]
    if lines and lines[-1] == "":
        lines.pop()
    out = ["[Adblock Plus 1.1]"]
    mended = 0
    for line in lines[1:] if lines and lines[0].startswith("[") else lines:
        meant = mend(line)
        if meant is not None:
            mended += 1
            print("mended: " + ascii(meant), file=sys.stderr)
            line = meant
        out.append(line)
    out.append(OWN_MARKER)
    out.extend(OWN_LINES)
    with open(target, "wb") as f:
        f.write(b"".join(l.encode("utf-8") + b"\r\n" for l in out))
    print(f"{len(out)} lines written, {mended} mended", file=sys.stderr)


if __name__ == "__main__":
    main()
