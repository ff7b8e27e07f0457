// One request to a backend's HTTP API with the per-launch token: its status and its JSON body
// (the text itself when the body is not JSON, null when it is empty).
import type { Backend } from "./backend.ts";

export async function apiRequest(b: Backend, token: string, method: string, path: string, body?: unknown) {
  const r = await fetch(`${b.url}${path}`, {
    method,
    headers: { "X-Halvo-Zadaz-Token": token, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  const text = await r.text();
  let json: any = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    json = text;
  }
  return { status: r.status, json };
}

// Stops the backends and removes their data folders, then stops the fake cloud.
export async function stopAll(backends: Array<Backend | undefined>, cloud?: { stop(): Promise<void> }) {
  for (const b of backends) {
    await b?.stop();
    b?.cleanup();
  }
  await cloud?.stop();
}
