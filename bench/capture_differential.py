#!/usr/bin/env python3
"""capture_differential.py OLD_REPLAY NEW_REPLAY [FRAMES] [SEED]

Random DNS frames (names of every byte value, upper case, '.', '\\', NUL,
bytes above 0x7f, labels of 0-63 bytes, cut and compressed names, replies)
go through two builds of bench/capture_replay_bench; their activity logs
must be byte for byte the same. Keeps each run's logs by standing in for
the `rm` the bench calls at its end. Prints the cases and lines compared."""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

BYTES = list(b"AZaz09-_.\\|\r\n\x00\x7f\x80\xc3\xff@[`{") + list(range(256))


def label(rng):
    n = rng.choice([1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 63, rng.randint(1, 63)])
    if rng.random() < 0.5:
        return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-")
                     for _ in range(n))
    return bytes(rng.choice(BYTES) for _ in range(n))


def message(rng, i):
    labels = [label(rng) for _ in range(rng.randint(0, 6))]
    name = b"".join(bytes([len(p)]) + p for p in labels) + b"\0"
    r = rng.random()
    if r < 0.03:
        name = name[:-1] + b"\xc0\x0c"  # compression
    elif r < 0.06:
        name = name[: rng.randint(0, len(name))]  # cut short
    flags = rng.choice([0x0100, 0x8180, 0x8183, 0x0100, 0x0100])
    tail = struct.pack("!HH", rng.choice([1, 28, 255, 65535]), rng.choice([1, 3, 255]))
    if rng.random() < 0.03:
        tail = tail[: rng.randint(0, 3)]
    return struct.pack("!HHHHHH", i & 0xFFFF, flags, 1, 0, 0, 0) + name + tail


def write_pcap(path, count, rng):
    dmac, smac = bytes.fromhex("020000000b01"), bytes.fromhex("020000000b02")
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i in range(count):
            dns = message(rng, i)
            reply = dns[2] & 0x80
            sport, dport = (53, 1024 + i % 60000) if reply else (1024 + i % 60000, 53)
            udp = struct.pack("!HHHH", sport, dport, 8 + len(dns), 0) + dns
            hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i & 0xFFFF, 0, 64, 17, 0,
                              bytes([10, 99, 0, 2]), bytes([10, 99, 0, 1]))
            frame = (smac + dmac if reply else dmac + smac) + b"\x08\x00" + hdr + udp
            f.write(struct.pack("<IIII", 1700000000 + i // 1000000, i % 1000000, len(frame), len(frame)))
            f.write(frame)


def run(binary, pcap, work, tag):
    fake = os.path.join(work, "bin")
    os.makedirs(fake, exist_ok=True)
    with open(os.path.join(fake, "rm"), "w") as f:
        f.write('#!/bin/sh\nfor a; do case $a in /tmp/harvd-replay-*) cp -r "$a" "%s/%s";; esac; done\nexec /bin/rm "$@"\n'
                % (work, tag))
    os.chmod(os.path.join(fake, "rm"), 0o755)
    env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"])
    subprocess.run([binary, pcap, "64", "1"], env=env, check=True, stdout=subprocess.DEVNULL)
    out = {}
    for name in ("dnsq-req.al", "dhcp-pkt.al"):
        p = os.path.join(work, tag, name)
        out[name] = open(p, "rb").read() if os.path.exists(p) else b""
    return out


def main():
    old, new = sys.argv[1:3]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    work = tempfile.mkdtemp(prefix="capture-diff-")
    try:
        pcap = os.path.join(work, "frames.pcap")
        write_pcap(pcap, count, random.Random(seed))
        a, b = run(old, pcap, work, "old"), run(new, pcap, work, "new")
        lines = sum(v.count(b"\n") for v in a.values())
        same = a == b
        print("capture differential: %d random frames (seed %d), %d lines, %s"
              % (count, seed, lines, "identical" if same else "DIFFERENT"))
        return 0 if same and lines > 0 else 1
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
