// A Vite build output of 2,000 files and 200 MB (100 KB each, in 20 folders) deployed to the fake
// Vercel by the real backend (POST /explore/projects/{name}/vercel-deploy: a build script that
// does nothing, then the walk, the digests, 2,000 uploads and the creation), against a reference Node
// client that digests and uploads the same files one after another to the same fake and creates
// the deployment, in the same run. Measures, as medians of RUNS rounds (alternating):
// - throughput in MB/s; goal: the backend at least 0.8 × the reference;
// - the backend's resident memory (VmRSS, sampled every 20 ms) during the deployment, less what
//   it held before; goal: under 16 MB.
//   HALVO_BUILD_DIR=build/release bash bench/vercel_deploy_bench.sh
import { createHash } from "node:crypto";
import { createReadStream, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { Agent, request } from "node:http";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { FakeHosting } from "../tests/fakes/hosting/client.ts";
import { Backend } from "../tests/integration/lib/backend.ts";

const TOKEN = "e5".repeat(32);
const VERCEL = "vercel-test-token";
const RUNS = Number(process.env.VERCEL_BENCH_RUNS ?? 3);
const FILES = 2000;
const SIZE = 100 * 1024;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const rss = (pid: number) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))![1]) * 1024;

function listFiles(dir: string): string[] {
  const out: string[] = [];
  for (let d = 0; d < 20; d++) for (let f = 0; f < FILES / 20; f++) out.push(join(dir, `assets${d}`, `chunk${f}.js`));
  return out;
}

async function sha1Of(path: string): Promise<string> {
  const h = createHash("sha1");
  for await (const chunk of createReadStream(path)) h.update(chunk as Buffer);
  return h.digest("hex");
}

// One file's upload, its body streamed from disk.
function upload(base: string, path: string, sha: string, size: number): Promise<number> {
  const u = new URL(`${base}/v2/files`);
  return new Promise((ok, fail) => {
    const req = request(
      { host: u.hostname, port: u.port, path: u.pathname, method: "POST", agent: keepAlive,
        headers: { authorization: `Bearer ${VERCEL}`, "content-type": "application/octet-stream", "x-vercel-digest": sha, "content-length": size } },
      (res) => {
        res.resume();
        res.on("end", () => ok(res.statusCode ?? 0));
      },
    );
    req.on("error", fail);
    createReadStream(path).pipe(req);
  });
}
const keepAlive = new Agent({ keepAlive: true, maxSockets: 1 });

async function reference(base: string, dist: string): Promise<void> {
  const files = [];
  for (const path of listFiles(dist)) {
    const size = statSync(path).size;
    const sha = await sha1Of(path);
    const status = await upload(base, path, sha, size);
    if (status !== 200 && status !== 409) throw new Error(`upload ${status}`);
    files.push({ file: relative(dist, path), sha, size });
  }
  const r = await fetch(`${base}/v13/deployments`, {
    method: "POST",
    headers: { authorization: `Bearer ${VERCEL}`, "content-type": "application/json" },
    body: JSON.stringify({ name: "site", files, projectSettings: { framework: null }, target: "production" }),
  });
  if (r.status !== 200) throw new Error(`creation ${r.status} ${await r.text()}`);
}

const fake = await FakeHosting.start();
const work = mkdtempSync(join(tmpdir(), "vercel-bench-"));
const bin = join(work, "bin");
mkdirSync(bin);
// The build is done already: npm run build does nothing (whichever npm the backend picks).
writeFileSync(join(bin, "npm"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
const backend = await Backend.start({
  token: TOKEN,
  env: { PATH: `${bin}:${process.env.PATH}`, VERCEL_API_URL: fake.url("vercel"), VERCEL_TOKEN: VERCEL, BACKEND_PUBLIC_URL: "https://bench.example" },
});
try {
  const app = join(backend.dataDir, "data", "workspace", "applications", "site");
  const dist = join(app, "dist");
  let seed = 1;
  for (const path of listFiles(dist)) {
    mkdirSync(join(path, ".."), { recursive: true });
    const b = Buffer.alloc(SIZE);
    for (let i = 0; i < SIZE; i += 4) b.writeUInt32LE((seed = (seed * 1103515245 + 12345) >>> 0), i);
    writeFileSync(path, b);
  }
  writeFileSync(join(app, "package.json"), JSON.stringify({ name: "site", scripts: { build: "true" } }));
  const mb = (FILES * SIZE) / 1e6;
  const ours: number[] = [];
  const theirs: number[] = [];
  const growth: number[] = [];
  for (let round = 0; round < RUNS; round++) {
    await fake.reset();
    const before = rss(backend.proc.pid!);
    let peak = before;
    const sampler = setInterval(() => (peak = Math.max(peak, rss(backend.proc.pid!))), 20);
    let t = performance.now();
    const r = await fetch(`${backend.url}/explore/projects/site/vercel-deploy`, {
      method: "POST",
      headers: { "X-Halvo-Zadaz-Token": TOKEN, "content-type": "application/json" },
      body: "{}",
    });
    const answer = (await r.json()) as { success: boolean; message: string };
    ours.push(mb / ((performance.now() - t) / 1000));
    clearInterval(sampler);
    growth.push(peak - before);
    if (!answer.success || !answer.message.includes(`Collected ${FILES} files.`)) throw new Error(answer.message);
    await fake.reset();
    t = performance.now();
    await reference(fake.url("vercel"), dist);
    theirs.push(mb / ((performance.now() - t) / 1000));
  }
  const o = median(ours);
  const f = median(theirs);
  const g = median(growth) / (1 << 20);
  console.log(`vercel_deploy (2,000 files, ${mb.toFixed(0)} MB): ${o.toFixed(1)} MB/s, reference ${f.toFixed(1)} MB/s, ratio ${(o / f).toFixed(2)}, goal ≥ 0.80: ${o >= 0.8 * f ? "met" : "MISSED"}`);
  console.log(`backend memory growth during the deployment: ${g.toFixed(1)} MB, goal < 16 MB: ${g < 16 ? "met" : "MISSED"}`);
} finally {
  await backend.stop();
  backend.cleanup();
  await fake.stop();
  rmSync(work, { recursive: true, force: true });
}
