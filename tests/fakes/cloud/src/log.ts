// The request log: every request the fake saw, in arrival order, for assertions.
import { createHash } from "node:crypto";
import type { IncomingHttpHeaders } from "node:http";

export interface LogEntry {
  seq: number;
  ts: string;
  service: string;
  method: string;
  path: string;
  query: Record<string, string | string[]>;
  raw_query: string;
  headers: IncomingHttpHeaders;
  body: string;
  body_bytes: number;
  body_sha256: string;
  json?: unknown;
  status?: number;
}

export interface LogFilter {
  service?: string;
  method?: string;
  path?: string;
  path_prefix?: string;
  since?: number;
}

export function queryObject(params: URLSearchParams): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {};
  for (const [k, v] of params) {
    const prev = out[k];
    if (prev === undefined) out[k] = v;
    else if (Array.isArray(prev)) prev.push(v);
    else out[k] = [prev, v];
  }
  return out;
}

export class RequestLog {
  private entries: LogEntry[] = [];
  private seq = 0;

  add(e: {
    service: string;
    method: string;
    url: URL;
    headers: IncomingHttpHeaders;
    body: Buffer;
  }): LogEntry {
    const text = e.body.toString("utf8");
    let json: unknown;
    const ct = String(e.headers["content-type"] ?? "");
    if (text.length > 0 && (ct.includes("json") || /^\s*[[{]/.test(text))) {
      try {
        json = JSON.parse(text);
      } catch {
        json = undefined;
      }
    }
    const entry: LogEntry = {
      seq: ++this.seq,
      ts: new Date().toISOString(),
      service: e.service,
      method: e.method,
      path: e.url.pathname,
      query: queryObject(e.url.searchParams),
      raw_query: e.url.search.replace(/^\?/, ""),
      headers: e.headers,
      body: text,
      body_bytes: e.body.length,
      body_sha256: createHash("sha256").update(e.body).digest("hex"),
    };
    if (json !== undefined) entry.json = json;
    this.entries.push(entry);
    return entry;
  }

  list(f: LogFilter = {}): LogEntry[] {
    return this.entries.filter(
      (e) =>
        (f.service === undefined || e.service === f.service) &&
        (f.method === undefined || e.method === f.method.toUpperCase()) &&
        (f.path === undefined || e.path === f.path) &&
        (f.path_prefix === undefined || e.path.startsWith(f.path_prefix)) &&
        (f.since === undefined || e.seq > f.since),
    );
  }

  clear(): void {
    this.entries = [];
  }
}
