#!/usr/bin/python3
# The peer of senses_prompt_bench's vital-signs sample: Python's psutil reading the same figures
# (host and system, the hardware model's DMI file, CPU since the last call, memory, the root
# disk, battery and power source, boot time, the local address by a UDP route lookup to
# 127.0.0.1). Prints the CPU per sample in microseconds, then its user and system parts, the
# interpreter's start left out.
#   vitals_reference.py SAMPLES
import platform
import resource
import socket
import sys
import time

import psutil


def sample():
    u = platform.uname()
    try:
        with open("/sys/class/dmi/id/product_name") as f:
            model = f.read().strip()
    except OSError:
        model = ""
    cpu = psutil.cpu_percent(interval=None)
    mem = psutil.virtual_memory()
    disk = psutil.disk_usage("/")
    battery = psutil.sensors_battery()
    boot = psutil.boot_time()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("127.0.0.1", 80))
        ip = s.getsockname()[0]
    finally:
        s.close()
    return (u.node, u.system, u.version, model, cpu, mem.percent, mem.total, disk.percent, disk.total,
            battery, boot, ip)


def main():
    n = int(sys.argv[1])
    for _ in range(10):
        sample()
    start = time.process_time()
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(n):
        sample()
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    total = (time.process_time() - start) / n * 1e6
    user = (r1.ru_utime - r0.ru_utime) / n * 1e6
    system = (r1.ru_stime - r0.ru_stime) / n * 1e6
    print(f"{total:.1f} {user:.1f} {system:.1f}")


main()
