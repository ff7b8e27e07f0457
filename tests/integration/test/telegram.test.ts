// The assistant on Telegram through the real backend: the user's bot connected by its token,
// polled and delivered by webhook (the fake Bot API of tests/fakes/messaging), the first private
// chat linked as the owner's, the reply streamed as drafts from the fake cloud's gateway, photos,
// the webhook's proof, and disconnecting.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, readFileSync, statSync } from "node:fs";
import { createHmac } from "node:crypto";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend } from "../lib/backend.ts";
import { SIGNED_IN_USER } from "../lib/signed_in.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";
import { FakeMessaging } from "../../fakes/messaging/client.ts";

const TOKEN = "7e".repeat(32);
const BOT = "5150:bot-token-of-the-user";
const PROOF = createHmac("sha256", BOT).update("telegram-webhook").digest("base64url");
const api = (path: string, init: RequestInit = {}) =>
  fetch(`${backend.url}${path}`, {
    ...init,
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "content-type": "application/json", ...(init.headers ?? {}) },
  });

let cloud: FakeCloud;
let backend: Backend;
let fake: FakeMessaging;
let win: EventWindow;
let dataDir: string;
let nextUpdate = 1;

before(async () => {
  fake = await FakeMessaging.start();
  dataDir = mkdtempSync(join(tmpdir(), "halvo-telegram-"));
  writeFileSync(join(dataDir, ".env"), "OTHER=1\n", { mode: 0o600 });
  cloud = await FakeCloud.start({ db: true });
  backend = await Backend.start({
    token: TOKEN,
    dataDir,
    env: { ...(await envOf(cloud)), TELEGRAM_API_BASE: fake.telegram, HALVO_AGENT_TIME_SCALE: "0.1" },
  });
  await cloud.insert("accounts", {
    name: "Ada Lovelace",
    email: "ada@example.test",
    is_personal_account: true,
    primary_owner_user_id: SIGNED_IN_USER,
    slug: "ada",
  });
  await signIn();
  win = await openWindow(backend.port, TOKEN);
  await fake.admin("telegram/bot", { token: BOT, user: { id: 5150, is_bot: true, first_name: "Vexo", username: "vexo_test_bot" } });
  await fake.admin("telegram/poll-wait", { ms: 200 });
});
after(async () => {
  win?.ws.close();
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
  await fake?.stop();
});

async function envOf(c: FakeCloud) {
  const cfg = await c.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  const all: Record<string, string> = { ORBEK_TUNNEL_URL: "" };
  for (const [k, v] of Object.entries(cfg.env)) all[k] = v.replace(cfg.base_url, base);
  return all;
}

async function signIn() {
  const r = await api("/api/halvo/authorize", { headers: { Accept: "application/json" } });
  const page = await fetch(((await r.json()) as { url: string }).url, { redirect: "manual" });
  const done = await fetch(page.headers.get("location")!, { redirect: "manual" });
  assert.equal(done.headers.get("location"), "/api/halvo/connected?success=true");
}

async function until<T>(what: string, probe: () => Promise<T | undefined | false>, ms = 20_000): Promise<T> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await probe();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The next event-hub message of `type`.
async function hub(type: string) {
  for (;;) {
    const m = await win.next(20_000);
    if (m.type === type) return m;
  }
}

function message(chat: number, text: string | undefined, extra: Record<string, unknown> = {}, type = "private") {
  const id = nextUpdate++;
  return {
    update_id: id,
    message: { message_id: id, from: { id: chat, first_name: "Ana" }, chat: { id: chat, type }, date: 0, ...(text === undefined ? {} : { text }), ...extra },
  };
}

