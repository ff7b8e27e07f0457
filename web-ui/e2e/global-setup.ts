// Once per run of the browser tests: the fake cloud, the real backend signed in against it,
// the production build served as the desktop program serves it, and one Chromium (Debian's)
// that every test file connects to with contexts of its own.
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { join, resolve } from "node:path";
import { chromium, type BrowserServer } from "playwright-core";
import type { TestProject } from "vitest/node";
import { Backend } from "../../tests/integration/lib/backend.ts";
import { FakeCloud } from "../../tests/fakes/cloud/client.ts";
import { buildPolicy, scriptHashes } from "../scripts/policy.mjs";
import { serveBuild, type StaticServer } from "./server";

// The fake account service's own user, as whom the shared backend is signed in; test files
// sign in users of their own (users.ts).
export const USER_ID = "11111111-1111-4111-8111-111111111111";
export const TOKEN = "5e".repeat(32);
export const CHROMIUM = process.env.HALVO_CHROMIUM ?? "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

declare module "vitest" {
  export interface ProvidedContext {
    wsEndpoint: string;
    appUrl: string;
    backendUrl: string;
    backendToken: string;
    cloudUrl: string;
  }
}

async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      s.close(() => ok(typeof a === "object" && a ? a.port : 0));
    });
  });
}

/** Signs the backend in through the fake's sign-in page, as the user of a personal account. */
async function signIn(backend: Backend, cloud: FakeCloud) {
  const headers = { Accept: "application/json", "X-Halvo-Zadaz-Token": TOKEN };
  const { url: authorize } = (await (await fetch(`${backend.url}/api/halvo/authorize`, { headers })).json()) as {
    url: string;
  };
  const page = await fetch(authorize, { redirect: "manual" });
  await fetch(page.headers.get("location")!, { redirect: "manual" });
  const status = (await (await fetch(`${backend.url}/api/halvo/status`, { headers })).json()) as {
    authenticated?: boolean;
  };
  if (!status.authenticated) throw new Error("the backend did not sign in against the fake cloud");
  await cloud.insert("accounts", {
    name: "Test User",
    email: "tester@example.test",
    is_personal_account: true,
    primary_owner_user_id: USER_ID,
    slug: "personal-11111111",
  });
}

export default async function setup(project: TestProject) {
  const root = resolve(import.meta.dirname, "..");
  const dist = join(root, "dist");
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no production build in ${dist}: run npm run build`);
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: scripts/install-deps installs chromium`);

  const hashes = scriptHashes(dist);
  // Filled in once the fake cloud runs: the policy is built for each page as it is served.
  let extraConnect: string[] = [];
  // A page opened with ?backend_port=N talks to a backend of its test's own on that port.
  let backendPort = 0;
  const policy = (url: string) => {
    const own = Number(new URL(url, "http://x").searchParams.get("backend_port"));
    return buildPolicy({ hashes, backendPort: Number.isInteger(own) && own > 0 ? own : backendPort, extraConnect });
  };
  // The interface's origin: 5173 as in development; another free port when a second run holds it.
  // The server listens before the backend starts, so that nothing takes the port in between; the
  // fake cloud then answers that origin as the interface's, whichever port it is.
  let server: StaticServer;
  try {
    server = await serveBuild(dist, 5173, policy);
  } catch (e) {
    if ((e as NodeJS.ErrnoException).code !== "EADDRINUSE") throw e;
    server = await serveBuild(dist, await freePort(), policy);
  }
  const appOrigin = new URL(server.url).origin;
  let cloud: FakeCloud;
  try {
    cloud = await FakeCloud.start({ allowOrigins: [appOrigin] });
  } catch (e) {
    await server.close();
    throw e;
  }
  const cfg = await cloud.config();
  extraConnect = [cfg.base_url, cfg.base_url.replace(/^http/, "ws")];
  let backend: Backend | undefined;
  let browser: BrowserServer | undefined;
  try {
    backend = await Backend.start({
      token: TOKEN,
      env: { ...cfg.env, HALVO_PHONE_EXTRA_CORS_ORIGIN: appOrigin },
    });
    backendPort = backend.port;
    await signIn(backend, cloud);
    browser = await chromium.launchServer({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  } catch (e) {
    await backend?.stop();
    backend?.cleanup();
    await cloud.stop();
    await server.close();
    throw e;
  }

  project.provide("wsEndpoint", browser!.wsEndpoint());
  project.provide("appUrl", server.url);
  project.provide("backendUrl", backend!.url);
  project.provide("backendToken", TOKEN);
  project.provide("cloudUrl", cloud.baseUrl);

  return async () => {
    await browser?.close();
    await server.close();
    await backend!.stop();
    backend!.cleanup();
    await cloud.stop();
  };
}
