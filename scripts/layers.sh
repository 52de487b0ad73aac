#!/usr/bin/env bash
# Prints which source directories include which (src/<dir>/... includes of
# another directory's headers), and the cycles among them.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - <<'PY'
import collections, os, re
edges = collections.defaultdict(set)
for d in sorted(os.listdir("src")):
    if not os.path.isdir(os.path.join("src", d)):
        continue
    for root, _, files in os.walk(os.path.join("src", d)):
        for f in files:
            with open(os.path.join(root, f), errors="ignore") as fh:
                for line in fh:
                    m = re.match(r'#include "([a-z_]+)/', line)
                    if m and m.group(1) not in (d, "mivoro"):
                        edges[d].add(m.group(1))
for d in sorted(edges):
    print(f"{d:10} -> {' '.join(sorted(edges[d]))}")
def reaches(a, b, seen=None):
    seen = seen or set()
    for n in edges.get(a, ()):
        if n == b or (n not in seen and (seen.add(n) or reaches(n, b, seen))):
            return True
    return False
knot = sorted(d for d in edges if reaches(d, d))
print("in a cycle:", " ".join(knot) if knot else "none")
PY