const gatewayCalls = async () =>
  (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions") && e.json.messages[0].role === "system");
const envFile = () => readFileSync(join(dataDir, ".env"), "utf8");

test("a refused token changes nothing; the right one connects the bot and polling starts", async () => {
  const refused = await (await api("/telegram/set-bot-token", { method: "POST", body: JSON.stringify({ token: "1:wrong" }) })).json();
  assert.deepEqual(refused, { error: "Invalid token: Unauthorized" });
  assert.ok(!envFile().includes("TELEGRAM_BOT_TOKEN"));
  assert.deepEqual(await (await api("/telegram/status")).json(), { configured: false, connected: false, bot: null, chat_id: null, mode: null });

  const ok = await (await api("/telegram/set-bot-token", { method: "POST", body: JSON.stringify({ token: ` ${BOT} ` }) })).json();
  assert.deepEqual(ok, { ok: true, bot: { id: 5150, is_bot: true, first_name: "Vexo", username: "vexo_test_bot" } });
  assert.ok(envFile().includes(`TELEGRAM_BOT_TOKEN=${BOT}`));
  await until("a poll", async () => (await fake.calls("getUpdates")).length > 0);
  const status = await (await api("/telegram/status")).json();
  assert.equal(status.mode, "polling");
  assert.equal(status.connected, true);
});

test("the first private chat links itself and is answered with drafts, then one message", async () => {
  await cloud.chat({ chunks: ["Bon", "jour", " Ana", ", je", " suis", " là", "."], delay_ms: 150, match: "Salut Vexo" });
  await fake.admin("telegram/update", message(111, "  Salut Vexo  "));
  const linked = await hub("telegram_linked");
  assert.deepEqual(linked, { type: "telegram_linked", chat_id: "111" });
  const done = await hub("telegram_message");
  assert.equal(done.direction, "inbound");
  assert.equal(done.chat_id, "111");
  assert.equal(done.body, "Salut Vexo");
  assert.equal(done.reply_preview, "Bonjour Ana, je suis là.");
  assert.ok(envFile().includes("TELEGRAM_CHAT_ID=111"));
  assert.equal(statSync(join(dataDir, ".env")).mode & 0o777, 0o600);

  const [request] = (await gatewayCalls()).slice(-1);
  assert.deepEqual(request.json.messages.at(-1), {
    role: "user",
    content:
      "**Telegram message received** from `Ana`\n\n> Salut Vexo\n\n*Reply concisely. Your response text is automatically sent to the Telegram chat — do NOT use the send_message tool. Max 4096 chars.*",
  });
  const state = await until("the reply and the removed reaction", async () => {
    const s = await fake.state();
    return s.reactions.length >= 2 && s.messages.length >= 2 ? s : undefined;
  });
  assert.deepEqual(state.messages.map((m: any) => m.text), ["Linked! Your Telegram is now connected to Vexo.", "Bonjour Ana, je suis là."]);
  assert.deepEqual(state.reactions.map((r: any) => r.reaction), [[{ type: "emoji", emoji: "👀" }], []]);
  const drafts = (await fake.requests()).filter((r) => r.path.endsWith("/sendMessageDraft"));
  assert.ok(drafts.length >= 2, `drafts: ${drafts.length}`);
  for (let i = 1; i < drafts.length; i++) assert.ok(drafts[i].at - drafts[i - 1].at >= 450, "drafts at least 500 ms apart");
});

test("another chat reaches neither the gateway nor Telegram, and a group never links", async () => {
  const before = (await gatewayCalls()).length;
  const sent = (await fake.state()).messages.length;
  await fake.admin("telegram/update", message(222, "hello?"));
  await until("the update to be taken", async () => (await fake.state()).pending === 0);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await gatewayCalls()).length, before);
  assert.equal((await fake.state()).messages.length, sent);
});

test("a photo's largest size is fetched and sent to the model", async () => {
  // A whole 1×1 JPEG: the gateway measures every image it is sent.
  const jpeg =
    "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=";
  for (const [id, size] of [["small", 1000], ["large", 5000], ["mid", 3000]] as const)
    await fake.admin("telegram/file", { file_id: id, path: `photos/${id}.jpg`, base64: size === 5000 ? jpeg : "AAAA" });
  await cloud.chat({ content: "Une photo de test." }, { match: "module d'extraction", content: "[]" }, { match: "Extract structured profile", content: "{}" });
  const photo = [["small", 1000], ["large", 5000], ["mid", 3000]].map(([file_id, file_size]) => ({ file_id, file_size, width: 1, height: 1 }));
  await fake.admin("telegram/update", message(111, undefined, { photo, caption: "ignored caption" }));
  const done = await hub("telegram_message");
  assert.equal(done.reply_preview, "Une photo de test.");
  const files = await fake.calls("getFile");
  assert.deepEqual(files.map((f) => f.file_id), ["large"]);
  const request = (await gatewayCalls()).filter((c) => JSON.stringify(c.json.messages).includes("image_url")).at(-1);
  assert.ok(request, "an image reached the model");
  assert.ok(JSON.stringify(request!.json.messages).includes(`data:image/jpeg;base64,${jpeg}`));
});

