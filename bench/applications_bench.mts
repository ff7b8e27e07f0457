// An application of 10,000 files in 100 folders under git, 100 of them modified and 100 more
// untracked, served by the real backend. Measures, as medians of RUNS requests:
// - GET /api/applications/{name}/git/status against the git commands it stands for run one
//   after another (status --porcelain, diff --numstat HEAD, ls-files of ignored files,
//   rev-list of the upstream); goal: at most 1.25 × the floor plus 5 ms;
// - GET /api/applications/{name}/tree?depth=8 against `find -printf` of the same folder;
//   goal: at most 2 × the floor.
//   HALVO_BUILD_DIR=build/release bash bench/applications_bench.sh
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend } from "../tests/integration/lib/backend.ts";

const TOKEN = "e3".repeat(32);
const RUNS = Number(process.env.APPS_BENCH_RUNS ?? 15);
const FILES = 10000;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(f: () => unknown | Promise<unknown>): Promise<number> {
  await f(); // warm
  const times: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const t = performance.now();
    await f();
    times.push(performance.now() - t);
  }
  return median(times);
}

const home = mkdtempSync(join(tmpdir(), "apps-bench-home-"));
writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = Bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n");
const backend = await Backend.start({ token: TOKEN });
try {
  const app = join(backend.dataDir, "data", "workspace", "applications", "big");
  for (let d = 0; d < 100; d++) {
    mkdirSync(join(app, `dir${d}`, "sub"), { recursive: true });
    for (let f = 0; f < FILES / 100; f++) {
      writeFileSync(join(app, `dir${d}`, f % 2 ? "sub" : "", `file${f}.txt`), `line ${d} ${f}\n`);
    }
  }
  const env = { ...process.env, HOME: home };
  const git = (...args: string[]) =>
    execFileSync("git", args, { cwd: app, env, maxBuffer: 1 << 28, stdio: ["ignore", "pipe", "ignore"] });
  git("init", "-q");
  git("add", "-A");
  git("commit", "-q", "-m", "start");
  for (let i = 0; i < 100; i++) writeFileSync(join(app, `dir${i}`, "file0.txt"), `changed ${i}\nmore\n`);
  for (let i = 0; i < 100; i++) writeFileSync(join(app, `dir${i}`, "new.txt"), `new ${i}\n`);

  const get = async (path: string) => {
    const r = await fetch(`${backend.url}/api/applications/big${path}`, { headers: { "X-Halvo-Zadaz-Token": TOKEN } });
    if (r.status !== 200) throw new Error(`${path}: ${r.status} ${await r.text()}`);
    return r.text();
  };
  const status = await timed(() => get("/git/status"));
  const statusFloor = await timed(() => {
    git("branch", "--show-current");
    git("status", "--porcelain");
    git("diff", "--numstat", "HEAD");
    git("ls-files", "--cached", "--ignored", "--exclude-standard");
    try {
      git("rev-list", "--left-right", "--count", "main@{u}...HEAD");
    } catch {
      git("remote");
    }
  });
  const tree = await timed(() => get("/tree?depth=8"));
  const treeFloor = await timed(() => execFileSync("find", [app, "-path", `${app}/.git`, "-prune", "-o", "-printf", "%P %s %y\n"], { maxBuffer: 1 << 28 }));
  const line = (name: string, ms: number, floor: number, goal: number) =>
    `${name}: ${ms.toFixed(1)} ms, floor ${floor.toFixed(1)} ms, goal ≤ ${goal.toFixed(1)} ms: ${ms <= goal ? "met" : "MISSED"}`;
  console.log(line("git status (10,000 files, 100 modified, 100 untracked)", status, statusFloor, statusFloor * 1.25 + 5));
  console.log(line("tree depth 8 (10,000 files)", tree, treeFloor, treeFloor * 2));
} finally {
  await backend.stop();
  backend.cleanup();
  rmSync(home, { recursive: true, force: true });
}
