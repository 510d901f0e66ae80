#!/usr/bin/env python3
"""Runs clang-tidy over the given sources, JOBS at a time, and remembers clean results.

usage: tidy_cached.py BUILD_DIR JOBS SOURCE...

A source is checked again unless the cache holds a clean result for exactly the same input: the
key is the clang-tidy version, .clang-tidy, the compile flags and the whole preprocessed
translation unit (every header it includes, so a changed header re-checks every source that
includes it), with the clone's own path taken out so that another clone on the same machine
shares the results. Only clean results are kept; a finding is always printed afresh.
The cache lives in $ZL_LINT_CACHE, else $XDG_CACHE_HOME/zelto-lint, else ~/.cache/zelto-lint;
ZL_LINT_CACHE=off checks every source without it.

Prints each source's findings in one piece; exits 1 naming the sources with findings.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys
import tempfile


def cache_dir():
    chosen = os.environ.get("ZL_LINT_CACHE")
    if chosen:
        return None if chosen == "off" else chosen
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "zelto-lint")


def without_pch(entry):
    """The entry without the compiler's precompiled header: clang cannot read GCC's, and every
    test source includes the headers it names itself."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    kept = []
    i = 0
    while i < len(args):
        if args[i] == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            i += 2
            continue
        if args[i] != "-Winvalid-pch":
            kept.append(args[i])
        i += 1
    entry = dict(entry)
    entry.pop("command", None)
    entry["arguments"] = kept
    return entry


def preprocess_command(entry):
    """The entry's compile command turned into one that writes the preprocessed source."""
    args = entry["arguments"]
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg == "-c":
            continue
        out.append(arg)
    return out + ["-E", "-P", "-o", "-"]


def key_for(entry, root, common):
    result = subprocess.run(preprocess_command(entry), cwd=entry["directory"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    if result.returncode != 0:
        return None
    digest = hashlib.sha256(common)
    flags = " ".join(entry["arguments"])
    digest.update(flags.replace(root, "@ROOT@").encode())
    digest.update(result.stdout.replace(root.encode(), b"@ROOT@"))
    return digest.hexdigest()


def main():
    build, jobs, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    root = os.path.realpath(os.getcwd())
    database = [without_pch(entry)
                for entry in json.load(open(os.path.join(build, "compile_commands.json")))]
    entries = {}
    for entry in database:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        entries[os.path.relpath(path, root)] = entry
    scratch = tempfile.TemporaryDirectory()
    with open(os.path.join(scratch.name, "compile_commands.json"), "w") as out:
        json.dump(database, out)

    version = subprocess.run(["clang-tidy", "--version"], stdout=subprocess.PIPE,
                             check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as config:
        common = version + config.read()
    store = cache_dir()
    if store:
        os.makedirs(store, exist_ok=True)

    def check(source):
        key = key_for(entries[source], root, common) if store else None
        marker = os.path.join(store, key) if key else None
        if marker and os.path.exists(marker):
            return source, True, "", True
        result = subprocess.run(
            ["clang-tidy", "-p", scratch.name, "--quiet", "--warnings-as-errors=*", source],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        clean = result.returncode == 0
        if clean and marker:
            with open(marker, "w", encoding="ascii") as done:
                done.write(source + "\n")
        return source, clean, result.stdout.decode(errors="replace"), False

    failed = []
    reused = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, clean, output, cached in pool.map(check, sources):
            reused += cached
            if not clean:
                sys.stdout.write(output if output.endswith("\n") else output + "\n")
                sys.stdout.flush()
                failed.append(source)
    if failed:
        print("clang-tidy found problems in:", file=sys.stderr)
        for source in sorted(failed):
            print("  " + source, file=sys.stderr)
        return 1
    print(f"clang-tidy: {len(sources)} sources clean ({reused} unchanged since a clean check)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
