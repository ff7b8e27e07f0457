// A recorded call end to end: the real halvo-phone under Xvfb starts its real backend, signed
// in against the fake cloud; the recording is started and stopped with the phone console's
// buttons and records from a private PulseAudio daemon (a tone on the system side, another on the
// microphone's source); the backend relays both streams to the fake's dictation socket, the
// fake's scripted transcripts come back on the event hub and onto the console, and the call's row
// in the fake database is completed at the stop.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, ChildProcess } from "node:child_process";
import { randomUUID } from "node:crypto";
import { once } from "node:events";
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { freePort, ROOT } from "../lib/backend.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";
import {
  USER, appBin, backendBin, build, children, closeWindow, cloud, env, missing, press, processesOf, setUp,
  signedInData, startFromConsole, startResult, stopChild, tearDown, waitFor, waveFrames, work, xdotool,
} from "../lib/desktop-call.ts";


const TEXT = "hello from the call";
let app: ChildProcess | undefined;
let appErr = "";

before(setUp);
after(async () => {
  if (app) await stopChild(app);
  await tearDown();
});

test("a meeting recorded by halvo-phone reaches the cloud and its transcripts the event hub", {
  skip: missing.length ? `missing: ${missing.join(", ")}` : false,
}, async () => {
  const port = await freePort();
  const run = randomUUID(); // carried by every process the program starts
  const data = await signedInData("first");
  app = spawn(appBin, [], {
    env: {
      ...env,
      HALVO_E2E_RUN: run,
      XDG_DATA_HOME: join(work, "xdg"),
      HALVO_PHONE_RESOURCE_DIR: join(work, "none"),
      HALVO_PHONE_BACKEND_BIN: backendBin,
      HALVO_PHONE_BACKEND_PORT: String(port),
      HALVO_PHONE_DATA_PATH: join(data, "data"),
      HALVO_PHONE_ENV_FILE: join(data, ".env"),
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

  assert.equal(((await (await fetch(`${url}/api/halvo/status`, { headers })).json()) as any).authenticated, true);
  // One script for each of the two streams of the meeting.
  for (let i = 0; i < 2; i++) await cloud.dictation({ steps: [{ after_frames: 25, buffer: TEXT }] });

  const hub = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`);
  const messages: any[] = [];
  hub.on("error", () => {});
  hub.on("message", (d) => messages.push(JSON.parse(d.toString())));
  await once(hub, "open");
  hub.send(JSON.stringify({ type: "ping" }));
  await waitFor(async () => messages.some((m) => m.type === "pong"), 30);

  // The console's start button, pressed with the pointer.
  const log = () => appErr;
  const { wid, meeting } = await startFromConsole(String(app!.pid), log, fail);
  const [row] = await cloud.sql("SELECT status, direction, call_sid FROM app_phone_sessions WHERE id = $1", [meeting]);
  assert.deepEqual(row, { status: "in-progress", direction: "outbound", call_sid: `desktop-${meeting}` });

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
  // Both tracks on the console's screen.
  await waitFor(async () => ["me", "other"].every((who) => appErr.includes(`[probe] transcript ${who} `) &&
    new RegExp(`\\[probe\\] transcript ${who} [^\\n]*${TEXT}`).test(appErr)), 60)
    .catch(() => assert.fail(fail("the console did not show both tracks")));
  await new Promise((r) => setTimeout(r, 500)); // the frame after the lines were drawn
  spawnSync("import", ["-window", wid, join(build, "desktop-recording.png")], { env });

  // The side bar's stop button ends the capture, both cloud streams, and completes the row.
  await press(wid, log, 0, "stop-recording");
  await waitFor(async () => (await streams()).every((s) => s.closed), 60).catch(() =>
    assert.fail(fail("the cloud streams were not closed after the stop")));
  const saved = await waitFor(async () => {
    const [r] = await cloud.sql("SELECT status, transcription FROM app_phone_sessions WHERE id = $1", [meeting]);
    return r?.status === "completed" && r;
  }, 60).catch(() => assert.fail(fail("the call's row was not completed")));
  assert.deepEqual(saved.transcription.map((t: any) => [t.track, t.text]).sort(), [["inbound", TEXT], ["outbound", TEXT]]);
  hub.close();

  // Closing the window ends the program and its backend.
  await closeWindow(wid, app);
  assert.equal(app.exitCode, 0, fail("halvo-phone did not exit with 0"));
  await waitFor(async () => {
    try {
      process.kill(backendPid, 0);
      return false;
    } catch {
      return true;
    }
  }, 30).catch(() => assert.fail("the backend is still running"));
  const leftovers = () => processesOf(run);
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

// One halvo-phone of a test on the real backend, signed in, recording into its own data folder,
// started again as often as the test needs; its standard error, where the page's console goes
// too in test builds, is kept for the checks.
function desktop(name: string, extraEnv: Record<string, string> = {}) {
  const port = freePort();
  const run = randomUUID(); // carried by every process the program starts
  const xdg = join(work, `xdg-${name}`);
  const data = signedInData(name);
  const d = {
    recordings: join(xdg, "com.halvo.phone", "recordings"),
    err: "",
    p: undefined as ChildProcess | undefined,
    async launch() {
      d.err = "";
      const p = spawn(appBin, [], {
        env: {
          ...env,
          HALVO_E2E_RUN: run,
          XDG_DATA_HOME: xdg,
          HALVO_PHONE_RESOURCE_DIR: join(work, "none"),
          HALVO_PHONE_BACKEND_BIN: backendBin,
          HALVO_PHONE_BACKEND_PORT: String(await port),
          HALVO_PHONE_DATA_PATH: join(await data, "data"),
          HALVO_PHONE_ENV_FILE: join(await data, ".env"),
          HALVO_PHONE_TEST_INTERVALS: "kill_grace=3000",
          PULSE_SOURCE: "recap_mic.monitor",
          ...extraEnv,
        },
        stdio: ["ignore", "ignore", "pipe"],
      });
      p.stderr!.on("data", (b) => (d.err += b.toString()));
      children.push(p); // stopped at the end if a test fails first
      d.p = p;
      return p;
    },
    fail: (what: string) => `${what}\n--- halvo-phone:\n${d.err.slice(-6000)}`,
    ended: () => d.p!.exitCode !== null || d.p!.signalCode !== null,
    // The main window, once the backend is ready and the page's probe is.
    async window() {
      const ready = `Backend ready on port ${await port}`;
      await waitFor(async () => d.err.includes(ready), 120).catch(() =>
        assert.fail(d.fail("the backend did not become ready")));
      const wid = await waitFor(async () => xdotool("search", "--onlyvisible", "--pid", String(d.p!.pid)).split("\n")[0], 60)
        .catch(() => assert.fail(d.fail("no main window")));
      await waitFor(async () => d.err.includes("[probe] ready"), 60).catch(() =>
        assert.fail(d.fail("the page's probe did not start")));
      return wid;
    },
    // Presses the console's start button and gives what the recording controller said after
    // `from` in the log: "Recording <id>" or the failure.
    async start(from = 0) {
      const wid = await d.window();
      await press(wid, () => d.err, 0, "start-recording").catch(() =>
        assert.fail(d.fail("the console's start button did not show")));
      return startResult(() => d.err, from).catch(() => assert.fail(d.fail("the console reported no start")));
    },
    // Starts a recording and waits until its header counts `seconds`.
    async record(seconds: number) {
      const started = await d.start();
      assert.match(started, /^Recording /, d.fail(`the start failed: ${started}`));
      const file = join(d.recordings, `${started.slice("Recording ".length)}.wav`);
      await waitFor(async () => (wavHeader(file)?.dataBytes ?? 0) >= seconds * 96000, 60).catch(() =>
        assert.fail(d.fail(`the recording did not reach ${seconds} s`)));
      return file;
    },
    leftovers: () => processesOf(run),
    async quit() {
      d.p!.kill("SIGTERM");
      await waitFor(async () => d.ended(), 30).catch(() => assert.fail(d.fail("SIGTERM did not end the program")));
      assert.equal(d.p!.exitCode, 0, d.fail("halvo-phone did not exit with 0"));
      await waitFor(async () => d.leftovers().length === 0, 30).catch(() =>
        assert.fail(`left running: ${d.leftovers().map((q) => readFileSync(`/proc/${q}/cmdline`, "utf8")).join(", ")}`));
    },
  };
  return d;
}

test("no exit loses a recording: SIGTERM finishes it, after a SIGKILL the next start repairs it", {
  skip: missing.length ? `missing: ${missing.join(", ")}` : false,
}, async () => {
  const d = desktop("exit");

  // SIGTERM, as a logout sends it: the recording is finished, the program exits with 0.
  await d.launch();
  const first = await d.record(3);
  await d.quit();
  assert.match(d.err, /SIGTERM received: quitting/);
  const h = wavHeader(first)!;
  assert.equal(h.dataBytes, h.fileBytes - 44, "the header counts all the data");
  const [frames, rate] = waveFrames(first);
  assert.equal(rate, 48000);
  assert.ok(frames >= 3 * 48000 && frames < 12 * 48000, `${frames} frames`);

  // SIGKILL: nothing runs at the exit; at most the last second is not counted, and the next
  // start repairs the header.
  const p = await d.launch();
  const second = await d.record(2);
  // Killed while the file holds audio its header does not count yet (between two updates).
  await waitFor(async () => {
    const now = wavHeader(second)!;
    return now.fileBytes - 44 > now.dataBytes;
  }, 30).catch(() => assert.fail(d.fail("the file never held more than its header counts")));
  p.kill("SIGKILL");
  await waitFor(async () => d.ended(), 30);
  const counted = wavHeader(second)!.dataBytes;
  // Its children end by themselves: the backend and parec get their parent-death signal.
  await waitFor(async () => d.leftovers().length === 0, 30).catch(() =>
    assert.fail(`left running after SIGKILL: ${d.leftovers().map((q) => readFileSync(`/proc/${q}/cmdline`, "utf8")).join(", ")}`));
  const killed = wavHeader(second)!;
  assert.ok(killed.fileBytes - 44 - killed.dataBytes <= 96000 + 65536, `${killed.fileBytes - 44 - killed.dataBytes} bytes not counted`);
  await d.launch();
  await waitFor(async () => d.err.includes("repaired the recording"), 60).catch(() =>
    assert.fail(d.fail("the next start did not repair the recording")));
  assert.ok(d.err.includes(`repaired the recording ${second}`), d.fail("the repair names the file"));
  const repaired = wavHeader(second)!;
  assert.equal(repaired.dataBytes, (repaired.fileBytes - 44) & ~1);
  assert.ok(repaired.dataBytes >= counted);
  assert.ok(waveFrames(second)[0] >= 2 * 48000);
  assert.ok(!d.err.includes(`repaired the recording ${first}`), "a finished recording needs no repair");
  await d.quit();
});

test("restart_app during a recording leaves a complete file and a running program", {
  skip: missing.length ? `missing: ${missing.join(", ")}` : false,
}, async () => {
  const d = desktop("restart");
  const p = await d.launch();
  const file = await d.record(2);
  const wid = await d.window();
  // What the page and the program say from here on is the new image's.
  d.err = "";
  xdotool("windowactivate", "--sync", wid);
  xdotool("key", "F9");
  // The same process runs the program again: a new launch with its own backend.
  await waitFor(async () => d.err.includes("[HalvoPhone] Resource dir:"), 60).catch(() =>
    assert.fail(d.fail("restart_app did not start the program again")));
  assert.ok(!d.ended(), d.fail("the program ended instead of restarting"));
  const h = wavHeader(file)!;
  assert.equal(h.dataBytes, h.fileBytes - 44, "the header counts all the data");
  assert.ok(waveFrames(file)[0] >= 2 * 48000);
  await d.window();
  assert.ok(!d.err.includes("repaired the recording"), "nothing needed a repair");
  // The web processes of the image that restarted were reaped; the new image's run.
  const defunct = spawnSync("ps", ["-o", "stat=,comm=", "--ppid", String(p.pid)], { encoding: "utf8" }).stdout
    .split("\n").filter((l) => /^Z.*WebKit/.test(l.trim()));
  assert.deepEqual(defunct, [], "no defunct web process is left");
  await d.quit();
});

test("without a sound server the recording says so; one started later serves the next attempt", {
  skip: missing.length ? `missing: ${missing.join(", ")}` : false,
}, async () => {
  // A second sound server of the test's own, not running yet when the program starts.
  const late = join(work, "pulse-late");
  mkdirSync(late, { recursive: true });
  const pulse = {
    PULSE_RUNTIME_PATH: late,
    PULSE_SERVER: `unix:${late}/native`,
    PULSE_STATE_PATH: join(work, "pulse-late-state"),
    PULSE_COOKIE: join(work, "pulse-late-cookie"),
  };
  const d = desktop("late", pulse);
  await d.launch();
  const refused = await d.start();
  assert.match(refused, /no sound server is running/, d.fail(`the refusal was: ${refused}`));

  // Off the session bus, where the first server holds the sound server's name.
  const { DBUS_SESSION_BUS_ADDRESS: _bus, DISPLAY: _display, ...offBus } = env;
  const server = spawn("pulseaudio", ["--system=false", "-n", "--exit-idle-time=-1", "--daemonize=no",
    "--disable-shm=yes", "--realtime=no", "--high-priority=no", "-F", join(work, "default.pa")],
  { env: { ...offBus, ...pulse }, stdio: ["ignore", "ignore", "pipe"] });
  let said = "";
  server.stderr!.on("data", (b) => (said += b.toString()));
  children.push(server);
  await waitFor(async () => spawnSync("pactl", ["info"], { env: { ...env, ...pulse } }).status === 0, 30).catch(() =>
    assert.fail(`the second sound server did not start: ${said}`));

  // The console stays on its start screen: its button starts the next attempt.
  const started = await d.start(d.err.length);
  assert.match(started, /^Recording /, d.fail("the second attempt did not record"));
  const file = join(d.recordings, `${started.slice("Recording ".length)}.wav`);
  await waitFor(async () => (wavHeader(file)?.dataBytes ?? 0) >= 96000, 60).catch(() =>
    assert.fail(d.fail("the second attempt's file did not grow")));
  await d.quit();
});

test("no exit loses a call: SIGTERM ends it as Stop does; after a SIGKILL the next start completes it", {
  skip: missing.length ? `missing: ${missing.join(", ")}` : false,
}, async () => {
  const d = desktop("calls");
  const row = async (id: string) =>
    (await cloud.sql("SELECT status, duration, transcription FROM app_phone_sessions WHERE id = $1", [id]))[0];
  const lines = (r: any) => ((r?.transcription ?? []) as any[]).map((t) => [t.track, t.text]).sort();
  const both = [["inbound", TEXT], ["outbound", TEXT]];
  // The analysis of a call reaches the gateway with the call's lines.
  const analysed = async (from: number) =>
    (await cloud.requests({ path_prefix: "/api/v1/openai-proxy/" })).filter((e) => e.seq > from && e.body.includes(TEXT));
  const lastSeq = async () => Math.max(0, ...(await cloud.requests()).map((e) => e.seq));
  // A call with both tracks on the console's screen.
  async function call() {
    for (let i = 0; i < 2; i++) await cloud.dictation({ steps: [{ after_frames: 25, buffer: TEXT }] });
    const started = await d.start(d.err.length);
    assert.match(started, /^Recording /, d.fail(`the start failed: ${started}`));
    await waitFor(async () => ["me", "other"].every((who) =>
      new RegExp(`\\[probe\\] transcript ${who} [^\\n]*${TEXT}`).test(d.err)), 120)
      .catch(() => assert.fail(d.fail("the console did not show both tracks")));
    return started.slice("Recording ".length);
  }

  // SIGTERM, as a logout sends it: the page ends the call before the program exits.
  await d.launch();
  const from = await lastSeq();
  const ended = await call();
  await d.quit();
  assert.ok(d.err.includes("[HalvoPhone] the page ended the running call"), d.fail("the exit did not wait for the page"));
  const saved = await row(ended);
  assert.equal(saved.status, "completed", d.fail("the call's row was not completed at the exit"));
  assert.deepEqual(lines(saved), both);
  assert.ok(saved.duration >= 1, `duration ${saved.duration}`);
  assert.ok((await analysed(from)).length > 0, d.fail("the gateway got no analysis of the call"));

  // SIGKILL: nothing runs at the exit, but the lines written while the call ran are kept.
  const p = await d.launch();
  const killed = await call();
  const written = await waitFor(async () => {
    const r = await row(killed);
    return lines(r).length === 2 && r;
  }, 60).catch(() => assert.fail(d.fail("the running call's lines were not written into its row")));
  assert.equal(written.status, "in-progress");
  p.kill("SIGKILL");
  await waitFor(async () => d.ended(), 30);
  await waitFor(async () => d.leftovers().length === 0, 30);
  const wav = wavHeader(join(d.recordings, `${killed}.wav`))!;

  // The next start completes it with those lines and its recording's length, and analyses it.
  const before = await lastSeq();
  await d.launch();
  const done = await waitFor(async () => {
    const r = await row(killed);
    return r?.status === "completed" && r;
  }, 60).catch(() => assert.fail(d.fail("the next start did not complete the killed call")));
  assert.deepEqual(lines(done), both);
  assert.equal(done.duration, Math.round(((wav.fileBytes - 44) & ~1) / 96000), "the recording's length");
  // The page's console reaches the log a little after its write reached the database.
  await waitFor(async () => d.err.includes(`completed the call left by an earlier run ${killed}`), 30).catch(() =>
    assert.fail(d.fail("the page did not say so")));
  await waitFor(async () => (await analysed(before)).length > 0, 60).catch(() =>
    assert.fail(d.fail("the gateway got no analysis of the killed call")));
  await d.quit();
});
