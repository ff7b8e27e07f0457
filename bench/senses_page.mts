// What the senses' browser benchmarks share: the Release backend signed in against the fake
// cloud, the production interface served with its page policy, and Debian's Chromium with its
// fake capture devices opening the interface as the main window.
import { spawn, type ChildProcess } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { Backend, freePort, ROOT } from "../tests/integration/lib/backend.ts";
import { FakeCloud } from "../tests/fakes/cloud/client.ts";
import { bridgeDoubleScript } from "../web-ui/e2e/bridge-double.ts";
import { serveBuild, type StaticServer } from "../web-ui/e2e/server.ts";
import { buildPolicy, scriptHashes } from "../web-ui/scripts/policy.mjs";

const { chromium } = createRequire(join(ROOT, "web-ui/package.json"))("playwright-core") as typeof import("playwright-core");
export const WebSocket = createRequire(join(ROOT, "tests/integration/package.json"))("ws") as typeof import("ws").default;
const CHROMIUM = process.env.HALVO_CHROMIUM ?? "/usr/bin/chromium";
const DIST = join(ROOT, "web-ui/dist");
const TICK_MS = 1000 / Number(process.env.CLK_TCK ?? 100);
const CHROMIUM_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
  "--autoplay-policy=no-user-gesture-required"];

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
export const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

/** CPU milliseconds (user + system) of the processes `pids`, from /proc. */
export function cpuMs(pids: number[]): number {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const f = readFileSync(`/proc/${pid}/stat`, "utf8");
      const rest = f.slice(f.lastIndexOf(")") + 2).split(" ");
      ticks += Number(rest[11]) + Number(rest[12]);
    } catch {
      /* ended */
    }
  }
  return ticks * TICK_MS;
}

