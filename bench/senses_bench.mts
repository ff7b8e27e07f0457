// The eyes and ears in Chromium (its fake capture devices) against the Release backend.
// - Opening: from activate_sense_request on /ws to the backend's first stored frame and its
//   first stored chunk, against the page's own getUserMedia to first picture and to first
//   worklet block, measured in the same pages (the floor). Goal: p50 of 20 within the floor
//   plus 150 ms.
// - Open ears' cost: the backend's CPU per minute with one /ws/audio stream at real time
//   (128-sample messages) stored as segments, minus the same backend idle in the same run; goal
//   under 150 ms a minute. The page's added CPU (all of Chromium's processes) with the
//   microphone open against the same page with it closed; goal under 1 % of a core.
//   HALVO_BUILD_DIR=build/release bash bench/senses_bench.sh
import { createRequire } from "node:module";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { Backend, freePort, ROOT } from "../tests/integration/lib/backend.ts";
import { FakeCloud } from "../tests/fakes/cloud/client.ts";
import { bridgeDoubleScript } from "../web-ui/e2e/bridge-double.ts";
import { serveBuild } from "../web-ui/e2e/server.ts";
import { buildPolicy, scriptHashes } from "../web-ui/scripts/policy.mjs";

const { chromium } = createRequire(join(ROOT, "web-ui/package.json"))("playwright-core") as typeof import("playwright-core");
const WebSocket = createRequire(join(ROOT, "tests/integration/package.json"))("ws") as typeof import("ws").default;
const CHROMIUM = process.env.HALVO_CHROMIUM ?? "/usr/bin/chromium";
const DIST = join(ROOT, "web-ui/dist");
const RUNS = Number(process.env.SENSES_BENCH_RUNS ?? 20);
const CPU_SECONDS = Number(process.env.SENSES_BENCH_CPU_SECONDS ?? 30);
const TICK_MS = 1000 / Number(process.env.CLK_TCK ?? 100);

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

/** CPU milliseconds (user + system) of the processes `pids`, from /proc. */
function cpuMs(pids: number[]): number {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const f = readFileSync(`/proc/${pid}/stat`, "utf8");
      const rest = f.slice(f.lastIndexOf(")") + 2).split(" ");
      ticks += Number(rest[11]) + Number(rest[12]);
    } catch {
      /* ended */
    }
  }
  return ticks * TICK_MS;
}

