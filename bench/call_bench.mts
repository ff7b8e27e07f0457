// A recorded call in the real halvo-phone under Xvfb (tones on both sources of a private
// PulseAudio daemon, signed in against the fake cloud), started and stopped with the console's
// buttons. The system side's tone carries an audio marker every second (the fake cloud's
// markers.ts), which the fake dictation answers at once with the transcript "mark-<id>".
// Measures:
// - the time from a marked frame's capture to its transcript painted on the console, p50 and
//   p99, the fake's own time (from the audio message's arrival to its answer) taken out. The
//   capture is the moment a reader of the same monitor source asking for 10 ms fragments gets the
//   marker from the sound server; what follows is the program's: its capture of the source, the
//   mixer, the stream's batching, the backend's relay to the cloud and back, the event hub, the
//   page and the paint. Also printed: the way up (captured -> reached the cloud) and the way down
//   (answered -> reached the page's socket -> painted);
// - the CPU of all the program's processes (desktop program, web processes, backend, capture)
//   per minute of call, as a share of one core;
// - the floor of the capture's sound server reader: parec alone, started with the arguments of the
//   program's own parec on the same sound server, over the same minute, its output read and
//   dropped; its CPU beside the program's parec.
// - the proportional set size of all the program's processes halfway through the call, beside the
//   floor: a bare window (bench/floors/window_floor.cpp, the start splash) in the same display,
//   its web engine included, plus the program's own backend as measured in the call.
// Prints the figures, the CPU of each kind of process and the load average. Goals: p99 under
// 100 ms, CPU under 5 % of one core, PSS at most 1.3 times the floor's. A Release build runs its benchmarks' copy of the program,
// `halvo-phone-bench`, which takes the page probes; a test build its own program.
//   HALVO_BUILD_DIR=build/release bash bench/call_bench.sh
import { spawn } from "node:child_process";
import { MarkerScanner, markerSamples } from "../tests/fakes/cloud/src/markers.ts";
import { existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { freePort, ROOT } from "../tests/integration/lib/backend.ts";
import {
  appBin, build, children, cloud, env, missing, press, programEnv, setUp, signedInData, startResult, stopChild, tearDown,
  tone, USER, waitFor, xdotool,
} from "../tests/integration/lib/desktop-call.ts";

const CALL_SECONDS = Number(process.env.CALL_SECONDS ?? 60);
const TICK = 100; // USER_HZ on Linux
const RATE = 48000;
// Long enough for the program's start, its settling (two minutes at most) and the call.
const AUDIO_SECONDS = 240 + CALL_SECONDS;

const epochMs = () => performance.timeOrigin + performance.now();

/** The system side's tone with marker <k> in the middle of its second k. */
function markedTone(): Buffer {
  const audio = tone(440, AUDIO_SECONDS);
  for (let k = 1; k < AUDIO_SECONDS; k++) {
    markerSamples(k).forEach((v, i) => audio.writeInt16LE(v, 2 * (k * RATE + RATE / 2 + i)));
  }
  return audio;
}

/** When each marker reaches a reader of the system side's monitor: the frame's capture. */
function captureTimes(): Map<number, number> {
  const at = new Map<number, number>();
  const reader = spawn("parec", ["--format=s16le", `--rate=${RATE}`, "--channels=1", "--raw", "--latency-msec=10", "-d", "recap_sys.monitor"], {
    env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  children.push(reader);
  const scanner = new MarkerScanner();
  reader.stdout!.on("data", (d: Buffer) => {
    const now = epochMs();
    for (const id of scanner.feed(d)) if (!at.has(id)) at.set(id, now);
  });
  return at;
}

const program = process.env.HALVO_APP_BIN ?? [join(build, "src/halvo-phone-bench"), appBin].find((f) => existsSync(f))!;

/** A /proc stat file's command name and utime + stime, in ticks. */
function statTicks(path: string): [string, number] {
  const stat = readFileSync(path, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return [stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), Number(f[11]) + Number(f[12])];
}

/** A figure of each process that carries the run's mark, summed by process name; `figure` reads
 * it from the process's /proc folder (a process that ended meanwhile is left out). */
function byRunProcess(run: string, figure: (proc: string) => number | undefined): Map<string, number> {
  const byName = new Map<string, number>();
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (!readFileSync(`/proc/${p}/environ`, "utf8").split("\0").includes(`HALVO_E2E_RUN=${run}`)) continue;
      const v = figure(`/proc/${p}`);
      if (v === undefined) continue;
      const [name] = statTicks(`/proc/${p}/stat`);
      byName.set(name, (byName.get(name) ?? 0) + v);
    } catch {
      /* ended meanwhile */
    }
  }
  return byName;
}

/** utime + stime, in ticks, of the processes that carry the run's mark, by process name. */
const cpuTicks = (run: string) => byRunProcess(run, (proc) => statTicks(`${proc}/stat`)[1]);

/** utime + stime, in ticks, of the desktop program's threads, by thread name. */
function threadTicks(pid: number): Map<string, number> {
  const byName = new Map<string, number>();
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try {
      const [comm, ticks] = statTicks(`/proc/${pid}/task/${t}/stat`);
      const name = Number(t) === pid ? "main thread" : comm;
      byName.set(name, (byName.get(name) ?? 0) + ticks);
    } catch {
      /* ended meanwhile */
    }
  }
  return byName;
}