/** `root` and every process below it. */
export function tree(root: number): number[] {
  const parent = new Map<number, number>();
  for (const p of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const f = readFileSync(`/proc/${p}/stat`, "utf8");
      parent.set(Number(p), Number(f.slice(f.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      /* ended */
    }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [c, pp] of parent) if (pp === out[i]) out.push(c);
  return out;
}

/** This process's Chromium processes (below `root`). */
export function chromiumPids(root = process.pid): number[] {
  return tree(root).filter((p) => {
    try {
      return /chromium/.test(readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0")[0]!);
    } catch {
      return false;
    }
  });
}

export interface SensesPage {
  cloud: FakeCloud;
  backend: Backend;
  token: string;
  /** The event socket of the harness, as another window's. */
  hub: InstanceType<typeof WebSocket>;
  status(): Promise<any>;
  tool(tool_name: string, args: object): Promise<Response>;
  /** A fresh main window of the interface, once its event socket is open. */
  open(initScript?: string): Promise<Page>;
  /** A Chromium of its own that the harness drives only while `attach`ed: DevTools reports
   *  every WebSocket frame to its client, which costs the browser CPU per message, so CPU is
   *  measured while nothing is attached. Its pages stay open between attachments. */
  detached(): Promise<Detached>;
  close(): Promise<void>;
}

export interface Detached {
  pids(): number[];
  /** Runs `f` with the browser's default context attached, then lets go of it. */
  attach<T>(f: (context: BrowserContext, open: (initScript?: string) => Promise<Page>) => Promise<T>): Promise<T>;
  close(): Promise<void>;
}

async function signIn(backend: Backend, token: string) {
  const headers = { Accept: "application/json", "X-Halvo-Zadaz-Token": token };
  const { url } = (await (await fetch(`${backend.url}/api/halvo/authorize`, { headers })).json()) as { url: string };
  const page = await fetch(url, { redirect: "manual" });
  await fetch(page.headers.get("location")!, { redirect: "manual" });
}

/** `env` (given the fake cloud's address) goes to the backend beside the fake cloud's own;
 *  `debug` prints the pages' console. */
export async function startSensesPage(opts: {
  token: string;
  env?: (cloudUrl: string) => Record<string, string>;
  debug?: boolean;
}): Promise<SensesPage> {
  const cloud = await FakeCloud.start();
  let backend: Backend | undefined;
  let browser: Browser | undefined;
  let server: StaticServer | undefined;
  let backendPort = 0;
  const { token } = opts;
  try {
    const cfg = await cloud.config();
    const hashes = scriptHashes(DIST);
    server = await serveBuild(DIST, await freePort(), () =>
      buildPolicy({ hashes, backendPort, extraConnect: [cfg.base_url, cfg.base_url.replace(/^http/, "ws")] }));
    const b = await Backend.start({
      token,
      env: { ...cfg.env, HALVO_PHONE_EXTRA_CORS_ORIGIN: new URL(server.url).origin, ...(opts.env?.(cfg.base_url.replace(/\/$/, "")) ?? {}) },
    });
    backend = b;
    backendPort = b.port;
    // A backend that ends before the harness stops it says why, its output's end included.
    let stopping = false;
    b.proc.once("exit", (code, signal) => {
      if (!stopping) console.error(`backend exited (code ${code}, signal ${signal}) before the end:\n${b.output.slice(-4000)}`);
    });
    await signIn(b, token);
    await cloud.insert("accounts", { name: "Bench", email: "bench@example.test", is_personal_account: true, primary_owner_user_id: cfg.default_user_id });
    const headers = { "X-Halvo-Zadaz-Token": token, "Content-Type": "application/json" };
    const hub = new WebSocket(`ws://127.0.0.1:${backendPort}/ws?token=${token}`);
    await new Promise((ok, fail) => (hub.once("open", ok), hub.once("error", fail)));
    const br = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
    browser = br;
    const url = server.url;
    const openIn = async (context: BrowserContext, initScript: string) => {
      // tsx compiles this file with esbuild's name keeping, whose helper the page must have too.
      await context.addInitScript({ content: `var __name = (f) => f;\n${bridgeDoubleScript({ backendUrl: b.url, token })}\n${initScript}` });
      const page = await context.newPage();
      if (opts.debug) page.on("console", (m) => console.log("page:", m.text().slice(0, 200)));
      const connected = page.waitForEvent("console", { predicate: (m) => m.text().includes("[ws] OPEN"), timeout: 120_000 });
      await page.goto(`${url}/?backend_port=${backendPort}`);
      await connected;
      await page.getByTestId("sidebar").waitFor({ timeout: 120_000 });
      return page;
    };
    return {
      cloud,
      backend: b,
      token,
      hub,
      status: async () => (await (await fetch(`${b.url}/senses/status`, { headers })).json()) as any,
      tool: (tool_name, args) => fetch(`${b.url}/api/tools/run`, { method: "POST", headers, body: JSON.stringify({ tool_name, args }) }),
      open: async (initScript = "") => openIn(await br.newContext({ viewport: { width: 1280, height: 800 } }), initScript),
      detached: async () => {
        const profile = mkdtempSync(join(tmpdir(), "senses-bench-chromium-"));
        const child: ChildProcess = spawn(CHROMIUM, ["--headless=new", ...CHROMIUM_ARGS, "--remote-debugging-port=0",
          `--user-data-dir=${profile}`, "--window-size=1280,800", "about:blank"], { stdio: ["ignore", "ignore", "pipe"], detached: true });
        const endpoint = await new Promise<string>((ok, fail) => {
          let err = "";
          child.stderr!.on("data", (d: Buffer) => {
            err += d;
            const m = /DevTools listening on (ws:\S+)/.exec(err);
            if (m) ok(m[1]!);
          });
          child.once("exit", (code) => fail(new Error(`chromium exited (${code}): ${err.slice(-500)}`)));
        });
        return {
          pids: () => chromiumPids(child.pid!),
          attach: async (f) => {
            const browser = await chromium.connectOverCDP(endpoint);
            try {
              const context = browser.contexts()[0]!;
              return await f(context, (initScript = "") => openIn(context, initScript));
            } finally {
              await browser.close();
            }
          },
          close: async () => {
            // The browser and every process it started, which write into the profile.
            const all = chromiumPids(child.pid!);
            try {
              process.kill(-child.pid!, "SIGTERM");
            } catch {
              /* ended */
            }
            await new Promise((r) => (child.exitCode !== null ? r(null) : child.once("exit", r)));
            for (let i = 0; i < 100 && all.some((p) => existsSync(`/proc/${p}`)); i++) await sleep(50);
            rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
          },
        };
      },
      close: async () => {
        stopping = true;
        hub.close();
        await br.close();
        await server!.close();
        await b.stop();
        b.cleanup();
        await cloud.stop();
      },
    };
  } catch (e) {
    await browser?.close();
    await server?.close();
    await backend?.stop();
    backend?.cleanup();
    await cloud.stop();
    throw e;
  }
}
