#!/usr/bin/env python3
"""Writes the manual pages of lumipatch from its own --help texts, at build time.

usage: manpages.py OUTDIR VERSION TOOL [TOOL-ARGS...]

TOOL (with an emulator in front of it when the build's programs cannot run here) is asked
for `--help`, whose "commands:" list names every subcommand and its summary, and for
`COMMAND --help`. lumipatch.1 holds the tool's help and lumipatch-COMMAND.1 each subcommand's:
the usage lines become SYNOPSIS, the rest DESCRIPTION, both unfilled so that the page reads
as --help does. Each page is written gzip-compressed (PAGE.1.gz, reproducibly: no name, no
time), as Debian installs manual pages. Pages of subcommands that no longer exist are removed.
"""
import gzip
import os
import re
import subprocess
import sys


def roff_line(line):
    """One line of help text as unfilled roff."""
    line = line.replace("\\", "\\e").replace("-", "\\-").replace("'", "\\(aq").replace("`", "\\(ga")
    if line.startswith("."):
        line = "\\&" + line
    return line


def split_usage(text):
    """(usage lines without "usage: ", the rest) of a help text."""
    lines = text.rstrip("\n").split("\n")
    usage = []
    while lines and lines[0].strip():
        usage.append(re.sub(r"^usage: ", "", lines.pop(0).strip()))
    while lines and not lines[0].strip():
        lines.pop(0)
    return usage, lines


def page(name, summary, text, version):
    usage, rest = split_usage(text)
    out = [
        '.TH %s 1 "" "lumipatch %s" "User Commands"' % (name.upper(), version),
        ".SH NAME",
        "%s \\- %s" % (name, roff_line(summary)),
        ".SH SYNOPSIS",
        ".nf",
    ]
    out += [roff_line(u) for u in usage]
    out += [".fi", ".SH DESCRIPTION", ".nf"]
    out += [roff_line(line) for line in rest]
    out += [".fi"]
    return "\n".join(out) + "\n"


def main():
    outdir, version, tool = sys.argv[1], sys.argv[2], sys.argv[3:]
    run = lambda *args: subprocess.run(tool + list(args), check=True, stdout=subprocess.PIPE).stdout.decode("utf-8")
    top = run("--help")
    commands = []
    listing = False
    for line in top.split("\n"):
        if line == "commands:":
            listing = True
        elif listing and not line.strip():
            break
        elif listing:
            m = re.match(r"^  (\S+)\s+(.*)$", line)
            if not m:
                sys.exit("manpages.py: cannot read the command line %r" % line)
            commands.append((m.group(1), m.group(2)))
    if not commands:
        sys.exit("manpages.py: no commands in lumipatch --help")
    os.makedirs(outdir, exist_ok=True)
    pages = {"lumipatch.1.gz": page("lumipatch", "apply a game patch in a Wine prefix and make patches", top, version)}
    for name, summary in commands:
        pages["lumipatch-%s.1.gz" % name] = page("lumipatch-" + name, summary, run(name, "--help"), version)
    for old in os.listdir(outdir):
        if (old.endswith(".1") or old.endswith(".1.gz")) and old not in pages:
            os.remove(os.path.join(outdir, old))
    for file, text in pages.items():
        path = os.path.join(outdir, file)
        data = gzip.compress(text.encode("utf-8"), compresslevel=9, mtime=0)
        if not os.path.exists(path) or open(path, "rb").read() != data:
            with open(path, "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
