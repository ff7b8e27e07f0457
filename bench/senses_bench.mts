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
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { ROOT } from "../tests/integration/lib/backend.ts";
import { cpuMs, median, sleep, startSensesPage, WebSocket } from "./senses_page.mts";

const RUNS = Number(process.env.SENSES_BENCH_RUNS ?? 20);
const CPU_SECONDS = Number(process.env.SENSES_BENCH_CPU_SECONDS ?? 30);
/** SENSES_BENCH_TRACE=1 prints the page's steps of each opening, in ms after the request. */
const TRACE = !!process.env.SENSES_BENCH_TRACE;

// The page's steps of an opening, as epoch times on the console: the capture, the video's play,
// the picture's drawing and encoding, and the sockets' opening and sense messages.
const TRACE_SCRIPT = `(() => {
  const T = (what) => console.log("[trace] " + (performance.timeOrigin + performance.now()).toFixed(1) + " " + what);
  const md = navigator.mediaDevices;
  const gum = md.getUserMedia.bind(md);
  md.getUserMedia = async (c) => { T("getUserMedia " + JSON.stringify(c)); const s = await gum(c); T("getUserMedia done"); return s; };
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () { T("play"); const p = play.call(this); p.then(() => T("play done"), () => {}); return p; };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...a) { T("draw (readyState " + a[0].readyState + ")"); return draw.apply(this, a); };
  const enc = HTMLCanvasElement.prototype.toDataURL;
  HTMLCanvasElement.prototype.toDataURL = function (...a) { const r = enc.apply(this, a); T("encoded " + r.length); return r; };
  const WS = window.WebSocket;
  window.WebSocket = class extends WS {
    constructor(u, p) {
      super(u, p);
      const path = new URL(u, location.href).pathname;
      T("socket " + path);
      this.addEventListener("open", () => T("socket open " + path));
      this.addEventListener("message", (e) => { if (typeof e.data === "string" && /"(activate_sense|sense_ack)"/.test(e.data)) T(path + " got " + e.data.slice(0, 80)); });
    }
    send(d) {
      const path = new URL(this.url).pathname;
      if (path !== "/ws" || /sense/.test(d)) T(path + " send " + (typeof d === "string" ? d.slice(0, 50) : d.byteLength + " bytes"));
      return super.send(d);
    }
  };
})();`;

const BUILD = process.env.HALVO_BUILD_DIR ?? join(ROOT, "build/release");

