// Workbooks and decks through POST /api/tools/run on the real backend, each beside its
// reference in the same run:
// - create_spreadsheet of 100,000 cells (10,000 rows of 10 mixed values, from a JSON
//   source_file) against python3-openpyxl writing the same. Goal: at least 8x faster.
// - edit_spreadsheet (one set_cell, one format_cells of 100 cells) of that workbook against
//   openpyxl's load, edit and save. Goal: at least 10x.
// - spreadsheet_operations analyze of a 1,000,000-row, 5-column CSV against one Python run of
//   pandas read_csv, describe, value_counts and head. Goal: at least 3x.
// - create_presentation of 100 slides, each with a chart and a 5 x 4 table, and a merge of 10
//   such decks, against the floor: the same packages' parts written by Python's zipfile with
//   deflate. Goal: within 3x of the floor.
// Figures are medians; a reference that does not run fails the benchmark.
//   HALVO_BUILD_DIR=build/release bash bench/sheets_decks_bench.sh
// SHEETS_DECKS_BENCH_ONLY=workbooks, analysis or decks runs only that part.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend } from "../tests/integration/lib/backend.ts";
import { toolRunner } from "./harness.ts";

const TOKEN = "d5".repeat(32);
const RUNS = Number(process.env.SHEETS_DECKS_BENCH_RUNS ?? 3);
const ONLY = process.env.SHEETS_DECKS_BENCH_ONLY ?? "";
if (ONLY && !["workbooks", "analysis", "decks"].includes(ONLY)) throw new Error(`SHEETS_DECKS_BENCH_ONLY: unknown part ${ONLY}`);
const part = (name: string) => !ONLY || ONLY === name;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const work = mkdtempSync(join(tmpdir(), "sheets-decks-bench-"));

function python(script: string): number {
  const t = performance.now();
  const r = spawnSync("/usr/bin/python3", ["-c", script], { stdio: ["ignore", "ignore", "pipe"], maxBuffer: 1 << 26 });
  if (r.error || r.status !== 0) throw new Error(`reference did not run: ${r.error ?? r.stderr?.toString().slice(0, 500)}`);
  return (performance.now() - t) / 1000;
}
// The time Python's zipfile takes to write the parts of `pptx` again with deflate.
const floor = (pptx: string) =>
  python(`import zipfile, time\nz = zipfile.ZipFile('${pptx}'); parts = [(n, z.read(n)) for n in z.namelist()]\n` +
    `o = zipfile.ZipFile('${pptx}.floor', 'w', zipfile.ZIP_DEFLATED)\nfor n, b in parts: o.writestr(n, b)\no.close()`) ;
const line = (what: string, ours: number, ref: number, goal: string, met: boolean) =>
  console.log(`${what}: ${ours.toFixed(3)} s, reference ${ref.toFixed(3)} s, ratio ${(ref / ours).toFixed(2)} (goal ${goal}): ${met ? "met" : "MISSED"}`);

