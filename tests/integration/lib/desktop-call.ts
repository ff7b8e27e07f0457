// What the desktop recording tests and the call benchmark share: the real halvo-phone under Xvfb
// with a D-Bus session bus and a private PulseAudio daemon playing a tone on each side, the fake
// cloud with the user's organisation and team, a backend data folder signed in as the user, and
// the pointer presses on the phone console's buttons that the console probe reports.
import assert from "node:assert/strict";
import { spawn, spawnSync, ChildProcess } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend, ROOT } from "./backend.ts";
import { FakeCloud, until } from "../../fakes/cloud/client.ts";

export const USER = "11111111-1111-4111-8111-111111111111";
export const build = process.env.HALVO_BUILD_DIR ?? join(ROOT, "build/test");
export const appBin = join(build, "src/halvo-phone");
export const backendBin = join(build, "backend/main/main");
const tools = ["Xvfb", "openbox", "dbus-daemon", "xdotool", "pulseaudio", "pactl", "pacat"];
export const missing = [appBin, backendBin].filter((f) => !existsSync(f));
for (const t of tools) if (spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0) missing.push(t);

export let work = "";
export let cloud: FakeCloud;
export const children: ChildProcess[] = [];
export let env: Record<string, string> = {};

// Polls for about `seconds` seconds: the machine may be loaded, nothing here is timed.
export const waitFor = <T>(probe: () => Promise<T | undefined | false>, seconds: number) =>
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

export const xdotool = (...args: string[]) =>
  spawnSync("xdotool", args, { env, encoding: "utf8" }).stdout?.trim() ?? "";

// Raw s16le mono 48 kHz sine, a quarter of full scale.
export function tone(hz: number, seconds: number): Buffer {
  const n = 48000 * seconds;
  const b = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8191 * Math.sin((2 * Math.PI * hz * i) / 48000)), i * 2);
  return b;
}

export async function stopChild(c: ChildProcess) {
  if (c.exitCode !== null || c.signalCode !== null) return;
  c.kill("SIGTERM");
  const timer = setTimeout(() => c.kill("SIGKILL"), 10000);
  await once(c, "exit").catch(() => {});
  clearTimeout(timer);
}

export interface SetUpOptions {
  /** What the system side plays instead of its tone (raw s16le mono 48 kHz). */
  systemAudio?: Buffer;
  /** False for a test that brings its own cloud: no fake cloud, organisation or team. */
  cloud?: boolean;
}

/** Starts the display, the bus, the sound server with its tones, the fake cloud and the user's
 * organisation and team. */
export async function setUp(opts: SetUpOptions = {}) {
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
    // Where the console's buttons are and what it shows, on the page's console (test builds only).
    HALVO_PHONE_TEST_PAGE_SCRIPTS: join(ROOT, "tests/e2e/console-probe.js"),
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
  // The tones play for as long as the server runs, however long the tests take.
  for (const [sink, hz] of [["recap_sys", 440], ["recap_mic", 1500]] as const) {
    if (sink === "recap_sys" && opts.systemAudio) {
      const raw = join(work, `${sink}.raw`);
      writeFileSync(raw, opts.systemAudio);
      start("pacat", ["--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
        "--latency-msec=20", "-d", sink, raw]);
    } else {
      const sine = spawnSync("pactl", ["load-module", "module-sine", `sink=${sink}`, `frequency=${hz}`], { env, encoding: "utf8" });
      assert.equal(sine.status, 0, `the ${hz} Hz tone did not start: ${sine.stderr}`);
    }
  }

  if (opts.cloud === false) return;
  cloud = await FakeCloud.start();
  const cfg = await cloud.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  for (const [k, v] of Object.entries(cfg.env)) env[k] = (v as string).replace(cfg.base_url, base);
  env.ORBEK_TUNNEL_URL = cfg.env.ORBEK_TUNNEL_URL;
  // The page reads and writes the cloud database itself, at an address the page's policy lets
  // test builds reach.
  env.HALVO_SUPABASE_URL = cfg.env.HALVO_SUPABASE_URL;
  env.HALVO_PHONE_EXTRA_PAGE_ORIGINS = `${cfg.base_url} ${cfg.base_url.replace(/^http/, "ws")}`;

  // The user's personal account, an organisation of theirs and a team in it: the console records
  // for the user in that organisation and team.
  await cloud.insert("accounts", { name: "Test User", email: "tester@example.test", is_personal_account: true,
    primary_owner_user_id: USER, slug: "personal-11111111" });
  const [org] = await cloud.insert("accounts", { name: "Desk Org", slug: "desk-org", primary_owner_user_id: USER });
  await cloud.insert("accounts_memberships", { account_id: org.id, user_id: USER, account_role: "owner" });
  const [team] = await cloud.insert("teams", { name: "Desk", account_id: org.id });
  await cloud.insert("team_members", { team_id: team.id, account_id: USER, role: "member" });
}

