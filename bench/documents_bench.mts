// Document production through POST /api/tools/run on the real backend, each beside its
// reference in the same run:
// - Markdown to PDF: a generated document of 30 sections (each with a table, lists, code and a
//   quote, about 50 pages) through create_document, cold (a fresh backend: the browser's start
//   included) and warm, against `pandoc -f gfm -o x.pdf` (pdflatex) and `soffice --convert-to
//   pdf` of the document's HTML. Goal: warm at least 3x faster than the faster reference, cold
//   at least 1.5x.
// - Markdown to DOCX, the same document, against `pandoc -f gfm -t docx`. Goal: at least 10x.
// - A merge of 100 DOCX files (merge_documents, body route) against python3-docxcompose.
//   Goal: at least 20x.
// - The split (each page) and the watermark (a one-page PDF as overlay) of a 1,024-page PDF
//   through pdf_operations, against `qpdf --split-pages` and `qpdf --overlay` (the floor: the
//   same library). Goal: within 1.3x.
// Figures are medians; a reference that does not run fails the benchmark.
//   HALVO_BUILD_DIR=build/release bash bench/documents_bench.sh
// Beside the references, the floor of the PDF render: Chromium's own `--print-to-pdf` of the
// same HTML (the browser's start, the page load and the print, with nothing of ours).
// DOCUMENTS_BENCH_ONLY=pdf-operations runs only the split and the watermark (one warm render
// still makes their source); DOCUMENTS_BENCH_ONLY=markdown-pdf only Markdown to PDF.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend, ROOT } from "../tests/integration/lib/backend.ts";
import { toolRunner } from "./harness.ts";

const runTool = (b: Backend, tool: string, args: object) => toolRunner(b, TOKEN)(tool, args);

const TOKEN = "d0".repeat(32);
const RUNS = Number(process.env.DOCUMENTS_BENCH_RUNS ?? 5);
const ONLY = process.env.DOCUMENTS_BENCH_ONLY ?? "";
if (ONLY && ONLY !== "pdf-operations" && ONLY !== "markdown-pdf") throw new Error(`DOCUMENTS_BENCH_ONLY: unknown part ${ONLY}`);
const all = !ONLY;
const renders = all || ONLY === "markdown-pdf";
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = mkdtempSync(join(tmpdir(), "documents-bench-"));

function markdown(): string {
  const out: string[] = ["# Annual operations review", ""];
  for (let s = 1; s <= 30; s++) {
    out.push(`## Section ${s}: regional results`, "");
    out.push(`This section reviews the results of region ${s}. `.repeat(6), "");
    out.push(`The figures below come from the regional ledgers and were checked twice before the review of region ${s}. `.repeat(4), "");
    out.push("| Quarter | Revenue | Costs | Margin | Notes |", "|---|---:|---:|---:|---|");
    for (let q = 1; q <= 12; q++) out.push(`| Q${q} | ${1000 + s * q} | ${600 + q * 7} | ${(40 - q / 2).toFixed(1)} % | steady growth in segment ${q} |`);
    out.push("", "Key points:", "");
    for (let i = 1; i <= 5; i++) out.push(`- Point ${i} of section ${s}, with **bold** and _italic_ words`);
    out.push("", "1. First step", "2. Second step", "3. Third step", "");
    out.push("```python", `def region_${s}(x):`, "    total = sum(x)", "    return total / len(x)", "```", "");
    out.push(`> A quote from the regional manager of region ${s}: the year went as planned.`, "");
  }
  return out.join("\n");
}

function seconds(cmd: string, args: string[], opts: { cwd?: string } = {}): number {
  const t = performance.now();
  const r = spawnSync(cmd, args, { cwd: opts.cwd, stdio: ["ignore", "ignore", "pipe"], maxBuffer: 1 << 26 });
  if (r.error || r.status !== 0) throw new Error(`reference ${cmd} did not run: ${r.error ?? r.stderr?.toString().slice(0, 500)}`);
  return (performance.now() - t) / 1000;
}

async function start() {
  const b = await Backend.start({ token: TOKEN });
  const docs = join(b.dataDir, "data", "workspace", "documents");
  mkdirSync(docs, { recursive: true });
  const run = async (tool: string, args: object) => {
    const result = await runTool(b, tool, args);
    if (!result || result.startsWith("Error")) throw new Error(`${tool}: ${result.slice(0, 500)}`);
    return result;
  };
  const timed = async (tool: string, args: object) => {
    const t = performance.now();
    const result = await run(tool, args);
    return { seconds: (performance.now() - t) / 1000, result };
  };
  return { b, docs, run, timed };
}

