// What a newcomer does first: `make run-local` in a fresh HOME, the program against its own
// seeded fake cloud, a call recorded from the console and its analysis read in the history. A
// file of its own beside desktop-recap.test.ts, so that each stays well within the runner's limit
// and the two run side by side.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, readFileSync, readlinkSync } from "node:fs";
import { join } from "node:path";
import { freePort, ROOT } from "../lib/backend.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";
import {
  build, closeWindow, env, missing, press, processesOf, setUp, startFromConsole, tearDown, waitFor, waveFrames, work,
} from "../lib/desktop-call.ts";

// The display and the sound server; run-local brings its own cloud.
before(() => setUp({ cloud: false }));
after(tearDown);

const speaks = spawnSync("sh", ["-c", "command -v espeak-ng"]).status === 0;

test("a fresh HOME with make run-local reaches the console signed in, records 10 s of speech and shows the analysis", {
  skip: missing.length ? `missing: ${missing.join(", ")}` : speaks ? false : "missing: espeak-ng",
}, async () => {
  const home = join(work, "newcomer");
  mkdirSync(home, { recursive: true });
  const voice = join(work, "voice.wav");
  const said = spawnSync("espeak-ng", ["-w", voice, "-s", "190", "Hello, this is Alex from Halvo, I am calling " +
    "about your request. What do you need, and what budget do you have in mind? We can record the calls of ten " +
    "people and send you an offer by e-mail today."], { encoding: "utf8" });
  assert.equal(said.status, 0, said.stderr);
  const [frames, rate] = waveFrames(voice);
  assert.ok(frames / rate >= 10, `the speech lasts ${frames / rate} s`);
  const card = spawnSync("pactl", ["load-module", "module-null-sink", "sink_name=recap_voice", "rate=48000", "channels=1"],
    { env, encoding: "utf8" });
  assert.equal(card.status, 0, card.stderr);

  const run = randomUUID(); // carried by every process the local run starts
  const port = await freePort();
  // Only the display and the sound server of this machine: no cloud address, no data folder, no
  // settings; run-local brings its own. A session bus of its own, as a new login has.
  const keep = ["PATH", "DISPLAY", "NO_AT_BRIDGE", "GTK_A11Y", "ASAN_OPTIONS", "UBSAN_OPTIONS",
    "HALVO_PHONE_TEST_PAGE_SCRIPTS", "PULSE_RUNTIME_PATH", "PULSE_SERVER", "PULSE_COOKIE"];
  const local = spawn("dbus-run-session", ["--", join(ROOT, "scripts/run-local"), build], {
    env: {
      ...Object.fromEntries(keep.filter((k) => env[k] !== undefined).map((k) => [k, env[k]])),
      HOME: home,
      HALVO_E2E_RUN: run,
      HALVO_LOCAL_DIR: join(work, "run-local"),
      BACKEND_PORT: String(port),
      PULSE_SOURCE: "recap_voice.monitor",
    },
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  let err = "";
  local.stderr!.on("data", (b) => (err += b.toString()));
  const ended = () => local.exitCode !== null || local.signalCode !== null;
  const fail = (what: string) => `${what}\n--- run-local:\n${err.slice(-6000)}`;
  const leftovers = () => processesOf(run);
  try {
    await waitFor(async () => err.includes(`Backend ready on port ${port}`), 180).catch(() =>
      assert.fail(fail("the program's backend did not become ready")));
    const fakePort = Number(/the fake cloud listens on port (\d+)/.exec(err)![1]);
    const fake = FakeCloud.attach(fakePort);
    // Signed in from the first start: the backend says so to the page's token.
    const backendPid = Number(/Backend process started \(PID: (\d+)\)/.exec(err)![1]);
    const token = readFileSync(`/proc/${backendPid}/environ`, "utf8")
      .split("\0").find((l) => l.startsWith("HALVO_PHONE_BACKEND_TOKEN="))!.split("=")[1];
    const status = await (await fetch(`http://127.0.0.1:${port}/api/halvo/status`,
      { headers: { Accept: "application/json", "X-Halvo-Zadaz-Token": token } })).json() as any;
    assert.equal(status.authenticated, true, fail("the local run did not start signed in"));

    // The program that run-local started, and its main window.
    const app = leftovers().find((q) => {
      try {
        return readlinkSync(`/proc/${q}/exe`).endsWith("/halvo-phone");
      } catch {
        return false;
      }
    });
    assert.ok(app, fail("no halvo-phone among the local run's processes"));
    const log = () => err;
    const { wid, meeting } = await startFromConsole(app, log, fail);
    const played = spawnSync("paplay", ["-d", "recap_voice", voice], { env, encoding: "utf8" });
    assert.equal(played.status, 0, played.stderr);
    // The scripted conversation of the local cloud comes back onto the console as the audio goes.
    await waitFor(async () => (err.match(/\[probe\] transcript /g) ?? []).length >= 2, 120).catch(() =>
      assert.fail(fail("the console showed no transcript of the call")));
    await press(wid, log, 0, "stop-recording");
    const row = await waitFor(async () => {
      const [r] = await fake.sql("SELECT status, duration, speech_analytics FROM app_phone_sessions WHERE id = $1", [meeting]);
      return r?.status === "completed" && r.speech_analytics ? r : undefined;
    }, 120).catch(() => assert.fail(fail("the call was not completed with its analysis")));
    assert.ok(row.duration >= 10, `duration ${row.duration}`);

    // The history's newest call shows the analysis the local gateway wrote.
    await press(wid, log, 0, "history-link").catch(() => assert.fail(fail("the side bar's history entry did not show")));
    await press(wid, log, 0, "call-history-row").catch(() => assert.fail(fail("the history showed no call")));
    await waitFor(async () => err.includes(`[probe] analysis ${row.speech_analytics.summary}`), 60).catch(() =>
      assert.fail(fail("the call's analysis did not show")));
    await new Promise((r) => setTimeout(r, 500)); // the frame after the card was drawn
    spawnSync("import", ["-window", wid, join(build, "desktop-run-local-analysis.png")], { env });

    // Closing the window ends the program, and the local run with it.
    await closeWindow(wid, local);
    assert.equal(local.exitCode, 0, fail("run-local did not end with 0"));
    await waitFor(async () => leftovers().length === 0, 30).catch(() =>
      assert.fail(`left running: ${leftovers().map((q) => readFileSync(`/proc/${q}/cmdline`, "utf8")).join(", ")}`));
  } finally {
    if (!ended()) {
      try {
        process.kill(-local.pid!, "SIGTERM");
      } catch {}
      await waitFor(async () => ended(), 30).catch(() => {});
    }
    for (const q of leftovers()) {
      try {
        process.kill(Number(q), "SIGKILL");
      } catch {}
    }
  }
});
