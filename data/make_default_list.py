#!/usr/bin/env python3
"""Writes the built-in default filter list from a list in the EasyList syntax.

The module's default list is 8-bit text in the Windows ANSI code page
(Windows-1252), each line ending "\\r\\n", with "[Adblock Plus 1.1]" as its
first line. Lines holding characters that Windows-1252 cannot represent are
left out (they are listed on stderr): written with "?" in their place they
would become different filters.

After EasyList come the list's own lines (OWN_LINES below): what the sample
page (samples/page.html, shown as http://localhost/page.html) needs beyond
EasyList to show every kind of filter at work.

usage: make_default_list.py data/easylist.txt src/filter/default_list.txt
"""
import sys

# The marker line before the list's own lines, and the lines.
OWN_MARKER = "! *** veloxa: the sample page's lines ***"
OWN_LINES = [
    # A selector on the element's children hides a teaser marked sponsored.
    "localhost##.teaser:has(> .sponsor-label)",
    # EasyList hides ".google-sponsored-ads" everywhere; the sample keeps it.
    "localhost#@#.google-sponsored-ads",
    # A link of the sample opens this address in a new window.
    "||adpopup.veloxa.test^$popup",
]


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        lines = f.read().split("\n")
    lines = [l[:-1] if l.endswith("\r") else l for l in lines]
    if lines and lines[-1] == "":
        lines.pop()
    out = [b"[Adblock Plus 1.1]"]
    dropped = 0
    for line in lines[1:] if lines and lines[0].startswith("[") else lines:
        try:
            out.append(line.encode("cp1252"))
        except UnicodeEncodeError:
            dropped += 1
            print("left out: " + line, file=sys.stderr)
    out.append(OWN_MARKER.encode("cp1252"))
    out.extend(line.encode("cp1252") for line in OWN_LINES)
    with open(target, "wb") as f:
        f.write(b"".join(l + b"\r\n" for l in out))
    print(f"{len(out)} lines written, {dropped} left out", file=sys.stderr)


if __name__ == "__main__":
    main()