/** The command line of the program's parec: the process named parec that carries the run's mark. */
function programParec(run: string): string[] | undefined {
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (!readFileSync(`/proc/${p}/environ`, "utf8").split("\0").includes(`HALVO_E2E_RUN=${run}`)) continue;
      if (statTicks(`/proc/${p}/stat`)[0] !== "parec") continue;
      return readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0").filter(Boolean);
    } catch {
      /* ended meanwhile */
    }
  }
  return undefined;
}

/** The Pss of /proc/<pid>/smaps_rollup in kB, by process name, of the processes that carry the
 * run's mark. */
const pssKb = (run: string) =>
  byRunProcess(run, (proc) => {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`${proc}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : undefined;
  });

/** The bare window's PSS (its process and its web engine's), in kB, in the run's display. */
async function floorPssKb(): Promise<number> {
  const bin = join(build, "bench/window_floor");
  const logo = join(ROOT, "web-ui/dist/phone.svg");
  for (const f of [bin, logo]) if (!existsSync(f)) throw new Error(`the floor needs ${f}: is it built?`);
  const home = join(env.HOME!, "window-floor");
  mkdirSync(home, { recursive: true });
  const floor = spawn(bin, ["--splash", logo, "--pss"], { env: { ...env, HOME: home }, stdio: ["ignore", "pipe", "ignore"] });
  children.push(floor);
  let out = "";
  floor.stdout!.on("data", (d: Buffer) => (out += d.toString()));
  const m = await waitFor(async () => /^pss (\d+) kB/m.exec(out) ?? undefined, 90).catch(() => undefined);
  await stopChild(floor);
  if (!m) throw new Error(`the bare window printed no PSS: ${out.trim()}`);
  return Number(m[1]);
}

const sum = (m: Map<string, number>) => [...m.values()].reduce((a, b) => a + b, 0);

const SETTLE_WINDOW_MS = 4000;
const SETTLED = 0.1; // of one core

/** Waits (at most two minutes) until the run's processes use under SETTLED of a core; their share. */
async function settle(run: string): Promise<number> {
  let share = 1;
  for (let i = 0; i < 30 && share >= SETTLED; i++) {
    const a = sum(cpuTicks(run));
    await new Promise((r) => setTimeout(r, SETTLE_WINDOW_MS));
    share = (sum(cpuTicks(run)) - a) / TICK / (SETTLE_WINDOW_MS / 1000);
  }
  return share;
}

const pct = (sorted: number[], q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;

async function main() {
  if (missing.length) throw new Error(`missing: ${missing.join(", ")}`);
  await setUp({ systemAudio: markedTone() });
  const run = randomUUID();
  let err = "";
  try {
    const data = await signedInData("bench");
    const port = await freePort();
    const app = spawn(program, [], {
      env: programEnv(data, port, {
        HALVO_E2E_RUN: run,
        HALVO_PHONE_TEST_PAGE_SCRIPTS: `${join(ROOT, "tests/e2e/console-probe.js")}:${join(ROOT, "bench/paint-probe.js")}`,
        PULSE_SOURCE: "recap_mic.monitor",
      }),
      stdio: ["ignore", "ignore", "pipe"],
    });
    children.push(app);
    app.stderr!.on("data", (d) => (err += d.toString()));
    await waitFor(async () => err.includes(`Backend ready on port ${port}`), 120);
    const wid = await waitFor(async () => xdotool("search", "--onlyvisible", "--pid", String(app.pid)).split("\n")[0], 60);
    await waitFor(async () => err.includes("[probe] ready"), 60);
    // The call starts once the program has settled after its start (its pages loaded and signed
    // in, the engine's compilers done): what a minute of call costs, not the start's tail.
    const settled = await settle(run);
    console.log(`  before the call: ${(settled * 100).toFixed(1)} % of one core over ${SETTLE_WINDOW_MS / 1000} s`);
    // Both of the call's cloud streams answer markers; only the system side carries them.
    await cloud.svc("dictation", "POST", "script", { scripts: [0, 1].map(() => ({ user: USER, markers: true, steps: [] })) });
    const captured = captureTimes();
    await press(wid, () => err, 0, "start-recording");
    const started = await startResult(() => err, 0);
    if (!started.startsWith("Recording ")) throw new Error(`the start failed: ${started}`);

    const streams = await waitFor(async () => {
      const open = ((await cloud.svc("dictation", "GET", "streams")).streams as any[]).filter((s) => !s.closed && s.audio_frames > 0);
      return open.length === 2 && open.map((s) => s.id as number);
    }, 60);
    const parecArgs = await waitFor(async () => programParec(run), 30);
    const floor = spawn(parecArgs[0]!, parecArgs.slice(1), { env, stdio: ["ignore", "pipe", "ignore"] });
    children.push(floor);
    let floorBytes = 0;
    floor.stdout!.on("data", (d: Buffer) => (floorBytes += d.length));
    await waitFor(async () => floorBytes > 0, 30);
    const floorTicks = () => {
      if (floor.exitCode !== null || floor.signalCode !== null) throw new Error("the floor's parec ended during the call");
      return statTicks(`/proc/${floor.pid}/stat`)[1];
    };
    const cpu0 = cpuTicks(run);
    const threads0 = threadTicks(app.pid!);
    const floor0 = floorTicks();
    const t0 = epochMs();
    await new Promise((r) => setTimeout(r, (CALL_SECONDS * 1000) / 2));
    const pss = pssKb(run);
    await new Promise((r) => setTimeout(r, (CALL_SECONDS * 1000) / 2));
    const t1 = epochMs();
    const seconds = (t1 - t0) / 1000;
    const cpu1 = cpuTicks(run);
    const threads1 = threadTicks(app.pid!);
    const floorShare = (floorTicks() - floor0) / TICK / seconds;
    await stopChild(floor);
    // The markers that reached the cloud during the call, each answered and then painted.
    const marks = await waitFor(async () => {
      const all = ((await cloud.svc("dictation", "GET", "streams")).streams as any[]).filter((s) => streams.includes(s.id)).flatMap((s) => s.marks);
      return all.some((m: any) => m.received_ms > t1) && all.filter((m: any) => m.received_ms >= t0 && m.received_ms <= t1);
    }, 30);
    if (marks.length < CALL_SECONDS / 2) throw new Error(`only ${marks.length} markers reached the cloud in ${seconds.toFixed(0)} s`);
    const painted = new Map<number, number>();
    const reached = new Map<number, number>();
    const paintedAll = () => {
      for (const m of err.matchAll(/\[bench\] painted \S*?mark-(\d+) ([0-9.]+)/g)) painted.set(Number(m[1]), Number(m[2]));
      for (const m of err.matchAll(/\[bench\] received mark-(\d+) ([0-9.]+)/g)) if (!reached.has(Number(m[1]))) reached.set(Number(m[1]), Number(m[2]));
      return marks.every((m: any) => painted.has(m.id));
    };
    await waitFor(async () => paintedAll(), 30).catch((e) => {
      const lost = marks.filter((m: any) => !painted.has(m.id)).map((m: any) => m.id);
      throw new Error(`${e}: markers ${lost.join(", ")} not painted\n${err.split("\n").filter((l) => /\[(bench|probe)\]|SECURITY|rror/.test(l)).slice(-15).join("\n")}`);
    });
    const latencies: number[] = [];
    const up: number[] = [];
    const down: number[] = [];
    const toPage: number[] = [];
    const inPage: number[] = [];
    for (const m of marks) {
      const at = captured.get(m.id);
      if (at === undefined) throw new Error(`marker ${m.id} reached the cloud but not the reader of the monitor`);
      latencies.push(painted.get(m.id)! - at - (m.answered_ms - m.received_ms));
      up.push(m.received_ms - at);
      down.push(painted.get(m.id)! - m.answered_ms);
      const r = reached.get(m.id);
      if (r !== undefined) {
        toPage.push(r - m.answered_ms);
        inPage.push(painted.get(m.id)! - r);
      }
    }
    const cpu = (sum(cpu1) - sum(cpu0)) / TICK / seconds;
    const share = (name: string) => ((cpu1.get(name) ?? 0) - (cpu0.get(name) ?? 0)) / TICK / seconds;
    const kinds = [...cpu1.keys()].map((name) => [name, share(name)] as const).filter(([, s]) => s > 0).sort((a, b) => b[1] - a[1]);
    const threads = [...threads1.keys()]
      .map((name) => [name, ((threads1.get(name) ?? 0) - (threads0.get(name) ?? 0)) / TICK / seconds] as const)
      .filter(([, s]) => s >= 0.001)
      .sort((a, b) => b[1] - a[1]);
    await press(wid, () => err, 0, "stop-recording");
    for (const l of [latencies, up, down, toPage, inPage]) l.sort((a, b) => a - b);
    const [l1] = loadavg();
    const p = (l: number[]) => `p50 ${pct(l, 0.5).toFixed(1)} ms, p99 ${pct(l, 0.99).toFixed(1)} ms`;
    console.log(`call_bench: ${program}, ${marks.length} marked frames over ${seconds.toFixed(0)} s of call, load average ${l1!.toFixed(1)}`);
    console.log(`  captured -> painted on the console, the fake's own time taken out: ${p(latencies)} (goal p99 < 100 ms)`);
    console.log(`    of which captured -> reached the cloud: ${p(up)}; answered -> painted: ${p(down)}`);
    if (toPage.length) console.log(`    answered -> reached the page: ${p(toPage)}; reached the page -> painted: ${p(inPage)} (${toPage.length} seen)`);
    console.log(`  CPU of all the program's processes: ${(cpu * 100).toFixed(1)} % of one core per minute of call (goal < 5 %)`);
    console.log(`  by process: ${kinds.map(([name, s]) => `${name} ${(s * 100).toFixed(1)} %`).join(", ")}`);
    const parecShare = share("parec");
    console.log(
      `  parec alone with the program's arguments (floor: ${parecArgs.join(" ")}): ${(floorShare * 100).toFixed(1)} % of one core; ` +
        `the program's parec ${(parecShare * 100).toFixed(1)} %, ${floorShare > 0 ? (parecShare / floorShare).toFixed(2) : "-"}x the floor`,
    );
    console.log(`  the desktop program by thread: ${threads.map(([name, s]) => `${name} ${(s * 100).toFixed(1)} %`).join(", ")}`);
    await stopChild(app);
    // The floor's window runs alone, once the program has ended, in the same display and bus.
    const floorKb = await floorPssKb();
    const pssAll = sum(pss);
    const backendKb = pss.get("main") ?? 0;
    if (!backendKb) throw new Error("no backend process among the run's processes");
    const mb = (kb: number) => (kb / 1024).toFixed(0);
    console.log(
      `  PSS halfway through the call, all the program's processes: ${mb(pssAll)} MB ` +
        `(${[...pss].sort((a, b) => b[1] - a[1]).map(([name, kb]) => `${name} ${mb(kb)}`).join(", ")})`,
    );
    console.log(
      `  floor: the bare window with the splash ${mb(floorKb)} MB + the backend ${mb(backendKb)} MB = ${mb(floorKb + backendKb)} MB; ` +
        `ours ${(pssAll / (floorKb + backendKb)).toFixed(2)}x the floor (goal <= 1.3)`,
    );
  } finally {
    await tearDown();
  }
}

main().catch((e) => {
  console.error("call_bench failed:", e);
  process.exit(1);
});
