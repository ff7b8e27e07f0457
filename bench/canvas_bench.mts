// The canvas and the conversation store under load, in both engines.
// - Canvas update to the window: bench/canvas-probe.js, in the main window, has the backend put
//   a page of about 200 KB on the canvas, then asks for a chat turn whose scripted model moves
//   through a deck (the tool routes keep no canvas between calls), and measures from the
//   message's arrival at the page's socket to the canvas host's "shown"; the reference in the
//   same run is that arrival plus one animation frame. In Chromium (the production build served
//   with its policies, the bridge double) and in halvo-phone-bench under Xvfb. Goals: an update
//   within 2 frames (33 ms) of its arrival at p50 and 50 ms at p99; a navigation within one
//   frame plus 5 ms.
// - Streaming into the store (Chromium): 5,000 sequence_chunk messages of 40 characters into one
//   voice sequence, sent to the page by the test in place of the backend's socket, in batches of
//   500; the page's main-thread time per chunk against the same messages under a type that no
//   handler takes, in the same run. Goals: at most 3 times, and under 0.2 ms per chunk at the
//   5,000th.
//   HALVO_BUILD_DIR=build/release bash bench/canvas_bench.sh
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import type { Browser, Page, WebSocketRoute } from "playwright-core";
import { Backend, freePort, ROOT } from "../tests/integration/lib/backend.ts";
import { FakeCloud } from "../tests/fakes/cloud/client.ts";
import {
  build, children, cloud as desktopCloud, missing, programEnv, setUp, signedInData, stopChild, tearDown, waitFor, xdotool,
} from "../tests/integration/lib/desktop-call.ts";
import { bridgeDoubleScript } from "../web-ui/e2e/bridge-double.ts";
import { serveBuild } from "../web-ui/e2e/server.ts";
import { buildPolicy, scriptHashes } from "../web-ui/scripts/policy.mjs";

const { chromium } = createRequire(join(ROOT, "web-ui/package.json"))("playwright-core") as typeof import("playwright-core");
const CHROMIUM = process.env.HALVO_CHROMIUM ?? "/usr/bin/chromium";
const DIST = join(ROOT, "web-ui/dist");
const PROBE = join(ROOT, "bench/canvas-probe.js");
const CHUNKS = 5000;
const BATCH = 500;
const CHUNK = "0123456789abcdefghijklmnopqrstuvwxyzABCD"; // 40 characters
// The deck's turn (bench/canvas-probe.js asks it): the model opens a slides canvas, adds three
// slides, then moves to slide i % 3 one step at a time, each step's answer PACE_MS after the
// last tool result so that each navigation is shown before the next comes; the probe drops the
// first WARM.
const DECK_TURN = "canvas-bench-deck";
const WARM = 3;
const NAVIGATIONS = Number(process.env.CANVAS_BENCH_NAVIGATIONS ?? 40);
const PACE_MS = 300;

function deckReplies(): object[] {
  const call = (id: string, name: string, args: object) => ({ id, name, arguments: args });
  const slides = [0, 1, 2].map((i) => call(`s${i}`, "canvas_add_slide", { title: `Slide ${i}`, content: `<p>${"point ".repeat(200)}</p>` }));
  return [
    { match: DECK_TURN, tool_calls: [call("d0", "canvas_open", { type: "slides", title: "Deck" }), ...slides] },
    ...Array.from({ length: WARM + NAVIGATIONS }, (_, i) => ({
      match: DECK_TURN, delay_ms: [PACE_MS], tool_calls: [call(`n${i}`, "canvas_navigate", { slide: i % 3 })],
    })),
    { match: DECK_TURN, content: "Deck done." },
  ];
}

