"""The peer of the index's first scan: the same texts read and loaded into an identical FTS5
table (and metadata table) with Python's sqlite3, in one transaction. Prints files per second."""
import os
import sqlite3
import sys
import time

root, db_path = sys.argv[1], sys.argv[2]
start = time.monotonic()
db = sqlite3.connect(db_path)
db.execute("PRAGMA journal_mode=WAL")
db.execute("CREATE VIRTUAL TABLE document_fts USING fts5(path, filename, content, parent_dir, "
           "tokenize = 'porter unicode61', prefix = '1 2 3')")
db.execute("CREATE TABLE document_index_meta (path TEXT PRIMARY KEY, mtime_ns INTEGER, size INTEGER, "
           "indexed_at TEXT, content_type TEXT, has_description INTEGER DEFAULT 0)")
n = 0
with db:
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read(50000)
            st = os.stat(path)
            db.execute("INSERT INTO document_fts VALUES (?, ?, ?, ?)",
                       (path, name, text, os.path.basename(folder)))
            db.execute("INSERT INTO document_index_meta VALUES (?, ?, ?, ?, ?, 0)",
                       (path, st.st_mtime_ns, st.st_size, "2026-01-01T00:00:00Z", "document"))
            n += 1
print(f"{n / (time.monotonic() - start):.0f}")
