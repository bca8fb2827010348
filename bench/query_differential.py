#!/usr/bin/env python3
"""query_differential.py OLD_TOOLS NEW_TOOLS [CASES [SEED]]: runs mirrorscan,
ledgerscan, trailscan and flagscan of two builds (their tools/ folders) on
random logs and checks that both give the same standard output, standard
error and exit code.

The logs mix LF and CR LF ends, lines of the tool's field count and others,
lines of more fields than a line may have, NUL bytes, stray '\\r', empty
lines, lines longer than a read block, files with and without a final line
feed, empty files; some are several MiB, so that lines cross the read blocks
and the ranges that are scanned in parallel. Every filter kind, both
directions, offsets and limits (negative, 0, past the end). Not part of CI:
it needs an earlier build to compare with.
"""
import os
import random
import subprocess
import sys
import tempfile

FIELDS = {"mirrorscan": 4, "ledgerscan": 5, "trailscan": 8, "flagscan": 6}
WORDS = ["replica-07", "Replica-07.example.net", "push", "PULL", "zone", "c0a80105", "0a000035", "x", "",
         "abc", "ABC", "28", "1", "0", "-3", " 42", "1700000100", "host*", "a|b"]


def field(rng, i, tool):
    r = rng.random()
    if tool == "flagscan" and i == 0:
        return str(rng.choice([0, 1700000000 + rng.randrange(200), -5, 1700000000 + rng.randrange(200)]))
    if r < 0.3:
        return str(1700000000 + rng.randrange(200))
    if r < 0.5:
        return "%08x" % rng.choice([0xc0a80105, 0x0a000035, rng.randrange(1 << 32)])
    if r < 0.9:
        return rng.choice(WORDS).replace("|", "")
    return "".join(rng.choice("aAbB-|.*\r 09") for _ in range(rng.randrange(12)))


def line(rng, tool, big):
    n = FIELDS[tool]
    r = rng.random()
    if r < 0.03:
        count = rng.randrange(21, 26)  # too many fields: ends the run
    elif r < 0.75:
        count = n
    else:
        count = rng.randrange(1, n + 3)
    text = "|".join(field(rng, i, tool) for i in range(count)).encode()
    r = rng.random()
    if r < 0.02:
        text = text[: rng.randrange(len(text) + 1)] + b"\0" + text[rng.randrange(len(text) + 1):]
    elif r < 0.04 and big:
        # longer than a read block of either direction
        text += b"y" * rng.choice([70000, 1100000, 2200000])
    elif r < 0.06:
        text += b"\r"
    return text


def make_log(rng, path, tool, size_class):
    if size_class == 0:
        data = b""
    else:
        target = {1: rng.randrange(1, 400), 2: rng.randrange(1000, 40000), 3: rng.randrange(1 << 20, 9 << 20)}[
            size_class]
        eol_mode = rng.choice(["lf", "crlf", "mixed"])
        parts = []
        total = 0
        rare_bad = rng.random() < 0.25  # most logs have no line of too many fields
        while total < target:
            text = line(rng, tool, size_class == 3)
            if not rare_bad and text.count(b"|") >= 20:
                continue
            eol = {"lf": b"\n", "crlf": b"\r\n"}.get(eol_mode) or rng.choice([b"\n", b"\r\n"])
            parts.append(text + eol)
            total += len(text) + 1
        data = b"".join(parts)
        if rng.random() < 0.4:
            data = data.rstrip(b"\n")  # no final line feed
    with open(path, "wb") as f:
        f.write(data)


