// The browser tools over the DevTools protocol, each beside its floor or reference in the same
// run, all on Debian's headless Chromium:
// - Runtime.evaluate "1+1" through the backend's connection (bench/cdp_probe.cpp: our
//   automation/cdp_connection on the event loop) against the floor, a minimal blocking client
//   over the same kind of pipe (bench/floors/cdp_floor.c), 2,000 calls each, two rounds
//   alternating. Goal: p50 within 1.05x of the floor's, and under 15 us of our CPU per call.
// - chrome_get_page_content {"format":"html","wait_seconds":0} of a 450 KB page through
//   POST /api/tools/run on the real backend, against the floor's bare Runtime.evaluate of the
//   same expression on the same page. Goal: p50 within 1.25x.
// - Cold start: a fresh backend (fresh data folder, no browser running), chrome_open_url
//   {"new_tab":false} until chrome_get_page_content holds the page's <h2>, against
//   `chromium --headless=new --dump-dom` of the page with a fresh profile; p50 of 10.
//   Goal: no slower.
//   HALVO_BUILD_DIR=build/release bash bench/automation_bench.sh
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend, ROOT, freePort } from "../tests/integration/lib/backend.ts";
import { toolRunner } from "./harness.ts";

const TOKEN = "a7".repeat(32);
const CHROMIUM = "/usr/bin/chromium";
const WRAPPER_DIR = join(ROOT, "tests/fakes/browser");
const build = process.env.HALVO_BUILD_DIR ?? join(ROOT, "build/release");
const FLOOR = join(build, "bench/cdp_floor");
const PROBE = join(build, "bench/cdp_probe");
const CALLS = Number(process.env.AUTOMATION_BENCH_CALLS ?? 2000);
const PAGE_CALLS = Number(process.env.AUTOMATION_BENCH_PAGE_CALLS ?? 30);
const COLD_RUNS = Number(process.env.AUTOMATION_BENCH_COLD_RUNS ?? 10);
const HTML_EXPRESSION = "(() => document.documentElement.outerHTML.substring(0, 500000))()";
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

for (const p of [FLOOR, PROBE, CHROMIUM]) if (!existsSync(p)) throw new Error(`missing: ${p} (build the bench targets)`);

// Runs a floor or probe (never blocking: this process serves the pages) and reads its JSON line.
async function json(cmd: string, args: string[]): Promise<Record<string, number>> {
  const r = await promisify(execFile)(cmd, args, { encoding: "utf8", maxBuffer: 1 << 24 }).catch((e) => {
    throw new Error(`${cmd} failed: ${e.stderr ?? e}`);
  });
  return JSON.parse(r.stdout.trim().split("\n").pop()!);
}

// A 450 KB page (paragraphs and a table under one <h2>), and a small one for the cold start.
const rows = Array.from({ length: 2800 }, (_, i) => `<tr><td>${i}</td><td>Row ${i} of the ledger</td><td>${(i * 3.7).toFixed(2)}</td></tr>`).join("\n");
const paras = Array.from({ length: 2500 }, (_, i) => `<p>Paragraph ${i}: the quick brown fox jumps over the lazy dog, again and again, until the page is long.</p>`).join("\n");
const big = `<!doctype html><html><head><title>Ledger</title></head><body><h2>Ledger</h2>${paras}<table>${rows}</table></body></html>`;
const small = `<!doctype html><html><head><title>Hello</title></head><body><h2>Hello from the bench</h2><p>A small page.</p></body></html>`;
const server = createServer((req, res) => {
  const body = req.url === "/big" ? big : small;
  res.writeHead(200, { "content-type": "text/html; charset=utf-8", "content-length": Buffer.byteLength(body) });
  res.end(body);
});
await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
const site = `http://127.0.0.1:${(server.address() as { port: number }).port}`;

async function browsing() {
  const backend = await Backend.start({
    token: TOKEN,
    env: { PATH: `${WRAPPER_DIR}:${process.env.PATH ?? "/usr/bin:/bin"}`, CDP_PORT: String(await freePort()) },
  });
  const run = toolRunner(backend, TOKEN);
  return { backend, run };
}

