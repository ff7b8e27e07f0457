"""Reference for the DOCX merge benchmark: python3-docxcompose appending the given DOCX files in
order to the first, a page break between them, saved to the output; prints one JSON line with
the seconds it took (reading, composing and saving)."""
import json
import sys
import time

from docx import Document
from docxcompose.composer import Composer

output, sources = sys.argv[1], sys.argv[2:]
start = time.perf_counter()
composer = Composer(Document(sources[0]))
for path in sources[1:]:
    doc = Document(path)
    composer.doc.add_page_break()
    composer.append(doc)
composer.save(output)
print(json.dumps({"seconds": time.perf_counter() - start, "files": len(sources)}))
