#!/usr/bin/env python3
"""The reference for the terminal socket benchmark: pseudo-terminals read directly.

  pty_reference.py throughput FILE [COUNT]   COUNT shells running `cat FILE` at once, each read
                                             in 4096-byte reads; prints one JSON line with the
                                             seconds each took and the bytes each gave
  pty_reference.py echo ROUNDS               `cat` on a terminal, one character written and its
                                             echo read back per round; prints the round trips (s)
"""
import json
import os
import select
import sys
import time


def spawn(argv):
    pid, fd = os.forkpty()
    if pid == 0:
        os.execvp(argv[0], argv)
    return pid, fd


def throughput(path, count):
    started = time.perf_counter()
    shells = {}
    for _ in range(count):
        pid, fd = spawn(["cat", path])
        shells[fd] = {"pid": pid, "bytes": 0, "start": time.perf_counter(), "end": None}
    open_fds = set(shells)
    while open_fds:
        ready, _, _ = select.select(list(open_fds), [], [])
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                shells[fd]["end"] = time.perf_counter()
                open_fds.discard(fd)
                os.close(fd)
                os.waitpid(shells[fd]["pid"], 0)
            else:
                shells[fd]["bytes"] += len(data)
    total = time.perf_counter() - started
    print(json.dumps({"total": total,
                      "each": [s["end"] - s["start"] for s in shells.values()],
                      "bytes": [s["bytes"] for s in shells.values()]}))


def echo(rounds):
    pid, fd = spawn(["cat"])
    time.sleep(0.2)
    times = []
    for i in range(rounds):
        ch = b"abcdefghij"[i % 10:i % 10 + 1]
        t = time.perf_counter()
        os.write(fd, ch)
        got = b""
        while ch not in got:
            got += os.read(fd, 4096)
        times.append(time.perf_counter() - t)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print(json.dumps({"rtt": times}))


if __name__ == "__main__":
    if sys.argv[1] == "throughput":
        throughput(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    else:
        echo(int(sys.argv[2]))
