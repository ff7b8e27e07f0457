"""Reference main-text extraction on Python's html.parser, for bench/extract_bench.cpp.

Usage: extract_reference.py <folder of .html pages> <repetitions>
Prints one JSON line: {"pages": n, "seconds_per_page": s, "output_chars": c}.
Each page is reduced to Markdown: script, style and page furniture (nav, header, footer, aside,
forms) left out, headings, paragraphs, list items and table rows kept, links as their text.
"""
import json
import sys
import time
from html.parser import HTMLParser
from pathlib import Path

SKIP = {"script", "style", "noscript", "nav", "header", "footer", "aside", "form", "iframe", "svg"}
BLOCKS = {"p", "div", "section", "article", "main", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6",
          "blockquote", "pre", "table", "ul", "ol", "body"}


class Extractor(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.skip = 0
        self.blocks = []
        self.current = []
        self.prefix = ""
        self.cells = None

    def flush(self):
        text = " ".join("".join(self.current).split())
        if text:
            self.blocks.append(self.prefix + text)
        self.current = []
        self.prefix = ""

    def handle_starttag(self, tag, attrs):
        if tag in SKIP:
            self.skip += 1
            return
        if self.skip:
            return
        if tag == "tr":
            self.flush()
            self.cells = []
        elif tag in ("td", "th") and self.cells is not None:
            self.current = []
        elif tag in BLOCKS:
            self.flush()
            if tag[0] == "h" and tag[1:].isdigit():
                self.prefix = "#" * int(tag[1:]) + " "
            elif tag == "li":
                self.prefix = "- "

    def handle_endtag(self, tag):
        if tag in SKIP:
            self.skip = max(0, self.skip - 1)
            return
        if self.skip:
            return
        if tag in ("td", "th") and self.cells is not None:
            self.cells.append(" ".join("".join(self.current).split()))
            self.current = []
        elif tag == "tr" and self.cells is not None:
            if any(self.cells):
                self.blocks.append("| " + " | ".join(self.cells) + " |")
            self.cells = None
        elif tag in BLOCKS:
            self.flush()

    def handle_data(self, data):
        if not self.skip:
            self.current.append(data)


def extract(html):
    p = Extractor()
    p.feed(html)
    p.close()
    p.flush()
    return "\n\n".join(p.blocks)


def main():
    folder, reps = Path(sys.argv[1]), int(sys.argv[2])
    pages = [f.read_text(encoding="utf-8") for f in sorted(folder.glob("*.html"))]
    out_chars = sum(len(extract(p)) for p in pages)
    runs = []
    for _ in range(reps):
        # CPU time of this thread, so that other work on a shared machine counts little.
        start = time.thread_time()
        for p in pages:
            extract(p)
        runs.append(time.thread_time() - start)
    median = sorted(runs)[len(runs) // 2]
    print(json.dumps({"pages": len(pages), "seconds_per_page": median / len(pages), "output_chars": out_chars}))


if __name__ == "__main__":
    main()
