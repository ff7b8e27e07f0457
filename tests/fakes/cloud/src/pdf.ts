// Small PDF files made on the spot for the document library: one page per entry, each page the
// given lines of text in Helvetica (a standard font, so nothing is embedded), with a correct
// cross-reference table, so any reader opens, renders and searches them.

const escape = (s: string) => s.replace(/[\\()]/g, (c) => `\\${c}`).replace(/[^\x20-\x7e]/g, "?");

/** A PDF of `pages.length` pages of 612 × 792 points; `pages[i]` holds the lines of page i + 1. */
export function makePdf(pages: string[][]): Buffer {
  if (pages.length === 0) throw new Error("a PDF needs at least one page");
  const objects: string[] = [];
  const add = (body: string) => objects.push(body); // the object number: its place from 1
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add(""); // the page tree, filled in once the pages have numbers
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const kids: number[] = [];
  for (const lines of pages) {
    const text = lines.map((l, i) => `BT /F1 18 Tf 72 ${720 - i * 28} Td (${escape(l)}) Tj ET`).join("\n");
    const content = add(`<< /Length ${Buffer.byteLength(text, "latin1")} >>\nstream\n${text}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;

  let out = "%PDF-1.4\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, "latin1"));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, "latin1");
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

/** The number of pages of a PDF made by `makePdf` (or any file with a plain page tree). */
export function pdfPageCount(bytes: Buffer): number | null {
  const m = /\/Type\s*\/Pages\b[^>]*?\/Count\s+(\d+)/.exec(bytes.toString("latin1"));
  return m ? Number(m[1]) : null;
}
