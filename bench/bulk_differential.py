#!/usr/bin/env python3
"""bulk_differential.py OLD_TOOLS NEW_TOOLS [CASES] [SEED]: runs rowsift and
trailshape of two builds (the tools/ folders of an earlier build and of this
one) on the same random inputs and counts the cases whose results are
identical: exit status, standard output and error, and the output file's
bytes (for trailshape --compress the decompressed bytes, and `gzip -t` must
pass on the new build's file whenever the old one's passes).

Inputs: lines of 0 to 22 fields (so some have too many), LF and CR LF, NUL
bytes, blanks, signs and overflowing numbers in the key field, many equal
keys, lines longer than the readers' blocks, a last line with and without
its line feed; datasets from a few bytes to past the sizes at which rowsift
splits its work (1 MiB, 65536 lines, 32 MiB); activity logs with good and
bad addresses, 7- and 9-field lines, field lists and node names.
Work files go to $SCRATCH (default /tmp). Not part of CI."""
import os
import random
import subprocess
import sys
import tempfile
import zlib

old, new = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
cases = int(sys.argv[3]) if len(sys.argv) > 3 else 300
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 34
rng = random.Random(seed)
work = tempfile.mkdtemp(prefix="bulk-diff-", dir=os.environ.get("SCRATCH", "/tmp"))


def number(r):
    k = r.random()
    if k < 0.3:
        return str(r.randint(-3, 3))
    if k < 0.4:
        return r.choice(["", " 7", "\t-3x", "+12", "-", "99999999999999999999", "-2147483649", "2147483648",
                         " \v", "12abc", "abc", "-0", " + 5", "0x10"])
    return str(r.randint(-2**31, 2**31 - 1))


def dataset(r, lines):
    out = []
    key_field = r.randint(0, 3)
    for _ in range(lines):
        if r.random() < 0.002:
            n = r.randint(19, 22)
        else:
            n = r.randint(0, 5)
        fields = [number(r) if i == key_field or r.random() < 0.3 else "w%d" % r.randint(0, 999) for i in range(n)]
        line = "|".join(fields)
        if r.random() < 0.003:
            line += "\0|5" + "|" * r.randint(0, 25)
        if r.random() < 0.002:
            line += "x" * r.randint(60000, 140000)
        if r.random() < 0.01:
            line += "\r"  # a CR inside the text, before the CR LF or LF
        out.append(line + r.choice(["\n", "\r\n"]))
    data = "".join(out)
    if data and r.random() < 0.4:
        data = data.rstrip("\n").rstrip("\r") + "|last"
    return data.encode("latin-1")


def activity(r, lines):
    out = []
    for i in range(lines):
        kind = r.random()
        addr = lambda: "%08x" % r.getrandbits(32) if r.random() > 0.3 else "%08X" % r.getrandbits(32)
        fields = [str(r.randint(1, 2)), str(r.randint(0, 5)), str(1325376000 + i // 3 + r.choice([0, 0, 0, -10**10])),
                  addr(), addr(), "q%d.example" % r.randint(0, 99), str(r.randint(1, 28)), addr()]
        if kind < 0.001:
            fields[r.choice([3, 4, 7])] = r.choice(["c0a8010g", "c0a801", "", "c0a8010a0"])
        elif kind < 0.01:
            fields = fields[:7] if r.random() < 0.5 else fields + ["9"]
        out.append("|".join(fields) + r.choice(["\n", "\r\n"]))
    return "".join(out).encode()


def run(tool, args, cwd):
    p = subprocess.run([tool] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TZ="Europe/Berlin"))
    return p.returncode, p.stdout, p.stderr


def gunzip(path):
    data = open(path, "rb").read()
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        out = d.decompress(data) + d.flush()
        return out, d.eof and not d.unused_data
    except zlib.error:
        return None, False


identical = {"rowsift": 0, "trailshape": 0}
failed = {"rowsift": 0, "trailshape": 0}
total = {"rowsift": 0, "trailshape": 0}
sizes = [0, 1, 2, 10, 100, 1000, 5000, 20000, 70000, 200000]
for c in range(cases):
    # rowsift
    lines = rng.choice(sizes) if c % 50 else rng.choice([900000, 1100000])
    data = dataset(rng, lines)
    path = os.path.join(work, "data")
    open(path, "wb").write(data)
    args = []
    if rng.random() < 0.8:
        args += ["--field", str(rng.randint(1, 21))]
    if rng.random() < 0.5:
        args += ["--sort-dir", rng.choice(["asc", "desc"])]
    results = []
    for tool_dir, name in ((old, "old.out"), (new, "new.out")):
        out = os.path.join(work, name)
        if os.path.exists(out):
            os.unlink(out)
        status, so, se = run(os.path.join(tool_dir, "rowsift"), args + ["--outfile", out, path], work)
        results.append((status, so, se, open(out, "rb").read() if os.path.exists(out) else None))
    total["rowsift"] += 1
    failed["rowsift"] += results[0][0] != 0
    if results[0] == results[1]:
        identical["rowsift"] += 1
    else:
        print("rowsift differs: %d lines, args %s, status %d/%d, err %r/%r" % (lines, args, results[0][0], results[1][0], results[0][2][:200], results[1][2][:200]))
        open(os.path.join(work, "differs-%d" % c), "wb").write(data)

    # trailshape
    lines = rng.choice([0, 1, 5, 100, 3000, 40000, 150000])
    log = os.path.join(work, "dnsq-req.al" if rng.random() < 0.5 else "dhcp-pkt.al")
    open(log, "wb").write(activity(rng, lines))
    args = []
    if rng.random() < 0.5:
        args += ["--fields", ",".join(str(rng.randint(1, 8 if rng.random() < 0.97 else 9)) for _ in range(rng.randint(1, 8)))]
    for _ in range(rng.randint(0, 3)):
        args += ["--node", "%d=n%d" % (rng.randint(1, 5), rng.randint(0, 9))]
    if rng.random() < 0.3:
        args += ["--use-ctimes"]
    if rng.random() < 0.2:
        args += ["--delimiter", rng.choice([";", ",,", "\t"])]
    compress = rng.random() < 0.6
    if compress:
        args += ["--compress"]
    results = []
    for tool_dir, name in ((old, "old.fmt"), (new, "new.fmt")):
        out = os.path.join(work, name)
        if os.path.exists(out):
            os.unlink(out)
        status, so, se = run(os.path.join(tool_dir, "trailshape"), args + ["--outfile", out, log], work)
        if compress:
            content, whole = gunzip(out)
            ok = subprocess.run(["gzip", "-t", out], stderr=subprocess.DEVNULL).returncode == 0
            results.append((status, so, se, content, whole, ok))
        else:
            results.append((status, so, se, open(out, "rb").read()))
    os.unlink(log)
    total["trailshape"] += 1
    failed["trailshape"] += results[0][0] != 0
    same = results[0] == results[1]
    if compress and not same:
        # zlib's old stream and the new one must decompress alike; the new
        # one must also be whole wherever the old one was.
        same = results[0][:4] == results[1][:4] and (results[1][5] or not results[0][5])
    if same:
        identical["trailshape"] += 1
    else:
        print("trailshape differs: %d lines, args %s, status %d/%d, err %r/%r" % (lines, args, results[0][0], results[1][0], results[0][2][:200], results[1][2][:200]))

for tool in ("rowsift", "trailshape"):
    print("%s: %d of %d cases identical (%d of them ending in an error on both)" % (tool, identical[tool], total[tool], failed[tool]))
subprocess.run(["rm", "-rf", work])
sys.exit(0 if identical == total else 1)