const pct = (sorted: number[], q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
const summary = (l: number[]) => {
  const s = [...l].sort((a, b) => a - b);
  return `p50 ${pct(s, 0.5).toFixed(1)} ms, p99 ${pct(s, 0.99).toFixed(1)} ms`;
};

/** The probe's "[bench] canvas" lines of one engine, printed against the reference. */
function report(engine: string, lines: string[]) {
  for (const kind of ["update", "navigate"]) {
    const rows = lines.map((l) => /\[bench\] canvas (\w+) ([0-9.]+) ([0-9.]+)/.exec(l)).filter((m) => m && m[1] === kind) as RegExpExecArray[];
    if (!rows.length) throw new Error(`${engine}: no ${kind} measured`);
    const shown = rows.map((m) => Number(m[2]));
    const reference = rows.map((m) => Number(m[3]));
    const goal = kind === "update" ? "goal p50 ≤ 33 ms, p99 ≤ 50 ms" : "goal ≤ one frame + 5 ms";
    console.log(`  ${engine}, ${kind === "update" ? "a 200 KB page" : "a slide"} (${rows.length}): arrival -> shown ${summary(shown)}; ` +
      `arrival -> next frame ${summary(reference)} (${goal})`);
  }
}

// The floor of an update and of a navigation in Chromium: the same 200 KB page (as the probe
// makes it) and a slide-sized one set as the srcdoc of a sandboxed frame of a bare page, from
// the assignment to the first animation frame after the frame's load, as the canvas host
// answers "shown". A string, so that the compiler's helpers stay out of the page.
const FLOOR_SCRIPT = `(async () => {
  const f = document.getElementById("f");
  const big = (i) => {
    const rows = [];
    for (let k = 0; rows.length * 100 < 200000; k++) rows.push("<p>Row " + k + " of page " + i + ": " + "lorem ipsum dolor sit amet ".repeat(3) + "</p>");
    return '<!DOCTYPE html><html><body style="background:#101820;color:#eee">' + rows.join("") + "</body></html>";
  };
  const slide = (i) => "<!DOCTYPE html><html><body><h1>Slide " + i + "</h1><p>" + "point ".repeat(200) + "</p></body></html>";
  const times = async (make) => {
    const out = [];
    for (let i = 0; i < 63; i++) {
      const html = make(i);
      const t = performance.now();
      await new Promise((done) => {
        f.onload = () => requestAnimationFrame(() => setTimeout(done, 0));
        f.srcdoc = html;
      });
      if (i >= 3) out.push(performance.now() - t);
    }
    return out;
  };
  return { update: await times(big), navigate: await times(slide) };
})()`;

async function chromiumFloor(browser: Browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.setContent('<iframe id="f" sandbox="allow-scripts" style="width:640px;height:760px;border:0"></iframe>');
  const { update, navigate } = (await page.evaluate(FLOOR_SCRIPT)) as { update: number[]; navigate: number[] };
  console.log(`  Chromium floor, a bare page's sandboxed frame given the same documents as srcdoc, assignment -> frame after load: ` +
    `200 KB page ${summary(update)}; a slide ${summary(navigate)}`);
  await context.close();
}

/** Signs a backend in through the fake's sign-in page, as the fake's own user. */
async function signIn(backend: Backend, token: string) {
  const headers = { Accept: "application/json", "X-Halvo-Zadaz-Token": token };
  const { url } = (await (await fetch(`${backend.url}/api/halvo/authorize`, { headers })).json()) as { url: string };
  const page = await fetch(url, { redirect: "manual" });
  await fetch(page.headers.get("location")!, { redirect: "manual" });
}

async function chromiumRuns() {
  const cloud = await FakeCloud.start();
  const token = "be".repeat(32);
  let backend: Backend | undefined;
  let browser: Browser | undefined;
  const server = await serveBuild(DIST, await freePort(), (url) => policy(url));
  let backendPort = 0;
  const cfg = await cloud.config();
  const hashes = scriptHashes(DIST);
  const policy = (_url: string) => buildPolicy({ hashes, backendPort, extraConnect: [cfg.base_url, cfg.base_url.replace(/^http/, "ws")] });
  try {
    backend = await Backend.start({ token, env: { ...cfg.env, HALVO_PHONE_EXTRA_CORS_ORIGIN: new URL(server.url).origin } });
    backendPort = backend.port;
    await signIn(backend, token);
    await cloud.insert("accounts", { name: "Bench", email: "bench@example.test", is_personal_account: true, primary_owner_user_id: (await cloud.config()).default_user_id });
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      headless: true,
    });
    const open = async (probe: boolean, socket?: (ws: WebSocketRoute) => void): Promise<Page> => {
      const context = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
      // tsx compiles the double's source with esbuild's name helper; the page needs one too.
      await context.addInitScript({ content: `var __name = (f) => f;\n${bridgeDoubleScript({ backendUrl: backend!.url, token })}` });
      if (probe) await context.addInitScript({ path: PROBE });
      const page = await context.newPage();
      if (socket) await page.routeWebSocket(/\/ws(\?|$)/, socket);
      await page.goto(server.url);
      return page;
    };

    await cloud.chat(...deckReplies());
    const lines: string[] = [];
    const said: string[] = []; // the page's other console lines and errors, shown if it fails
    const canvasPage = await open(true);
    let progress = Date.now();
    canvasPage.on("console", (m) => {
      if (m.text().startsWith("[bench] canvas")) {
        lines.push(m.text());
        progress = Date.now();
      } else said.push(m.text());
    });
    canvasPage.on("pageerror", (e) => said.push(`page error: ${e.message}`));
    // Until the probe is done, as long as it measures something at least every minute.
    await waitFor(async () => {
      if (lines.some((l) => l === "[bench] canvas done" || l.startsWith("[bench] canvas failed"))) return true;
      if (Date.now() - progress > 60_000) {
        throw new Error(`the canvas probe stopped after ${lines.length} lines (last: ${lines.slice(-3).join(" / ")}); the page said:\n${said.slice(-40).join("\n")}`);
      }
      return false;
    }, 600);
    if (lines.some((l) => l.startsWith("[bench] canvas failed"))) throw new Error(lines.join("\n"));
    report("Chromium", lines);
    await canvasPage.context().close();
    await chromiumFloor(browser);

    // Streaming: the page's socket is ours. Each batch ends with a notification, whose toast
    // says the page has taken the batch in; the same in both runs.
    let route: WebSocketRoute | undefined;
    const page = await open(false, (ws) => {
      ws.connectToServer();
      route = ws;
    });
    await page.getByTestId("sidebar").waitFor({ timeout: 60_000 });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const taskMs = async () => {
      const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: Array<{ name: string; value: number }> };
      return metrics.find((m) => m.name === "TaskDuration")!.value * 1000;
    };
    const idle = () => page.evaluate(() => new Promise((r) => requestIdleCallback(() => r(null), { timeout: 2000 })));
    const send = (m: object) => route!.send(JSON.stringify(m));
    let batchNo = 0;
    const stream = async (type: string, sequence: string) => {
      const perChunk: number[] = [];
      for (let sent = 0; sent < CHUNKS; sent += BATCH) {
        await idle();
        const before = await taskMs();
        for (let i = 0; i < BATCH; i++) send({ type, sequence_id: sequence, chunk: CHUNK });
        const title = `bench batch ${++batchNo}`;
        send({ type: "notification", title, message: "taken in", level: "info" });
        await page.getByText(title, { exact: true }).waitFor({ timeout: 120_000 });
        await idle();
        perChunk.push(((await taskMs()) - before) / BATCH);
      }
      return perChunk;
    };
    send({ type: "new_sequence", sequence_id: "bench-seq", message: "bench", source: "voice", is_new: true, force_new: false });
    await page.waitForTimeout(500);
    const bare = await stream("bench_unhandled", "bench-seq");
    const store = await stream("sequence_chunk", "bench-seq");
    const bareMean = bare.reduce((a, b) => a + b, 0) / bare.length;
    const storeMean = store.reduce((a, b) => a + b, 0) / store.length;
    const last = store.at(-1)!;
    console.log(`  Chromium, ${CHUNKS} sequence chunks of ${CHUNK.length} characters into one voice sequence, main-thread time per chunk:`);
    console.log(`    into the store ${storeMean.toFixed(3)} ms (batches of ${BATCH}: ${store.map((v) => v.toFixed(3)).join(" ")})`);
    console.log(`    with no handler ${bareMean.toFixed(3)} ms (${bare.map((v) => v.toFixed(3)).join(" ")})`);
    console.log(`    ratio ${(storeMean / bareMean).toFixed(2)} (goal ≤ 3); at the ${CHUNKS}th ${last.toFixed(3)} ms (goal < 0.2 ms)`);
  } finally {
    await browser?.close();
    await server.close();
    await backend?.stop();
    backend?.cleanup();
    await cloud.stop();
  }
}