test("webhook deliveries need Telegram's proof; repeats and other updates do no work", async () => {
  const post = (body: unknown, headers: Record<string, string>) =>
    fetch(`${backend.url}/telegram/webhook`, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });
  const before = (await gatewayCalls()).length;
  const refused: Record<string, string>[] = [{}, { "X-Telegram-Bot-Api-Secret-Token": PROOF.slice(0, -1) + (PROOF.endsWith("A") ? "E" : "A") }, { "X-Halvo-Zadaz-Token": TOKEN }];
  for (const headers of refused) {
    const r = await post(message(111, "sans preuve"), headers);
    assert.equal(r.status, 403);
    assert.deepEqual(await r.json(), { detail: "Invalid webhook signature" });
  }
  const evil = await new Promise<number>((ok, fail) => {
    const req = request(
      { host: "127.0.0.1", port: backend.port, path: "/telegram/webhook", method: "POST", headers: { Host: "evil.example", "X-Telegram-Bot-Api-Secret-Token": PROOF, "content-type": "application/json" } },
      (res) => {
        res.resume();
        ok(res.statusCode ?? 0);
      },
    );
    req.on("error", fail);
    req.end("{}");
  });
  assert.equal(evil, 400);
  assert.equal((await gatewayCalls()).length, before);

  const proof = { "X-Telegram-Bot-Api-Secret-Token": PROOF };
  assert.deepEqual(await (await post({ update_id: 9000, edited_message: { message_id: 1 } }, proof)).json(), { ok: true });
  await cloud.chat({ content: "Premier.", match: "premier-envoi" }, { content: "Second.", match: "second-envoi" });
  const first = message(111, "premier-envoi");
  for (const u of [first, first, message(111, "second-envoi")]) {
    const r = await post(u, proof);
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), { ok: true });
  }
  const a = await hub("telegram_message");
  const b = await hub("telegram_message");
  assert.deepEqual([a.body, b.body], ["premier-envoi", "second-envoi"]);
  const runs = (await gatewayCalls()).slice(before);
  assert.equal(runs.filter((c) => c.json.messages.at(-1).content.includes("> premier-envoi")).length, 1, "a repeated delivery runs once");
  const second = runs.find((c) => c.json.messages.at(-1).content.includes("> second-envoi"))!;
  assert.ok(JSON.stringify(second.json.messages).includes("Premier."), "the second run holds the first exchange");
});

test("disconnecting stops polling and clears the token and the linked chat", async () => {
  assert.deepEqual(await (await api("/telegram/disconnect", { method: "POST" })).json(), { ok: true });
  assert.match(envFile(), /^TELEGRAM_BOT_TOKEN=$/m);
  assert.match(envFile(), /^TELEGRAM_CHAT_ID=$/m);
  await new Promise((r) => setTimeout(r, 300));
  const polls = (await fake.calls("getUpdates")).length;
  await new Promise((r) => setTimeout(r, 600));
  assert.equal((await fake.calls("getUpdates")).length, polls);
  assert.equal((await (await api("/telegram/status")).json()).configured, false);

  // Connected again, a group that writes first does not become the owner.
  await api("/telegram/set-bot-token", { method: "POST", body: JSON.stringify({ token: BOT }) });
  const before = (await gatewayCalls()).length;
  await fake.admin("telegram/update", message(-300, "hi all", {}, "group"));
  await until("the group's update to be taken", async () => (await fake.state()).pending === 0);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await gatewayCalls()).length, before);
  assert.match(envFile(), /^TELEGRAM_CHAT_ID=$/m);
  // Refusals of the Bot API are logged with Telegram's description, never with the address.
  await fake.admin("telegram/fail", { method: "getUpdates", status: 500, body: { ok: false, error_code: 500, description: "Internal Server Error" } });
  assert.ok(await backend.waitForOutput("Telegram getUpdates failed: Internal Server Error"));
  const status = await (await api("/telegram/status")).json();
  assert.equal(status.polling_error, "getUpdates failed: Internal Server Error");
  assert.match(status.polling_error_since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  await api("/telegram/disconnect", { method: "POST" });
  // The token reached no log line of the backend.
  assert.ok(!backend.output.includes(BOT), "the bot token is not in the backend's output");
  assert.ok(!backend.output.includes(BOT.split(":")[1]));
});

test("with a public address the status reports webhook mode", async () => {
  const other = await Backend.start({ token: TOKEN, env: { TELEGRAM_API_BASE: fake.telegram, TELEGRAM_BOT_TOKEN: BOT, BACKEND_PUBLIC_URL: "https://hooks.example.net" } });
  try {
    const r = await fetch(`${other.url}/telegram/status`, { headers: { "X-Halvo-Zadaz-Token": TOKEN } });
    const s = await r.json();
    assert.equal(s.mode, "webhook");
    assert.equal(s.connected, true);
    assert.ok(await other.waitForOutput("webhook mode"));
  } finally {
    await other.stop();
    other.cleanup();
  }
});
