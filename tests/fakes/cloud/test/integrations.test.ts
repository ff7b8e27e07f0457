import assert from "node:assert/strict";
import { test } from "node:test";
import { FOREIGN, ME, TEAM, seedAccounts, useFake } from "./support.ts";

const t = useFake({ db: true });

async function accountToken(user = ME): Promise<string> {
  const r = await t.fake.admin<{ access_token: string }>("POST", "account/token", { user_id: user });
  return r.access_token;
}

function call(path: string, token: string | undefined, body?: unknown) {
  const headers: Record<string, string> = token ? { authorization: `Bearer ${token}` } : {};
  if (body !== undefined) headers["content-type"] = "application/json";
  return fetch(`${t.base}/api/v1/vexo/integrations/${path}`, {
    method: body === undefined ? "GET" : "POST",
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

test("integration tools need the account token and a member of the organisation", async () => {
  await seedAccounts(t.fake);
  const tools = [{ type: "function", function: { name: "crm_find", description: "Find", parameters: { type: "object" } } }];
  await t.fake.admin("POST", "integrations/config", {
    tools,
    results: { crm_find: "2 leads" },
    errors: { crm_down: { status: 403, body: "x".repeat(2000) } },
  });
  const token = await accountToken();
  assert.equal((await call(`tools?org_uuid=${TEAM}`, undefined)).status, 401);
  assert.equal((await call(`tools?org_uuid=${TEAM}`, "forged")).status, 401);
  assert.equal((await call(`tools?org_uuid=${FOREIGN}`, token)).status, 403);
  assert.equal((await call("tools?org_uuid=nope", token)).status, 403);
  const listed = await call(`tools?org_uuid=${TEAM}`, token);
  assert.equal(listed.status, 200);
  assert.deepEqual(await listed.json(), tools);

  const run = await call("execute", token, { org_uuid: TEAM, tool_name: "crm_find", arguments: { q: "acme" } });
  assert.equal(run.status, 200);
  assert.deepEqual(await run.json(), { result: "2 leads" });
  assert.equal((await call("execute", token, { org_uuid: FOREIGN, tool_name: "crm_find", arguments: {} })).status, 403);
  assert.equal((await call("execute", token, { org_uuid: TEAM, arguments: {} })).status, 422);
  assert.equal((await call("execute", token, { org_uuid: TEAM, tool_name: "crm_find", arguments: [1] })).status, 422);
  const down = await call("execute", token, { org_uuid: TEAM, tool_name: "crm_down", arguments: {} });
  assert.equal(down.status, 403);
  assert.equal((await down.text()).length, 2000);
  assert.equal((await call("execute", token, { org_uuid: TEAM, tool_name: "other", arguments: {} })).status, 404);
  const state = await t.fake.admin<{ runs: Array<{ tool_name: string; arguments: unknown; user_id: string }> }>("GET", "integrations/state");
  assert.deepEqual(
    state.runs.map((r) => [r.tool_name, r.arguments, r.user_id]),
    [["crm_find", { q: "acme" }, ME], ["crm_down", {}, ME], ["other", {}, ME]],
  );
});
