// Starts the real backend binary on a free port with a fresh data folder, and stops it.
import { spawn, ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const ROOT = resolve(import.meta.dirname, "../../..");

export function backendBinary(): string {
  const build = process.env.HALVO_BUILD_DIR ?? join(ROOT, "build/test");
  const bin = join(build, "backend/main/main");
  if (!existsSync(bin)) throw new Error(`backend binary not found: ${bin}`);
  return bin;
}

export async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => ok(port));
    });
  });
}

export interface BackendOptions {
  token?: string;           // per-launch token; undefined = none
  env?: Record<string, string>;
  dataDir?: string;         // reuse a data folder (restarts)
  waitReady?: boolean;      // default true
  port?: number;            // a given port (a restart on the same address); default a free one
  descriptors?: number;     // the process's limit of open descriptors (soft and hard)
}

export class Backend {
  proc!: ChildProcess;
  port = 0;
  /** The preview origin's port (PREVIEW_PORT): a free one of its own, so backends never share. */
  previewPort = 0;
  dataDir = "";
  ownsDataDir = false;
  output = "";
  exitCode: number | null = null;
  private exited!: Promise<number | null>;

  static async start(opts: BackendOptions = {}): Promise<Backend> {
    for (let attempt = 1; ; attempt++) {
      const b = new Backend();
      try {
        await b.launch(opts);
        return b;
      } catch (e) {
        // A backend that never became ready must not outlive the test file: its pipes would
        // keep the runner waiting forever.
        if (b.proc && b.exitCode === null) {
          b.proc.kill("SIGKILL");
          await b.wait(5000).catch(() => {});
        }
        b.cleanup();
        // A port found free here can be taken by another test before the backend listens on
        // it: the backend then starts again on another one.
        const taken = `Could not listen on 127.0.0.1:${b.port}: `;
        if (opts.port === undefined && attempt < 3 && b.output.includes(taken)) continue;
        throw e;
      }
    }
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  get previewUrl(): string {
    return `http://127.0.0.1:${this.previewPort}`;
  }

  private async launch(opts: BackendOptions) {
    this.port = opts.port ?? (await freePort());
    this.previewPort = Number(opts.env?.PREVIEW_PORT ?? 0);
    while (!this.previewPort || this.previewPort === this.port) this.previewPort = await freePort();
    if (opts.dataDir) {
      this.dataDir = opts.dataDir;
    } else {
      this.dataDir = mkdtempSync(join(tmpdir(), "halvo-it-"));
      this.ownsDataDir = true;
    }
    const env: Record<string, string> = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: this.dataDir,
      BACKEND_HOST: "127.0.0.1",
      BACKEND_PORT: String(this.port),
      PREVIEW_PORT: String(this.previewPort),
      HALVO_PHONE_DATA_PATH: join(this.dataDir, "data"),
      HALVO_PHONE_ENV_FILE: join(this.dataDir, ".env"),
      ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=1",
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? "print_stacktrace=1:halt_on_error=1",
      ...(opts.token !== undefined ? { HALVO_PHONE_BACKEND_TOKEN: opts.token } : {}),
      ...opts.env,
    };
    const [cmd, args] =
      opts.descriptors === undefined
        ? [backendBinary(), []]
        : ["prlimit", [`--nofile=${opts.descriptors}:${opts.descriptors}`, backendBinary()]];
    this.proc = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    this.proc.stdout!.on("data", (d) => (this.output += d.toString()));
    this.proc.stderr!.on("data", (d) => (this.output += d.toString()));
    this.exited = new Promise((ok) =>
      this.proc.on("exit", (code, signal) => {
        const ended = () => {
          this.exitCode = code ?? (signal ? 128 : null);
          ok(this.exitCode);
        };
        // Its last lines can still be in the pipes: it has ended once they are read, or after
        // 2 s (a child it left running may hold them open).
        const grace = setTimeout(ended, 2000);
        this.proc.once("close", () => {
          clearTimeout(grace);
          ended();
        });
      }),
    );
    if (opts.waitReady !== false) await this.waitReady();
  }

  async waitReady(timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.exitCode !== null) {
        throw new Error(`backend exited with ${this.exitCode}:\n${this.output}`);
      }
      try {
        const r = await fetch(`${this.url}/`);
        if (r.status === 200) return;
      } catch {
        /* not yet */
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`backend not ready after ${timeoutMs} ms:\n${this.output}`);
  }

  /** Waits until `holds()` is true of the output, at most `timeoutMs` and not past the exit. */
  private async waitForOutputThat(holds: () => boolean, timeoutMs: number): Promise<boolean> {
    const deadline = Date.now() + timeoutMs;
    while (!holds() && Date.now() < deadline && this.exitCode === null) {
      await new Promise((r) => setTimeout(r, 20));
    }
    return holds();
  }

  /** Waits until the output holds `needle` (it arrives through a pipe); false if it never does. */
  waitForOutput(needle: string, timeoutMs = 20000): Promise<boolean> {
    return this.waitForOutputThat(() => this.output.includes(needle), timeoutMs);
  }

  /** How many background fetches of the integration tools have ended (each logs one line). */
  integrationFetches(): number {
    return this.output.match(/Fetched \d+ integration tools|Integration tools not fetched/g)?.length ?? 0;
  }

  /**
   * Waits until more than `seen` of those fetches have ended: a sign-in starts one in the
   * background, and on a loaded machine it can reach the cloud after a quiet spell.
   */
  waitForIntegrationFetch(seen = 0, timeoutMs = 20000): Promise<boolean> {
    return this.waitForOutputThat(() => this.integrationFetches() > seen, timeoutMs);
  }

  /** Waits for the process to end by itself. */
  async wait(timeoutMs = 15000): Promise<number | null> {
    const timer = new Promise<"timeout">((ok) => setTimeout(() => ok("timeout"), timeoutMs));
    const r = await Promise.race([this.exited, timer]);
    if (r === "timeout") throw new Error(`backend still running after ${timeoutMs} ms`);
    return r;
  }

  async stop(): Promise<number | null> {
    if (this.exitCode === null) {
      this.proc.kill("SIGTERM");
      await this.wait(10000).catch(async () => {
        this.proc.kill("SIGKILL");
        await this.exited;
      });
    }
    return this.exitCode;
  }

  cleanup() {
    if (this.ownsDataDir) removeDataDir(this.dataDir);
  }
}

/**
 * Removes a backend's data folder. A child the backend started (a snapshot's git, a tool) can
 * still be finishing a write there just after the backend ended, which makes one pass of the
 * removal find a folder that is not empty: the removal then tries again.
 */
export function removeDataDir(dir: string) {
  rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}
