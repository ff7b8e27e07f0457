"""The similar-window scan of the tolerant edit, with difflib: every window of as many lines as
the quoted text, skipped when difflib's quick upper bounds cannot beat the best so far, else
scored by SequenceMatcher.ratio(). Prints the best window's first line, its ratio and the median
time of the runs in milliseconds.

usage: fuzzy_reference.py CONTENT_FILE OLD_TEXT_FILE RUNS
"""
import difflib
import sys
import time

FLOOR = 0.4


def scan(lines, old):
    n = len(old.split("\n"))
    best_ratio, best_line = -1.0, 0
    for i in range(max(1, len(lines) - n + 1)):
        window = "\n".join(lines[i:i + n])
        bar = max(best_ratio, FLOOR)
        m = difflib.SequenceMatcher(None, old, window)
        if m.real_quick_ratio() <= bar or m.quick_ratio() <= bar:
            continue
        r = m.ratio()
        if r > bar:
            best_ratio, best_line = r, i
    return best_line, best_ratio


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    with open(sys.argv[2], encoding="utf-8") as f:
        old = f.read()
    times = []
    for _ in range(int(sys.argv[3])):
        t = time.perf_counter()
        line, ratio = scan(lines, old)
        times.append((time.perf_counter() - t) * 1000)
    times.sort()
    print(f"{line + 1} {ratio:.4f} {times[len(times) // 2]:.2f}")


main()
