// The terminal sockets against pseudo-terminals read directly (bench/pty_reference.py), measured
// side by side in one run:
// - throughput: `cat` of a 100 MB text file through /ws/terminal, against a direct read loop of
//   4096-byte reads running the same command (goal ≥ 0.7×);
// - keystroke echo: `cat` in the terminal, one character per input message, 5,000 rounds, beside
//   a direct write-and-read on a terminal (goal p50 < 0.1 ms and p99 < 0.5 ms added);
// - 50 sockets each running `cat` of 10 MB at once, against 50 direct loops: aggregate ≥ 0.6×,
//   and the slowest socket within 2× of the fastest.
//   HALVO_BUILD_DIR=build/release bash bench/terminal_bench.sh
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import WebSocket from "../tests/integration/node_modules/ws/wrapper.mjs";
import { Backend, ROOT } from "../tests/integration/lib/backend.ts";

const TOKEN = "c3".repeat(32);
const REFERENCE = join(ROOT, "bench/pty_reference.py");
const BIG = Number(process.env.TERMINAL_BENCH_MB ?? 100);
const SMALL = 10;
const SOCKETS = Number(process.env.TERMINAL_BENCH_SOCKETS ?? 50);
const ROUNDS = Number(process.env.TERMINAL_BENCH_ROUNDS ?? 5000);

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

function textFile(dir: string, mb: number): string {
  const path = join(dir, `t${mb}.txt`);
  const line = "the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuvwxyz\n";
  writeFileSync(path, line.repeat(Math.ceil((mb * 1e6) / line.length)));
  return path;
}

function reference(...args: string[]): any {
  return JSON.parse(execFileSync("python3", [REFERENCE, ...args], { maxBuffer: 1 << 26 }).toString());
}

// A shell socket whose output is counted; `marker` ends each measured run.
class Shell {
  ws!: WebSocket;
  text = "";
  bytes = 0;
  waiters: Array<() => void> = [];
  static open(port: number): Promise<Shell> {
    const s = new Shell();
    return new Promise((ok, fail) => {
      s.ws = new WebSocket(`ws://127.0.0.1:${port}/ws/terminal?token=${TOKEN}`);
      s.ws.on("message", (d) => {
        const m = JSON.parse(d.toString());
        if (m.type !== "output") return;
        s.bytes += Buffer.byteLength(m.data);
        s.text = (s.text + m.data).slice(-256);
        for (const w of s.waiters.splice(0)) w();
      });
      s.ws.on("open", () => ok(s));
      s.ws.on("error", fail);
    });
  }
  async until(needle: string) {
    while (!this.text.includes(needle)) await new Promise<void>((r) => this.waiters.push(r));
  }
  type(data: string) {
    this.ws.send(JSON.stringify({ type: "input", data }));
  }
  async run(command: string): Promise<number> {
    this.text = "";
    const t = performance.now();
    this.type(`${command}; echo DONE_$((6*7))\n`);
    await this.until("DONE_42");
    return (performance.now() - t) / 1000;
  }
}

const dir = mkdtempSync(join(tmpdir(), "halvo-term-bench-"));
const backend = await Backend.start({ token: TOKEN, env: { SHELL: "/bin/sh", HOME: dir } });
try {
  const big = textFile(dir, BIG);
  const small = textFile(dir, SMALL);

  // Throughput, alternating the socket and the direct loop.
  const sock: number[] = [];
  const direct: number[] = [];
  const s = await Shell.open(backend.port);
  await s.run("stty -echo");
  for (let i = 0; i < 3; i++) {
    sock.push((BIG * 1e6) / (await s.run(`cat ${big}`)) / 1e6);
    direct.push((BIG * 1e6) / reference("throughput", big).total / 1e6);
  }
  const sockMbs = pct(sock, 50);
  const directMbs = pct(direct, 50);
  console.log(`throughput: socket ${sockMbs.toFixed(1)} MB/s, direct ${directMbs.toFixed(1)} MB/s, ` +
    `ratio ${(sockMbs / directMbs).toFixed(2)} (goal >= 0.7)`);

  // Keystroke echo: `cat` with the terminal's own echo.
  await s.run("stty echo");
  s.type("cat\n");
  await new Promise((r) => setTimeout(r, 300));
  const rtt: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    const ch = "abcdefghij"[i % 10];
    s.text = "";
    const t = performance.now();
    s.type(ch);
    await s.until(ch);
    rtt.push((performance.now() - t) / 1000);
  }
  s.ws.close();
  const ref = reference("echo", String(ROUNDS)).rtt as number[];
  const us = (x: number) => (x * 1e6).toFixed(0);
  console.log(`echo: socket p50 ${us(pct(rtt, 50))} µs p99 ${us(pct(rtt, 99))} µs; direct p50 ${us(pct(ref, 50))} µs ` +
    `p99 ${us(pct(ref, 99))} µs (goal p50 < 100 µs, p99 < 500 µs)`);

  // Many at once.
  const shells = await Promise.all(Array.from({ length: SOCKETS }, () => Shell.open(backend.port)));
  await Promise.all(shells.map((x) => x.run("stty -echo")));
  const t0 = performance.now();
  const each = await Promise.all(shells.map((x) => x.run(`cat ${small}`)));
  const total = (performance.now() - t0) / 1000;
  for (const x of shells) x.ws.close();
  const refMany = reference("throughput", small, String(SOCKETS));
  const aggSock = (SOCKETS * SMALL) / total;
  const aggDirect = (SOCKETS * SMALL) / refMany.total;
  console.log(`${SOCKETS} at once: socket ${aggSock.toFixed(1)} MB/s, direct ${aggDirect.toFixed(1)} MB/s, ` +
    `ratio ${(aggSock / aggDirect).toFixed(2)} (goal >= 0.6); slowest/fastest socket ` +
    `${(Math.max(...each) / Math.min(...each)).toFixed(2)} (goal <= 2)`);
} finally {
  await backend.stop();
  backend.cleanup();
  rmSync(dir, { recursive: true, force: true });
}
