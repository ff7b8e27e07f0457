// Deployments through the real binary against the fake hosting services, with a fake npm first
// on its path: the deploy route publishes a Vite site and reports where it stands, the tools
// list and report it through the tool route, and the token shows in no answer and nowhere in
// the backend's output.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FakeHosting } from "../../fakes/hosting/client.ts";
import { apiRequest } from "../lib/api.ts";
import { Backend } from "../lib/backend.ts";

const TOKEN = "b7".repeat(32);
const VERCEL_TOKEN = "vercel-secret-integration-token";
let backend: Backend;
let fake: FakeHosting;
let dir: string;
const answers: string[] = [];

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "vercel-it-"));
  const bin = join(dir, "bin");
  mkdirSync(bin);
  const program = (name: string, body: string) => {
    writeFileSync(join(bin, name), `#!/bin/sh\n${body}\n`);
    chmodSync(join(bin, name), 0o755);
  };
  program("node", "echo v22.14.0");
  program("npm", "mkdir -p dist && echo '<p>hi</p>' > dist/index.html");
  fake = await FakeHosting.start();
  await fake.admin("vercel/tokens", { tokens: [VERCEL_TOKEN] });
  backend = await Backend.start({
    token: TOKEN,
    env: { PATH: `${bin}:${process.env.PATH}`, VERCEL_API_URL: fake.url("vercel"), VERCEL_TOKEN, BACKEND_PUBLIC_URL: "https://me.example.net" },
  });
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await fake?.stop();
  rmSync(dir, { recursive: true, force: true });
});

async function api(method: string, path: string, body?: unknown) {
  const r = await apiRequest(backend, TOKEN, method, path, body);
  answers.push(JSON.stringify(r.json));
  return r;
}

test("the deploy route publishes a site, records it, and the status and tools report it", async () => {
  const app = join(backend.dataDir, "data", "workspace", "applications", "site");
  mkdirSync(app, { recursive: true });
  writeFileSync(join(app, "package.json"), "{}");
  writeFileSync(join(app, ".env"), "VITE_API_URL=http://old\n");

  const deployed = await api("POST", "/explore/projects/site/vercel-deploy", {});
  assert.equal(deployed.status, 200);
  assert.equal(deployed.json.success, true, deployed.json.message);
  const state = await fake.admin("vercel/state");
  const d = state.deployments[0];
  assert.equal(deployed.json.url, d.alias[0]);
  assert.deepEqual(d.env, { VITE_API_URL: "https://me.example.net" });
  assert.deepEqual(d.files.map((f: any) => f.file), ["index.html"]);
  assert.match(readFileSync(join(app, ".env"), "utf8"), /^VITE_API_URL=http:\/\/localhost:\d+\n$/);
  assert.equal(statSync(join(app, ".vercel", "project.json")).mode & 0o777, 0o600);

  const status = await api("GET", "/explore/projects/site/status");
  assert.equal(status.status, 200);
  assert.deepEqual(status.json.github, { has_git: false, has_remote: false });
  assert.equal(status.json.vercel.has_deployment, true);
  assert.equal(status.json.vercel.latest_url, d.alias[0]);

  const listed = await api("POST", "/api/tools/run", { tool_name: "vercel_list_deployments", args: {} });
  assert.match(JSON.stringify(listed.json), /Recent deployments\*\* \(1\)/);
  const one = await api("POST", "/api/tools/run", { tool_name: "vercel_deployment_status", args: { deployment_id: d.id } });
  assert.match(JSON.stringify(one.json), /\*\*site\*\*/);

  for (const a of answers) assert.ok(!a.includes(VERCEL_TOKEN), a);
  assert.ok(!backend.output.includes(VERCEL_TOKEN));
  const logged = await fake.requests("vercel");
  assert.ok(logged.length > 0 && logged.every((l) => l.path.startsWith("/_sites/") || l.headers.authorization === `Bearer ${VERCEL_TOKEN}`));
});
