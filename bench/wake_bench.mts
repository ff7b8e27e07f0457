// The wake word against the Release backend, each figure beside the recogniser layer alone on
// the same audio in the same run (bench/floors/wake_floor.cpp, the floor).
// - Wake to listening: espeak-ng's "Halvo." (tests/fixtures/wake/halvo.pcm) paced at real time
//   over /ws/audio in the interface's 640-byte blocks, from the block holding the word's last
//   sample to wake_word_detected on /ws (sent once the voice session is unmuted), one connection
//   per round. Goals: the backend's share (whole − floor) under 5 ms p99, the whole under
//   400 ms p50.
// - Idle listening: the backend's CPU with /ws/audio open and the wake word on while room noise
//   plays at real time, against the floor on the same noise at the same time. Goals: at most
//   1.3× the floor and under 0.5 % of a core.
// - End of speech to text: with the ears open (live transcription on the fake speech service,
//   which answers each audio marker of markers.ts at once with its phrase), from the block
//   holding a marker's last byte to the final transcription_update on /ws, the fake's own time
//   (its phrase's send less the receipt of the audio that completed the marker) taken out.
//   Goal: under 10 ms p99; the voice trigger's new_sequence within 1.5 s plus 10 ms.
// - Detection and false-wake rates on the phrase set of tests/fixtures/wake/make.py (10 phrases
//   with the word, 10 without), at the default threshold and at 0.45; no goal.
//   HALVO_BUILD_DIR=build/release bash bench/wake_bench.sh
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { Backend, ROOT } from "../tests/integration/lib/backend.ts";
import { FakeCloud } from "../tests/fakes/cloud/client.ts";
import { markerSamples, s16le } from "../tests/fakes/cloud/src/markers.ts";

const WebSocket = createRequire(join(ROOT, "tests/integration/package.json"))("ws") as typeof import("ws").default;
const BUILD = process.env.HALVO_BUILD_DIR ?? join(ROOT, "build/release");
const FLOOR = join(BUILD, "bench/wake_floor");
const ROUNDS = Number(process.env.WAKE_BENCH_ROUNDS ?? 20);
const IDLE_SECONDS = Number(process.env.WAKE_BENCH_IDLE_SECONDS ?? 300);
const THRESHOLD = "0.45"; // espeak-ng's "Halvo." alone is heard from here on
const TICK_MS = 1000 / Number(process.env.CLK_TCK ?? 100);
const SPEECH_PATH = "/speech/recognition/conversation/cognitiveservices/v1";

const quantile = (xs: number[], q: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))]!;
const fmt = (x: number) => x.toFixed(1);

function cpuMs(pid: number): number {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8");
  const rest = f.slice(f.lastIndexOf(")") + 2).split(" ");
  return (Number(rest[11]) + Number(rest[12])) * TICK_MS;
}

/** The byte just after the word's last sample: the last sample louder than the silence after it. */
function wordEnd(pcm: Buffer): number {
  for (let i = pcm.length - 2; i >= 0; i -= 2) if (Math.abs(pcm.readInt16LE(i)) > 300) return i + 2;
  return pcm.length;
}

/** Room noise: a quiet hum and a low broadband hiss with slow swells, deterministic. */
function roomNoise(seconds: number): Buffer {
  const out = Buffer.alloc(seconds * 32000);
  let seed = 12345;
  const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff) * 2 - 1;
  let low = 0;
  for (let i = 0; i < seconds * 16000; i++) {
    low = 0.97 * low + 0.03 * rand();
    const swell = 1 + 0.5 * Math.sin((2 * Math.PI * i) / (16000 * 7));
    const v = 120 * Math.sin((2 * Math.PI * 50 * i) / 16000) + swell * (60 * rand() + 900 * low);
    out.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v))), 2 * i);
  }
  return out;
}

/** Sends `pcm` at real time in 640-byte blocks; `atBlock(i, late)` is called as block i goes out,
 *  `late` ms after its time. */
