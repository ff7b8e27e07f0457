// A real Next.js application: the backend creates it with the machine's own npm, offline, from
// npm's cache, which scripts/test-all fills with the template's locked packages. The shadcn step
// cannot fetch its package offline and fails at once; the creation does not depend on it. The
// assistant's scaffold runs through a chat turn whose tool call the fake gateway scripts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { apiRequest } from "../lib/api.ts";
import { type Backend, ROOT } from "../lib/backend.ts";
import { startSignedIn } from "../lib/signed_in.ts";
import { openWindow } from "../lib/window.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "d8".repeat(32);
let backend: Backend;
let cloud: FakeCloud;

before(async () => {
  // The backend's home is its data folder: npm is pointed at the runner's cache, and offline.
  const cache = execFileSync("npm", ["config", "get", "cache"], { encoding: "utf8" }).trim();
  ({ cloud, backend } = await startSignedIn(TOKEN, { npm_config_cache: cache, npm_config_offline: "true" }));
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

test("a Next.js application installs the packages its lockfile pins, from npm's cache", async () => {
  const r = await apiRequest(backend, TOKEN, "POST", "/api/applications/create", { template: "nextjs-shadcn", name: "Real Site" });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.status, "created");
  const app: string = r.json.path;
  const lock = readFileSync(join(ROOT, "backend/vexo/skills/templates/nextjs/package-lock.json"), "utf8")
    .replaceAll("{project_name}", "real-site");
  assert.equal(readFileSync(join(app, "package-lock.json"), "utf8"), lock, "npm kept the template's lockfile");
  const pinned = JSON.parse(lock).packages;
  for (const name of ["next", "react", "react-dom", "tailwindcss", "@tailwindcss/postcss"]) {
    const installed = JSON.parse(readFileSync(join(app, "node_modules", name, "package.json"), "utf8")).version;
    assert.equal(installed, pinned[`node_modules/${name}`].version, name);
  }
  assert.equal(existsSync(join(app, "components.json")), false, "the shadcn step did not run offline");
});

test("the assistant scaffolds a site with collections in a chat turn, and its dev server serves the page", async () => {
  const args = { project_name: "My Site!!", collections: ["products", "orders"] };
  await cloud.chat({ tool_calls: [{ id: "call_site", name: "scaffold_website", arguments: JSON.stringify(args) }] }, { content: "Voilà." });
  const w = await openWindow(backend.port, TOKEN);
  try {
    w.send({ type: "chat", message: "crée-moi un site web avec des produits et des commandes" });
    // The install and the dev server's first page take a while on a loaded machine.
    while ((await w.next(240000)).type !== "chat_end");
  } finally {
    w.ws.close();
  }
  const calls = (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions"));
  const result = calls.at(-1)!.json.messages.at(-1);
  assert.equal(result.tool_call_id, "call_site");
  const text: string = result.content;
  const folder = join(backend.dataDir, "data", "workspace", "applications", "my-site");
  assert.ok(text.includes(`✅ Project **my-site** scaffolded at \`${folder}\``), text);
  assert.ok(text.includes("📟 Dev server running in terminal **T001** (name: my-site-dev)"), text);
  assert.ok(text.includes("\n🔗PROJECT:my-site🔗"), text);
  assert.ok(text.includes("useCollection('products')"), text);
  // The first address the dev server printed.
  const preview = /\n🌐PREVIEW:(http:\/\/(?:localhost|127\.0\.0\.1):188\d\d)🌐/.exec(text);
  assert.ok(preview, text);
  // The answer may come before the dev server listens (on a loaded machine it has not printed
  // its address yet); the page comes once it does.
  const port = new URL(preview[1]).port;
  let page: Response | undefined;
  for (let i = 0; i < 240 && !page; i++) {
    page = await fetch(`http://127.0.0.1:${port}/`).catch(() => undefined);
    if (!page) await new Promise((ok) => setTimeout(ok, 500));
  }
  assert.ok(page, "the dev server never listened");
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<html/i);
});
