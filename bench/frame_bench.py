#!/usr/bin/python3
"""Start-up time (with the data folder a first start made, and a first start), authenticated
throughput on one core and idle memory of the backend, measured side by side with the FastAPI
reference in one run. The reference runs as uvicorn runs it in
production (uvloop and httptools); one row keeps the plain asyncio + h11 reference for history.
The server is pinned to the first core this process may use and the load to the second.
Usage: frame_bench.py <backend binary>"""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "b" * 64
RUNS = int(os.environ.get("BENCH_STARTUP_RUNS", "15"))
WRK_SECONDS = os.environ.get("BENCH_WRK_SECONDS", "8")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


CORES = sorted(os.sched_getaffinity(0))
if len(CORES) < 2:
    raise SystemExit("frame_bench needs two cores: one for the server, one for the load")
SERVER_CORE, LOAD_CORE = CORES[0], CORES[1]
# The reference's event loop and parser: "fast" as uvicorn picks them when installed, "plain" the
# standard library's.
REFERENCES = {"fast": ["--loop", "uvloop", "--http", "httptools"], "plain": ["--loop", "asyncio", "--http", "h11"]}


def get_status(port, path="/", token=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=1)
    hdr = f"X-Halvo-Zadaz-Token: {token}\r\n" if token else ""
    # The host gate admits the loop-back address the server listens on, and nothing else.
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{hdr}Connection: close\r\n\r\n".encode())
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return int(data.split(b" ")[1]) if data else 0


def launch(kind, binary, port, data_dir, cpu=None):
    env = dict(os.environ, HALVO_PHONE_BACKEND_TOKEN=TOKEN, BACKEND_PORT=str(port),
               BACKEND_HOST="127.0.0.1", HALVO_PHONE_DATA_PATH=os.path.join(data_dir, "data"),
               HALVO_PHONE_ENV_FILE=os.path.join(data_dir, ".env"), HOME=data_dir,
               HALVO_LOG_LEVEL="warning")
    if kind == "ours":
        cmd = [binary]
    else:
        cmd = ["/usr/bin/python3", "-m", "uvicorn", "server:app", "--host", "127.0.0.1",
               "--port", str(port), "--log-level", "warning", "--no-access-log"] + REFERENCES[kind]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    return subprocess.Popen(cmd, env=env, cwd=os.path.join(HERE, "reference"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_once(kind, binary, d):
    """Exec to the first 200 on `GET /` of one start in data folder `d`, in ms."""
    port = free_port()
    t0 = time.perf_counter()
    p = launch(kind, binary, port, d)
    while True:
        try:
            if get_status(port) == 200:
                break
        except OSError:
            pass
        if p.poll() is not None:
            raise SystemExit(f"{kind} exited during start-up (status {p.returncode})")
        time.sleep(0.001)
    elapsed = (time.perf_counter() - t0) * 1000
    p.terminate()
    p.wait()
    return elapsed


def time_to_first_200(kind, binary, first_start=False):
    """Median start-up. A start finds the data folder that an earlier start made, as every start
    but a user's first does; with `first_start` each start gets an empty folder, so that the
    figure includes creating the databases and the snapshot store."""
    times = []
    d = tempfile.mkdtemp(prefix="halvo-bench-")
    if not first_start:
        start_once(kind, binary, d)
    for _ in range(RUNS):
        if first_start:
            shutil.rmtree(d, ignore_errors=True)
            os.mkdir(d)
        times.append(start_once(kind, binary, d))
    shutil.rmtree(d, ignore_errors=True)
    return statistics.median(times)


def throughput(kind, binary):
    port = free_port()
    d = tempfile.mkdtemp(prefix="halvo-bench-")
    p = launch(kind, binary, port, d, cpu=SERVER_CORE)
    for _ in range(500):
        try:
            if get_status(port) == 200:
                break
        except OSError:
            pass
        time.sleep(0.01)
    else:
        p.terminate()
        raise SystemExit(f"{kind} never answered 200")
    status = get_status(port, "/settings", TOKEN)
    time.sleep(1.0)
    rss_kb = 0
    with open(f"/proc/{p.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss_kb = int(line.split()[1])
    # uvicorn runs under taskset: the python process is the child of taskset's exec (same pid).
    out = subprocess.run(["taskset", "-c", str(LOAD_CORE), "wrk", "-t1", "-c32", f"-d{WRK_SECONDS}s",
                          "-H", f"X-Halvo-Zadaz-Token: {TOKEN}",
                          f"http://127.0.0.1:{port}/settings"],
                         capture_output=True, text=True).stdout
    p.terminate()
    p.wait()
    shutil.rmtree(d, ignore_errors=True)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0, rss_kb / 1024, status


def main():
    binary = os.path.abspath(sys.argv[1])
    ours_start = time_to_first_200("ours", binary)
    ours_first = time_to_first_200("ours", binary, first_start=True)
    ref_start = time_to_first_200("fast", binary)
    ours_rps, ours_rss, ours_status = throughput("ours", binary)
    refs = {kind: throughput(kind, binary) for kind in REFERENCES}
    if ours_rps == 0 or any(r[0] == 0 for r in refs.values()):
        raise SystemExit("wrk measured nothing: is it installed (scripts/install-deps --bench)?")
    print(f"start-up to first 200 (median of {RUNS}): backend {ours_start:.1f} ms with its data "
          f"folder in place ({ours_first:.1f} ms at a first start, the folder empty), "
          f"reference {ref_start:.1f} ms, ratio {ref_start / ours_start:.1f}x faster")
    for kind, (rps, _rss, status) in refs.items():
        print(f"GET /settings with token, one core: backend {ours_rps:.0f} req/s (status {ours_status}), "
              f"{kind} reference {rps:.0f} req/s (status {status}), ratio {ours_rps / rps:.1f}x")
    print(f"idle resident memory: backend {ours_rss:.1f} MB, reference {refs['fast'][1]:.1f} MB")


if __name__ == "__main__":
    main()
