#!/usr/bin/env python3
"""merge_differential.py OLD_TOOLS NEW_TOOLS [CASES] [SEED]: runs tallyfuse,
recentfuse and peakfuse of two builds (the tools/ folders of an earlier build
and of this one) on the same random report data files and datasets, and
counts the cases whose results are identical: exit status, standard output
and error, and the bytes of every dataset afterwards (and which ".new",
".old" and commit files are left).

Inputs: 1 to 4,000 report data files of sorted keys drawn from a small key
space (equal keys within and across files, so ties go by list order), LF and
CR LF, lines longer than the read blocks, count lists with items that are no
pairs, blanks, signs and overflowing numbers, empty lists, keys with '|';
0 to 3 datasets, for tallyfuse also "N=path" lines with a ctime column; now
and then a file out of order (the refusal must read the same). Work files go
to $SCRATCH (default /tmp). Not part of CI."""
import os
import random
import shutil
import subprocess
import sys
import tempfile

old, new = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
cases = int(sys.argv[3]) if len(sys.argv) > 3 else 100
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 34
rng = random.Random(seed)
work = tempfile.mkdtemp(prefix="merge-diff-", dir=os.environ.get("SCRATCH", "/tmp"))


def count_list(r):
    items = []
    for _ in range(r.choice([0, 1, 3, 3, 5, 40])):
        k = r.random()
        if k < 0.05:
            items.append(r.choice(["x", "=5", "3=", "a=b", " ", "7=-2", "+4=+9", "2=99999999999999999999", "-1=3x", "\t5=1"]))
        else:
            items.append("%d=%d" % (r.randint(0, 9), r.randint(-5, 50)))
    sep = "  " if r.random() < 0.05 else " "
    return sep.join(items)


def key(r, space):
    k = "h%06d.example|%d" % (r.randint(0, space), r.randint(0, 3))
    if r.random() < 0.01:
        k += "|" + "k" * r.randint(1000, 3000)  # longer than a small block
    return k


def report_lines(r, n, space, value_kind, disorder=False):
    keys = sorted(key(r, space) for _ in range(n))
    out = []
    for k in keys:
        v = str(r.randint(-10, 10**6)) if value_kind else count_list(r)
        out.append(k + "|" + v)
    if out and disorder:
        i = r.randrange(len(out))
        out.insert(0, out.pop(i)) if i else None  # out of order now and then
    eol = r.choice(["\n", "\r\n"])
    text = "".join(l + (eol if r.random() < 0.97 else r.choice(["\n", "\r\n"])) for l in out)
    if text and r.random() < 0.2:
        text = text.rstrip("\n").rstrip("\r")
    return text


def setup(root, r, files, value_kind, tally):
    os.makedirs(root)
    space = r.choice([50, 1000, 100000])
    names = []
    # One case in twenty has one file out of order: the refusal must read the same.
    disordered = r.randrange(files) if r.random() < 0.05 else -1
    for i in range(files):
        p = os.path.join(root, "r%04d" % i)
        with open(p, "w") as f:
            f.write(report_lines(r, r.choice([0, 1, 5, 30, 200]), space, value_kind, i == disordered))
        names.append(p)
    with open(os.path.join(root, "files"), "w") as f:
        f.write("\n".join(names) + "\n")
    ds = []
    for i in range(r.randint(1, 3)):
        p = os.path.join(root, "d%d" % i)
        with open(p, "w") as f:
            f.write(report_lines(r, r.choice([0, 10, 2000]), space, value_kind))
        prefix = ""
        if tally and r.random() < 0.4:
            prefix = "%d=" % r.randint(1, 9)
        ds.append(prefix + p)
    with open(os.path.join(root, "datasets"), "w") as f:
        f.write("\n".join(ds) + "\n")


def state(root):
    out = {}
    for name in sorted(os.listdir(root)):
        if name.startswith("d"):
            with open(os.path.join(root, name), "rb") as f:
                out[name] = f.read().replace(root.encode(), b"ROOT")
    return out


identical = 0
total = 0
refused = 0
for c in range(cases):
    tool = ["tallyfuse", "recentfuse", "peakfuse"][c % 3]
    files = rng.choice([1, 2, 3, 10, 100, 1000] + ([4000] if c % 10 == 0 else []))
    seed_c = rng.getrandbits(32)
    results = []
    column = str(rng.randint(1, 3))
    for tools, side in ((old, "old"), (new, "new")):
        root = os.path.join(work, side)
        shutil.rmtree(root, ignore_errors=True)
        setup(root, random.Random(seed_c), files, tool == "recentfuse", tool == "tallyfuse")
        args = [os.path.join(tools, tool), os.path.join(root, "files"), os.path.join(root, "datasets")]
        if tool == "tallyfuse":
            args.append(column)
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        results.append((p.returncode, p.stdout, p.stderr.replace(root.encode(), b"ROOT"), state(root)))
    total += 1
    refused += results[0][0] != 0
    if results[0] == results[1]:
        identical += 1
    else:
        print("%s differs: %d files, status %d/%d, err %r/%r" % (tool, files, results[0][0], results[1][0],
                                                                 results[0][2][:200], results[1][2][:200]))
print("merge tools: %d of %d cases identical (%d of them refused by both)" % (identical, total, refused))
shutil.rmtree(work, ignore_errors=True)
sys.exit(0 if identical == total else 1)
