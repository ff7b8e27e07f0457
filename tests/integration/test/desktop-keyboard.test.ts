// A call recorded by keyboard alone in the real window: halvo-phone under Xvfb on its real
// backend, signed in against the fake cloud, recording from a private PulseAudio daemon. Tab
// reaches "Start recording", Enter starts the call and the live call's heading takes the focus,
// Shift+Tab reaches "Stop" in the side bar, Space stops it and the start screen's button takes the focus back; the
// call's row is completed. The console probe reports what holds the focus after each key.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, ChildProcess } from "node:child_process";
import { join } from "node:path";
import { freePort } from "../lib/backend.ts";
import {
  appBin, backendBin, cloud, env, missing, setUp, signedInData, startResult, stopChild, tearDown, waitFor, work, xdotool,
} from "../lib/desktop-call.ts";

let app: ChildProcess | undefined;
let appErr = "";

before(setUp);
after(async () => {
  if (app) await stopChild(app);
  await tearDown();
});

const focusLines = () => [...appErr.matchAll(/\[probe\] focus ([^\n]*)/g)].map((m) => m[1]!);

test("a call is started and stopped from the keyboard alone, the focus never dropping to the page", async () => {
  assert.deepEqual(missing, [], `the keyboard path needs: ${missing.join(", ")}`);
  const port = await freePort();
  const data = await signedInData("keyboard");
  app = spawn(appBin, [], {
    env: {
      ...env,
      XDG_DATA_HOME: join(work, "xdg-keyboard"),
      HALVO_PHONE_RESOURCE_DIR: join(work, "none"),
      HALVO_PHONE_BACKEND_BIN: backendBin,
      HALVO_PHONE_BACKEND_PORT: String(port),
      HALVO_PHONE_DATA_PATH: join(data, "data"),
      HALVO_PHONE_ENV_FILE: join(data, ".env"),
      PULSE_SOURCE: "recap_mic.monitor",
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  app.stderr!.on("data", (d) => (appErr += d.toString()));
  const fail = (what: string) => `${what}\n--- focus: ${focusLines().join(" → ")}\n--- halvo-phone:\n${appErr.slice(-4000)}`;
  await waitFor(async () => appErr.includes(`Backend ready on port ${port}`), 120).catch(() => assert.fail(fail("the backend did not become ready")));
  const wid = await waitFor(async () => xdotool("search", "--onlyvisible", "--pid", String(app!.pid)).split("\n")[0], 60)
    .catch(() => assert.fail(fail("no main window")));
  await waitFor(async () => /\[probe\] start-recording at /.test(appErr), 90).catch(() => assert.fail(fail("the start screen did not show")));
  xdotool("windowactivate", "--sync", wid);

  /** Presses `key` until the focus is `wanted`; each press moves the focus, never to the page. */
  const pressUntil = async (key: string, wanted: (f: string) => boolean, what: string) => {
    for (let i = 0; i < 80; i++) {
      const seen = focusLines().length;
      xdotool("key", key);
      await waitFor(async () => focusLines().length > seen, 10).catch(() => assert.fail(fail(`${key} did not move the focus on the way to ${what}`)));
      const now = focusLines().at(-1)!;
      assert.notEqual(now, "BODY", fail(`the focus fell to the page on the way to ${what}`));
      if (wanted(now)) return;
    }
    assert.fail(fail(`${what} was not reached`));
  };
  const focusBecomes = (wanted: (f: string) => boolean, what: string) =>
    waitFor(async () => wanted(focusLines().at(-1) ?? ""), 30).catch(() => assert.fail(fail(`the focus did not go to ${what}`)));

  const firstKey = focusLines().length;
  await pressUntil("Tab", (f) => f === "start-recording", "Start recording");
  const from = appErr.length;
  xdotool("key", "Return");
  const started = await startResult(() => appErr, from);
  assert.match(started, /^Recording /, fail(`the start failed: ${started}`));
  const meeting = started.slice("Recording ".length);
  await focusBecomes((f) => f.startsWith("H1 ") && f.includes("—"), "the live call's heading");

  // Stop is in the side bar, before the live call in the page: Shift+Tab reaches it.
  await pressUntil("shift+Tab", (f) => /^BUTTON (Stop|Arrêter)$/.test(f), "Stop");
  xdotool("key", "space");
  await focusBecomes((f) => f === "start-recording", "the start screen's button");
  const saved = await waitFor(async () => {
    const [r] = await cloud.sql("SELECT status FROM app_phone_sessions WHERE id = $1", [meeting]);
    return r?.status === "completed" && r;
  }, 60).catch(() => assert.fail(fail("the call's row was not completed")));
  assert.equal(saved.status, "completed");
  assert.ok(!focusLines().slice(firstKey).includes("BODY"), fail("the focus was on the page at some point"));
});
