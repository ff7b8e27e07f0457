// A recorded call end to end: the real halvo-phone under Xvfb starts its real backend, signed
// in against the fake cloud; the meeting recording is started from the page through the command
// bridge and records from a private PulseAudio daemon (a tone on the system side, another on the
// microphone's source); the backend relays both streams to the fake's dictation socket, and the
// fake's scripted transcripts come back on the backend's event hub for the meeting.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, ChildProcess } from "node:child_process";
import { randomUUID } from "node:crypto";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "ws";
import { ROOT, freePort } from "../lib/backend.ts";
import { FakeCloud, until } from "../../fakes/cloud/client.ts";

const USER = "11111111-1111-4111-8111-111111111111";
const TEXT = "hello from the call";
const build = process.env.HALVO_BUILD_DIR ?? join(ROOT, "build/test");
const appBin = join(build, "src/halvo-phone");
const backendBin = join(build, "backend/main/main");
const tools = ["Xvfb", "openbox", "dbus-daemon", "xdotool", "pulseaudio", "pactl", "pacat"];
const missing = [appBin, backendBin].filter((f) => !existsSync(f));
for (const t of tools) if (spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0) missing.push(t);

let work = "";
let cloud: FakeCloud;
const children: ChildProcess[] = [];
let app: ChildProcess | undefined;
let appErr = "";
let env: Record<string, string> = {};

// Polls for about `seconds` seconds: the machine may be loaded, nothing here is timed.
const waitFor = <T>(probe: () => Promise<T | undefined | false>, seconds: number) =>
  until(probe, seconds * 10, 100);

function start(cmd: string, args: string[], readOutput = false): ChildProcess {
  const c = spawn(cmd, args, { env, stdio: ["ignore", readOutput ? "pipe" : "ignore", "ignore"] });
  children.push(c);
  return c;
}

async function firstLine(c: ChildProcess): Promise<string> {
  let out = "";
  for await (const d of c.stdout!) {
    out += d.toString();
    if (out.includes("\n")) return out.split("\n")[0].trim();
  }
  throw new Error(`${c.spawnargs[0]} ended without output`);
}

const xdotool = (...args: string[]) =>
  spawnSync("xdotool", args, { env, encoding: "utf8" }).stdout?.trim() ?? "";

// Raw s16le mono 48 kHz sine, a quarter of full scale.
function tone(hz: number, seconds: number): Buffer {
  const n = 48000 * seconds;
  const b = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8191 * Math.sin((2 * Math.PI * hz * i) / 48000)), i * 2);
  return b;
}

async function stopChild(c: ChildProcess) {
  if (c.exitCode !== null || c.signalCode !== null) return;
  c.kill("SIGTERM");
  const timer = setTimeout(() => c.kill("SIGKILL"), 10000);
  await once(c, "exit").catch(() => {});
  clearTimeout(timer);
}

before(async () => {
  if (missing.length) return;
  work = mkdtempSync(join(tmpdir(), "halvo-desktop-recap-"));
  const home = join(work, "home");
  mkdirSync(join(work, "pulse-runtime"), { recursive: true });
  mkdirSync(home, { recursive: true });
  env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: home,
    NO_AT_BRIDGE: "1",
    GTK_A11Y: "none",
    ASAN_OPTIONS: "detect_leaks=0",
    UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? "print_stacktrace=1:halt_on_error=1",
    // The tests' meeting form, drawn over the interface by the desktop suites' probe (test
    // builds only) until the phone console can start a recording.
    HALVO_PHONE_TEST_PAGE_SCRIPTS: join(ROOT, "tests/e2e/shell-probe.js"),
  };

  const xvfb = start("Xvfb", ["-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], true);
  env.DISPLAY = `:${await firstLine(xvfb)}`;
  const bus = start("dbus-daemon", ["--session", "--nofork", "--print-address=1"], true);
  env.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus);
  start("openbox", []);

  // The sound server: the default sink is the system side, the second sink's monitor the microphone.
  const runtime = join(work, "pulse-runtime");
  Object.assign(env, {
    PULSE_RUNTIME_PATH: runtime,
    PULSE_SERVER: `unix:${runtime}/native`,
    PULSE_STATE_PATH: join(work, "pulse-state"),
    PULSE_COOKIE: join(work, "pulse-cookie"),
  });
  writeFileSync(
    join(work, "default.pa"),
    "load-module module-native-protocol-unix\n" +
      "load-module module-null-sink sink_name=recap_sys rate=48000 channels=1\n" +
      "load-module module-null-sink sink_name=recap_mic rate=48000 channels=1\n" +
      "set-default-sink recap_sys\n",
  );
  start("pulseaudio", ["--system=false", "-n", "--exit-idle-time=-1", "--daemonize=no", "--disable-shm=yes",
    "--realtime=no", "--high-priority=no", "-F", join(work, "default.pa")]);
  await waitFor(async () => spawnSync("pactl", ["info"], { env }).status === 0, 30);
  for (const [sink, hz] of [["recap_sys", 440], ["recap_mic", 1500]] as const) {
    const raw = join(work, `${sink}.raw`);
    writeFileSync(raw, tone(hz, 180));
    start("pacat", ["--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
      "--latency-msec=20", "-d", sink, raw]);
  }

  cloud = await FakeCloud.start();
  const cfg = await cloud.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  for (const [k, v] of Object.entries(cfg.env)) env[k] = (v as string).replace(cfg.base_url, base);
  env.ORBEK_TUNNEL_URL = cfg.env.ORBEK_TUNNEL_URL;
});

