// The assistant on Discord through the real backend: the user's bot connected by its token (the
// fake REST API and gateway of tests/fakes/messaging), the first direct message linking its
// channel, the reply streamed by edits from the fake cloud's gateway, server channels never
// linking, a refused token, the status and disconnecting.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startSignedIn } from "../lib/signed_in.ts";
import { apiRequest, stopAll } from "../lib/api.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import type { Backend } from "../lib/backend.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";
import { FakeMessaging } from "../../fakes/messaging/client.ts";

const TOKEN = "d15c".repeat(16);
const BOT = "MTIz.discord-bot-of-the-user";
const USER = { id: "900", username: "vexo_bot", bot: true };

let cloud: FakeCloud;
let backend: Backend;
let fake: FakeMessaging;
let win: EventWindow;

before(async () => {
  fake = await FakeMessaging.start();
  await fake.admin("discord/bot", { token: BOT, user: USER });
  for (const c of [{ id: "333" }, { id: "444", guild_id: "77" }]) await fake.admin("discord/channel", c);
  ({ cloud, backend } = await startSignedIn(TOKEN, { DISCORD_API_BASE: fake.discord, DISCORD_GATEWAY_URL: fake.discordGateway }));
  // The user's env file, which the routes keep the token and the linked channel in.
  writeFileSync(join(backend.dataDir, ".env"), "OTHER=1\n", { mode: 0o600 });
  win = await openWindow(backend.port, TOKEN);
});
after(async () => {
  win?.ws.close();
  await stopAll([backend], cloud);
  await fake?.stop();
});

const api = (method: string, path: string, body?: unknown) => apiRequest(backend, TOKEN, method, path, body);
const state = (): Promise<{ messages: any[]; reactions: any[]; received: any[]; connections: any[] }> => fake.admin("discord/state");
const envFile = () => readFileSync(join(backend.dataDir, ".env"), "utf8");
const runs = async () =>
  (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions") && e.json.messages[0].role === "system");
const write = (channel_id: string, content: string) => fake.admin("discord/message", { token: BOT, channel_id, content, author: { id: "333", username: "ana" } });

async function until<T>(what: string, probe: () => Promise<T | undefined | false>, ms = 20_000): Promise<T> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = await probe();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}
async function hub(type: string) {
  for (;;) {
    const m = await win.next(30_000);
    if (m.type === type) return m;
  }
}

test("without a token the status asks Discord nothing; a refused token stores nothing", async () => {
  assert.deepEqual((await api("GET", "/discord/status")).json, { configured: false, connected: false, bot: null, channel_id: null });
  assert.deepEqual((await api("POST", "/discord/set-bot-token", { token: "  " })).json, { error: "token is required" });
  assert.deepEqual((await api("POST", "/discord/set-bot-token", { token: "wrong" })).json, { error: "Invalid token: 401: Unauthorized" });
  assert.ok(!(await fake.requests()).some((r) => r.path.endsWith("/users/@me") && String(r.headers.authorization) === `Bot ${BOT}`));
  assert.ok(!envFile().includes("DISCORD_BOT_TOKEN"));

  const ok = await api("POST", "/discord/set-bot-token", { token: ` ${BOT} ` });
  assert.deepEqual(ok.json, { ok: true, bot: USER });
  assert.match(envFile(), new RegExp(`^DISCORD_BOT_TOKEN=${BOT.replace(".", "\\.")}$`, "m"));
  const s = await until("the IDENTIFY", async () => {
    const st = await state();
    return st.received.some((f) => f.op === 2) ? st : undefined;
  });
  const identify = s.received.find((f) => f.op === 2)!;
  assert.deepEqual(identify.d, { token: BOT, intents: 37377, properties: { os: "linux", browser: "vexo", device: "vexo" } });
});