async function desktopRun() {
  if (missing.length) throw new Error(`missing: ${missing.join(", ")}`);
  const program = [join(build, "src/halvo-phone-bench"), join(build, "src/halvo-phone")].find((f) => existsSync(f))!;
  await setUp();
  try {
    const data = await signedInData("canvas");
    await desktopCloud.chat(...deckReplies());
    const port = await freePort();
    let err = "";
    const app = spawn(program, [], {
      env: programEnv(data, port, { HALVO_PHONE_TEST_PAGE_SCRIPTS: PROBE }),
      stdio: ["ignore", "ignore", "pipe"],
    });
    children.push(app);
    app.stderr!.on("data", (d) => (err += d.toString()));
    await waitFor(async () => xdotool("search", "--onlyvisible", "--pid", String(app.pid)).split("\n")[0], 120);
    await waitFor(async () => /\[bench\] canvas (done|failed)/.test(err), 600).catch(() => {
      throw new Error(`the canvas probe did not finish in the program; it said:\n${err.split("\n").slice(-30).join("\n")}`);
    });
    const lines = err.split("\n").filter((l) => l.includes("[bench] canvas"));
    if (lines.some((l) => l.includes("canvas failed"))) throw new Error(lines.join("\n"));
    report(`WebKitGTK (${program.endsWith("-bench") ? "halvo-phone-bench" : "halvo-phone"})`, lines.map((l) => l.slice(l.indexOf("[bench]"))));
    await stopChild(app);
  } finally {
    await tearDown();
  }
}

async function main() {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`no production build in ${DIST}`);
  console.log(`canvas_bench: ${build}, load average ${loadavg()[0]!.toFixed(1)}`);
  await chromiumRuns();
  await desktopRun();
}

main().catch((e) => {
  console.error("canvas_bench failed:", e);
  process.exit(1);
});
