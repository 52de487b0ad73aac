#!/usr/bin/env bash
# Prints which source directories include which (src/<dir>/... includes of
# another directory's headers) and the cycles among them. With --check it
# fails when a directory includes one that is not below it in the layers:
#   runtime < base < protocol < net < engine < api
#   base < content < engine;  runtime < settings < engine
# where the engine (peer, download, overlay, share, sync) may use everything
# below it and, for now, each other, and api (the host interface and its
# shell) may use everything.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - "$@" <<'PY'
import collections, os, re, sys
check = "--check" in sys.argv[1:]
below = {
    "runtime": set(),
    "base": {"runtime"},
    "protocol": {"runtime", "base"},
    "net": {"runtime", "base", "protocol"},
    "content": {"runtime", "base"},
    "settings": {"runtime"},
}
engine = {"peer", "download", "overlay", "share", "sync"}
below_engine = set(below)
for d in engine:
    below[d] = below_engine | (engine - {d})
below["api"] = below_engine | engine
edges = collections.defaultdict(set)
where = {}
for d in sorted(os.listdir("src")):
    if not os.path.isdir(os.path.join("src", d)):
        continue
    for root, _, files in os.walk(os.path.join("src", d)):
        for f in sorted(files):
            path = os.path.join(root, f)
            with open(path, errors="ignore") as fh:
                for line in fh:
                    m = re.match(r'#include "([a-z_]+)/', line)
                    if m and m.group(1) not in (d, "mivoro"):
                        edges[d].add(m.group(1))
                        where.setdefault((d, m.group(1)), path)
for d in sorted(edges):
    print(f"{d:10} -> {' '.join(sorted(edges[d]))}")
def reaches(a, b, seen):
    for n in edges.get(a, ()):
        if n == b:
            return True
        if n not in seen:
            seen.add(n)
            if reaches(n, b, seen):
                return True
    return False
knot = sorted(d for d in edges if reaches(d, d, set()))
print("in a cycle:", " ".join(knot) if knot else "none")
if check:
    bad = []
    for d, used in edges.items():
        for u in used:
            allowed = below.get(d)
            if allowed is None:
                bad.append((d, u))  # an unknown directory: place it first
            elif u not in allowed:
                bad.append((d, u))
    for d, u in sorted(bad):
        print(f"layer violation: {d} includes {u} ({where.get((d, u), '?')})")
    sys.exit(1 if bad else 0)
PY
