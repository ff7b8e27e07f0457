// The senses in the real program: halvo-phone under Xvfb on its real backend, signed in against
// the fake cloud, its microphone the default source of a private PulseAudio daemon (a null
// sink's monitor, remapped, with espeak-ng speech written to the sink by pacat). A request to open the
// ears on the event socket opens exactly one microphone socket, from the main window, and the
// speech reaches the backend's segment file; its media sources take the spoken replies' MP3.
// With the web engine's stand-in devices, a request to open the eyes brings camera frames.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, ChildProcess } from "node:child_process";
import { once } from "node:events";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { freePort, ROOT } from "../lib/backend.ts";
import {
  appBin, backendBin, build, children, env, missing, setUp, signedInData, stopChild, tearDown, waitFor, work,
} from "../lib/desktop-call.ts";

const SPEECH = "The assistant is listening to the room.";
let app: ChildProcess | undefined;
let log = "";

before(async () => {
  await setUp();
  if (missing.length) return;
  // The microphone: a null sink of its own, whose monitor is the default source, playing speech.
  const sink = spawnSync("pactl", ["load-module", "module-null-sink", "sink_name=senses_mic", "rate=48000", "channels=1"],
    { env, encoding: "utf8" });
  assert.equal(sink.status, 0, sink.stderr);
  // The web engine lists no monitor sources among its microphones: the monitor is remapped as one.
  const room = spawnSync("pactl", ["load-module", "module-remap-source", "master=senses_mic.monitor",
    "source_name=senses_room", "channels=1"], { env, encoding: "utf8" });
  assert.equal(room.status, 0, room.stderr);
  assert.equal(spawnSync("pactl", ["set-default-source", "senses_room"], { env }).status, 0);
  const wav = join(work, "speech.wav");
  const made = spawnSync("espeak-ng", ["-w", wav, SPEECH], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  // espeak-ng writes 22,050 Hz mono s16 WAV: its samples, again and again with a pause between.
  const samples = readFileSync(wav).subarray(44);
  const pause = Buffer.alloc(22050 / 2 * 2);
  writeFileSync(join(work, "speech.raw"), Buffer.concat(Array(60).fill(Buffer.concat([samples, pause]))));
  const player = spawn("pacat", ["--playback", "--raw", "--format=s16le", "--rate=22050", "--channels=1",
    "--latency-msec=20", "-d", "senses_mic", join(work, "speech.raw")], { env, stdio: "ignore" });
  children.push(player);
});
after(async () => {
  if (app) await stopChild(app);
  await tearDown();
});

/** Starts the program on the data folder `data`; its standard output and error go to `log`. */
async function launch(data: string, extra: Record<string, string> = {}) {
  const port = await freePort();
  log = "";
  app = spawn(appBin, [], {
    env: {
      ...env,
      XDG_DATA_HOME: join(work, "xdg-senses"),
      HALVO_PHONE_RESOURCE_DIR: join(work, "none"),
      HALVO_PHONE_BACKEND_BIN: backendBin,
      HALVO_PHONE_BACKEND_PORT: String(port),
      HALVO_PHONE_DATA_PATH: join(data, "data"),
      HALVO_PHONE_ENV_FILE: join(data, ".env"),
      HALVO_PHONE_TEST_PAGE_SCRIPTS: join(ROOT, "tests/e2e/senses-probe.js"),
      ...extra,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  app.stdout!.on("data", (d) => (log += d.toString()));
  app.stderr!.on("data", (d) => (log += d.toString()));
  await waitFor(async () => log.includes(`Backend ready on port ${port}`), 120).catch(() =>
    assert.fail(fail("the backend did not become ready")));
  const backendPid = Number(/Backend process started \(PID: (\d+)\)/.exec(log)![1]);
  const token = readFileSync(`/proc/${backendPid}/environ`, "utf8")
    .split("\0").find((l) => l.startsWith("HALVO_PHONE_BACKEND_TOKEN="))!.split("=")[1]!;
  await waitFor(async () => log.includes("[probe] event-socket open main"), 120).catch(() =>
    assert.fail(fail("the main window's event socket did not open")));
  return { url: `http://127.0.0.1:${port}`, token };
}

const fail = (what: string) => {
  writeFileSync(join(build, "desktop-senses.log"), log);  // the whole of it, for a failed run
  return `${what}\n--- halvo-phone (whole in ${join(build, "desktop-senses.log")}):\n${log.slice(-6000)}`;
};
const probeLines = (kind: string) => [...log.matchAll(new RegExp(`\\[probe\\] ${kind} ([^\\n]*)`, "g"))].map((m) => m[1]!.trim());

/** Asks every window to open a sense, as the assistant's other windows do on the event socket. */
async function requestSense(backend: { url: string; token: string }, sense: string) {
  const ws = new WebSocket(`${backend.url.replace("http", "ws")}/ws?token=${backend.token}`);
  await once(ws, "open");
  ws.send(JSON.stringify({ type: "activate_sense_request", sense }));
  ws.close();
}

async function status(backend: { url: string; token: string }) {
  const r = await fetch(`${backend.url}/senses/status`, { headers: { "X-Halvo-Zadaz-Token": backend.token } });
  return (await r.json()) as any;
}

async function closeSense(backend: { url: string; token: string }, channel_id: string) {
  await fetch(`${backend.url}/api/tools/run`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": backend.token, "Content-Type": "application/json" },
    body: JSON.stringify({ tool_name: "control_sense", args: { channel_id, action: "deactivate" } }),
  });
}

test("the main window alone opens the microphone, and the room's speech reaches the segment file", async () => {
  assert.deepEqual(missing, [], `the desktop senses need: ${missing.join(", ")}`);
  const data = await signedInData("senses");
  const backend = await launch(data);
  await requestSense(backend, "audio");
  await waitFor(async () => (await status(backend)).audio.chunks_received > 300, 120).catch(async () =>
    assert.fail(fail(`no audio reached the backend: ${JSON.stringify((await status(backend)).audio)}`)));
  assert.deepEqual(probeLines("sense-socket"), ["audio main"], fail("one microphone socket, from the main window"));

  await closeSense(backend, "audio_mic");
  const dir = join(data, "data", "media", "audio_segments");
  const segment = await waitFor(async () => {
    const files = existsSync(dir) ? readdirSync(dir).filter((f) => f.startsWith("segment_")) : [];
    return files.length > 0 && join(dir, files.at(-1)!);
  }, 60).catch(() => assert.fail(fail("no segment file was written")));
  const pcm = readFileSync(segment);
  let peak = 0;
  for (let i = 0; i + 1 < pcm.length; i += 2) peak = Math.max(peak, Math.abs(pcm.readInt16LE(i)));
  assert.ok(pcm.length >= 300 * 256, `a segment of ${pcm.length} bytes`);
  assert.ok(peak > 1000, `the segment holds speech, not silence (peak ${peak})`);

  // The web engine plays the spoken replies' MP3 stream.
  assert.ok(probeLines("mse-mpeg").includes("main true"), fail("MediaSource takes audio/mpeg in the main window"));
  await stopChild(app!);
  app = undefined;
});

test("with the web engine's stand-in camera, a request to open the eyes brings frames", async () => {
  assert.deepEqual(missing, [], `the desktop senses need: ${missing.join(", ")}`);
  const data = await signedInData("senses-camera");
  const backend = await launch(data, { HALVO_PHONE_TEST_MOCK_CAPTURE: "1" });
  await requestSense(backend, "camera");
  const dir = join(data, "data", "media", "camera_frames");
  const frames = () => (existsSync(dir) ? readdirSync(dir).filter((f) => f.startsWith("frame_")) : []);
  await waitFor(async () => frames().length >= 2, 120).catch(async () =>
    assert.fail(fail(`no camera frames: ${JSON.stringify((await status(backend)).camera)}`)));
  const jpeg = readFileSync(join(dir, frames()[0]!));
  assert.deepEqual([...jpeg.subarray(0, 2)], [0xff, 0xd8], "a JPEG frame");
  assert.equal((await status(backend)).camera.active, true);
  assert.deepEqual(probeLines("sense-socket"), ["camera main"], fail("one camera socket, from the main window"));
  await closeSense(backend, "video_camera");
  await stopChild(app!);
  app = undefined;
});
