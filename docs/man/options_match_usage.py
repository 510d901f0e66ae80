#!/usr/bin/env python3
"""Checks that a program's usage text (-h) and its manual page list the same options.

Usage: options_match_usage.py PAGE.1 PROGRAM [EMULATOR...]

Every option in the usage text must be described in the page's OPTIONS section, and every option
described there must be in the usage text, unless its description says it is "not listed in the
usage text" (and then it must not be). Such a line that stays after the usage text changed is
what this catches. Prints each disagreement and exits 1 on any.
"""
import re
import subprocess
import sys

# An option word: a dash or two and a letter, or "--" alone (the end of the options).
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*|--(?![\w-]))")
NOT_LISTED = "not listed in the usage text"


def usage_options(command):
    """The options of the usage text, from the option column of its option lines."""
    run = subprocess.run(command + ["-h"], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        sys.exit(f"{' '.join(command)} -h ended with status {run.returncode}: {run.stderr}")
    options = set()
    for line in (run.stdout + run.stderr).splitlines():
        # Option lines start with the option, indented a little; descriptions and their
        # continuation lines start far to the right.
        if not re.match(r"^ {0,4}-", line):
            continue
        # The column ends where wide spacing meets the description (realmkeep pads "-h  | --help").
        column = re.split(r"\s{2,}(?=[^|\s-])", line.strip())[0]
        options.update(OPTION.findall(column))
    return options


def page_options(page):
    """The options the OPTIONS section describes: {option: listed in the usage text}."""
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    described = {}
    in_options = False
    tagged = []  # the options of the paragraph being read
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            in_options = line.split(None, 1)[1:] == ["OPTIONS"]
            tagged = []
            continue
        if not in_options:
            continue
        if line.startswith((".TP", ".SS")):
            tagged = []
            if line.startswith(".TP") and i + 1 < len(lines):
                # Quoted arguments in italics name the option's values, not options.
                tag = re.sub(r'"[^"]*\\f[^"]*"', "", lines[i + 1])
                tag = re.sub(r"\\f[BIRP]", "", tag).replace("\\-", "-")
                for option in OPTION.findall(tag):
                    described[option] = True
                    tagged.append(option)
            continue
        if NOT_LISTED in line.lower():
            for option in tagged:
                described[option] = False
    return described


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    page, command = sys.argv[1], sys.argv[3:] + [sys.argv[2]]
    in_usage = usage_options(command)
    in_page = page_options(page)
    problems = []
    for option in sorted(in_usage - in_page.keys()):
        problems.append(f"{option}: in the usage text, not described in {page}")
    for option, listed in sorted(in_page.items()):
        if listed and option not in in_usage:
            problems.append(f"{option}: described in {page}, missing from the usage text")
        if not listed and option in in_usage:
            problems.append(f"{option}: {page} says it is not listed in the usage text, but it is")
    for problem in problems:
        print(problem)
    if not in_usage or not in_page:
        print(f"no options found (usage text: {len(in_usage)}, page: {len(in_page)})")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
