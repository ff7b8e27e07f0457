// Starts the fake messaging platforms as a child process and drives them through the admin API.
import { spawn, type ChildProcess } from "node:child_process";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

import type { Logged } from "../common/http.ts";

export type { Logged };

export class FakeMessaging {
  private constructor(private proc: ChildProcess, readonly port: number) {}

  static async start(): Promise<FakeMessaging> {
    const proc = spawn(process.execPath, ["--import", "tsx", "src/main.ts", "--port", "0"], {
      cwd: here,
      stdio: ["ignore", "pipe", "inherit"],
    });
    const port = await new Promise<number>((ok, fail) => {
      let out = "";
      proc.stdout!.on("data", (d) => {
        out += d.toString();
        const m = /FAKE_MESSAGING_PORT=(\d+)/.exec(out);
        if (m) ok(Number(m[1]));
      });
      proc.on("exit", (code) => fail(new Error(`fake messaging exited with ${code}`)));
    });
    return new FakeMessaging(proc, port);
  }

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }
  get telegram(): string {
    return `${this.base}/telegram`;
  }
  get twilio(): string {
    return `${this.base}/twilio`;
  }
  get discord(): string {
    return `${this.base}/discord`;
  }
  get discordGateway(): string {
    return `ws://127.0.0.1:${this.port}/discord/gateway`;
  }
  get bluebubbles(): string {
    return `${this.base}/bluebubbles`;
  }

  async admin(path: string, body: unknown = {}): Promise<any> {
    const r = await fetch(`${this.base}/__admin/${path}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    if (r.status !== 200) throw new Error(`fake messaging ${path}: ${r.status} ${await r.text()}`);
    return r.json();
  }
  reset = () => this.admin("reset");
  requests = (): Promise<Logged[]> => this.admin("requests");
  async calls(method: string): Promise<any[]> {
    return (await this.requests())
      .filter((r) => r.path.split("?")[0].endsWith(`/${method}`))
      .map((r) => (r.body ? JSON.parse(r.body) : Object.fromEntries(new URL(r.path, this.base).searchParams)));
  }
  state = (): Promise<{ messages: any[]; drafts: any[]; reactions: any[]; webhook: any; pending: number }> =>
    this.admin("telegram/state");

  async stop(): Promise<void> {
    if (this.proc.exitCode !== null) return;
    const exited = new Promise((ok) => this.proc.on("exit", ok));
    this.proc.kill("SIGTERM");
    await exited;
  }
}
