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
