// The wake word in the real program: halvo-phone under Xvfb on its real backend, signed in
// against the fake cloud, its microphone the default source of a private PulseAudio daemon (a
// null sink's monitor, remapped) into which pacat plays espeak-ng's French "Halvo." again and
// again. Once the main window streams the microphone, every window hears wake_word_detected.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, ChildProcess } from "node:child_process";
import { once } from "node:events";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { freePort, ROOT } from "../lib/backend.ts";
import {
  appBin, backendBin, build, children, cloud, env, missing, setUp, signedInData, stopChild, tearDown, waitFor, work,
} from "../lib/desktop-call.ts";

let app: ChildProcess | undefined;
let log = "";

before(async () => {
  await setUp();
  if (missing.length) return;
  const sink = spawnSync("pactl", ["load-module", "module-null-sink", "sink_name=wake_mic", "rate=48000", "channels=1"],
    { env, encoding: "utf8" });
  assert.equal(sink.status, 0, sink.stderr);
  // The web engine lists no monitor sources among its microphones: the monitor is remapped as one.
  const room = spawnSync("pactl", ["load-module", "module-remap-source", "master=wake_mic.monitor",
    "source_name=wake_room", "channels=1"], { env, encoding: "utf8" });
  assert.equal(room.status, 0, room.stderr);
  assert.equal(spawnSync("pactl", ["set-default-source", "wake_room"], { env }).status, 0);
  const wav = join(work, "halvo.wav");
  const made = spawnSync("espeak-ng", ["-v", "fr", "-w", wav, "Halvo."], { encoding: "utf8" });
  assert.equal(made.status, 0, made.stderr);
  // espeak-ng writes 22,050 Hz mono s16 WAV: the word, again and again, two seconds apart.
  const samples = readFileSync(wav).subarray(44);
  const pause = Buffer.alloc(22050 * 2 * 2);
  writeFileSync(join(work, "halvo.raw"), Buffer.concat(Array(120).fill(Buffer.concat([samples, pause]))));
  const player = spawn("pacat", ["--playback", "--raw", "--format=s16le", "--rate=22050", "--channels=1",
    "--latency-msec=20", "-d", "wake_mic", join(work, "halvo.raw")], { env, stdio: "ignore" });
  children.push(player);
});
after(async () => {
  if (app) await stopChild(app);
  await tearDown();
});

const fail = (what: string) => {
  writeFileSync(join(build, "desktop-wake-word.log"), log);  // the whole of it, for a failed run
  return `${what}\n--- halvo-phone (whole in ${join(build, "desktop-wake-word.log")}):\n${log.slice(-6000)}`;
};

test("the room's \"Halvo.\" through the main window's microphone wakes every window", async () => {
  assert.deepEqual(missing, [], `the desktop wake word needs: ${missing.join(", ")}`);
  const cfg = await cloud.config();
  const base = (cfg.remote_base_url ?? cfg.base_url).replace(/\/$/, "");
  const data = await signedInData("wake");
  const port = await freePort();
  app = spawn(appBin, [], {
    env: {
      ...env,
      XDG_DATA_HOME: join(work, "xdg-wake"),
      HALVO_PHONE_RESOURCE_DIR: join(work, "none"),
      HALVO_PHONE_BACKEND_BIN: backendBin,
      HALVO_PHONE_BACKEND_PORT: String(port),
      HALVO_PHONE_DATA_PATH: join(data, "data"),
      HALVO_PHONE_ENV_FILE: join(data, ".env"),
      HALVO_PHONE_TEST_PAGE_SCRIPTS: join(ROOT, "tests/e2e/senses-probe.js"),
      WAKE_WORD_ENABLED: "true",
      // espeak-ng's "Halvo." is heard from this threshold on (README: the English model).
      WAKE_WORD_THRESHOLD: "0.45",
      AZURE_SPEECH_ENDPOINT: base.replace(/^http/, "ws") + "/speech/recognition/conversation/cognitiveservices/v1",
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

  // A window of our own on the event socket, then the request to open the ears.
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`);
  await once(ws, "open");
  const wake = new Promise<void>((ok) => ws.on("message", (d) => {
    if (JSON.parse(d.toString()).type === "wake_word_detected") ok();
  }));
  ws.send(JSON.stringify({ type: "activate_sense_request", sense: "audio" }));
  const heard = await Promise.race([wake.then(() => true), new Promise<boolean>((ok) => setTimeout(() => ok(false), 120_000))]);
  ws.close();
  assert.ok(heard, fail("no wake_word_detected within 120 s of the ears opening"));
  await stopChild(app);
  app = undefined;
});