try {
  // 1. Runtime.evaluate "1+1".
  const floor: number[] = [];
  const floorCpu: number[] = [];
  const ours: number[] = [];
  const cpu: number[] = [];
  for (let round = 0; round < 2; round++) {
    const fl = await json(FLOOR, [CHROMIUM, String(CALLS), "1+1"]);
    floor.push(fl.p50_us);
    floorCpu.push(fl.cpu_us_per_call);
    const p = await json(PROBE, [CHROMIUM, String(CALLS), "1+1"]);
    ours.push(p.p50_us);
    cpu.push(p.cpu_us_per_call);
  }
  const o = Math.min(...ours);
  const f = Math.min(...floor);
  const c = Math.min(...cpu);
  console.log(
    `Runtime.evaluate "1+1", ${CALLS} calls x 2 rounds: p50 ours ${ours.map((x) => x.toFixed(0)).join("/")} us, floor ${floor.map((x) => x.toFixed(0)).join("/")} us; ` +
      `best rounds ratio ${(o / f).toFixed(3)} (goal <= 1.05), our CPU ${c.toFixed(1)} us per call (goal < 15; the floor's own ${Math.min(...floorCpu).toFixed(1)}): ${o <= 1.05 * f && c < 15 ? "met" : "MISSED"}`,
  );

  // 2. The page's HTML of a 450 KB page.
  const floorPage = await json(FLOOR, [CHROMIUM, String(PAGE_CALLS), HTML_EXPRESSION, `${site}/big`]);
  const probePage = await json(PROBE, [CHROMIUM, String(PAGE_CALLS), HTML_EXPRESSION, `${site}/big`]);
  const b = await browsing();
  let page: number;
  let length = 0;
  try {
    await b.run("chrome_open_url", { url: `${site}/big`, new_tab: false });
    if ((await b.run("chrome_wait_for_page", { wait_for: "load", timeout_seconds: 30 })) !== "Page loaded") throw new Error("the page did not load");
    const times: number[] = [];
    for (let i = 0; i <= PAGE_CALLS; i++) {
      const t = performance.now();
      const html = await b.run("chrome_get_page_content", { format: "html", wait_seconds: 0 });
      if (i > 0) times.push((performance.now() - t) * 1000);
      length = html.length;
      if (!html.includes("<h2>Ledger</h2>")) throw new Error(`not the page: ${html.slice(0, 200)}`);
    }
    page = median(times);
  } finally {
    await b.backend.stop();
    b.backend.cleanup();
  }
  console.log(
    `chrome_get_page_content html of ${(big.length / 1024).toFixed(0)} KB (${length} characters back): p50 ${(page / 1000).toFixed(2)} ms, ` +
      `bare Runtime.evaluate ${(floorPage.p50_us / 1000).toFixed(2)} ms (${floorPage.reply_bytes} bytes; through our connection alone ${(probePage.p50_us / 1000).toFixed(2)} ms), ratio ${(page / floorPage.p50_us).toFixed(2)} (goal <= 1.25): ${page <= 1.25 * floorPage.p50_us ? "met" : "MISSED"}`,
  );

  // 3. Cold start.
  const cold: number[] = [];
  const dump: number[] = [];
  for (let i = 0; i < COLD_RUNS; i++) {
    const s = await browsing();
    try {
      const t = performance.now();
      await s.run("chrome_open_url", { url: `${site}/small`, new_tab: false });
      for (let tries = 0; ; tries++) {
        if ((await s.run("chrome_get_page_content", { format: "html", wait_seconds: 0 })).includes("<h2>Hello from the bench</h2>")) break;
        if (tries > 2000) throw new Error("the page never showed");
      }
      cold.push(performance.now() - t);
    } finally {
      await s.backend.stop();
      s.backend.cleanup();
    }
    const profile = mkdtempSync(join(tmpdir(), "dump-dom-"));
    const t = performance.now();
    // Not a blocking spawn: this process serves the page.
    const r = await promisify(execFile)(join(WRAPPER_DIR, "chromium"), ["--headless=new", `--user-data-dir=${profile}`, "--no-first-run", "--dump-dom", `${site}/small`], { encoding: "utf8", timeout: 60_000 }).catch((e) => ({ stdout: "", stderr: String(e) }));
    dump.push(performance.now() - t);
    rmSync(profile, { recursive: true, force: true });
    if (!r.stdout.includes("<h2>Hello from the bench</h2>")) throw new Error(`reference --dump-dom did not run: ${r.stderr.slice(0, 300)}`);
  }
  console.log(
    `cold start to the page's <h2>, p50 of ${COLD_RUNS}: ours ${median(cold).toFixed(0)} ms, chromium --dump-dom ${median(dump).toFixed(0)} ms, ` +
      `ratio ${(median(cold) / median(dump)).toFixed(2)} (goal <= 1): ${median(cold) <= median(dump) ? "met" : "MISSED"}`,
  );
} finally {
  server.close();
}
