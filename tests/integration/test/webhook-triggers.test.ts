// Outside programs instructing the assistant through POST /webhook and /webhook/{name} on the
// real backend: the prompt the model is given, waited and background runs, the per-launch token
// or the standing secret as proof, and the validation of the body.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startSignedIn } from "../lib/signed_in.ts";
import { stopAll } from "../lib/api.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import type { Backend } from "../lib/backend.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "5d".repeat(32);
const SECRET = "standing-webhook-secret-of-the-user";

let cloud: FakeCloud;
let backend: Backend;
let win: EventWindow;

before(async () => {
  ({ cloud, backend } = await startSignedIn(TOKEN, { WEBHOOK_SECRET: SECRET }));
  win = await openWindow(backend.port, TOKEN);
});
after(async () => {
  win?.ws.close();
  await stopAll([backend], cloud);
});

const post = (path: string, body: unknown, headers: Record<string, string> = { "X-Halvo-Zadaz-Token": TOKEN }) =>
  fetch(`${backend.url}${path}`, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });

const runs = async () =>
  (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions") && e.json.messages[0].role === "system");
const lastUser = (r: any) => r.json.messages.at(-1).content as string;

async function hub(type: string) {
  for (;;) {
    const m = await win.next(20_000);
    if (m.type === type) return m;
  }
}

test("a waited call answers the whole display text in a conversation of its own", async () => {
  await cloud.chat({ content: "Rapport prêt.", match: "prepare the report" });
  const r = await post("/webhook", { message: "prepare the report" });
  assert.equal(r.status, 200);
  const body = await r.json();
  assert.deepEqual(Object.keys(body), ["success", "response", "sequence_id", "source", "error"]);
  assert.equal(body.success, true);
  assert.equal(body.response, "Rapport prêt.");
  assert.equal(body.source, null);
  assert.equal(body.error, null);
  assert.match(body.sequence_id, /\S+/);
  const run = (await runs()).find((c) => lastUser(c).includes("prepare the report"))!;
  assert.equal(lastUser(run), "**Trigger externe** (source: webhook)\n\n**Instruction:** prepare the report");
  const triggered = await hub("webhook_triggered");
  assert.deepEqual(triggered, { type: "webhook_triggered", source: null, message_preview: "prepare the report", sequence_id: body.sequence_id });

  // The next call is a new conversation; the first one is listed in its prompt under its source.
  await cloud.chat({ content: "ok", match: "second instruction" });
  const again = await (await post("/webhook", { message: "second instruction", source: "cron" })).json();
  assert.notEqual(again.sequence_id, body.sequence_id);
  assert.equal(again.source, "cron");
  const second = (await runs()).find((c) => lastUser(c).includes("second instruction"))!;
  assert.ok(lastUser(second).startsWith("**Trigger externe** (source: cron)\n\n"));
  assert.ok(!JSON.stringify(second.json.messages).includes("Rapport prêt."), "no history of the first call");
  assert.ok(JSON.stringify(second.json.messages[0]).includes("webhook:external"), "the hub knows the first call's source");
});

test("a background call answers at once and announces the end of its run", async () => {
  const answer = "x".repeat(250);
  await cloud.chat({ content: answer, match: "in the background" });
  const body = await (await post("/webhook", { message: "in the background", source: "zap", wait_for_response: false })).json();
  assert.equal(body.success, true);
  assert.equal(body.response, null);
  const done = await hub("webhook_completed");
  assert.deepEqual(done, { type: "webhook_completed", source: "zap", sequence_id: body.sequence_id, response_preview: "x".repeat(200) });
});

test("the prompt's context block: tagged triggers, text kept as written, empty contexts left out", async () => {
  await cloud.chat({ content: "fait", match: "send the daily report" });
  const named = await (await post("/webhook/daily-report", { message: "send the daily report", context: { a: 1, trigger_name: "other" } })).json();
  assert.equal(named.success, true);
  const run = (await runs()).find((c) => lastUser(c).includes("send the daily report"))!;
  assert.equal(
    lastUser(run),
    '**Trigger externe** (source: webhook)\n\n**Contexte fourni:**\n```json\n{\n  "a": 1,\n  "trigger_name": "daily-report"\n}\n```\n\n**Instruction:** [Trigger: daily-report] send the daily report',
  );

  const cases: Array<[string, unknown, string]> = [
    ["accented context", { ville: "Orléans" }, '```json\n{\n  "ville": "Orléans"\n}\n```'],
    ["empty context", {}, ""],
  ];
  for (const [name, context, block] of cases) {
    await cloud.chat({ content: "ok", match: `case ${name}` });
    await post("/webhook", { message: `case ${name}`, context });
    const prompt = lastUser((await runs()).find((c) => lastUser(c).includes(`case ${name}`))!);
    if (block) assert.ok(prompt.includes(block), `${name}: ${prompt}`);
    else assert.equal(prompt, `**Trigger externe** (source: webhook)\n\n**Instruction:** case ${name}`, name);
  }
});

test("two calls run at the same time in separate conversations", async () => {
  await cloud.chat(
    { chunks: ["un", " deux", " trois"], delay_ms: 200, match: "parallel one" },
    { chunks: ["quatre", " cinq", " six"], delay_ms: 200, match: "parallel two" },
  );
  const before = (await runs()).length;
  const first = post("/webhook", { message: "parallel one" }).then(async (r) => ({ body: await r.json(), runs: (await runs()).length }));
  const second = post("/webhook", { message: "parallel two" }).then((r) => r.json());
  const [a, b] = await Promise.all([first, second]);
  assert.equal(a.body.response, "un deux trois");
  assert.equal(b.response, "quatre cinq six");
  assert.notEqual(a.body.sequence_id, b.sequence_id);
  assert.equal(a.runs - before, 2, "the second run had started before the first one ended");
});

test("the standing secret passes as a bearer; without it or the token nothing runs", async () => {
  await cloud.chat({ content: "par secret", match: "bearer call" });
  const ok = await post("/webhook", { message: "bearer call" }, { Authorization: `Bearer ${SECRET}` });
  assert.equal(ok.status, 200);
  assert.equal((await ok.json()).response, "par secret");

  const before = (await runs()).length;
  const refused: Array<[string, Record<string, string>]> = [
    ["nothing", {}],
    ["a wrong secret", { Authorization: `Bearer ${SECRET}x` }],
    ["the secret without Bearer", { Authorization: SECRET }],
    ["a wrong token", { "X-Halvo-Zadaz-Token": TOKEN.replace(/^5/, "6") }],
  ];
  for (const [name, headers] of refused) {
    const r = await post("/webhook/daily", { message: "must not run" }, headers);
    assert.equal(r.status, 401, name);
    assert.deepEqual(await r.json(), { detail: "Invalid or missing backend token" }, name);
  }
  // The secret is no key to the other routes.
  const other = await fetch(`${backend.url}/api/tools/list`, { headers: { Authorization: `Bearer ${SECRET}` } });
  assert.equal(other.status, 401);
  assert.equal((await runs()).length, before);
});

test("a body without a message is refused by validation", async () => {
  const before = (await runs()).length;
  const cases: Array<[string, unknown]> = [
    ["no message", { source: "x" }],
    ["message not text", { message: 3 }],
    ["context not an object", { message: "m", context: [1] }],
  ];
  for (const [name, body] of cases) {
    const r = await post("/webhook", body);
    assert.equal(r.status, 422, name);
    assert.ok(Array.isArray((await r.json()).detail), name);
  }
  assert.equal((await runs()).length, before);
});
