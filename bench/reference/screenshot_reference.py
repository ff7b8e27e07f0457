#!/usr/bin/python3
"""The reference of the screenshot benchmark: Pillow opens the capture, resizes it to fit 1568
pixels with LANCZOS, saves it with optimize=True and base64-encodes the file, as a Python
service would. Prints the median milliseconds of `runs` rounds and the PNG's size in bytes."""
import base64
import io
import statistics
import sys
import time

from PIL import Image

src, runs = sys.argv[1], int(sys.argv[2])
times, size = [], 0
for _ in range(runs):
    t = time.perf_counter()
    img = Image.open(src)
    w, h = img.size
    r = min(1568 / w, 1568 / h)
    img = img.resize((int(w * r), int(h * r)), Image.LANCZOS)
    buf = io.BytesIO()
    img.save(buf, format="PNG", optimize=True)
    data = buf.getvalue()
    base64.b64encode(data)
    times.append((time.perf_counter() - t) * 1000)
    size = len(data)
print(f"{statistics.median(times):.1f} {size}")