/** `root` and every process below it. */
function tree(root: number): number[] {
  const parent = new Map<number, number>();
  for (const p of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const f = readFileSync(`/proc/${p}/stat`, "utf8");
      parent.set(Number(p), Number(f.slice(f.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      /* ended */
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [c, pp] of parent) if (pp === out[i]) out.push(c);
  return out;
}

async function signIn(backend: Backend, token: string) {
  const headers = { Accept: "application/json", "X-Halvo-Zadaz-Token": token };
  const { url } = (await (await fetch(`${backend.url}/api/halvo/authorize`, { headers })).json()) as { url: string };
  const page = await fetch(url, { redirect: "manual" });
  await fetch(page.headers.get("location")!, { redirect: "manual" });
}

const cloud = await FakeCloud.start();
const token = "5b".repeat(32);
let backend: Backend | undefined;
let browser: Browser | undefined;
let backendPort = 0;
const cfg = await cloud.config();
const hashes = scriptHashes(DIST);
const server = await serveBuild(DIST, await freePort(), () =>
  buildPolicy({ hashes, backendPort, extraConnect: [cfg.base_url, cfg.base_url.replace(/^http/, "ws")] }));
try {
  backend = await Backend.start({ token, env: { ...cfg.env, HALVO_PHONE_EXTRA_CORS_ORIGIN: new URL(server.url).origin } });
  backendPort = backend.port;
  await signIn(backend, token);
  await cloud.insert("accounts", { name: "Bench", email: "bench@example.test", is_personal_account: true, primary_owner_user_id: cfg.default_user_id });
  const headers = { "X-Halvo-Zadaz-Token": token, "Content-Type": "application/json" };
  const status = async () => (await (await fetch(`${backend!.url}/senses/status`, { headers })).json()) as any;
  const tool = (tool_name: string, args: object) =>
    fetch(`${backend!.url}/api/tools/run`, { method: "POST", headers, body: JSON.stringify({ tool_name, args }) });
  const hub = new WebSocket(`ws://127.0.0.1:${backendPort}/ws?token=${token}`);
  await new Promise((ok, fail) => (hub.once("open", ok), hub.once("error", fail)));

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
      "--autoplay-policy=no-user-gesture-required"],
    headless: true,
  });
  const open = async (): Promise<Page> => {
    const context = await browser!.newContext({ viewport: { width: 1280, height: 800 } });
    // tsx compiles this file with esbuild's name keeping, whose helper the page must have too.
    await context.addInitScript({ content: `var __name = (f) => f;\n${bridgeDoubleScript({ backendUrl: backend!.url, token })}` });
    const page = await context.newPage();
    if (process.env.SENSES_BENCH_DEBUG) page.on("console", (m) => console.log("page:", m.text().slice(0, 200)));
    const connected = page.waitForEvent("console", { predicate: (m) => m.text().includes("[ws] OPEN"), timeout: 120_000 });
    await page.goto(`${server.url}/?backend_port=${backendPort}`);
    await connected;
    await page.getByTestId("sidebar").waitFor({ timeout: 120_000 });
    return page;
  };
  /** From the request on /ws to the first stored frame or chunk, polled every 2 ms. */
  const opening = async (sense: "camera" | "audio") => {
    // Closing the eyes empties the frame store; the chunk count runs on.
    const count = async () => sense === "camera" ? (await status()).camera.frame_count : (await status()).audio.chunks_received;
    const before = await count();
    const stored = async () => (await count()) > before;
    const t0 = performance.now();
    hub.send(JSON.stringify({ type: "activate_sense_request", sense }));
    for (;;) {
      if (await stored()) return performance.now() - t0;
      if (performance.now() - t0 > 120_000) throw new Error(`${sense}: nothing stored after 120 s`);
      await sleep(2);
    }
  };
  const floors = {
    camera: (page: Page) => page.evaluate(async () => {
      const t0 = performance.now();
      const s = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 } });
      const v = document.createElement("video");
      v.muted = true;
      v.srcObject = s;
      await v.play();
      await new Promise((r) => v.requestVideoFrameCallback(() => r(null)));
      const dt = performance.now() - t0;
      s.getTracks().forEach((t) => t.stop());
      return dt;
    }),
    audio: (page: Page) => page.evaluate(async () => {
      const t0 = performance.now();
      const s = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
      const ctx = new AudioContext({ sampleRate: 16000 });
      await ctx.audioWorklet.addModule("/pcm-processor.js");
      const node = new AudioWorkletNode(ctx, "pcm-processor");
      const first = new Promise((r) => (node.port.onmessage = () => r(null)));
      ctx.createMediaStreamSource(s).connect(node);
      await first;
      const dt = performance.now() - t0;
      s.getTracks().forEach((t) => t.stop());
      await ctx.close();
      return dt;
    }),
  };

  const results = { camera: { ours: [] as number[], floor: [] as number[] }, audio: { ours: [] as number[], floor: [] as number[] } };
  for (let i = 0; i < RUNS; i++) {
    for (const sense of ["camera", "audio"] as const) {
      const page = await open();
      results[sense].ours.push(await opening(sense));
      await tool("control_sense", { channel_id: sense === "camera" ? "video_camera" : "audio_mic", action: "deactivate" });
      await page.context().close();
      const bare = await open();
      results[sense].floor.push(await floors[sense](bare));
      await bare.context().close();
    }
  }
  for (const sense of ["camera", "audio"] as const) {
    const ours = median(results[sense].ours);
    const floor = median(results[sense].floor);
    console.log(`${sense === "camera" ? "eyes: request -> first stored frame" : "ears: request -> first stored chunk"}: ` +
      `p50 ${ours.toFixed(0)} ms; floor (getUserMedia -> first ${sense === "camera" ? "picture" : "block"}) p50 ${floor.toFixed(0)} ms; ` +
      `goal <= floor + 150 ms: ${ours <= floor + 150 ? "met" : "MISSED"}`);
  }

  // The backend's CPU: idle, then one stream at real time.
  const backendPid = backend.proc.pid!;
  let t = cpuMs([backendPid]);
  await sleep(CPU_SECONDS * 1000);
  const idle = cpuMs([backendPid]) - t;
  const mic = new WebSocket(`ws://127.0.0.1:${backendPort}/ws/audio?token=${token}`);
  await new Promise((ok, fail) => (mic.once("open", ok), mic.once("error", fail)));
  const block = Buffer.alloc(256);
  for (let i = 0; i < 128; i++) block.writeInt16LE(Math.round(4000 * Math.sin(i / 5)), i * 2);
  t = cpuMs([backendPid]);
  const start = performance.now();
  let sent = 0;
  while (performance.now() - start < CPU_SECONDS * 1000) {
    // 128 samples at 16 kHz are 8 ms: catch up to the wall clock, as a real microphone does.
    const due = Math.floor((performance.now() - start) / 8);
    for (; sent < due; sent++) mic.send(block);
    await sleep(4);
  }
  const streaming = cpuMs([backendPid]) - t;
  mic.close();
  const perMinute = ((streaming - idle) * 60) / CPU_SECONDS;
  console.log(`open ears, backend: ${(streaming * 60 / CPU_SECONDS).toFixed(0)} ms of CPU a minute streaming, ` +
    `${(idle * 60 / CPU_SECONDS).toFixed(0)} idle: +${perMinute.toFixed(0)} ms a minute (${sent} blocks); goal < 150 ms: ${perMinute < 150 ? "met" : "MISSED"}`);

  // The page's CPU: the same page with the microphone closed, then open.
  const page = await open();
  const chromiumPids = () => tree(process.pid).filter((p) => {
    try {
      return /chromium/.test(readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0")[0]!);
    } catch {
      return false;
    }
  });
  await sleep(3000);
  t = cpuMs(chromiumPids());
  await sleep(CPU_SECONDS * 1000);
  const closed = cpuMs(chromiumPids()) - t;
  hub.send(JSON.stringify({ type: "activate_sense_request", sense: "audio" }));
  const heard = (await status()).audio.chunks_received;
  for (let i = 0; i < 3000 && (await status()).audio.chunks_received === heard; i++) await sleep(10);
  await sleep(2000);
  t = cpuMs(chromiumPids());
  await sleep(CPU_SECONDS * 1000);
  const opened = cpuMs(chromiumPids()) - t;
  const added = ((opened - closed) / (CPU_SECONDS * 1000)) * 100;
  console.log(`open ears, page: ${(opened / CPU_SECONDS / 10).toFixed(2)} % of a core open, ${(closed / CPU_SECONDS / 10).toFixed(2)} % closed: ` +
    `+${added.toFixed(2)} %; goal < 1 %: ${added < 1 ? "met" : "MISSED"}`);
  await page.context().close();
  hub.close();
} finally {
  await browser?.close();
  await server.close();
  await backend?.stop();
  backend?.cleanup();
  await cloud.stop();
}
