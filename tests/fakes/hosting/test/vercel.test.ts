// The Vercel service: tokens, uploads checked by digest and length, deployments that need their
// files, scripted states, lists, projects, env variables, the rate limit and the site doubles.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { request } from "node:http";
import { FakeHosting } from "../client.ts";

const TOKEN = "vercel-test-token";
let fake: FakeHosting;
before(async () => {
  fake = await FakeHosting.start();
});
after(async () => fake?.stop());
beforeEach(async () => fake.reset());

async function api(method: string, path: string, body?: unknown, token = TOKEN) {
  const r = await fetch(`${fake.url("vercel")}${path}`, {
    method,
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, headers: r.headers, body: (await r.json()) as any };
}

const sha1 = (b: Buffer | string) => createHash("sha1").update(b).digest("hex");

async function upload(bytes: string, digest = sha1(bytes)) {
  const r = await fetch(`${fake.url("vercel")}/v2/files`, {
    method: "POST",
    headers: { authorization: `Bearer ${TOKEN}`, "content-type": "application/octet-stream", "x-vercel-digest": digest },
    body: bytes,
  });
  return { status: r.status, body: (await r.json()) as any };
}

// A body shorter than its Content-Length: the raw request, since fetch sets the length itself.
function shortBody(): Promise<number> {
  const u = new URL(`${fake.url("vercel")}/v2/files`);
  return new Promise((ok) => {
    const req = request(
      { host: u.hostname, port: u.port, path: u.pathname, method: "POST", headers: { authorization: `Bearer ${TOKEN}`, "x-vercel-digest": sha1("abc"), "content-length": "10" } },
      (res) => {
        res.resume();
        ok(res.statusCode ?? 0);
      },
    );
    req.on("error", () => ok(0));
    req.end("abc");
    // The fake waits for the rest of the body; the request is given up, never answered 200.
    setTimeout(() => req.destroy(), 50).unref();
  });
}

async function deploy(files: { file: string; body: string }[], extra: Record<string, unknown> = {}) {
  for (const f of files) assert.equal((await upload(f.body)).status, 200);
  return api("POST", "/v13/deployments", {
    name: "site",
    files: files.map((f) => ({ file: f.file, sha: sha1(f.body), size: Buffer.byteLength(f.body) })),
    projectSettings: { framework: null },
    ...extra,
  });
}

test("a missing or unknown token is refused with Vercel's forbidden error", async () => {
  for (const token of ["", "wrong"]) {
    const r = await api("GET", "/v6/deployments", undefined, token);
    assert.equal(r.status, 403);
    assert.equal(r.body.error.code, "forbidden");
    assert.equal(r.body.error.message, "Not authorized");
  }
  await fake.admin("vercel/tokens", { tokens: ["other"] });
  assert.equal((await api("GET", "/v6/deployments", undefined, "other")).status, 200);
});

test("uploads are checked against their digest and length; a known file answers 409 when scripted", async () => {
  const cases: { name: string; run: () => Promise<number>; status: number }[] = [
    { name: "good", run: async () => (await upload("hello")).status, status: 200 },
    { name: "wrong digest", run: async () => (await upload("hello", sha1("other"))).status, status: 400 },
    { name: "no digest", run: async () => (await upload("hello", "")).status, status: 400 },
  ];
  for (const c of cases) assert.equal(await c.run(), c.status, c.name);
  assert.notEqual(await shortBody(), 200);
  await fake.admin("vercel/script", { upload_status: 409 });
  const again = await upload("hello");
  assert.equal(again.status, 409);
  assert.equal((await upload("new file")).status, 200);
});

test("a deployment naming a digest never uploaded is refused with missing_files", async () => {
  await upload("a");
  const r = await api("POST", "/v13/deployments", {
    name: "site",
    files: [
      { file: "a.txt", sha: sha1("a"), size: 1 },
      { file: "b.txt", sha: sha1("b"), size: 1 },
    ],
  });
  assert.equal(r.status, 400);
  assert.equal(r.body.error.code, "missing_files");
  assert.deepEqual(r.body.error.missing, [sha1("b")]);
});

test("deployments move QUEUED, then through their scripted states, found by id or host", async () => {
  await fake.admin("vercel/script", { states: ["BUILDING", "ERROR"], error_event: "Command failed: npm run build" });
  const created = await deploy([{ file: "index.html", body: "<p>hi</p>" }], { target: "production", env: { DATABASE_URL: "postgres://x" } });
  assert.equal(created.status, 200);
  assert.equal(created.body.readyState, "QUEUED");
  assert.match(created.body.alias[0], /^http:\/\/127\.0\.0\.1:\d+\/_sites\/dpl_/);
  const seen = [];
  for (const key of [created.body.id, created.body.url, created.body.id]) seen.push((await api("GET", `/v13/deployments/${key}`)).body.readyState);
  assert.deepEqual(seen, ["BUILDING", "ERROR", "ERROR"]);
  const events = await api("GET", `/v2/deployments/${created.body.id}/events`);
  assert.deepEqual(events.body.filter((e: any) => e.type === "error").map((e: any) => e.payload.text), ["Command failed: npm run build"]);
  const state = await fake.admin("vercel/state");
  assert.deepEqual(state.deployments[0].env, { DATABASE_URL: "postgres://x" });
  assert.equal((await api("GET", "/v13/deployments/dpl_none")).status, 404);
});

test("the list pages by limit (at most 100), filters by project, and carries a pagination object", async () => {
  for (let i = 0; i < 3; i++) await deploy([{ file: "index.html", body: `v${i}` }]);
  const two = await api("GET", "/v6/deployments?limit=2&projectId=site");
  assert.equal(two.body.deployments.length, 2);
  assert.equal(two.body.pagination.count, 2);
  assert.notEqual(two.body.pagination.next, null);
  assert.equal((await api("GET", "/v6/deployments?projectId=other")).body.deployments.length, 0);
  assert.equal((await api("GET", "/v6/deployments?limit=101")).status, 400);
});

test("projects carry their production alias and latest deployments; env keys conflict, are listed and patched", async () => {
  await deploy([{ file: "index.html", body: "x" }]);
  await fake.admin("vercel/project", { name: "site", targets: { production: { alias: ["site.example.app"] } } });
  const p = await api("GET", "/v9/projects/prj_site");
  assert.deepEqual(p.body.targets.production.alias, ["site.example.app"]);
  assert.equal(p.body.latestDeployments.length, 1);
  assert.deepEqual(p.body.customEnvironments, []);
  const v = { key: "DATABASE_URL", value: "one", target: ["production", "preview"], type: "encrypted" };
  assert.equal((await api("POST", "/v10/projects/prj_site/env", v)).status, 201);
  const conflict = await api("POST", "/v10/projects/prj_site/env", { ...v, value: "two" });
  assert.equal(conflict.status, 400);
  assert.equal(conflict.body.error.code, "ENV_CONFLICT");
  const envs = (await api("GET", "/v10/projects/prj_site/env")).body.envs;
  assert.equal((await api("PATCH", `/v10/projects/prj_site/env/${envs[0].id}`, { value: "two" })).status, 200);
  assert.equal((await api("GET", "/v10/projects/prj_site/env")).body.envs[0].value, "two");
});

test("the rate limit answers 429 with its headers for the scripted number of requests", async () => {
  await fake.admin("vercel/rate_limit", { count: 1 });
  const limited = await api("GET", "/v6/deployments");
  assert.equal(limited.status, 429);
  assert.equal(limited.body.error.code, "rate_limited");
  assert.equal(limited.headers.get("x-ratelimit-remaining"), "0");
  assert.ok(limited.headers.get("x-ratelimit-reset"));
  assert.equal((await api("GET", "/v6/deployments")).status, 200);
});

test("a site double seeds a collection once per project, and answers a scripted failure", async () => {
  const first = await deploy([{ file: "index.html", body: "x" }]);
  const seedAt = (d: any) => `${d.alias[0]}/api/collections/products/seed`;
  const post = (url: string) => fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ items: [{ id: "a" }, { id: "b" }] }) }).then(async (r) => ({ status: r.status, body: (await r.json()) as any }));
  assert.deepEqual((await post(seedAt(first.body))).body, { seeded: 2, skipped: false });
  const second = await deploy([{ file: "index.html", body: "y" }]);
  assert.deepEqual((await post(seedAt(second.body))).body, { seeded: 0, skipped: true });
  const items = await fetch(`${second.body.alias[0]}/api/collections/products`).then((r) => r.json());
  assert.deepEqual(items, [{ id: "a" }, { id: "b" }]);
  await fake.admin("vercel/script", { seed_status: 500 });
  assert.equal((await post(seedAt(first.body))).status, 500);
});
