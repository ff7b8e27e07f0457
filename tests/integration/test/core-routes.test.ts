// The core routes through the real binary: app settings, keys and quick actions survive a
// restart; a backup made before a data reset brings the data back.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { Backend } from "../lib/backend.ts";

const TOKEN = "c0".repeat(32);
const started: Backend[] = [];

after(async () => {
  for (const b of started) await b.stop();
  for (const b of started) b.cleanup();
});

async function start(dataDir?: string): Promise<Backend> {
  const b = await Backend.start({ token: TOKEN, dataDir });
  started.push(b);
  return b;
}

async function api(b: Backend, method: string, path: string, body?: unknown) {
  const r = await fetch(`${b.url}${path}`, {
    method,
    headers: { "X-Halvo-Zadaz-Token": TOKEN, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  const text = await r.text();
  return { status: r.status, json: text ? JSON.parse(text) : null };
}

test("settings, keys and quick actions survive a restart", async () => {
  const first = await start();
  const patched = await api(first, "PATCH", "/settings", {
    theme: "light",
    wake_word_threshold: 1.7,
    tool_models: { terminal: "gpt-4o", painting: "x" },
    camera_mode: "sideways",
    onboarding_complete: true,
  });
  assert.equal(patched.status, 200);
  assert.deepEqual(patched.json.updated, {
    wake_word_threshold: 1.0,
    onboarding_complete: true,
    theme: "light",
    tool_models: { terminal: "gpt-4o" },
  });
  assert.equal((await api(first, "PUT", "/api-keys", { openai: "sk-restart" })).status, 200);
  const action = await api(first, "POST", "/api/actions", { title: "Recap", prompt: "Summarise" });
  assert.equal(action.status, 200);
  await first.stop();

  const second = await start(first.dataDir);
  const settings = (await api(second, "GET", "/settings")).json;
  assert.equal(settings.theme, "light");
  assert.equal(settings.wake_word_threshold, 1.0);
  assert.equal(settings.camera_mode, "on_demand");
  assert.equal(settings.onboarding_complete, true);
  assert.deepEqual(settings.tool_models, { terminal: "gpt-4o" });
  const keys = (await api(second, "GET", "/api-keys")).json;
  assert.equal(keys.in_file.openai, true);
  assert.equal(keys.loaded.openai, true);
  assert.equal(keys.needs_restart, false);
  const actions = (await api(second, "GET", "/api/actions")).json;
  assert.deepEqual(actions.map((a: { id: string }) => a.id), [action.json.id]);
});

test("a backup made before a reset restores the data", async () => {
  const b = await start();
  await api(b, "POST", "/api/actions", { title: "Keep me", prompt: "p" });
  await api(b, "PATCH", "/settings", { theme: "light" });
  const exported = await fetch(`${b.url}/backup/export`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN },
  });
  assert.equal(exported.status, 200);
  assert.match(exported.headers.get("content-disposition") ?? "", /vexo_backup_\d{8}_\d{6}\.zip/);
  const archive = new Uint8Array(await exported.arrayBuffer());
  assert.equal(String.fromCharCode(archive[0], archive[1]), "PK");

  assert.deepEqual((await api(b, "POST", "/backup/reset")).json, { reset: true });
  assert.deepEqual((await api(b, "GET", "/api/actions")).json, []);

  const form = new FormData();
  form.append("file", new Blob([archive], { type: "application/zip" }), "backup.zip");
  const imported = await fetch(`${b.url}/backup/import`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN },
    body: form,
  });
  const body = await imported.json();
  assert.equal(imported.status, 200, JSON.stringify(body));
  assert.equal(body.restored, true);
  const titles = (await api(b, "GET", "/api/actions")).json.map((a: { title: string }) => a.title);
  assert.deepEqual(titles, ["Keep me"]);
  assert.equal((await api(b, "GET", "/settings")).json.theme, "light");

  const wrong = new FormData();
  wrong.append("file", new Blob([archive]), "backup.tar");
  const refused = await fetch(`${b.url}/backup/import`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN },
    body: wrong,
  });
  assert.equal(refused.status, 400);
  assert.deepEqual(await refused.json(), { detail: "Must upload a .zip file" });
});