test("a server channel never links; the first direct message links and is answered by edits", async () => {
  await until("a live session", async () => (await state()).connections.some((c) => c.session && !c.closed));
  const before = (await runs()).length;
  await write("444", "moi d'abord, je suis sur un serveur");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await runs()).length, before);
  assert.doesNotMatch(envFile(), /^DISCORD_CHANNEL_ID=\d/m);

  const chunks = ["Bonjour Ana, ", "voici une réponse ", "qui arrive ", "en plusieurs ", "morceaux pour ", "être éditée."];
  await cloud.chat({ chunks, delay_ms: 700, match: "Salut Vexo" });
  const { id } = await write("333", "  Salut Vexo  ");
  assert.deepEqual(await hub("discord_linked"), { type: "discord_linked", channel_id: "333" });
  const done = await hub("discord_message");
  assert.deepEqual([done.direction, done.channel_id, done.body, done.reply_preview], ["inbound", "333", "Salut Vexo", chunks.join("")]);
  assert.match(envFile(), /^DISCORD_CHANNEL_ID=333$/m);
  const run = (await runs()).find((c) => c.json.messages.at(-1).content.includes("Salut Vexo"))!;
  assert.equal(
    run.json.messages.at(-1).content,
    "**Discord message received** from `ana`\n\n> Salut Vexo\n\n*Reply concisely (message will be sent via Discord, max 2000 chars).*",
  );

  const s = await until("the removed reaction", async () => {
    const st = await state();
    return st.reactions.filter((r) => r.message_id === id).length >= 2 ? st : undefined;
  });
  assert.deepEqual(s.reactions.filter((r) => r.message_id === id).map((r) => [r.method, r.emoji]), [["PUT", "👀"], ["DELETE", "👀"]]);
  const [linked, reply] = s.messages;
  assert.equal(linked.content, "Linked! Your Discord is now connected to Vexo.");
  assert.ok(reply.history[0].length >= 30, `first send: ${reply.history[0]}`);
  assert.equal(reply.content, chunks.join(""));
  const patches = (await fake.requests()).filter((r) => r.method === "PATCH" && r.path.includes(`/messages/${reply.id}`));
  // Edits leave 1.5 s apart; their arrival on a loaded machine may close up a little.
  for (let i = 1; i < patches.length; i++) assert.ok(patches[i].at - patches[i - 1].at >= 1000, "streaming edits 1.5 s apart");
  // The bot's own messages came back on the gateway and started nothing.
  assert.equal((await runs()).filter((c) => JSON.stringify(c.json.messages.at(-1)).includes("Linked!")).length, 0);
});

test("another channel is ignored afterwards; the linked one continues its conversation", async () => {
  const before = (await runs()).length;
  await write("444", "et moi ?");
  await cloud.chat({ content: "Je me souviens de toi.", match: "tu te souviens" });
  await write("333", "tu te souviens ?");
  const done = await hub("discord_message");
  assert.equal(done.body, "tu te souviens ?");
  const after = (await runs()).slice(before);
  assert.equal(after.length, 1, "the other channel started no run");
  assert.ok(JSON.stringify(after[0].json.messages).includes("Salut Vexo"), "the second message sees the first");
});

test("a refused token leaves the running gateway alone; disconnect stops it and clears both keys", async () => {
  const conns = (await state()).connections.length;
  assert.deepEqual((await api("POST", "/discord/set-bot-token", { token: "other" })).json, { error: "Invalid token: 401: Unauthorized" });
  const st = await api("GET", "/discord/status");
  assert.deepEqual(st.json, { configured: true, connected: true, bot: USER, channel_id: "333" });
  assert.equal((await state()).connections.length, conns);

  assert.deepEqual((await api("POST", "/discord/disconnect")).json, { ok: true });
  await until("the closed connection", async () => (await state()).connections.every((c) => c.closed));
  assert.deepEqual((await state()).connections.at(-1).closed, { code: 1000, reason: "stopped", by: "client" });
  assert.match(envFile(), /^DISCORD_BOT_TOKEN=$/m);
  assert.match(envFile(), /^DISCORD_CHANNEL_ID=$/m);
  assert.equal((await api("GET", "/discord/status")).json.configured, false);
  assert.ok(!backend.output.includes(BOT), "the bot token reaches no log line");
});
