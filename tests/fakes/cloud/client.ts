// Test-side handle on the fake cloud: starts it as a child process, scripts it, reads its log, stops it.
import { type ChildProcess, spawn } from "node:child_process";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

export interface LogEntry {
  seq: number;
  ts: string;
  service: string;
  method: string;
  path: string;
  query: Record<string, string | string[]>;
  raw_query: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  body_bytes: number;
  body_sha256: string;
  json?: any;
  status?: number;
}

export interface RuleSpec {
  method?: string;
  path: string;
  times?: number;
  action?: "respond" | "stall" | "drop";
  status?: number;
  headers?: Record<string, string>;
  body?: unknown;
  text?: string;
}

export interface StartOptions {
  port?: number;
  /** Start the database engine at once instead of on the first database request. */
  db?: boolean;
  /** Forward the fake's standard error to this process's. */
  verbose?: boolean;
  /** Origins answered as the interface's, beside the built-in ones (a test server's own port). */
  allowOrigins?: string[];
}

export class FakeCloudError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly body: unknown,
  ) {
    super(message);
  }
}

export class FakeCloud {
  private constructor(
    private child: ChildProcess | undefined,
    readonly port: number,
  ) {}

  /** The base address of every service (account, database, gateway host, tunnel host). */
  get baseUrl(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  /** Starts the fake as a child process and resolves once it listens. */
  static async start(opts: StartOptions = {}): Promise<FakeCloud> {
    const args = ["--import", "tsx", "src/main.ts", "--port", String(opts.port ?? 0)];
    if (opts.db) args.push("--db");
    for (const origin of opts.allowOrigins ?? []) args.push("--allow-origin", origin);
    const child = spawn(process.execPath, args, { cwd: here, stdio: ["ignore", "pipe", opts.verbose ? "inherit" : "pipe"] });
    let stderr = "";
    child.stderr?.on("data", (d) => (stderr += d));
    const port = await new Promise<number>((resolve, reject) => {
      let out = "";
      const onData = (d: Buffer) => {
        out += d.toString();
        const m = /FAKE_CLOUD_PORT=(\d+)/.exec(out);
        if (m) {
          child.stdout?.off("data", onData);
          resolve(Number(m[1]));
        }
      };
      child.stdout?.on("data", onData);
      child.once("exit", (code) => reject(new Error(`fake cloud exited with ${code} before listening: ${stderr}`)));
      child.once("error", reject);
    });
    child.stdout?.resume();
    return new FakeCloud(child, port);
  }

  /** A handle on a fake that something else started. */
  static attach(port: number): FakeCloud {
    return new FakeCloud(undefined, port);
  }

  async stop(): Promise<void> {
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    await new Promise<void>((resolve) => {
      child.once("exit", () => resolve());
      child.kill("SIGTERM");
    });
  }

  /** Calls an admin route (`path` relative to /__admin/) and returns its JSON reply. */
  async admin<T = any>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await fetch(`${this.baseUrl}/__admin/${path}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    const json = text ? JSON.parse(text) : undefined;
    if (!res.ok) throw new FakeCloudError(`admin ${method} ${path}: ${res.status} ${text}`, res.status, json);
    return json as T;
  }

  /** Addresses, keys and the backend settings that point at this fake. */
  config(): Promise<{ base_url: string; remote_base_url: string | null; anon_key: string; jwt_secret: string; default_user_id: string; env: Record<string, string> }> {
    return this.admin("GET", "config");
  }

  /** Forgets scripts, state, the log, and empties the database tables. */
  reset(): Promise<void> {
    return this.admin("POST", "reset");
  }

  /** Adds scripted answers; each answers its next `times` requests (default 1) before the service would. */
  async script(...rules: RuleSpec[]): Promise<number[]> {
    return (await this.admin<{ ids: number[] }>("POST", "script", { rules })).ids;
  }

  /** Closes every connection held by a "stall" answer. */
  release(): Promise<{ released: number }> {
    return this.admin("POST", "release");
  }

  async requests(filter: { service?: string; method?: string; path?: string; path_prefix?: string; since?: number } = {}): Promise<LogEntry[]> {
    const q = new URLSearchParams(Object.entries(filter).map(([k, v]) => [k, String(v)]));
    return (await this.admin<{ entries: LogEntry[] }>("GET", `log?${q}`)).entries;
  }

  /**
   * Waits until no new request has reached the fake for `ms`: what a backend started in the
   * background (after a sign-in, say) has arrived before a test counts or scripts requests.
   */
  async quiet(ms = 300, rounds = 50): Promise<void> {
    let seen = (await this.requests()).length;
    for (let i = 0; i < rounds; i++) {
      await new Promise((ok) => setTimeout(ok, ms));
      const now = (await this.requests()).length;
      if (now === seen) return;
      seen = now;
    }
    throw new Error(`the fake cloud kept receiving requests for ${(ms * rounds) / 1000} s`);
  }

  /** A database session of a user (default the test user): JWT, refresh token, session id. */
  session(opts: { user_id?: string; aal?: "aal1" | "aal2"; ttl?: number } = {}): Promise<{ access_token: string; refresh_token: string; expires_at: number; session_id: string }> {
    return this.admin("POST", "auth/session", opts);
  }

  /** Queues model answers for the next chat completion requests (see ChatReply in src/gateway.ts). */
  chat(...replies: object[]): Promise<{ pending: number }> {
    return this.admin("POST", "gateway/chat", { replies });
  }

  /** Queues a dictation script for the next matching stream (see DictationScript in src/dictation.ts). */
  dictation(script: { user?: string; org?: string; language?: string; steps: object[] }): Promise<{ pending: number }> {
    return this.admin("POST", "dictation/script", script);
  }

  /** Sends a tunnel request to the connected backend and waits up to `wait_ms` for its answer. */
  tunnelRequest(msg: Record<string, unknown>, wait_ms = 30000): Promise<{ request_id: string; answer: any }> {
    return this.admin("POST", "tunnel/request", { ...msg, wait_ms });
  }

  /** SQL with owner rights against the fake database (seeding, inspection). */
  async sql<T = any>(sql: string, params: unknown[] = []): Promise<T[]> {
    return (await this.admin<{ rows: T[] }>("POST", "rest/sql", { sql, params })).rows;
  }

  /** Inserts rows with owner rights; each row's missing columns take their defaults. */
  insert<T = any>(table: string, rows: object | object[]): Promise<T[]> {
    return this.admin("POST", "rest/insert", { table, rows });
  }

  /** Every row of a table, read with owner rights. */
  rows<T = any>(table: string): Promise<T[]> {
    return this.admin("GET", `rest/rows?table=${encodeURIComponent(table)}`);
  }

  /** Route of a service's own admin API, e.g. svc("gateway", "POST", "chat", {...}). */
  svc<T = any>(service: string, method: string, path: string, body?: unknown): Promise<T> {
    return this.admin<T>(method, `${service}/${path}`, body);
  }
}

/** Polls `probe` until it returns a value other than undefined/false; gives up after `tries` polls. */
export async function until<T>(probe: () => Promise<T | undefined | false>, tries = 500, pauseMs = 10): Promise<T> {
  for (let i = 0; i < tries; i++) {
    const v = await probe();
    if (v !== undefined && v !== false) return v as T;
    await new Promise((r) => setTimeout(r, pauseMs));
  }
  throw new Error(`condition not reached after ${tries} polls`);
}
