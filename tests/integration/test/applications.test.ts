// Applications through the real binary with fake npm and npx first on its path: a Next.js
// application whose title holds quotes and braces still compiles, and the generated site's
// collections route forwards to the backend's item store only what it should.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { transformSync } from "esbuild";
import { apiRequest } from "../lib/api.ts";
import { Backend, ROOT, freePort } from "../lib/backend.ts";

const TOKEN = "a5".repeat(32);
let backend: Backend;
let dir: string;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "apps-it-"));
  const bin = join(dir, "bin");
  mkdirSync(bin);
  const program = (name: string, body: string) => {
    writeFileSync(join(bin, name), `#!/bin/sh\n${body}\n`);
    chmodSync(join(bin, name), 0o755);
  };
  program("node", "echo v22.14.0");
  program("npm", `echo "npm $*" >> '${join(dir, "calls.log")}'`);
  program("npx", `echo "npx $*" >> '${join(dir, "calls.log")}'`);
  backend = await Backend.start({ token: TOKEN, env: { PATH: `${bin}:${process.env.PATH}` } });
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  rmSync(dir, { recursive: true, force: true });
});

function api(method: string, path: string, body?: unknown) {
  return apiRequest(backend, TOKEN, method, path, body);
}

test("a title with quotes and braces gives pages that compile and show it unchanged", async () => {
  const title = 'My "Cool" {port} App';
  const r = await api("POST", "/api/applications/create", { template: "nextjs-shadcn", name: title });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.name, "my-cool-port-app");
  for (const file of ["app/layout.jsx", "app/page.jsx"]) {
    const source = readFileSync(join(r.json.path, file), "utf8");
    transformSync(source, { loader: "jsx" });
    assert.ok(source.includes(JSON.stringify(title)), `${file} shows the title`);
  }
  assert.equal(readFileSync(join(dir, "calls.log"), "utf8"),
    "npm install --ignore-scripts --no-audit --no-fund\nnpx --yes shadcn@4.23.1 init -y --defaults\n");
  const listed = await api("GET", "/api/applications/");
  assert.deepEqual(listed.json.applications.map((a: any) => [a.name, a.project_type]), [["my-cool-port-app", "nextjs"]]);
});

// The site's proxy route, filled as the site gets it, imported by Node.
async function proxyRoute(port: number) {
  const template = readFileSync(
    join(ROOT, "backend/vexo/skills/templates/nextjs_db/app/api/collections/[...path]/route.js"), "utf8");
  const file = join(mkdtempSync(join(dir, "route-")), "route.mjs");
  writeFileSync(file, template.replaceAll("{backend_port}", String(port)).replaceAll("{project_name}", "shop"));
  return import(pathToFileURL(file).href);
}

function request(method: string, path: string[], headers: Record<string, string> = {}, body?: unknown) {
  const req = new Request(`http://localhost:3000/api/collections/${path.join("/")}`, {
    method,
    headers: { host: "localhost:3000", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return [req, { params: Promise.resolve({ path }) }] as const;
}

test("the site's collections route reaches the item store, and only from the site itself", async () => {
  process.env.HALVO_PHONE_BACKEND_TOKEN = TOKEN;
  const route = await proxyRoute(backend.port);
  const created = await route.POST(...request("POST", ["tasks"], {}, { data: { title: "a" } }));
  assert.equal(created.status, 201);
  const item = await created.json();
  assert.equal(item.title, "a");
  const listed = await route.GET(...request("GET", ["tasks"]));
  assert.deepEqual((await listed.json()).map((i: any) => i.id), [item.id]);
  const stored = await api("GET", `/api/projects/shop/collections/tasks/${item.id}`);
  assert.equal(stored.json.title, "a");
  const missing = await route.GET(...request("GET", ["tasks", "nope"]));
  assert.equal(missing.status, 404);

  for (const [path, headers, status, error] of [
    [["..", "x"], {}, 400, "Invalid path"],
    [["tasks", "a\\b"], {}, 400, "Invalid path"],
    [["tasks"], { host: "evil.example" }, 403, "Forbidden"],
    [["tasks"], { host: "localhost.evil.example:3000" }, 403, "Forbidden"],
    [["tasks"], { origin: "http://evil.example" }, 403, "Forbidden"],
  ] as const) {
    const res = await route.DELETE(...request("DELETE", [...path], headers));
    assert.equal(res.status, status, JSON.stringify(path));
    assert.deepEqual(await res.json(), { error });
  }
  assert.equal((await api("GET", "/api/projects/shop/collections/tasks")).json.length, 1, "nothing was deleted");

  const closed = await proxyRoute(await freePort());
  const down = await closed.GET(...request("GET", ["tasks"]));
  assert.equal(down.status, 502);
  assert.equal(typeof (await down.json()).error, "string");
});