def filter_args(rng, n):
    args = []
    for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
        idx = rng.randrange(1, n + 2)
        kind = rng.choice(["dttm", "enum", "ip", "number", "string"])
        if kind == "dttm":
            v = rng.choice(["%d>%d" % (idx, 1700000100), "%d<%d" % (idx, 1700000050), "%d=%d-%d" % (idx, 1700000020, 1700000150),
                            "%d=1700000007" % idx, "%d>0" % idx])
        elif kind == "enum":
            v = "%d%s%s" % (idx, rng.choice("=!"), rng.choice(["push,PULL", "x", "abc,,zone", "1"]))
        elif kind == "ip":
            v = "%d%s%s" % (idx, rng.choice("=!"), rng.choice(["c0a80105", "0a000000/ff000000", "c0a80100/ffffff00"]))
        elif kind == "number":
            v = "%d%s%s" % (idx, rng.choice("=><!"), rng.choice(["0", "28", "42", "1700000100"]))
        else:
            v = "%d%s%s" % (idx, rng.choice("=!"), rng.choice(
                ["replica-07*", "*example.net", "*a*", "abc", "*", "host**", "*-0*", "Push", "x*", "**"]))
        args += ["--filter-" + kind, v]
    return args


def run(tools, tool, args, out_path):
    p = subprocess.run([os.path.join(tools, tool)] + args, capture_output=True, timeout=300)
    out = p.stdout
    if out_path and os.path.exists(out_path):
        with open(out_path, "rb") as f:
            out += b"--outfile--" + f.read()
        os.unlink(out_path)
    return p.returncode, out, p.stderr


def main():
    old, new = sys.argv[1], sys.argv[2]
    cases = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="query-diff-", dir=os.environ.get("TMPDIR", "/tmp"))
    same = 0
    counts = {}
    outcomes = {}
    for case in range(cases):
        tool = rng.choice(["mirrorscan", "ledgerscan", "trailscan", "flagscan"])
        size_class = rng.choices([0, 1, 2, 3], weights=[1, 4, 4, 2])[0]
        logs = []
        for i in range(rng.randrange(1, 4) if tool in ("trailscan", "flagscan") else 1):
            path = os.path.join(work, "log%d" % i)
            make_log(rng, path, tool, size_class if i == 0 else rng.choice([0, 1, 2]))
            logs.append(path)
        if tool in ("trailscan", "flagscan"):
            target = os.path.join(work, "list")
            with open(target, "w") as f:
                f.write("".join(p + "\n" for p in logs))
        else:
            target = logs[0]
        args = ["--sort-dir", rng.choice(["asc", "desc"])]
        if rng.random() < 0.5:
            args += ["--offset", str(rng.choice([0, 1, 3, 50, 1000, -3, 100000]))]
        if rng.random() < 0.5:
            args += ["--limit", str(rng.choice([-1, 0, 1, 5, 100, -5, 5000]))]
        args += filter_args(rng, FIELDS[tool])
        out_path = None
        if rng.random() < 0.3:
            out_path = os.path.join(work, "out")
            args += ["--outfile", out_path]
        args.append(target)
        a = run(old, tool, args, out_path)
        b = run(new, tool, args, out_path)
        key = "%s/%s/size%d" % (tool, args[1], size_class)
        counts[key] = counts.get(key, 0) + 1
        outcome = "exit %d" % a[0] if a[0] != 0 else ("lines printed" if a[1].count(b"\n") > 1 else "count only")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        if a != b:
            keep = os.path.join(work, "failed%d" % case)
            os.mkdir(keep)
            for p in logs:
                os.rename(p, os.path.join(keep, os.path.basename(p)))
            print("DIFFERENT: case %d: %s %s (logs kept in %s)" % (case, tool, " ".join(args), keep))
            print("  old: rc %d, %d bytes out, stderr %r" % (a[0], len(a[1]), a[2][:200]))
            print("  new: rc %d, %d bytes out, stderr %r" % (b[0], len(b[1]), b[2][:200]))
            continue
        same += 1
    for p in os.listdir(work):
        full = os.path.join(work, p)
        if os.path.isfile(full):
            os.unlink(full)
    print("cases by tool/direction/size class (0 empty, 1 < 400 B, 2 < 40 KB, 3 1-9 MiB):")
    for k in sorted(counts):
        print("  %s: %d" % (k, counts[k]))
    print("outcomes: " + ", ".join("%s %d" % (k, v) for k, v in sorted(outcomes.items())))
    print("%d cases, %d identical (stdout, stderr, exit code)" % (cases, same))
    if same != cases:
        sys.exit(1)
    os.rmdir(work) if not os.listdir(work) else None


if __name__ == "__main__":
    main()
