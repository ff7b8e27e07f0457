// Starts the fake hosting services as a child process and drives them through the admin API.
import { spawn, type ChildProcess } from "node:child_process";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

import type { Logged } from "../common/http.ts";

export type { Logged };

export type ServiceName = "github" | "git" | "vercel" | "neon" | "neonsql";

export class FakeHosting {
  private constructor(
    private proc: ChildProcess,
    readonly ports: Record<ServiceName | "admin", number>,
  ) {}

  // `env` reaches the fake's process (a test may name files it should use, for instance).
  static async start(env: Record<string, string> = {}): Promise<FakeHosting> {
    const proc = spawn(process.execPath, ["--import", "tsx", "src/main.ts"], {
      cwd: here,
      env: { ...process.env, ...env },
      stdio: ["ignore", "pipe", "inherit"],
    });
    const ports = await new Promise<Record<string, number>>((ok, fail) => {
      let out = "";
      proc.stdout!.on("data", (d) => {
        out += d.toString();
        const m = /FAKE_HOSTING=(\{[^\n]*\})\n/.exec(out);
        if (m) ok(JSON.parse(m[1]));
      });
      proc.on("exit", (code) => fail(new Error(`fake hosting exited with ${code}`)));
    });
    return new FakeHosting(proc, ports as Record<ServiceName | "admin", number>);
  }

  // The service's base address: http://127.0.0.1:<port> (https for the SQL endpoint).
  url(service: ServiceName): string {
    return `${service === "neonsql" ? "https" : "http"}://127.0.0.1:${this.ports[service]}`;
  }

  async admin<T = any>(path: string, body?: unknown): Promise<T> {
    const r = await fetch(`http://127.0.0.1:${this.ports.admin}/__admin/${path}`, {
      method: body === undefined ? "GET" : "POST",
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`admin ${path}: ${r.status} ${text}`);
    return (text ? JSON.parse(text) : undefined) as T;
  }

  requests(service?: ServiceName): Promise<Logged[]> {
    return this.admin(service ? `requests?service=${service}` : "requests");
  }

  reset(): Promise<void> {
    return this.admin("reset", {});
  }

  async stop(): Promise<void> {
    if (this.proc.exitCode !== null) return;
    const exited = new Promise((ok) => this.proc.once("exit", ok));
    this.proc.kill("SIGTERM");
    await exited;
  }
}
