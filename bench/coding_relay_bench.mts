// The coding chat's relay: the fake coding-agent server sends scripted text deltas for one
// session, and two clients in this process read them: the backend's chat stream (NDJSON lines)
// and, as the peer, a direct SSE client of the fake's /global/event.
// Measures:
// - throughput: 20,000 deltas sent as fast as the fake can; events per second at each client
//   (first delta to last), and the backend's CPU per event (its utime+stime over the run);
// - latency at 200 events per second: from the event's sending (its time stamp, carried in the
//   delta) to its line at each client, p50 and p99, and the backend's added latency per event
//   (chat minus direct) at p50 and p99.
// Goals: at least 0.8 × the direct client's rate, at most 10 µs of backend CPU per event, p99
// added latency under 1 ms.
//   HALVO_BUILD_DIR=build/release bash bench/coding_relay_bench.sh
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Backend, ROOT, freePort } from "../tests/integration/lib/backend.ts";

const TOKEN = "b7".repeat(32);
const FAKE = join(ROOT, "tests/fakes/coding-agent/bin/coding-agent");
const COUNT = Number(process.env.RELAY_EVENTS ?? 20000);
const PACED = Number(process.env.RELAY_PACED_EVENTS ?? 2000);
const TICK = 100; // USER_HZ on Linux
const now = () => performance.timeOrigin + performance.now();

function cpuTicks(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]); // utime, stime
}

// The backend's start-up work (the document index's first scan among it) would count as the
// relay's CPU: wait until it has been idle for half a second (at most 20 s).
async function settled(pid: number) {
  const until = Date.now() + 20000;
  let last = cpuTicks(pid);
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, 500));
    const ticks = cpuTicks(pid);
    if (ticks - last <= 1) return;
    last = ticks;
  }
}

const pct = (xs: number[], p: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

// Reads lines from a streamed body, calling `each` with every line and its arrival time.
async function readLines(body: ReadableStream<Uint8Array>, each: (line: string, at: number) => boolean | void) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    const at = now();
    buffer += decoder.decode(value, { stream: true });
    let nl: number;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (each(line, at) === false) {
        await reader.cancel();
        return;
      }
    }
  }
}

const port = await freePort();
const backend = await Backend.start({ token: TOKEN, env: { OPENCODE_BINARY_PATH: FAKE, OPENCODE_PORT: String(port) } });
const agent = `http://127.0.0.1:${port}`;
const folder = join(backend.dataDir, "data", "workspace", "applications", "bench");
try {
  const started = await fetch(`${backend.url}/coding/bench/sessions`, { headers: { "X-Halvo-Zadaz-Token": TOKEN } });
  if (started.status !== 200) throw new Error(`the coding server did not start: ${await started.text()}`);
  await settled(backend.proc.pid!);

  async function run(count: number, every: number) {
    const delta = { event: { type: "message.part.delta", properties: { sessionID: "$session", field: "text", delta: "$n@$now" } }, repeat: count, ...(every ? { every } : {}) };
    const steps = [
      { event: { type: "session.status", properties: { sessionID: "$session", status: { type: "busy" } } } },
      delta,
      { event: { type: "session.status", properties: { sessionID: "$session", status: { type: "idle" } } } },
    ];
    await fetch(`${agent}/__admin/script`, { method: "POST", body: JSON.stringify({ directory: folder, steps }) });

    // The direct client listens first; the chat's own subscription follows its prompt.
    const direct = new Map<number, { sent: number; at: number }>();
    const ctrl = new AbortController();
    const sse = await fetch(`${agent}/global/event`, { headers: { accept: "text/event-stream" }, signal: ctrl.signal });
    const directDone = readLines(sse.body!, (line, at) => {
      if (!line.startsWith("data:")) return;
      const e = JSON.parse(line.slice(5));
      if (e.payload?.type !== "message.part.delta") return;
      const [n, sent] = String(e.payload.properties.delta).split("@").map(Number);
      direct.set(n, { sent, at });
      if (direct.size === count) return false;
    }).catch(() => {});

    const chat = new Map<number, { sent: number; at: number }>();
    const cpu0 = cpuTicks(backend.proc.pid!);
    const r = await fetch(`${backend.url}/coding/bench/chat`, {
      method: "POST",
      headers: { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json" },
      body: JSON.stringify({ message: "go" }),
    });
    await readLines(r.body!, (line, at) => {
      const l = JSON.parse(line);
      if (l.type !== "delta") return;
      const [n, sent] = String(l.delta).split("@").map(Number);
      chat.set(n, { sent, at });
    });
    const cpu = (cpuTicks(backend.proc.pid!) - cpu0) / TICK;
    await directDone;
    ctrl.abort();
    return { direct, chat, cpu };
  }

  const rate = (m: Map<number, { sent: number; at: number }>) => {
    const times = [...m.values()].map((v) => v.at);
    return (m.size - 1) / ((Math.max(...times) - Math.min(...times)) / 1000);
  };

  // Throughput.
  const fast = await run(COUNT, 0);
  const chatRate = rate(fast.chat);
  const directRate = rate(fast.direct);
  console.log(`relay throughput: chat ${chatRate.toFixed(0)} events/s, direct ${directRate.toFixed(0)} events/s, ratio ${(chatRate / directRate).toFixed(2)} (goal >= 0.8); ${fast.chat.size}/${COUNT} delivered`);
  console.log(`backend CPU: ${((fast.cpu * 1e6) / COUNT).toFixed(2)} us per event (goal <= 10)`);

  // Latency at 200 events per second.
  const paced = await run(PACED, 5);
  const chatLat: number[] = [];
  const directLat: number[] = [];
  const added: number[] = [];
  for (const [n, c] of paced.chat) {
    const d = paced.direct.get(n);
    chatLat.push(c.at - c.sent);
    if (!d) continue;
    directLat.push(d.at - d.sent);
    added.push(c.at - d.at);
  }
  const ms = (x: number) => x.toFixed(3);
  console.log(`latency at 200/s: chat p50 ${ms(pct(chatLat, 50))} ms p99 ${ms(pct(chatLat, 99))} ms; direct p50 ${ms(pct(directLat, 50))} ms p99 ${ms(pct(directLat, 99))} ms`);
  console.log(`added by the backend: p50 ${ms(pct(added, 50))} ms, p99 ${ms(pct(added, 99))} ms (goal p99 < 1 ms)`);
} finally {
  await backend.stop();
  backend.cleanup();
}
