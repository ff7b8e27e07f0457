// The generated site's data layer, run for real: its browser client (lib/db.js) in Debian's
// Chromium, served by a small page server that mounts the site's collections route in front of
// the real backend; and the hosted collections handler of a deployed site under Node, its
// database client replaced by a stand-in that runs its queries on PGlite.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer, type IncomingMessage, type Server } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium, type Browser } from "playwright-core";
import { apiRequest } from "../lib/api.ts";
import { Backend, ROOT } from "../lib/backend.ts";

const TOKEN = "c7".repeat(32);
const TEMPLATES = join(ROOT, "backend/vexo/skills/templates");
const CHROMIUM = process.env.HALVO_CHROMIUM ?? "/usr/bin/chromium";
let backend: Backend;
let dir: string;
let browser: Browser | undefined;
let site: Server | undefined;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "apps-site-it-"));
  backend = await Backend.start({ token: TOKEN });
});
after(async () => {
  await browser?.close();
  site?.close();
  await backend?.stop();
  backend?.cleanup();
  rmSync(dir, { recursive: true, force: true });
});

const template = (file: string) => readFileSync(join(TEMPLATES, file), "utf8");

async function body(req: IncomingMessage): Promise<Buffer> {
  const parts: Buffer[] = [];
  for await (const p of req) parts.push(p as Buffer);
  return Buffer.concat(parts);
}

/** The site of project `project` with its `seed`: its pages' files and its collections route. */
async function serveSite(project: string, seed: object): Promise<string> {
  const routeFile = join(mkdtempSync(join(dir, "route-")), "route.mjs");
  writeFileSync(routeFile, template("nextjs_db/app/api/collections/[...path]/route.js")
    .replaceAll("{backend_port}", String(backend.port)).replaceAll("{project_name}", project));
  const route = await import(pathToFileURL(routeFile).href);
  const files: Record<string, string> = {
    "/": '<!doctype html><script type="module">import db from "/lib/db.js"; window.db = db;</script>',
    "/lib/db.js": template("nextjs_db/lib/db.js").replaceAll("{collections_json}", JSON.stringify(Object.keys(seed))),
    "/data/seed.js": `export default ${JSON.stringify(seed)};`,
  };
  site = createServer(async (req, res) => {
    const url = new URL(req.url!, `http://${req.headers.host}`);
    if (url.pathname.startsWith("/api/collections/")) {
      const path = url.pathname.slice("/api/collections/".length).split("/").map(decodeURIComponent);
      const payload = req.method === "GET" || req.method === "HEAD" ? undefined : await body(req);
      const request = new Request(url, { method: req.method, headers: req.headers as Record<string, string>, body: payload });
      const answer: Response = await route[req.method!](request, { params: Promise.resolve({ path }) });
      res.writeHead(answer.status, { "Content-Type": "application/json" });
      res.end(await answer.text());
      return;
    }
    const text = files[url.pathname];
    res.writeHead(text === undefined ? 404 : 200, {
      "Content-Type": url.pathname.endsWith(".js") ? "text/javascript" : "text/html",
    });
    res.end(text ?? "");
  });
  await new Promise<void>((ok) => site!.listen(0, "127.0.0.1", ok));
  const { port } = site.address() as { port: number };
  return `http://127.0.0.1:${port}/`;
}

