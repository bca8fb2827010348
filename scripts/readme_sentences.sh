#!/usr/bin/env bash
# readme_sentences.sh [REV] [-v]: where each sentence of the README at REV
# (e707601, the last one that held everything, unless given) stands now in
# README.md and docs/*.md. Prose is split into sentences; a code line and a
# table row each count as one unit; headings are left out. Prints, per
# unit, the page(s) holding it with -v, and always the counts and every
# unit that stands in no page (mended or dropped) or in more than one,
# with the closest sentence of the pages beside a missing one.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:-e707601}
verbose=${2:-}
git show "$rev:README.md" > "${TMPDIR:-/tmp}/readme_sentences.old.md"
python3 - "${TMPDIR:-/tmp}/readme_sentences.old.md" "$verbose" README.md docs/*.md <<'PY'
import difflib, re, sys

def units(text):
    """Sentences of the prose, code lines and table rows, whitespace collapsed."""
    out, para, prev_blank, in_code = [], [], True, False
    def flush():
        if para:
            joined = re.sub(r"\s+", " ", " ".join(para)).strip()
            for s in re.split(r"(?<=[.!?])\s+(?=[A-Z`\"'(*])", joined):
                if s.strip():
                    out.append(("prose", s.strip()))
            para.clear()
    for line in text.split("\n"):
        stripped = line.strip()
        indent = len(line) - len(line.lstrip(" "))
        if not stripped:
            flush(); prev_blank = True; continue
        if indent >= 4 and (prev_blank or in_code) and not stripped.startswith(("- ", "| ")):
            flush(); in_code = True; prev_blank = False
            out.append(("code", re.sub(r"\s+", " ", stripped))); continue
        in_code = False; prev_blank = False
        if stripped.startswith("#"):
            flush(); continue
        if stripped.startswith("|"):
            flush()
            if not re.fullmatch(r"[|\s:-]+", stripped):
                out.append(("row", re.sub(r"\s+", " ", stripped)))
            continue
        if re.match(r"-\s", stripped):
            flush(); stripped = stripped[2:]
        para.append(stripped)
    flush()
    return out

old_path, verbose, pages = sys.argv[1], sys.argv[2] == "-v", sys.argv[3:]
old = units(open(old_path, encoding="utf-8").read())
prose, lines = {}, {}
new_sentences = []
for p in pages:
    us = units(open(p, encoding="utf-8").read())
    new_sentences += [(p, u) for _, u in us]
    # Sentences of a paragraph are joined again with a blank, so a sentence
    # split a little differently still matches inside its page's prose.
    prose[p] = " ".join(u for k, u in us if k == "prose")
    lines[p] = [u for k, u in us if k != "prose"]
counts = {"one": 0, "none": 0, "many": 0}
missing, many = [], []
seen = {}
for kind, u in old:
    # A unit the old README held n times is looked for n times over.
    seen[u] = seen.get(u, 0) + 1
    expected = sum(1 for _, v in old if v == u)
    if kind == "prose":
        where = [p for p in pages for _ in range(prose[p].count(u))]
    else:
        where = [p for p in pages for v in lines[p] if v == u]
    if verbose:
        print(f"{','.join(where) or '-'}\t{kind}\t{u}")
    if len(where) == expected:
        counts["one"] += 1
    elif not where:
        counts["none"] += 1; missing.append((kind, u))
    elif seen[u] == 1:
        counts["many"] += 1; many.append((u, where))
    else:
        counts["many"] += 1
print(f"old README units: {len(old)} (sentences, code lines, table rows)")
print(f"  in exactly one place (a line the old README held twice: in two): {counts['one']}")
print(f"  in no page (mended or dropped): {counts['none']}")
print(f"  in more than one place: {counts['many']}")
for kind, u in missing:
    best = difflib.get_close_matches(u, [s for _, s in new_sentences], n=1, cutoff=0.3)
    page = next((p for p, s in new_sentences if best and s == best[0]), "-")
    print(f"\nMISSING ({kind}): {u}\n  closest ({page}): {best[0] if best else '-'}")
for u, where in many:
    print(f"\nMORE THAN ONCE ({', '.join(where)}): {u}")
PY
