// A real Next.js application: the backend creates it with the machine's own npm, offline, from
// npm's cache, which scripts/test-all fills with the template's locked packages. The shadcn step
// cannot fetch its package offline and fails at once; the creation does not depend on it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { apiRequest } from "../lib/api.ts";
import { Backend, ROOT } from "../lib/backend.ts";

const TOKEN = "d8".repeat(32);
let backend: Backend;

before(async () => {
  // The backend's home is its data folder: npm is pointed at the runner's cache, and offline.
  const cache = execFileSync("npm", ["config", "get", "cache"], { encoding: "utf8" }).trim();
  backend = await Backend.start({ token: TOKEN, env: { npm_config_cache: cache, npm_config_offline: "true" } });
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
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