test("the site's browser client seeds once, then creates, updates and deletes in the store", async () => {
  process.env.HALVO_PHONE_BACKEND_TOKEN = TOKEN;
  const url = await serveSite("shop", { tasks: [{ id: "welcome", title: "Hello" }, { title: "Second", done: false }] });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = await browser.newPage();
  const seeds: unknown[] = [];
  page.on("response", async (r) => {
    if (r.url().endsWith("/api/collections/tasks/seed")) seeds.push(await r.json());
  });
  const stored = async () => (await apiRequest(backend, TOKEN, "GET", "/api/projects/shop/collections/tasks")).json as any[];
  const until = async (probe: () => boolean | Promise<boolean>) => {
    for (let i = 0; i < 300 && !(await probe()); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(await probe(), "the condition was not reached");
  };

  await page.goto(url);
  await until(() => seeds.length === 1);
  assert.deepEqual(seeds[0], { seeded: 2, skipped: false });
  assert.deepEqual((await stored()).map((i) => i.title).sort(), ["Hello", "Second"]);
  assert.ok((await stored()).some((i) => i.id === "welcome"));
  await page.reload();
  await until(() => seeds.length === 2);
  assert.deepEqual(seeds[1], { seeded: 0, skipped: true });

  const done = await page.evaluate(async () => {
    const tasks = (window as any).db.collection("tasks");
    let heard = 0;
    tasks.subscribe(() => heard++);
    const made = await tasks.create({ title: "Third", id: "chosen" });
    const updated = await tasks.update("welcome", { done: true });
    const deleted = await tasks.delete(made.id);
    const missing = await tasks.getById("nope");
    return { made, updated, deleted, missing, heard, all: await tasks.getAll() };
  });
  assert.notEqual(done.made.id, "chosen", "an item's id is always its row's");
  assert.equal(done.made.title, "Third");
  assert.deepEqual([done.updated.title, done.updated.done], ["Hello", true]);
  assert.equal(done.deleted, true);
  assert.equal(done.missing, null);
  assert.equal(done.heard, 3);
  assert.deepEqual(done.all.map((i: any) => i.title).sort(), ["Hello", "Second"]);
  const after = await stored();
  assert.equal(after.length, 2);
  assert.equal(after.find((i) => i.id === "welcome").done, true);
});

/** The hosted handler, filled as a deployed site gets it, with its database client on PGlite. */
async function hostedHandler() {
  const root = mkdtempSync(join(dir, "hosted-"));
  const shim = join(root, "node_modules/@neondatabase/serverless");
  mkdirSync(shim, { recursive: true });
  writeFileSync(join(shim, "package.json"), JSON.stringify({ name: "@neondatabase/serverless", type: "module", exports: "./index.js" }));
  const pglite = pathToFileURL(join(ROOT, "tests/fakes/cloud/node_modules/@electric-sql/pglite/dist/index.js")).href;
  // neon(url) answers a tagged template with the rows of its query, its values as parameters.
  writeFileSync(join(shim, "index.js"), `import { PGlite } from ${JSON.stringify(pglite)};
const db = new PGlite();
export function neon(url) {
  if (!url) throw new Error("no database address");
  return async (strings, ...values) => {
    let text = strings[0];
    values.forEach((v, i) => (text += "$" + (i + 1) + strings[i + 1]));
    return (await db.query(text, values)).rows;
  };
}
`);
  mkdirSync(join(root, "api/collections"), { recursive: true });
  const file = join(root, "api/collections/handler.mjs");
  writeFileSync(file, template("vercel_api/api/collections/handler.js"));
  return (await import(pathToFileURL(file).href)).default as (r: Request) => Promise<Response>;
}

test("the hosted collections handler answers as a public CRUD API", async () => {
  process.env.DATABASE_URL = "postgres://stand-in/db";
  const handler = await hostedHandler();
  const call = async (method: string, path: string, payload?: unknown) => {
    const r = await handler(new Request(`https://site.example${path}`, {
      method,
      body: payload === undefined ? undefined : JSON.stringify(payload),
    }));
    return { status: r.status, headers: r.headers, json: r.status === 204 ? null : await r.json() };
  };

  const options = await call("OPTIONS", "/api/collections/tasks");
  assert.equal(options.status, 204);
  assert.deepEqual(
    ["access-control-allow-origin", "access-control-allow-methods", "access-control-allow-headers"].map((h) => options.headers.get(h)),
    ["*", "GET,POST,PUT,DELETE,OPTIONS", "Content-Type"],
  );
  const bare = await call("GET", "/api/collections/");
  assert.deepEqual([bare.status, bare.json], [400, { error: "collection required" }]);

  assert.deepEqual((await call("POST", "/api/collections/tasks/seed", { items: [{ id: "a", title: "A", n: 1 }, { title: "B" }] })).json,
    { seeded: 2, skipped: false });
  assert.deepEqual((await call("POST", "/api/collections/tasks/seed", { items: [{ title: "C" }] })).json, { seeded: 0, skipped: true });
  const created = await call("POST", "/api/collections/tasks", { data: { id: "x", title: "D" } });
  assert.equal(created.status, 201);
  assert.notEqual(created.json.id, "x");
  assert.equal(created.headers.get("access-control-allow-origin"), "*");

  const updated = await call("PUT", "/api/collections/tasks/a", { data: { n: 2 } });
  assert.deepEqual([updated.status, updated.json.id, updated.json.title, updated.json.n], [200, "a", "A", 2]);
  assert.ok(updated.json.updatedAt >= updated.json.createdAt);
  assert.deepEqual((await call("GET", "/api/collections/tasks/a")).json.title, "A");

  for (const [method, path, status, json] of [
    ["DELETE", "/api/collections/tasks/nope", 404, { error: "not found" }],
    ["PUT", "/api/collections/tasks/nope", 404, { error: "not found" }],
    ["GET", "/api/collections/tasks/nope", 404, { error: "not found" }],
    ["PATCH", "/api/collections/tasks/a", 405, { error: "method not allowed" }],
    ["DELETE", "/api/collections/tasks/a", 200, { deleted: "a" }],
  ] as const) {
    const r = await call(method, path, method === "PUT" ? { data: {} } : undefined);
    assert.deepEqual([r.status, r.json], [status, json], `${method} ${path}`);
  }
  assert.deepEqual((await call("GET", "/api/collections/tasks")).json.map((i: any) => i.title).sort(), ["B", "D"]);
  assert.deepEqual((await call("GET", "/api/collections/notes")).json, []);
  assert.deepEqual((await call("DELETE", "/api/collections/tasks")).json, { cleared: 2 });
  assert.deepEqual((await call("GET", "/api/collections/tasks")).json, []);
});
