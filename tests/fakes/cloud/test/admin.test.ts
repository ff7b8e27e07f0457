import assert from "node:assert/strict";
import { test } from "node:test";
import { useFake } from "./support.ts";

const t = useFake();

test("every request is logged with method, path, query, headers and body", async () => {
  await fetch(`${t.base}/api/oauth/credits?x=1&x=2&y=a%2Cb`, { headers: { "x-probe": "p" } });
  await fetch(`${t.base}/nowhere`, { method: "POST", body: '{"a":1}', headers: { "content-type": "application/json" } });
  const all = await t.fake.requests();
  assert.equal(all.length, 2);
  assert.deepEqual(
    all.map((e) => [e.method, e.path, e.service, e.status]),
    [
      ["GET", "/api/oauth/credits", "account", 401],
      ["POST", "/nowhere", "unknown", 404],
    ],
  );
  assert.deepEqual(all[0].query, { x: ["1", "2"], y: "a,b" });
  assert.equal(all[0].headers["x-probe"], "p");
  assert.deepEqual(all[1].json, { a: 1 });
  assert.equal((await t.fake.requests({ path: "/nowhere" })).length, 1);
  assert.equal((await t.fake.requests({ since: all[0].seq })).length, 1);
});

test("a scripted answer serves its next N requests, then the service answers again", async () => {
  await t.fake.script({ method: "GET", path: "/api/oauth/credits", times: 2, status: 503, body: { detail: "busy" }, headers: { "retry-after": "1" } });
  const answers = [];
  for (let i = 0; i < 3; i++) {
    const r = await fetch(`${t.base}/api/oauth/credits`);
    answers.push([r.status, r.headers.get("retry-after"), await r.text()]);
  }
  assert.deepEqual(answers, [
    [503, "1", '{"detail":"busy"}'],
    [503, "1", '{"detail":"busy"}'],
    [401, null, '{"error":"invalid_token","error_description":"Invalid or expired access token"}'],
  ]);
});

test("prefix rules, plain text bodies and unlimited rules", async () => {
  await t.fake.script({ path: "/rest/v1/*", times: 0, status: 418, text: "teapot" });
  for (const p of ["/rest/v1/a", "/rest/v1/b?select=*"]) {
    const r = await fetch(`${t.base}${p}`);
    assert.equal(r.status, 418);
    assert.equal(await r.text(), "teapot");
  }
  assert.equal((await t.fake.admin("GET", "script")).rules.length, 1);
});

test("a dropped request fails at the client; a stalled one holds until released", async () => {
  await t.fake.script({ path: "/drop", action: "drop" }, { path: "/stall", action: "stall" });
  await assert.rejects(fetch(`${t.base}/drop`));
  const pending = fetch(`${t.base}/stall`).then(
    () => "answered",
    () => "closed",
  );
  // The stalled request is in the log before anything answers it.
  for (let i = 0; (await t.fake.requests({ path: "/stall" })).length === 0; i++) assert.ok(i < 1000);
  assert.deepEqual(await t.fake.release(), { released: 1 });
  assert.equal(await pending, "closed");
});

test("reset forgets scripts and the log", async () => {
  await t.fake.script({ path: "/x", status: 500 });
  await fetch(`${t.base}/y`);
  await t.fake.reset();
  assert.equal((await t.fake.requests()).length, 0);
  assert.equal((await fetch(`${t.base}/x`)).status, 404);
});

test("bad rules are refused", async () => {
  for (const rule of [{ path: "no-slash" }, { path: "/a", action: "explode" }]) {
    await assert.rejects(t.fake.admin("POST", "script", rule), /400/);
  }
});