after(async () => {
  if (app) await stopChild(app);
  for (const c of children.reverse()) await stopChild(c);
  await cloud?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("a meeting recorded by halvo-phone reaches the cloud and its transcripts the event hub", {
  skip: missing.length ? `missing: ${missing.join(", ")}` : false,
}, async () => {
  const port = await freePort();
  const run = randomUUID(); // carried by every process the program starts
  app = spawn(appBin, [], {
    env: {
      ...env,
      HALVO_E2E_RUN: run,
      XDG_DATA_HOME: join(work, "xdg"),
      HALVO_PHONE_RESOURCE_DIR: join(work, "none"),
      HALVO_PHONE_BACKEND_BIN: backendBin,
      HALVO_PHONE_BACKEND_PORT: String(port),
      HALVO_PHONE_DATA_PATH: join(work, "backend-data"),
      HALVO_PHONE_ENV_FILE: join(work, "backend.env"),
      HALVO_RECAP_TIME_SCALE: "0.2",
      PULSE_SOURCE: "recap_mic.monitor",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  app.stderr!.on("data", (d) => (appErr += d.toString()));
  const fail = (what: string) => `${what}\n--- halvo-phone:\n${appErr.slice(-6000)}`;

  await waitFor(async () => appErr.includes(`Backend ready on port ${port}`), 120).catch(() =>
    assert.fail(fail("the backend did not become ready")));
  const backendPid = Number(/Backend process started \(PID: (\d+)\)/.exec(appErr)![1]);
  const token = readFileSync(`/proc/${backendPid}/environ`, "utf8")
    .split("\0").find((l) => l.startsWith("HALVO_PHONE_BACKEND_TOKEN="))!.split("=")[1];
  assert.match(token, /^[0-9a-f]{64}$/);
  const url = `http://127.0.0.1:${port}`;
  const headers = { Accept: "application/json", "X-Halvo-Zadaz-Token": token };

  // Signed in through the fake's sign-in page, as the user of a personal account.
  const { url: authorize } = (await (await fetch(`${url}/api/halvo/authorize`, { headers })).json()) as any;
  const page = await fetch(authorize, { redirect: "manual" });
  assert.equal(page.status, 302);
  await fetch(page.headers.get("location")!, { redirect: "manual" });
  assert.equal(((await (await fetch(`${url}/api/halvo/status`, { headers })).json()) as any).authenticated, true);
  await cloud.insert("accounts", {
    name: "Test User",
    email: "tester@example.test",
    is_personal_account: true,
    primary_owner_user_id: USER,
    slug: "personal-11111111",
  });
  // One script for each of the two streams of the meeting.
  for (let i = 0; i < 2; i++) await cloud.dictation({ steps: [{ after_frames: 25, buffer: TEXT }] });

  const hub = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`);
  const messages: any[] = [];
  hub.on("error", () => {});
  hub.on("message", (d) => messages.push(JSON.parse(d.toString())));
  await once(hub, "open");
  hub.send(JSON.stringify({ type: "ping" }));
  await waitFor(async () => messages.some((m) => m.type === "pong"), 30);

  // The probe's meeting form: Tab from the focused shortcut field past its button, then the id.
  const wid = await waitFor(async () => xdotool("search", "--onlyvisible", "--pid", String(app!.pid)).split("\n")[0], 60)
    .catch(() => assert.fail(fail("no main window")));
  await new Promise((r) => setTimeout(r, 2000)); // let the page load its script
  const meeting = randomUUID();
  xdotool("windowactivate", "--sync", wid);
  xdotool("key", "Tab", "Tab");
  xdotool("type", "--delay", "20", meeting);
  xdotool("key", "Return");

  const streams = async () =>
    ((await cloud.svc("dictation", "GET", "streams")).streams as any[]).filter((s) => s.user === USER);
  await waitFor(async () => (await streams()).filter((s) => s.audio_frames >= 25).length === 2, 120).catch(() =>
    assert.fail(fail(`the cloud did not get audio on two streams: ${JSON.stringify(messages.slice(-10))}`)));

  const transcripts = await waitFor(async () => {
    const t = messages.filter((m) => m.type === "transcription_update" && m.recap_id === meeting);
    return new Set(t.map((m) => m.source)).size === 2 && t;
  }, 120).catch(() => assert.fail(fail(`no transcripts for both sources: ${JSON.stringify(messages.slice(-10))}`)));
  assert.deepEqual(
    transcripts.map((m) => [m.source, m.text, m.is_final]).sort(),
    [["me", TEXT, true], ["other", TEXT, true]],
  );
  for (const channel of ["mic", "system"]) {
    assert.ok(messages.some((m) => m.type === "recap_stream_health" && m.channel === channel && m.state === "ok"), channel);
  }

  // The same form stops the recording: both cloud streams end.
  xdotool("windowactivate", "--sync", wid);
  xdotool("key", "Return");
  await waitFor(async () => (await streams()).every((s) => s.closed), 60).catch(() =>
    assert.fail(fail("the cloud streams were not closed after the stop")));
  hub.close();

  // Closing the window ends the program and its backend.
  const ended = () => app!.exitCode !== null || app!.signalCode !== null;
  for (let i = 0; i < 10 && !ended(); i++) {
    xdotool("windowactivate", wid);
    xdotool("key", "alt+F4");
    await waitFor(async () => ended(), 3).catch(() => {});
  }
  await waitFor(async () => ended(), 30).catch(() => {});
  assert.equal(app.exitCode, 0, fail("halvo-phone did not exit with 0"));
  await waitFor(async () => {
    try {
      process.kill(backendPid, 0);
      return false;
    } catch {
      return true;
    }
  }, 30).catch(() => assert.fail("the backend is still running"));
  const leftovers = () =>
    readdirSync("/proc").filter((p) => {
      try {
        return /^\d+$/.test(p) && readFileSync(`/proc/${p}/environ`, "utf8").split("\0").includes(`HALVO_E2E_RUN=${run}`);
      } catch {
        return false;
      }
    });
  await waitFor(async () => leftovers().length === 0, 30).catch(() =>
    assert.fail(`left running: ${leftovers().map((p) => readFileSync(`/proc/${p}/cmdline`, "utf8")).join(", ")}`));
});

// The WAV header's sizes, read as an ordinary reader would.
function wavHeader(file: string): { dataBytes: number; fileBytes: number } | undefined {
  if (!existsSync(file)) return undefined;
  const b = readFileSync(file);
  if (b.length < 44) return undefined;
  return { dataBytes: b.readUInt32LE(40), fileBytes: b.length };
}

// Python's wave module: [frames, rate].
function waveFrames(file: string): [number, number] {
  const r = spawnSync("python3", ["-c",
    "import sys, wave\nw = wave.open(sys.argv[1])\nprint(w.getnframes(), w.getframerate())", file], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  const [frames, rate] = r.stdout.trim().split(" ").map(Number);
  return [frames, rate];
}

test("no exit loses a recording: SIGTERM finishes it, after a SIGKILL the next start repairs it", {
  skip: missing.length ? `missing: ${missing.join(", ")}` : false,
}, async () => {
  const port = await freePort();
  const run = randomUUID();
  const xdg = join(work, "xdg-exit");
  const recordings = join(xdg, "com.halvo.phone", "recordings");
  let err = "";
  const launch = () => {
    err = "";
    const p = spawn(appBin, [], {
      env: {
        ...env,
        HALVO_E2E_RUN: run,
        XDG_DATA_HOME: xdg,
        HALVO_PHONE_RESOURCE_DIR: join(work, "none"),
        HALVO_PHONE_BACKEND_BIN: backendBin,
        HALVO_PHONE_BACKEND_PORT: String(port),
        HALVO_PHONE_DATA_PATH: join(work, "backend-data-exit"),
        HALVO_PHONE_ENV_FILE: join(work, "backend-exit.env"),
        HALVO_PHONE_TEST_INTERVALS: "kill_grace=3000",
        PULSE_SOURCE: "recap_mic.monitor",
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    p.stderr!.on("data", (d) => (err += d.toString()));
    return p;
  };
  const fail = (what: string) => `${what}\n--- halvo-phone:\n${err.slice(-6000)}`;
  const ended = (p: ChildProcess) => p.exitCode !== null || p.signalCode !== null;
  // Starts a recording from the probe's meeting form and waits until its header counts `seconds`.
  const record = async (p: ChildProcess, meeting: string, seconds: number) => {
    await waitFor(async () => err.includes(`Backend ready on port ${port}`), 120).catch(() =>
      assert.fail(fail("the backend did not become ready")));
    const wid = await waitFor(async () => xdotool("search", "--onlyvisible", "--pid", String(p.pid)).split("\n")[0], 60)
      .catch(() => assert.fail(fail("no main window")));
    await new Promise((r) => setTimeout(r, 2000)); // let the page load its script
    xdotool("windowactivate", "--sync", wid);
    xdotool("key", "Tab", "Tab");
    xdotool("type", "--delay", "20", meeting);
    xdotool("key", "Return");
    const file = join(recordings, `${meeting}.wav`);
    await waitFor(async () => (wavHeader(file)?.dataBytes ?? 0) >= seconds * 96000, 60).catch(() =>
      assert.fail(fail(`the recording did not reach ${seconds} s`)));
    return file;
  };
  const leftovers = () =>
    readdirSync("/proc").filter((p) => {
      try {
        return /^\d+$/.test(p) && readFileSync(`/proc/${p}/environ`, "utf8").split("\0").includes(`HALVO_E2E_RUN=${run}`);
      } catch {
        return false;
      }
    });

  // SIGTERM, as a logout sends it: the recording is finished, the program exits with 0.
  let p = launch();
  const first = await record(p, randomUUID(), 3);
  p.kill("SIGTERM");
  await waitFor(async () => ended(p), 30).catch(() => assert.fail(fail("SIGTERM did not end the program")));
  assert.equal(p.exitCode, 0, fail("halvo-phone did not exit with 0 on SIGTERM"));
  assert.match(err, /SIGTERM received: quitting/);
  const h = wavHeader(first)!;
  assert.equal(h.dataBytes, h.fileBytes - 44, "the header counts all the data");
  const [frames, rate] = waveFrames(first);
  assert.equal(rate, 48000);
  assert.ok(frames >= 3 * 48000 && frames < 12 * 48000, `${frames} frames`);
  await waitFor(async () => leftovers().length === 0, 30).catch(() =>
    assert.fail(`left running after SIGTERM: ${leftovers().map((q) => readFileSync(`/proc/${q}/cmdline`, "utf8")).join(", ")}`));

  // SIGKILL: nothing runs at the exit; at most the last second is not counted, and the next
  // start repairs the header.
  p = launch();
  const second = await record(p, randomUUID(), 2);
  // Killed while the file holds audio its header does not count yet (between two updates).
  await waitFor(async () => {
    const now = wavHeader(second)!;
    return now.fileBytes - 44 > now.dataBytes;
  }, 30).catch(() => assert.fail(fail("the file never held more than its header counts")));
  p.kill("SIGKILL");
  await waitFor(async () => ended(p), 30);
  const counted = wavHeader(second)!.dataBytes;
  // Its children end by themselves: the backend and parec get their parent-death signal.
  await waitFor(async () => leftovers().length === 0, 30).catch(() =>
    assert.fail(`left running after SIGKILL: ${leftovers().map((q) => readFileSync(`/proc/${q}/cmdline`, "utf8")).join(", ")}`));
  const killed = wavHeader(second)!;
  assert.ok(killed.fileBytes - 44 - killed.dataBytes <= 96000 + 65536, `${killed.fileBytes - 44 - killed.dataBytes} bytes not counted`);
  p = launch();
  await waitFor(async () => err.includes("repaired the recording"), 60).catch(() =>
    assert.fail(fail("the next start did not repair the recording")));
  assert.ok(err.includes(`repaired the recording ${second}`), fail("the repair names the file"));
  const repaired = wavHeader(second)!;
  assert.equal(repaired.dataBytes, (repaired.fileBytes - 44) & ~1);
  assert.ok(repaired.dataBytes >= counted);
  assert.ok(waveFrames(second)[0] >= 2 * 48000);
  assert.ok(!err.includes(`repaired the recording ${first}`), "a finished recording needs no repair");
  p.kill("SIGTERM");
  await waitFor(async () => ended(p), 30);
  assert.equal(p.exitCode, 0, fail("halvo-phone did not exit with 0"));
  await waitFor(async () => leftovers().length === 0, 30).catch(() => {});
});
