// The `echo` fixture application (tests/fixtures/apps) served by the real backend. Measures, as
// medians of ROUNDS rounds taken alternately in the same run:
// - POST /api/applications/echo/launch, from the request to its answer (then stopped, and the
//   port seen closed), against `npm run dev -- --port N` started by this script, which polls the
//   port every 10 ms until it accepts; goal: at most the floor plus the launch's 0.5 s poll step
//   plus 50 ms;
// - POST /api/applications/echo/build against `npm run build` run alone; goal: at most
//   1.05 × the floor plus 0.2 s.
//   HALVO_BUILD_DIR=build/release bash bench/launch_bench.sh
import { spawn, execFileSync } from "node:child_process";
import { copyFileSync, cpSync, mkdirSync } from "node:fs";
import { connect } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Backend } from "../tests/integration/lib/backend.ts";

const TOKEN = "e5".repeat(32);
const ROUNDS = Number(process.env.LAUNCH_BENCH_ROUNDS ?? 20);
const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "tests", "fixtures", "apps");

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = connect({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
}

async function until(cond: () => Promise<boolean>, what: string) {
  const end = Date.now() + 30_000;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(10);
  }
}

const backend = await Backend.start({ token: TOKEN });
try {
  const app = join(backend.dataDir, "data", "workspace", "applications", "echo");
  cpSync(join(fixtures, "echo"), app, { recursive: true });
  copyFileSync(join(fixtures, "lib", "server.js"), join(app, "server.js"));
  copyFileSync(join(fixtures, "lib", "build.js"), join(app, "build.js"));
  mkdirSync(join(app, "node_modules"), { recursive: true });
  const post = async (path: string) => {
    const r = await fetch(`${backend.url}/api/applications/echo${path}`, { method: "POST", headers: { "X-Halvo-Zadaz-Token": TOKEN } });
    if (r.status !== 200) throw new Error(`${path}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  const npm = execFileSync("sh", ["-c", "command -v npm"]).toString().trim();

  const ours: number[] = [], floor: number[] = [];
  const build: number[] = [], buildFloor: number[] = [];
  for (let i = 0; i < ROUNDS + 1; i++) {
    let t = performance.now();
    const launched = await post("/launch");
    const launch = performance.now() - t;
    if (launched.status !== "started") throw new Error(JSON.stringify(launched));
    await post("/stop");
    await until(async () => !(await accepts(launched.port)), "the launched server to stop");

    const port = launched.port;
    t = performance.now();
    const child = spawn(npm, ["run", "dev", "--", "--port", String(port)], { cwd: app, detached: true, stdio: "ignore" });
    await until(() => accepts(port), "the floor's server");
    const direct = performance.now() - t;
    process.kill(-child.pid!, "SIGTERM");
    await until(async () => !(await accepts(port)), "the floor's server to stop");

    t = performance.now();
    const built = await post("/build");
    const ourBuild = performance.now() - t;
    if (built.status !== "success") throw new Error(JSON.stringify(built));
    t = performance.now();
    execFileSync(npm, ["run", "build"], { cwd: app, stdio: "ignore" });
    const directBuild = performance.now() - t;
    if (i === 0) continue; // warm-up round
    ours.push(launch); floor.push(direct); build.push(ourBuild); buildFloor.push(directBuild);
  }
  const line = (name: string, ms: number, base: number, goal: number) =>
    `${name}: ${ms.toFixed(1)} ms, floor ${base.toFixed(1)} ms, goal ≤ ${goal.toFixed(1)} ms: ${ms <= goal ? "met" : "MISSED"}`;
  console.log(line("launch (echo, npm run dev)", median(ours), median(floor), median(floor) + 550));
  console.log(line("build (echo, npm run build)", median(build), median(buildFloor), median(buildFloor) * 1.05 + 200));
} finally {
  await backend.stop();
  backend.cleanup();
}
