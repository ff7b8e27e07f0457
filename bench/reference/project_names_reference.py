"""Reference for the project-name benchmark: for each name of the names file, the listing of the
projects folder (folders not beginning with ".", sorted) and difflib.get_close_matches(name,
names, 5, 0.6) over it, repeated; prints one JSON line with seconds_per_name and the matches."""
import difflib
import json
import os
import sys
import time

folder, names_file, repetitions = sys.argv[1], sys.argv[2], int(sys.argv[3])
wanted = [l.rstrip("\n") for l in open(names_file, encoding="utf-8") if l.strip()]


def listing():
    return sorted(n for n in os.listdir(folder) if not n.startswith(".") and os.path.isdir(os.path.join(folder, n)))


matches = []
start = time.perf_counter()
for _ in range(repetitions):
    matches = [difflib.get_close_matches(w, listing(), 5, 0.6) for w in wanted]
elapsed = time.perf_counter() - start
print(json.dumps({"seconds_per_name": elapsed / (repetitions * len(wanted)), "matches": matches}))
