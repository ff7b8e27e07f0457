// The in-call agent's event stream and its stop route, read the way a browser reads them.
import assert from "node:assert/strict";
import { test } from "node:test";
import { until } from "../client.ts";
import { useFake } from "./support.ts";

const t = useFake();
const ORG = "22222222-2222-4222-8222-222222222222";
const CALL = "33333333-3333-4333-8333-333333333333";

const ask = async (token: string, body: unknown, path = `/api/v1/phone/agent/completions/${ORG}`, method = "POST") =>
  fetch(`${t.base}${path}`, {
    method,
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json", accept: "text/event-stream" },
    body: method === "GET" ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });

const question = (text: string) => ({ id: CALL, chatId: CALL, messages: [{ role: "user", content: text }], transcription: [], language: "en", options: {}, agent_id: null });

/** The data items of an event stream, in order. */
const items = (text: string) => text.split("\n").filter((l) => l.startsWith("data: ")).map((l) => l.slice(6));

test("agent: a scripted answer streams as text deltas between the stream's parts, then [DONE]", async () => {
  const { access_token } = await t.fake.session();
  await t.fake.svc("agent", "POST", "script", { replies: [{ match: "other", deltas: ["no"] }, { deltas: ["Voir [src:2] ", "et [src:2:1]"] }, { deltas: [] }] });
  const res = await ask(access_token, question("Que dire ?"));
  assert.equal(res.status, 200);
  assert.match(res.headers.get("content-type") ?? "", /^text\/event-stream/);
  const data = items(await res.text());
  assert.equal(data.at(-1), "[DONE]");
  const parts = data.slice(0, -1).map((d) => JSON.parse(d));
  assert.deepEqual(parts.map((p) => p.type), ["start", "start-step", "text-start", "text-delta", "text-delta", "text-end", "finish-step", "finish"]);
  assert.equal(parts.filter((p) => p.type === "text-delta").map((p) => p.delta).join(""), "Voir [src:2] et [src:2:1]");

  // The next reply that names no text answers the next question: an answer without any text.
  const empty = items(await (await ask(access_token, question("Encore ?"))).text());
  assert.deepEqual(empty.slice(0, -1).map((d) => JSON.parse(d).type), ["start", "start-step", "finish-step", "finish"]);
  const { asks, pending } = await t.fake.svc("agent", "GET", "state");
  assert.deepEqual(asks.map((a: { chat_id: string; question: string; org: string }) => [a.org, a.chat_id, a.question]), [
    [ORG, CALL, "Que dire ?"],
    [ORG, CALL, "Encore ?"],
  ]);
  assert.equal(pending, 1);
});

test("agent: the service refuses what it cannot answer", async () => {
  const { access_token } = await t.fake.session();
  const cases: Array<[string, () => Promise<Response>, number]> = [
    ["no token", () => ask("", question("q")), 401],
    ["the anon key", async () => ask((await t.fake.config()).anon_key, question("q")), 401],
    ["an organisation that is no id", () => ask(access_token, question("q"), "/api/v1/phone/agent/completions/acme"), 404],
    ["GET", () => ask(access_token, undefined, `/api/v1/phone/agent/completions/${ORG}`, "GET"), 405],
    ["a body that is not JSON", () => ask(access_token, "{"), 400],
    ["no messages", () => ask(access_token, { ...question("q"), messages: [] }), 422],
    ["a last message that is not the user's", () => ask(access_token, { ...question("q"), messages: [{ role: "assistant", content: "x" }] }), 422],
    ["no chat id", () => ask(access_token, { ...question("q"), chatId: undefined }), 422],
    ["a scripted failure", async () => (await t.fake.svc("agent", "POST", "script", { status: 503 }), ask(access_token, question("q"))), 503],
  ];
  for (const [name, call, status] of cases) assert.equal((await call()).status, status, name);
  assert.equal((await t.fake.svc("agent", "GET", "state")).asks.length, 1, "only the valid question was taken");
});

test("agent: the stop route ends the chat's held answer after what was sent", async () => {
  const { access_token } = await t.fake.session();
  await t.fake.svc("agent", "POST", "script", { deltas: ["Part", "ial"], stall_after: 4 });
  const res = await ask(access_token, question("long"));
  const reading = res.text();
  await until(async () => (await t.fake.svc("agent", "GET", "state")).streaming.includes(CALL));
  const stop = await ask(access_token, undefined, `/api/v1/phone/agent/stop/${ORG}/${CALL}`);
  assert.deepEqual([stop.status, await stop.json()], [200, { success: true }]);
  const data = items(await reading);
  assert.deepEqual(data.map((d) => JSON.parse(d).type), ["start", "start-step", "text-start", "text-delta"]);
  const state = await t.fake.svc("agent", "GET", "state");
  assert.deepEqual([state.stops, state.streaming], [[{ org: ORG, chat_id: CALL }], []]);
  assert.equal((await ask("", undefined, `/api/v1/phone/agent/stop/${ORG}/${CALL}`)).status, 401);
});
