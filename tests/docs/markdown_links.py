#!/usr/bin/env python3
"""Checks every relative link of the Markdown files under a source tree: the file or folder it
names exists, and its #anchor is a heading of the Markdown file it points at, as GitHub makes
anchors of headings. Links in code (fenced blocks and `spans`) are not links. Build trees (a
folder with a CMakeCache.txt) and hidden folders are left out.
Usage: markdown_links.py SOURCE_DIR; exit status 1 with a line for each broken link."""
import os
import re
import sys

FENCE = re.compile(r"^ {0,3}(```|~~~)")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t]*#*[ \t]*$")
# [text](target) and ![alt](target); a target may be <in angle brackets> and have a "title".
INLINE_LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
# [label]: target
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$")
CODE_SPAN = re.compile(r"(`+)(?:.+?)\1")


def markdown_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".") and
                               not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose_lines(path):
    """(number, line) of the lines outside fenced code blocks."""
    fence = None
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            line = line.rstrip("\n")
            opening = FENCE.match(line)
            if fence is None and opening:
                fence = opening.group(1)
            elif fence is not None:
                if line.strip().startswith(fence):
                    fence = None
            else:
                yield number, line


def anchor_of(heading):
    """GitHub's anchor of a heading's text: markup and punctuation dropped, lowercase, each
    space a hyphen."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link counts by its text
    text = text.replace("`", "")
    text = re.sub(r"<[^>]+>", "", text)
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        for _, line in prose_lines(path):
            match = HEADING.match(line)
            if match:
                base = anchor_of(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else "%s-%d" % (base, count))
        cache[path] = found
    return cache[path]


def links(path):
    for number, line in prose_lines(path):
        reference = REFERENCE.match(line)
        if reference:
            yield number, reference.group(1)
            continue
        for match in INLINE_LINK.finditer(CODE_SPAN.sub("", line)):
            yield number, match.group(1)


def main():
    root = os.path.abspath(sys.argv[1])
    broken = checked = 0
    for path in markdown_files(root):
        shown = os.path.relpath(path, root)
        for number, target in links(path):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # http:, mailto:, ...: not a file of the tree
            checked += 1
            name, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
            problem = None
            if not os.path.exists(linked):
                problem = "no such file or folder"
            elif anchor and not linked.endswith(".md"):
                problem = "an anchor into a file that is not Markdown"
            elif anchor and anchor not in anchors(linked):
                problem = "no heading with the anchor #" + anchor
            if problem:
                broken += 1
                print("%s:%d: %s: %s" % (shown, number, target, problem))
    print("%d relative links checked, %d broken" % (checked, broken))
    return 1 if broken or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