const b = await Backend.start({ token: TOKEN });
try {
  const run = toolRunner(b, TOKEN);
  const docs = join(b.dataDir, "data", "workspace", "documents");
  mkdirSync(docs, { recursive: true });
  const timed = async (tool: string, args: object) => {
    const t = performance.now();
    const result = await run(tool, args);
    if (result.startsWith("Error")) throw new Error(`${tool}: ${result.slice(0, 300)}`);
    return { s: (performance.now() - t) / 1000, result };
  };

  if (part("workbooks")) {
    // Workbooks.
    const rows = Array.from({ length: 10_000 }, (_, r) => [r, `name ${r}`, r * 1.5, r % 2 === 0, `city ${r % 97}`, r * 7, `x${r}`, r / 3, "text", -r]);
    const source = join(work, "sheets.json");
    writeFileSync(source, JSON.stringify([{ name: "Data", headers: ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"], rows }]));
    const creates: number[] = [];
    let book = "";
    for (let i = 0; i < RUNS; i++) {
      const r = await timed("create_spreadsheet", { title: `book ${i}`, source_file: source });
      creates.push(r.s);
      book = /Path: `([^`]+)`/.exec(r.result)![1];
    }
    const pyWrite = median(Array.from({ length: RUNS }, () => python(
      `import json, openpyxl\nd = json.load(open('${source}'))[0]\nwb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'\n` +
      `ws.append(d['headers'])\nfor r in d['rows']: ws.append(r)\nwb.save('${work}/py.xlsx')`)));
    line("create_spreadsheet, 100,000 cells", median(creates), pyWrite, ">= 8x", pyWrite / median(creates) >= 8);

    const edits: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      edits.push((await timed("edit_spreadsheet", { path: book, operations: [
        { type: "set_cell", cell: "L1", value: "note" }, { type: "format_cells", range: "A2:J11", bold: true, fill_color: "FFEE00" }] })).s);
    }
    const pyEdit = median(Array.from({ length: RUNS }, () => python(
      `import openpyxl\nfrom openpyxl.styles import Font, PatternFill\nwb = openpyxl.load_workbook('${work}/py.xlsx'); ws = wb.active\nws['L1'] = 'note'\n` +
      `for row in ws['A2:J11']:\n    for c in row: c.font = Font(bold=True); c.fill = PatternFill('solid', start_color='FFEE00')\nwb.save('${work}/py.xlsx')`)));
    line("edit_spreadsheet, set_cell and 100 cells formatted", median(edits), pyEdit, ">= 10x", pyEdit / median(edits) >= 10);
    // What any writer of this package pays: its parts written again by Python's zipfile with
    // deflate (no parsing, no sync).
    console.log(`workbook floor: zipfile writing the package's parts ${floor(book).toFixed(3)} s`);
  }
  if (part("analysis")) {
    // Analysis.
    const csv = join(docs, "big.csv");
    const lines = ["id,price,qty,city,flag"];
    for (let i = 0; i < 1_000_000; i++) lines.push(`${i},${(i % 1000) * 0.37},${i % 50},city${i % 40},${i % 3 === 0}`);
    writeFileSync(csv, lines.join("\n") + "\n");
    const analyses: number[] = [];
    for (let i = 0; i < RUNS; i++) analyses.push((await timed("spreadsheet_operations", { operation: "analyze", path: csv })).s);
    const pandas = median(Array.from({ length: RUNS }, () => python(
      `import pandas as pd\ndf = pd.read_csv('${csv}'); df.describe().to_string()\nfor c in df.columns:\n    df[c].value_counts().head(10)\ndf.head().to_string()`)));
    line("analyze, 1,000,000 rows", median(analyses), pandas, ">= 3x", pandas / median(analyses) >= 3);
  }
  if (part("decks")) {
    // Decks.
    const slides = Array.from({ length: 100 }, (_, i) => ({
      title: `Slide ${i + 1}`,
      chart: { type: "bar", categories: ["a", "b", "c", "d"], series: [{ name: "s", values: [i, 2, 3, 4] }] },
      table: { rows: Array.from({ length: 5 }, (_, r) => [`r${r}`, r, r * 2, r * 3]) },
    }));
    const deckSource = join(work, "slides.json");
    writeFileSync(deckSource, JSON.stringify(slides));
    const deckTimes: number[] = [];
    const decks: string[] = [];
    for (let i = 0; i < Math.max(RUNS, 10); i++) {
      const r = await timed("create_presentation", { title: `deck ${i}`, source_file: deckSource });
      if (i < RUNS) deckTimes.push(r.s);
      decks.push(/Path: `([^`]+)`/.exec(r.result)![1]);
    }
    const deckFloor = median(decks.slice(0, RUNS).map(floor));
    line("create_presentation, 100 slides", median(deckTimes), deckFloor, "within 3x of the floor", median(deckTimes) <= 3 * deckFloor);
    const merges: number[] = [];
    let merged = "";
    for (let i = 0; i < RUNS; i++) {
      const r = await timed("presentation_operations", { operation: "merge", paths: decks.slice(0, 10), output_path: `merged-${i}.pptx` });
      merges.push(r.s);
      merged = /Path: `([^`]+)`/.exec(r.result)![1];
    }
    const mergeFloor = floor(merged);
    line("merge of 10 decks", median(merges), mergeFloor, "within 3x of the floor", median(merges) <= 3 * mergeFloor);
  }
} finally {
  await b.stop();
  b.cleanup();
  rmSync(work, { recursive: true, force: true });
}