async function paced(ws: InstanceType<typeof WebSocket>, pcm: Buffer, atBlock?: (i: number, late: number) => void) {
  const start = performance.now();
  for (let i = 0; i * 640 < pcm.length; i++) {
    const due = start + 20 * i;
    const wait = due - performance.now();
    if (wait > 1) await new Promise((r) => setTimeout(r, wait));
    else while (performance.now() < due) { /* the last millisecond */ }
    ws.send(pcm.subarray(i * 640, (i + 1) * 640));
    atBlock?.(i, performance.now() - due);
  }
}

function open(url: string): Promise<InstanceType<typeof WebSocket>> {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(url);
    ws.on("open", () => ok(ws));
    ws.on("error", fail);
  });
}

const work = mkdtempSync(join(tmpdir(), "wake-bench-"));
const cloud = await FakeCloud.start();
const cfg = await cloud.config();
const token = "b7".repeat(32);
const backend = await Backend.start({
  token,
  env: {
    WAKE_WORD_ENABLED: "true",
    WAKE_WORD_THRESHOLD: THRESHOLD,
    AZURE_SPEECH_KEY: "azure-test-key",
    AZURE_SPEECH_ENDPOINT: cfg.base_url.replace(/^http/, "ws").replace(/\/$/, "") + SPEECH_PATH,
  },
});
try {
  const halvo = readFileSync(join(ROOT, "tests/fixtures/wake/halvo.pcm"));
  const halvoFile = join(work, "halvo.pcm");
  writeFileSync(halvoFile, halvo);
  const end = wordEnd(halvo);
  const endBlock = Math.floor(end / 640);
  const events = await open(`ws://127.0.0.1:${backend.port}/ws?token=${token}`);

  // Wake to listening.
  const whole: number[] = [];
  const lateness: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    const mic = await open(`ws://127.0.0.1:${backend.port}/ws/audio?token=${token}`);
    // The connection's pipeline is set up (engine loaded) before its audio counts.
    const ready = backend.output.split("Listening for wake word").length;
    while (backend.output.split("Listening for wake word").length === ready) await new Promise((r) => setTimeout(r, 5));
    let sentAt = 0;
    const sends: { at: number; late: number }[] = [];
    const heard = new Promise<number>((ok) => {
      const on = (d: Buffer) => {
        if (JSON.parse(d.toString()).type !== "wake_word_detected") return;
        events.off("message", on);
        ok(performance.now());
      };
      events.on("message", on);
    });
    await paced(mic, Buffer.concat([halvo, Buffer.alloc(32000)]), (i, late) => {
      if (i === endBlock) sentAt = performance.now();
      if (i >= endBlock) sends.push({ at: performance.now(), late });
    });
    const at = await Promise.race([heard, new Promise<number>((ok) => setTimeout(() => ok(NaN), 5000))]);
    whole.push(at - sentAt);
    // How much later than the word's block this harness sent the last block before the
    // detection, the one that completed the recogniser's chunk.
    const before = sends.filter((x) => x.at <= at);
    lateness.push(before.length ? before.at(-1)!.late - before[0]!.late : 0);
    mic.close();
    await new Promise((r) => setTimeout(r, 100));
  }
  const floorRun = spawnSync(FLOOR, ["latency", halvoFile, THRESHOLD, String(end), String(ROUNDS)], { encoding: "utf8" });
  if (floorRun.status !== 0) throw new Error(`wake_floor failed: ${floorRun.stderr}`);
  const floor = floorRun.stdout.trim().split("\n").map(Number);
  const missedWhole = whole.filter((x) => !Number.isFinite(x)).length;
  const missedFloor = floor.filter((x) => x > 1e8).length;
  const w = whole.filter(Number.isFinite);
  const f = floor.filter((x) => x < 1e8);
  console.log(`wake to listening (${ROUNDS} rounds, ms from the word's last block; missed: backend ${missedWhole}, floor ${missedFloor}):`);
  console.log(`  backend p50 ${fmt(quantile(w, 0.5))} p99 ${fmt(quantile(w, 0.99))}; floor p50 ${fmt(quantile(f, 0.5))} p99 ${fmt(quantile(f, 0.99))}`);
  console.log(`  backend's share p50 ${fmt(quantile(w, 0.5) - quantile(f, 0.5))} p99 ${fmt(quantile(w, 0.99) - quantile(f, 0.99))} (goal < 5 ms p99); whole p50 goal < 400 ms`);
  const fair = whole.map((x, i) => x - lateness[i]!).filter(Number.isFinite);
  console.log(`  this harness's own lateness in sending the chunk's last block, after the word's: p50 ${fmt(quantile(lateness, 0.5))} max ${fmt(Math.max(...lateness))} ms; ` +
    `backend less it p99 ${fmt(quantile(fair, 0.99))}, share p99 ${fmt(quantile(fair, 0.99) - quantile(f, 0.99))}`);

  // Idle listening.
  const noise = roomNoise(30);
  const noiseFile = join(work, "noise.pcm");
  writeFileSync(noiseFile, noise);
  const mic = await open(`ws://127.0.0.1:${backend.port}/ws/audio?token=${token}`);
  const pid = backend.proc.pid!;
  const floorIdle = new Promise<string>((ok, fail) => {
    const child = spawn(FLOOR, ["cpu", noiseFile, THRESHOLD, String(IDLE_SECONDS)], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout!.on("data", (d: Buffer) => (out += d));
    child.on("exit", (code) => (code === 0 ? ok(out) : fail(new Error(`wake_floor cpu: ${code}`))));
  });
  const cpu0 = cpuMs(pid);
  const t0 = performance.now();
  let wakes = 0;
  const countWakes = (d: Buffer) => { if (JSON.parse(d.toString()).type === "wake_word_detected") wakes++; };
  events.on("message", countWakes);
  const looped = Buffer.alloc(IDLE_SECONDS * 32000);
  for (let at = 0; at < looped.length; at += noise.length) noise.copy(looped, at, 0, Math.min(noise.length, looped.length - at));
  await paced(mic, looped);
  const backendCpu = cpuMs(pid) - cpu0;
  const wall = performance.now() - t0;
  events.off("message", countWakes);
  mic.close();
  const m = /cpu_ms ([\d.]+) wall_ms ([\d.]+) wakes (\d+)/.exec(await floorIdle)!;
  const floorCpu = Number(m[1]);
  console.log(`idle listening (${IDLE_SECONDS} s of room noise at real time):`);
  console.log(`  backend ${fmt((100 * backendCpu) / wall)} % of a core (${wakes} wakes); floor ${fmt((100 * floorCpu) / Number(m[2]))} % (${m[3]} wakes); ratio ${(backendCpu / floorCpu).toFixed(2)} (goal ≤ 1.3, < 0.5 %)`);

  // End of speech to text, on a backend of its own with the wake word off.
  await endOfSpeech();

  // Detection and false-wake rates.
  const phrases = spawnSync("python3", [join(ROOT, "tests/fixtures/wake/make.py"), "--list"], { encoding: "utf8" }).stdout.trim().split("\n");
  const files: { kind: string; text: string; file: string }[] = [];
  phrases.forEach((line, i) => {
    const [kind, text] = line.split("\t") as [string, string];
    const file = join(work, `phrase-${i}.pcm`);
    const made = spawnSync("python3", [join(ROOT, "tests/fixtures/wake/make.py"), file, text]);
    if (made.status !== 0) throw new Error(`make.py failed for ${text}`);
    files.push({ kind, text, file });
  });
  for (const t of ["0.5", THRESHOLD]) {
    const r = spawnSync(FLOOR, ["rates", t, ...files.map((x) => x.file)], { encoding: "utf8" });
    const heard = new Map(r.stdout.trim().split("\n").map((l) => [l.split(" ")[0]!, l.endsWith(" 1")]));
    const hits = files.filter((x) => x.kind === "with" && heard.get(x.file)).length;
    const falses = files.filter((x) => x.kind === "without" && heard.get(x.file));
    console.log(`rates at WAKE_WORD_THRESHOLD ${t}: heard in ${hits} of 10 with the word; falsely in ${falses.length} of 10 without (${falses.map((x) => `"${x.text}"`).join(", ")})`);
  }
} finally {
  await backend.stop();
  backend.cleanup();
  await cloud.stop();
  rmSync(work, { recursive: true, force: true });
}

