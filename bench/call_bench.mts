// A recorded call in the real halvo-phone under Xvfb (tones on both sources of a private
// PulseAudio daemon, signed in against the fake cloud), started and stopped with the console's
// buttons. Measures:
// - the time from the fake dictation sending a transcript on one of the call's cloud streams to
//   the line painted on the console (relay, event hub, page and paint), p50 and p99, the fake's
//   own time (its admin round trip) taken out;
// - the CPU of all the program's processes (desktop program, web processes, backend, capture)
//   per minute of call, as a share of one core.
// Prints the figures, the CPU of each kind of process and the load average. Goals: p99 under
// 100 ms, CPU under 5 % of one core. A Release build runs its benchmarks' copy of the program,
// `halvo-phone-bench`, which takes the page probes; a test build its own program.
//   HALVO_BUILD_DIR=build/release bash bench/call_bench.sh
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { randomUUID } from "node:crypto";
import { freePort, ROOT } from "../tests/integration/lib/backend.ts";
import {
  appBin, backendBin, build, children, cloud, env, missing, press, setUp, signedInData, startResult, stopChild, tearDown, waitFor,
  xdotool,
} from "../tests/integration/lib/desktop-call.ts";

const CALL_SECONDS = Number(process.env.CALL_SECONDS ?? 60);
const LINES = Number(process.env.LINES ?? 60);
const TICK = 100; // USER_HZ on Linux

const program = process.env.HALVO_APP_BIN ?? [join(build, "src/halvo-phone-bench"), appBin].find((f) => existsSync(f))!;

/** utime + stime, in ticks, of the processes that carry the run's mark, by process name. */
function cpuTicks(run: string): Map<string, number> {
  const byName = new Map<string, number>();
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      if (!readFileSync(`/proc/${p}/environ`, "utf8").split("\0").includes(`HALVO_E2E_RUN=${run}`)) continue;
      const stat = readFileSync(`/proc/${p}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      byName.set(name, (byName.get(name) ?? 0) + Number(f[11]) + Number(f[12]));
    } catch {
      /* ended meanwhile */
    }
  }
  return byName;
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
  await setUp();
  const run = randomUUID();
  let err = "";
  try {
    const data = await signedInData("bench");
    const port = await freePort();
    const app = spawn(program, [], {
      env: {
        ...env,
        HALVO_E2E_RUN: run,
        HALVO_PHONE_TEST_PAGE_SCRIPTS: `${join(ROOT, "tests/e2e/console-probe.js")}:${join(ROOT, "bench/paint-probe.js")}`,
        XDG_DATA_HOME: join(data, "xdg"),
        HALVO_PHONE_RESOURCE_DIR: join(data, "none"),
        HALVO_PHONE_BACKEND_BIN: backendBin,
        HALVO_PHONE_BACKEND_PORT: String(port),
        HALVO_PHONE_DATA_PATH: join(data, "data"),
        HALVO_PHONE_ENV_FILE: join(data, ".env"),
        PULSE_SOURCE: "recap_mic.monitor",
      },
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
    await press(wid, () => err, 0, "start-recording");
    const started = await startResult(() => err, 0);
    if (!started.startsWith("Recording ")) throw new Error(`the start failed: ${started}`);

    const streams = await waitFor(async () => {
      const open = ((await cloud.svc("dictation", "GET", "streams")).streams as any[]).filter((s) => !s.closed && s.audio_frames > 0);
      return open.length === 2 && open.map((s) => s.id as number);
    }, 60);
    const cpu0 = cpuTicks(run);
    const t0 = Date.now();
    const latencies: number[] = [];
    const gap = (CALL_SECONDS * 1000) / LINES;
    for (let i = 0; i < LINES; i++) {
      const text = `line-${i}-${randomUUID().slice(0, 8)}`;
      const before = Date.now();
      await cloud.svc("dictation", "POST", `streams/${streams[i % 2]}/send`, { messages: [{ buffer: text }] });
      const after = Date.now();
      const painted = await waitFor(async () => {
        const m = new RegExp(`\\[bench\\] painted \\S*${text} ([0-9.]+)`).exec(err);
        return m ? Number(m[1]) : undefined;
      }, 30).catch((e) => {
        throw new Error(`${e}: line ${text} not painted\n${err.split("\n").filter((l) => /\[(bench|probe)\]|SECURITY|rror/.test(l)).slice(-15).join("\n")}`);
      });
      // The fake's own time: half of its admin round trip is counted before it sent.
      latencies.push(painted - (before + after) / 2);
      const next = t0 + (i + 1) * gap;
      if (next > Date.now()) await new Promise((r) => setTimeout(r, next - Date.now()));
    }
    const seconds = (Date.now() - t0) / 1000;
    const cpu1 = cpuTicks(run);
    const cpu = (sum(cpu1) - sum(cpu0)) / TICK / seconds;
    const share = (name: string) => ((cpu1.get(name) ?? 0) - (cpu0.get(name) ?? 0)) / TICK / seconds;
    const kinds = [...cpu1.keys()].map((name) => [name, share(name)] as const).filter(([, s]) => s > 0).sort((a, b) => b[1] - a[1]);
    await press(wid, () => err, 0, "stop-recording");
    latencies.sort((a, b) => a - b);
    const [l1] = loadavg();
    console.log(`call_bench: ${program}, ${LINES} transcript lines over ${seconds.toFixed(0)} s of call, load average ${l1!.toFixed(1)}`);
    console.log(`  sent by the cloud -> painted on the console: p50 ${pct(latencies, 0.5).toFixed(1)} ms, p99 ${pct(latencies, 0.99).toFixed(1)} ms (goal p99 < 100 ms)`);
    console.log(`  CPU of all the program's processes: ${(cpu * 100).toFixed(1)} % of one core per minute of call (goal < 5 %)`);
    console.log(`  by process: ${kinds.map(([name, s]) => `${name} ${(s * 100).toFixed(1)} %`).join(", ")}`);
    await stopChild(app);
  } finally {
    await tearDown();
  }
}

main().catch((e) => {
  console.error("call_bench failed:", e);
  process.exit(1);
});
