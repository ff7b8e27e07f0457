// The fake's own checks: what it parses and refuses as the Bot API and Twilio document it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { FakeMessaging } from "../client.ts";
import { parseLegacyMarkdown } from "../src/markdown.ts";

let fake: FakeMessaging;
before(async () => {
  fake = await FakeMessaging.start();
});
after(async () => fake?.stop());

const call = async (token: string, method: string, body: unknown) => {
  const r = await fetch(`${fake.telegram}/bot${encodeURIComponent(token)}/${method}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: r.status, body: (await r.json()) as any };
};

test("legacy Markdown: entities parsed, an unclosed one refused at its byte offset", () => {
  const cases: [string, string | RegExp][] = [
    ["*bold* _it_ `code` [link](https://x.example)", "bold it code link"],
    ["```js\nlet a;\n```", "let a;\n"],
    ["a \\* not bold", "a * not bold"],
    ["é *open", /byte offset 3$/],
    ["[no close", /byte offset 0$/],
  ];
  for (const [src, want] of cases) {
    const p = parseLegacyMarkdown(src);
    if (typeof want === "string") assert.deepEqual(p, { ok: true, text: want }, src);
    else {
      assert.equal(p.ok, false, src);
      if (!p.ok) assert.match(p.description, want);
    }
  }
});

test("the Bot API refuses what Telegram refuses", async () => {
  await fake.reset();
  await fake.admin("telegram/bot", { token: "1:a" });
  await fake.admin("telegram/chat", { id: 5, type: "private" });
  await fake.admin("telegram/chat", { id: -9, type: "group" });
  assert.deepEqual((await call("1:b", "getMe", {})).body, { ok: false, error_code: 401, description: "Unauthorized" });
  assert.equal((await call("1:a", "sendMessage", { chat_id: 6, text: "x" })).body.description, "Bad Request: chat not found");
  assert.equal((await call("1:a", "sendMessage", { chat_id: 5, text: "x".repeat(4097) })).body.description, "Bad Request: message is too long");
  assert.equal((await call("1:a", "sendMessage", { chat_id: 5, text: "*x", parse_mode: "Markdown" })).status, 400);
  assert.equal((await call("1:a", "sendMessageDraft", { chat_id: -9, draft_id: 1, text: "x" })).status, 400);
  const sent = await call("1:a", "sendMessage", { chat_id: 5, text: "same" });
  const again = await call("1:a", "editMessageText", { chat_id: 5, message_id: sent.body.result.message_id, text: "same" });
  assert.match(again.body.description, /^Bad Request: message is not modified/);
  assert.equal((await call("1:a", "setWebhook", { url: "https://h.example/w", secret_token: "bad token!" })).status, 400);
  assert.equal((await call("1:a", "setWebhook", { url: "https://h.example/w", secret_token: "ok_token-1" })).body.ok, true);
  assert.equal((await call("1:a", "getUpdates", {})).status, 409);
});

test("Twilio's Messages resource needs Basic auth, an E.164 number and a body of at most 1600", async () => {
  await fake.reset();
  await fake.admin("twilio/account", { sid: "AC1", token: "t" });
  const post = (auth: string, form: Record<string, string>) =>
    fetch(`${fake.twilio}/2010-04-01/Accounts/AC1/Messages.json`, {
      method: "POST",
      headers: { authorization: `Basic ${Buffer.from(auth).toString("base64")}`, "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(form),
    }).then(async (r) => ({ status: r.status, body: (await r.json()) as any }));
  assert.equal((await post("AC1:x", { To: "+15550002", From: "+15550001", Body: "b" })).body.code, 20003);
  assert.equal((await post("AC1:t", { To: "555", From: "+15550001", Body: "b" })).body.code, 21211);
  assert.equal((await post("AC1:t", { To: "+15550002", From: "+15550001", Body: "b".repeat(1601) })).body.code, 21617);
  const ok = await post("AC1:t", { To: "+15550002", From: "+15550001", Body: "b" });
  assert.equal(ok.status, 201);
  assert.match(ok.body.sid, /^SM[0-9a-f]{32}$/);
});