async function endOfSpeech() {
  const ears = await Backend.start({
    token,
    env: {
      AZURE_SPEECH_KEY: "azure-test-key",
      AZURE_SPEECH_ENDPOINT: cfg.base_url.replace(/^http/, "ws").replace(/\/$/, "") + SPEECH_PATH,
      // A model key, so that a pause after a phrase starts a voice trigger; its model calls stay
      // on the fake.
      OPENAI_API_KEY: "sk-bench",
      OPENAI_BASE_URL: `${cfg.base_url.replace(/\/$/, "")}/v1`,
    },
  });
  try {
    const markers: Record<string, string> = {};
    for (let i = 1; i <= ROUNDS; i++) markers[String(i)] = `Phrase numéro ${i}.`;
    await cloud.svc("speech", "POST", "script", { markers });
    const w = await open(`ws://127.0.0.1:${ears.port}/ws?token=${token}`);
    const finals = new Map<string, number>();
    const triggers: number[] = [];
    w.on("message", (d: Buffer) => {
      const m = JSON.parse(d.toString());
      if (m.type === "transcription_update" && m.is_final) finals.set(m.text, performance.now());
      if (m.type === "new_sequence" && m.source === "voice_trigger") triggers.push(performance.now());
    });
    const mic = await open(`ws://127.0.0.1:${ears.port}/ws/audio?token=${token}`);
    w.send(JSON.stringify({ type: "sense_activated", sense: "audio" }));
    while (!/Azure STT activated/.test(ears.output)) await new Promise((r) => setTimeout(r, 10));
    const noise = roomNoise(2);
    const latencies: number[] = [];
    const sentAt: number[] = [];
    for (let i = 1; i <= ROUNDS; i++) {
      const round = Buffer.concat([noise.subarray(0, 16000), s16le(markerSamples(i)), noise.subarray(0, 64000)]);
      const markerEnd = 16000 + 16;
      let at = 0;
      await paced(mic, round, (b) => { if (b === Math.floor((markerEnd - 1) / 640)) at = performance.now(); });
      sentAt.push(at);
      const text = markers[String(i)]!;
      const got = finals.get(text);
      latencies.push(got === undefined ? NaN : got - at);
    }
    // The fake's own time per phrase: its send less the receipt of the audio message before it.
    const streams = (await cloud.svc("speech", "GET", "streams")).streams as any[];
    const stream = streams.at(-1);
    const own: number[] = [];
    for (const sent of stream.sent.filter((m: any) => m.path === "speech.phrase")) {
      const before = stream.received.filter((r: any) => r.path === "audio" && r.at_ms <= sent.at_ms).at(-1);
      own.push(before ? sent.at_ms - before.at_ms : 0);
    }
    const net = latencies.map((x, i) => x - (own[i] ?? 0)).filter(Number.isFinite);
    const missed = latencies.filter((x) => !Number.isFinite(x)).length;
    console.log(`end of speech to text (${ROUNDS} phrases, ${missed} missed): final line after the marker's block p50 ${fmt(quantile(net, 0.5))} p99 ${fmt(quantile(net, 0.99))} ms, the fake's own time taken out (goal < 10 ms p99)`);
    const delays = triggers.map((t, i) => t - (finals.get(markers[String(i + 1)]!) ?? t));
    if (delays.length)
      console.log(`  voice trigger after the final line: p50 ${fmt(quantile(delays, 0.5))} max ${fmt(Math.max(...delays))} ms over ${delays.length} (goal within 1510 ms)`);
    mic.close();
    w.close();
  } finally {
    await ears.stop();
    ears.cleanup();
  }
}