/** The floor's CPU (bench/floors/mic_floor.c) over the same stream, the same frames sent raw. */
async function micFloor(block: Buffer, stream: (send: () => void) => Promise<number>) {
  const dir = mkdtempSync(join(tmpdir(), "mic-floor-"));
  try {
    const child = spawn(join(BUILD, "bench/mic_floor"), [dir], { stdio: ["ignore", "pipe", "inherit"] });
    const port = await new Promise<number>((ok, fail) => {
      child.stdout!.once("data", (d: Buffer) => ok(Number(d.toString().trim())));
      child.once("exit", (code) => fail(new Error(`mic_floor exited (${code})`)));
    });
    const sock = connect(port, "127.0.0.1");
    sock.setNoDelay(true);
    await new Promise((ok) => sock.once("connect", ok));
    sock.write("GET /ws/audio HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    await new Promise((ok) => sock.once("data", ok));
    // A binary frame of 256 bytes, masked as a client sends it: 0x82, 126, the length, the key.
    const frame = Buffer.concat([Buffer.from([0x82, 0x80 | 126, 1, 0, 0x12, 0x34, 0x56, 0x78]), block]);
    for (let i = 0; i < block.length; i++) frame[8 + i]! ^= frame[4 + (i & 3)]!;
    const t0 = cpuMs([child.pid!]);
    const sent = await stream(() => sock.write(frame));
    const ms = cpuMs([child.pid!]) - t0;
    sock.end();
    await new Promise((r) => (child.exitCode !== null ? r(null) : child.once("exit", r)));
    return { ms, sent };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const token = "5b".repeat(32);
const harness = await startSensesPage({ token, debug: !!process.env.SENSES_BENCH_DEBUG });
try {
  const { backend, hub, status, tool, open } = harness;
  const backendPort = backend.port;
  /** From the request on /ws to the first stored frame or chunk, polled every 2 ms. */
  const opening = async (sense: "camera" | "audio", page?: Page) => {
    const steps: string[] = [];
    const onConsole = (m: { text(): string }) => void (m.text().startsWith("[trace] ") && steps.push(m.text().slice(8)));
    if (TRACE) page?.on("console", onConsole);
    // Closing the eyes empties the frame store; the chunk count runs on.
    const count = async () => sense === "camera" ? (await status()).camera.frame_count : (await status()).audio.chunks_received;
    const before = await count();
    const stored = async () => (await count()) > before;
    const t0 = performance.now();
    const epoch0 = performance.timeOrigin + t0;
    hub.send(JSON.stringify({ type: "activate_sense_request", sense }));
    for (;;) {
      if (await stored()) {
        const dt = performance.now() - t0;
        if (TRACE) {
          await sleep(50);
          page?.off("console", onConsole);
          const lines = steps.map((l) => `${(Number(l.slice(0, l.indexOf(" "))) - epoch0).toFixed(1).padStart(8)} ${l.slice(l.indexOf(" ") + 1)}`);
          console.log(`${sense} opening ${dt.toFixed(1)} ms:\n${lines.join("\n")}`);
        }
        return dt;
      }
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
  const oursOnce = async (sense: "camera" | "audio") => {
    const page = await open(TRACE ? TRACE_SCRIPT : "");
    const dt = await opening(sense, page);
    await tool("control_sense", { channel_id: sense === "camera" ? "video_camera" : "audio_mic", action: "deactivate" });
    await page.context().close();
    return dt;
  };
  const floorOnce = async (sense: "camera" | "audio") => {
    const bare = await open();
    const dt = await floors[sense](bare);
    await bare.context().close();
    return dt;
  };
  // One sense at a time, ours and the floor taking turns to go first, after a round left out:
  // the browser's first capture of a kind starts its service, and a camera opened just after a
  // page with a microphone closed waits about a second for the audio's teardown (measured here),
  // which a fixed order would charge to one side only.
  for (const sense of ["camera", "audio"] as const) {
    await oursOnce(sense);
    await floorOnce(sense);
    for (let i = 0; i < RUNS; i++) {
      if (i % 2 === 0) {
        results[sense].ours.push(await oursOnce(sense));
        results[sense].floor.push(await floorOnce(sense));
      } else {
        results[sense].floor.push(await floorOnce(sense));
        results[sense].ours.push(await oursOnce(sense));
      }
    }
  }
  for (const sense of RUNS > 0 ? (["camera", "audio"] as const) : []) {
    const ours = median(results[sense].ours);
    const floor = median(results[sense].floor);
    console.log(`${sense === "camera" ? "eyes: request -> first stored frame" : "ears: request -> first stored chunk"}: ` +
      `p50 ${ours.toFixed(0)} ms; floor (getUserMedia -> first ${sense === "camera" ? "picture" : "block"}) p50 ${floor.toFixed(0)} ms; ` +
      `goal <= floor + 150 ms: ${ours <= floor + 150 ? "met" : "MISSED"}`);
  }

  // The backend's CPU: idle, then one stream at real time; then the floor on the same stream.
  const block = Buffer.alloc(256);
  for (let i = 0; i < 128; i++) block.writeInt16LE(Math.round(4000 * Math.sin(i / 5)), i * 2);
  /** Sends `block` every 8 ms of the wall clock for CPU_SECONDS, as a real microphone does. */
  const stream = async (send: () => void) => {
    const start = performance.now();
    let sent = 0;
    while (performance.now() - start < CPU_SECONDS * 1000) {
      // 128 samples at 16 kHz are 8 ms: catch up to the wall clock.
      const due = Math.floor((performance.now() - start) / 8);
      for (; sent < due; sent++) send();
      await sleep(4);
    }
    return sent;
  };
  const backendPid = backend.proc.pid!;
  let t = cpuMs([backendPid]);
  await sleep(CPU_SECONDS * 1000);
  const idle = cpuMs([backendPid]) - t;
  const mic = new WebSocket(`ws://127.0.0.1:${backendPort}/ws/audio?token=${token}`);
  await new Promise((ok, fail) => (mic.once("open", ok), mic.once("error", fail)));
  t = cpuMs([backendPid]);
  const sent = await stream(() => mic.send(block));
  const streaming = cpuMs([backendPid]) - t;
  mic.close();
  const floor = await micFloor(block, stream);
  const perMinute = ((streaming - idle) * 60) / CPU_SECONDS;
  console.log(`open ears, backend: ${(streaming * 60 / CPU_SECONDS).toFixed(0)} ms of CPU a minute streaming, ` +
    `${(idle * 60 / CPU_SECONDS).toFixed(0)} idle: +${perMinute.toFixed(0)} ms a minute (${sent} blocks, ${(((streaming - idle) * 1000) / sent).toFixed(1)} us each); ` +
    `floor (one read per arrival) ${(floor.ms * 60 / CPU_SECONDS).toFixed(0)} ms a minute (${floor.sent} blocks); goal < 150 ms: ${perMinute < 150 ? "met" : "MISSED"}`);

  // The page's CPU, measured with no DevTools client attached (it would be sent every frame):
  // the interface's page with the microphone closed; the same page with the microphone graph
  // the engine builds (echo cancelling and noise suppression, 16 kHz, the worklet, the silent
  // output) and nothing sent (the floor); then the page itself with the microphone open.
  const chrome = await harness.detached();
  try {
    const pageCpu = async () => {
      await sleep(3000);
      const t0 = cpuMs(chrome.pids());
      await sleep(CPU_SECONDS * 1000);
      return cpuMs(chrome.pids()) - t0;
    };
    await chrome.attach(async (_, openPage) => void (await openPage()));
    const closed = await pageCpu();
    await chrome.attach(async (context) => {
      // A text, not a function: this file's compiled functions call a helper the page lacks.
      await context.pages().find((p) => p.url().startsWith("http"))!.evaluate(`(async () => {
        const s = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
        const ctx = new AudioContext({ sampleRate: 16000 });
        await ctx.audioWorklet.addModule("/pcm-processor.js");
        const node = new AudioWorkletNode(ctx, "pcm-processor");
        node.port.onmessage = () => {};
        const gain = ctx.createGain();
        gain.gain.value = 0;
        ctx.createMediaStreamSource(s).connect(node);
        node.connect(gain);
        gain.connect(ctx.destination);
        window.__floorGraph = { s, ctx };
      })()`);
    });
    const graph = await pageCpu();
    await chrome.attach(async (context) => {
      await context.pages().find((p) => p.url().startsWith("http"))!.evaluate(`(async () => {
        const g = window.__floorGraph;
        for (const tr of g.s.getTracks()) tr.stop();
        await g.ctx.close();
      })()`);
    });
    const heard = (await status()).audio.chunks_received;
    hub.send(JSON.stringify({ type: "activate_sense_request", sense: "audio" }));
    for (let i = 0; i < 3000 && (await status()).audio.chunks_received === heard; i++) await sleep(10);
    const opened = await pageCpu();
    const pct = (ms: number) => (ms / CPU_SECONDS / 10).toFixed(2);
    const added = ((opened - closed) / (CPU_SECONDS * 1000)) * 100;
    console.log(`open ears, page: ${pct(opened)} % of a core open, ${pct(closed)} % closed: +${added.toFixed(2)} %; ` +
      `floor (the engine's microphone graph, nothing sent) +${(((graph - closed) / (CPU_SECONDS * 1000)) * 100).toFixed(2)} %; ` +
      `goal < 1 %: ${added < 1 ? "met" : "MISSED"}`);
    await tool("control_sense", { channel_id: "audio_mic", action: "deactivate" });
  } finally {
    await chrome.close();
  }
} finally {
  await harness.close();
}