const pages = (pdf: string) => Number(/Pages:\s+(\d+)/.exec(execFileSync("pdfinfo", [pdf], { encoding: "utf8" }))![1]);
const line = (what: string, ours: number, ref: number, goal: string, met: boolean) =>
  console.log(`${what}: ${ours.toFixed(3)} s, reference ${ref.toFixed(3)} s, ratio ${(ref / ours).toFixed(2)}x faster (goal ${goal}): ${met ? "met" : "MISSED"}`);

const md = markdown();
const backends: Backend[] = [];
try {
  const mdFile = join(work, "review.md");
  writeFileSync(mdFile, md);

  // Cold: each on a fresh backend, the renderer not yet started.
  const cold: number[] = [];
  for (let i = 0; i < (renders ? 3 : 0); i++) {
    const s = await start();
    backends.push(s.b);
    writeFileSync(join(s.docs, "review.md"), md);
    cold.push((await s.timed("create_document", { title: "Review", source_file: join(s.docs, "review.md"), format: "pdf" })).seconds);
    await s.b.stop();
  }

  const s = await start();
  backends.push(s.b);
  writeFileSync(join(s.docs, "review.md"), md);
  const warm: number[] = [];
  let ourPages = 0;
  for (let i = 0; i <= (renders ? RUNS : 1); i++) {
    const { seconds: t } = await s.timed("create_document", { title: "Review", source_file: join(s.docs, "review.md"), format: "pdf", filename: `warm${i}` });
    if (i > 0) warm.push(t);
    ourPages = pages(join(s.docs, `warm${i}.pdf`));
  }
  if (renders) {
    await s.run("convert_document", { path: join(s.docs, "review.md"), target_format: "html", filename: "review" });
    const html = join(s.docs, "review.html");

    const pandocPdf: number[] = [];
    const officePdf: number[] = [];
    const profile = `-env:UserInstallation=file://${join(work, "lo-profile")}`;
    seconds("soffice", [profile, "--headless", "--convert-to", "pdf", "--outdir", join(work, "lo"), html]); // profile set-up
    for (let i = 0; i < 3; i++) {
      pandocPdf.push(seconds("pandoc", ["-f", "gfm", "-o", join(work, "pandoc.pdf"), mdFile]));
      officePdf.push(seconds("soffice", [profile, "--headless", "--convert-to", "pdf", "--outdir", join(work, "lo"), html]));
    }
    const faster = Math.min(median(pandocPdf), median(officePdf));
    console.log(
      `Markdown to PDF (30 sections): ours ${ourPages} pages, warm ${median(warm).toFixed(3)} s, cold ${median(cold).toFixed(3)} s; ` +
        `pandoc+pdflatex ${median(pandocPdf).toFixed(3)} s (${pages(join(work, "pandoc.pdf"))} pages), ` +
        `soffice of the HTML ${median(officePdf).toFixed(3)} s (${pages(join(work, "lo", "review.pdf"))} pages)`,
    );
    line("Markdown to PDF, warm", median(warm), faster, ">= 3", faster / median(warm) >= 3);
    line("Markdown to PDF, cold", median(cold), faster, ">= 1.5", faster / median(cold) >= 1.5);
    const chromiumPdf: number[] = [];
    const chromiumOut = join(work, "chromium.pdf");
    const sandbox = process.getuid?.() === 0 ? ["--no-sandbox"] : [];
    for (let i = 0; i < 3; i++) {
      chromiumPdf.push(seconds("chromium", ["--headless", ...sandbox, `--user-data-dir=${join(work, `chromium-${i}`)}`,
        "--no-pdf-header-footer", `--print-to-pdf=${chromiumOut}`, `file://${html}`]));
    }
    console.log(`Markdown to PDF floor: chromium --print-to-pdf of the same HTML ${median(chromiumPdf).toFixed(3)} s ` +
      `(${pages(chromiumOut)} pages; its start, load and print), ${(faster / median(chromiumPdf)).toFixed(2)}x the faster reference`);
  }
  if (all) {
    // Markdown to DOCX.
    const docx: number[] = [];
    for (let i = 0; i <= RUNS * 2; i++) {
      const { seconds: t } = await s.timed("create_document", { title: "Review", source_file: join(s.docs, "review.md"), format: "docx", filename: `docx${i}` });
      if (i > 0) docx.push(t);
    }
    const pandocDocx: number[] = [];
    for (let i = 0; i < RUNS; i++) pandocDocx.push(seconds("pandoc", ["-f", "gfm", "-t", "docx", "-o", join(work, "pandoc.docx"), mdFile]));
    line("Markdown to DOCX", median(docx), median(pandocDocx), ">= 10", median(pandocDocx) / median(docx) >= 10);

    // A merge of 100 DOCX files, each a few sections with a table and lists.
    const parts: string[] = [];
    const partMd = md.split("## Section ").slice(1, 4).map((x) => "## Section " + x).join("\n");
    for (let i = 0; i < 100; i++) {
      writeFileSync(join(s.docs, `part${i}.md`), `# Part ${i}\n\n${partMd}`);
      await s.run("create_document", { title: `Part ${i}`, source_file: join(s.docs, `part${i}.md`), format: "docx", filename: `part${i}` });
      parts.push(join(s.docs, `part${i}.docx`));
    }
    const merge: number[] = [];
    for (let i = 0; i < 3; i++) {
      merge.push((await s.timed("merge_documents", { paths: parts, output_filename: `merged${i}`, format: "docx" })).seconds);
    }
    const composeOut = spawnSync("/usr/bin/python3", [join(ROOT, "bench/reference/docx_merge_reference.py"), join(work, "composed.docx"), ...parts], { encoding: "utf8" });
    if (composeOut.status !== 0) throw new Error(`reference docxcompose did not run: ${composeOut.stderr.slice(0, 500)}`);
    const compose = JSON.parse(composeOut.stdout.trim().split("\n").pop()!).seconds as number;
    line("Merge of 100 DOCX", median(merge), compose, ">= 20", compose / median(merge) >= 20);
  } else if (!renders) {
    console.log(`Markdown to PDF, warm (one run, no reference): ${warm[0].toFixed(3)} s, ${ourPages} pages`);
  }

  if (all || ONLY === "pdf-operations") {
    // A 1,024-page PDF: the warm document's pages repeated.
    const one = join(s.docs, "warm1.pdf");
    const big = join(s.docs, "big.pdf");
    const copies = Math.ceil(1024 / ourPages);
    execFileSync("qpdf", ["--empty", "--pages", ...Array(copies).fill(one), "--", join(work, "many.pdf")]);
    execFileSync("qpdf", [join(work, "many.pdf"), "--pages", ".", "1-1024", "--", big]);
    const stamp = join(s.docs, "stamp.pdf");
    execFileSync("qpdf", [one, "--pages", ".", "1", "--", stamp]);
    const split: number[] = [];
    const splitRef: number[] = [];
    const water: number[] = [];
    const waterRef: number[] = [];
    const failures: Record<string, string> = {};
    const clearSplit = () => {
      for (const f of readdirSync(s.docs)) if (f.startsWith("big_page_")) rmSync(join(s.docs, f));
      rmSync(join(work, "split"), { recursive: true, force: true });
      mkdirSync(join(work, "split"));
    };
    // A tool that answers with an error or its time-out is reported as such; the run goes on.
    const attempt = async (what: string, tool: string, args: object, want: string, into: number[]) => {
      const t = performance.now();
      const answer = await runTool(s.b, tool, args);
      if (answer.startsWith(want)) into.push((performance.now() - t) / 1000);
      else failures[what] = answer.slice(0, 200);
    };
    for (let i = 0; i < 3; i++) {
      clearSplit();
      if (!failures.split) await attempt("split", "pdf_operations", { path: big, operation: "split", page_ranges: "each" }, "Split big.pdf into 1024 file(s)", split);
      splitRef.push(seconds("qpdf", ["--split-pages", big, join(work, "split", "out.pdf")]));
      if (!failures.watermark) await attempt("watermark", "pdf_operations", { path: big, operation: "watermark", watermark_pdf: stamp, output_path: join(s.docs, `stamped${i}.pdf`) }, "Added watermark to big.pdf (1024 pages)", water);
      waterRef.push(seconds("qpdf", [big, "--overlay", stamp, "--to=1-z", "--repeat=1", "--", join(work, "stamped.pdf")]));
    }
    for (const [what, ours, ref, peer] of [["Split", split, splitRef, "qpdf --split-pages"], ["Watermark", water, waterRef, "qpdf --overlay"]] as const) {
      const failed = failures[what.toLowerCase()];
      if (failed) {
        console.log(`${what} of 1,024 pages: ${failed}; ${peer} ${median(ref).toFixed(3)} s (goal <= 1.3x): MISSED`);
        continue;
      }
      const ratio = median(ours) / median(ref);
      console.log(`${what} of 1,024 pages: ${median(ours).toFixed(3)} s, ${peer} ${median(ref).toFixed(3)} s, ratio ${ratio.toFixed(2)} (goal <= 1.3): ${ratio <= 1.3 ? "met" : "MISSED"}`);
    }
  }
} finally {
  for (const b of backends) {
    await b.stop();
    b.cleanup();
  }
  rmSync(work, { recursive: true, force: true });
}
