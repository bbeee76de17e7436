#!/usr/bin/env python3
"""Writes docs/man/vesk.1 from the help texts of a built vesk.

Usage: scripts/vesk-man.py build/dev/tools/vesk/vesk > docs/man/vesk.1
"""
import re
import subprocess
import sys

VESK = sys.argv[1]
ENV = {"LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"}


def help_text(args):
    return subprocess.run([VESK] + args + ["--help"], capture_output=True, text=True, env=ENV).stdout


def subcommands(text):
    at = text.find("Subcommands:")
    if at < 0:
        return []
    out = []
    for line in text[at:].splitlines()[1:]:
        if not line.startswith("  "):
            break
        out.append(line.split()[0])
    return out


def esc(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


def roff_lines(block):
    out = []
    for line in block.splitlines():
        line = line.strip()
        if not line:
            continue
        line = esc(line)
        if line.startswith(".") or line.startswith("'"):
            line = "\\&" + line
        out.append(line)
    return out


def section(text, name):
    m = re.search(r"^" + re.escape(name) + r"\n(.*?)(?=^\S|\Z)", text, re.S | re.M)
    return m.group(1) if m else ""


def main():
    commands = []

    def walk(prefix):
        text = help_text(prefix)
        subs = subcommands(text)
        if prefix and not subs:
            commands.append((prefix, text))
        for sub in subs:
            walk(prefix + [sub])

    walk([])
    top = help_text([])
    out = [
        '.\\" vesk(1), written by scripts/vesk-man.py from the tool\'s own help texts.',
        '.TH VESK 1 "2026-12-23" "ZavikCore" "User Commands"',
        ".SH NAME",
        "vesk \\- encrypt, decrypt and inspect files, and control the filter driver",
        ".SH SYNOPSIS",
        ".B vesk",
        "[\\fB\\-\\-json\\fR] [\\fB\\-q\\fR|\\fB\\-v\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR...]",
        ".br",
        ".B vesk help",
        "[\\fICOMMAND\\fR...]",
        ".br",
        ".B vesk \\-\\-version",
        ".SH DESCRIPTION",
    ]
    out += roff_lines(section(top, "DESCRIPTION"))
    out.append(".SH GLOBAL OPTIONS")
    for option, text in [
        ("--json", "Machine output: one JSON object per line on stdout. Result texts come in both "
                   "languages, key check values as \"0x1AFC\" strings, header times also in ISO 8601 "
                   "with the zone, names that are not UTF-8 also byte for byte (\"pathBytes\"), and "
                   "every command that works on several files ends with a {\"summary\": ...} line "
                   "of one shape (command, files, done, skipped, failed, bytes, seconds)."),
        ("-q, --quiet", "Print only failures (and the summary of a run with failures)."),
        ("-v, --verbose", "Also print what went well and what was skipped."),
        ("--version", "Print vesk's version and the version and file of the loaded library."),
        ("-h, --help", "Print the help of the command it follows; vesk help COMMAND does the same."),
    ]:
        out += [".TP", ".B " + esc(option), esc(text)]
    out.append(".SH COMMANDS")
    for prefix, text in commands:
        name = " ".join(prefix)
        usage = re.search(r"^Usage: (.*)$", text, re.M).group(1)
        rest = usage[len("vesk " + name):].strip()
        out += ['.SS "vesk ' + name + '"', ".B vesk " + name]
        if rest:
            out.append(esc(rest))
        out += [".PP", esc(text.splitlines()[0]) + "."]
        description = section(text, "DESCRIPTION")
        if description:
            out.append(".PP")
            out += roff_lines(description)
        options = section(text, "Options:")
        for line in options.splitlines():
            line = line.strip()
            if not line or line.startswith("-h,--help") or line.startswith("--help-all"):
                continue
            parts = re.split(r"\s{2,}", line, maxsplit=1)
            out += [".TP", ".B " + esc(parts[0])]
            if len(parts) > 1:
                out.append(esc(parts[1]))
        examples = section(text, "EXAMPLES")
        if examples:
            out += [".PP", "Examples:", ".PP", ".nf", ".RS 4"] + roff_lines(examples) + [".RE", ".fi"]
    out.append(".SH EXIT STATUS")
    for line in section(top, "EXIT STATUS").splitlines():
        line = line.strip()
        m = re.match(r"^(\d+)\s+(.*)$", line)
        if m:
            out += [".TP", ".B " + m.group(1), esc(m.group(2))]
        elif line:
            out += [".PP", esc(line)]
    out.append(".SH ENVIRONMENT")
    for line in section(top, "ENVIRONMENT").splitlines():
        line = line.strip()
        if not line:
            continue
        parts = re.split(r"\s{2,}", line, maxsplit=1)
        out += [".TP", ".B " + esc(parts[0]), esc(parts[1]) if len(parts) > 1 else ""]
    out += [".TP", ".B LANG, LC_MESSAGES, LC_ALL",
            "Messages are Chinese when the messages locale is zh_*, English otherwise."]
    out += [".SH FILES", ".TP", ".I ${XDG_STATE_HOME:\\-~/.local/state}/zavik/dev",
            "The development stack's default root; its keys are in var/lib/zavik\\-dev/keys, owner\\-only."]
    out += [".SH SEE ALSO", "The tour with example output: docs/cli.md in the source tree."]
    sys.stdout.write("\n".join(out) + "\n")


main()
