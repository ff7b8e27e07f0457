// Shared by the Node benchmark harnesses: a backend's tool route and a process's CPU time.
import { readFileSync } from "node:fs";
import type { Backend } from "../tests/integration/lib/backend.ts";

export const TICK = 100; // USER_HZ on Linux

// utime + stime of `pid`, in ticks.
export function cpuTicks(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

// POST /api/tools/run: the tool's answer text; throws on another status than 200. A kept-alive
// connection that the backend closed while the harness was busy elsewhere fails before the
// request is sent: it is tried once more.
export function toolRunner(backend: Backend, token: string) {
  const post = (tool: string, args: object) =>
    fetch(`${backend.url}/api/tools/run`, {
      method: "POST",
      headers: { "X-Halvo-Zadaz-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify({ tool_name: tool, args }),
    });
  return async (tool: string, args: object = {}): Promise<string> => {
    const r = await post(tool, args).catch(() => post(tool, args));
    const body = (await r.json()) as { result?: string };
    if (r.status !== 200) throw new Error(`${tool}: ${r.status} ${JSON.stringify(body).slice(0, 500)}`);
    return body.result ?? "";
  };
}

// The value at quantile `p` (0..1) of `xs`, nearest rank.
export function pct(xs: number[], p: number): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * (s.length - 1)))];
}

// Polls `probe` every 2 ms until it gives a value; throws after `ms`.
export async function until<T>(what: string, probe: () => T | undefined | false | Promise<T | undefined | false>, ms = 60_000): Promise<T> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await probe();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 2));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// /ws chat turns on one conversation that grows as a channel's does: each turn's time, on
// `now`, from the `chat` sent to its first `chat_chunk`; it returns at `chat_end`.
export function wsChatTurns(win: { send: (m: object) => void }, hub: (type: string) => Promise<any>, now: () => number) {
  let sequence: string | undefined;
  return async (text: string): Promise<number> => {
    const t = now();
    win.send({ type: "chat", message: text, ...(sequence ? { sequence_id: sequence } : {}) });
    sequence = (await hub("chat_start")).sequence_id;
    await hub("chat_chunk");
    const first = now() - t;
    await hub("chat_end");
    return first;
  };
}
