import assert from "node:assert/strict";
import { test } from "node:test";
import { useFake } from "./support.ts";

const t = useFake();
const TASK = "0b7e8c6a-2d4f-4e1a-9c3b-5a6d7e8f9012";

test("workers: a resume takes a live database or account token and a JSON object, and is recorded", async () => {
  const db = (await t.fake.session()).access_token as string;
  const account = (await t.fake.svc("account", "POST", "token", { ttl: 600 })).access_token as string;
  const expired = (await t.fake.svc("account", "POST", "token", { ttl: -1 })).access_token as string;
  const post = (token: string, body: string, path = `/api/v1/workers/tasks/${TASK}/resume`) =>
    fetch(`${t.base}${path}`, { method: "POST", headers: { authorization: `Bearer ${token}`, "content-type": "application/json" }, body });
  const cases: Array<[string, string, string, number]> = [
    ["no token", "", "{}", 401],
    ["an expired account token", expired, "{}", 401],
    ["a forged token", "acct_forged", "{}", 401],
    ["not JSON", db, "resume", 422],
    ["a list", account, "[]", 422],
    ["a message that is no text", db, '{"message": 3}', 422],
  ];
  for (const [what, token, body, status] of cases) assert.equal((await post(token, body)).status, status, what);
  const ok = await post(db, "{}");
  assert.deepEqual([ok.status, await ok.json()], [200, { task_id: TASK, status: "resumed" }]);
  assert.equal((await post(account, '{"message": "go on"}', `/workers/tasks/${TASK}/resume`)).status, 200);
  assert.equal((await post(db, "{}", `/api/v1/workers/tasks/${TASK}`)).status, 404);
  assert.deepEqual((await t.fake.svc("workers", "GET", "state")).resumes, [
    { task_id: TASK, body: {}, token: "database" },
    { task_id: TASK, body: { message: "go on" }, token: "account" },
  ]);
  const logged = await t.fake.requests({ path_prefix: "/api/v1/workers/" });
  assert.ok(logged.length >= 7);
});