/** The environment of a run of the program whose backend keeps its data in `data` (made by
 * `signedInData`) and listens on `port`. */
export function programEnv(data: string, port: number, extra: Record<string, string> = {}): Record<string, string> {
  return {
    ...env,
    XDG_DATA_HOME: join(data, "xdg"),
    HALVO_PHONE_RESOURCE_DIR: join(data, "none"),
    HALVO_PHONE_BACKEND_BIN: backendBin,
    HALVO_PHONE_BACKEND_PORT: String(port),
    HALVO_PHONE_DATA_PATH: join(data, "data"),
    HALVO_PHONE_ENV_FILE: join(data, ".env"),
    ...extra,
  };
}

/** A backend data folder signed in as the test user through the fake's sign-in page. */
export async function signedInData(name: string): Promise<string> {
  const dir = join(work, `signed-in-${name}`);
  mkdirSync(dir, { recursive: true });
  const backend = await Backend.start({ dataDir: dir, env });
  try {
    const headers = { Accept: "application/json", "X-Halvo-Zadaz-Token": backend.token };
    const { url: authorize } = (await (await fetch(`${backend.url}/api/halvo/authorize`, { headers })).json()) as any;
    const page = await fetch(authorize, { redirect: "manual" });
    await fetch(page.headers.get("location")!, { redirect: "manual" });
    const status = (await (await fetch(`${backend.url}/api/halvo/status`, { headers })).json()) as any;
    assert.equal(status.authenticated, true, "the backend did not sign in");
  } finally {
    await backend.stop();
  }
  return dir;
}

/** The centre of a console button as the probe last reported it (after `from` in the log). */
export async function buttonAt(log: () => string, from: number, name: string): Promise<[number, number]> {
  const at = await waitFor(async () => {
    const lines = [...log().slice(from).matchAll(new RegExp(`\\[probe\\] ${name} (at (\\d+),(\\d+)|gone)`, "g"))];
    const last = lines.at(-1);
    return last && last[2] ? [Number(last[2]), Number(last[3])] as [number, number] : undefined;
  }, 60);
  return at;
}

/** Clicks a console button with the pointer, as a user does. */
export async function press(wid: string, log: () => string, from: number, name: string) {
  const [x, y] = await buttonAt(log, from, name);
  xdotool("windowactivate", "--sync", wid);
  xdotool("mousemove", "--window", wid, String(x), String(y), "click", "1");
}

/** What the recording controller says of a start after `from`: "Recording <id>" or its failure. */
export async function startResult(log: () => string, from: number): Promise<string> {
  return waitFor(async () => {
    const text = log().slice(from);
    const started = /\[useCallRecording\] capture started ([0-9a-f-]{36})/.exec(text);
    if (started) return `Recording ${started[1]}`;
    return /\[useCallRecording\] start\(\) failed ([^\n]*)/.exec(text)?.[1];
  }, 60);
}

/** Stops everything `setUp` and the caller started. */
export async function tearDown() {
  for (const c of children.reverse()) await stopChild(c);
  await cloud?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
}

// Python's wave module: [frames, rate].
export function waveFrames(file: string): [number, number] {
  const r = spawnSync("python3", ["-c",
    "import sys, wave\nw = wave.open(sys.argv[1])\nprint(w.getnframes(), w.getframerate())", file], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  const [frames, rate] = r.stdout.trim().split(" ").map(Number);
  return [frames, rate];
}

// Finds the main window of the program `pid`, presses the console's start button with the
// pointer and gives the window and the recording's meeting id.
export async function startFromConsole(pid: string, log: () => string, fail: (what: string) => string) {
  const wid = await waitFor(async () => xdotool("search", "--onlyvisible", "--pid", pid).split("\n")[0], 60)
    .catch(() => assert.fail(fail("no main window")));
  await press(wid, log, 0, "start-recording").catch(() => assert.fail(fail("the console's start button did not show")));
  const started = await startResult(log, 0).catch(() => assert.fail(fail("the console did not start a recording")));
  assert.match(started, /^Recording /, fail(`the start failed: ${started}`));
  return { wid, meeting: started.slice("Recording ".length) };
}

// The processes that carry a test's run mark in their environment.
export function processesOf(run: string): string[] {
  return readdirSync("/proc").filter((q) => {
    try {
      return /^\d+$/.test(q) && readFileSync(`/proc/${q}/environ`, "utf8").split("\0").includes(`HALVO_E2E_RUN=${run}`);
    } catch {
      return false;
    }
  });
}

// Closes the window with Alt+F4, as a user does, until the process `p` has ended.
export async function closeWindow(wid: string, p: ChildProcess) {
  const ended = () => p.exitCode !== null || p.signalCode !== null;
  for (let i = 0; i < 10 && !ended(); i++) {
    xdotool("windowactivate", wid);
    xdotool("key", "alt+F4");
    await waitFor(async () => ended(), 3).catch(() => {});
  }
  await waitFor(async () => ended(), 30).catch(() => {});
}
