// SMS and calls to the assistant's Twilio number through the real backend: the fake Twilio of
// tests/fakes/messaging posts as Twilio does (signed over the public address, through a tunnel
// to the backend) and follows the TwiML answers; replies go back through its Messages resource.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startSignedIn } from "../lib/signed_in.ts";
import { stopAll } from "../lib/api.ts";
import { freePort, type Backend } from "../lib/backend.ts";
import type { FakeCloud } from "../../fakes/cloud/client.ts";
import { FakeMessaging } from "../../fakes/messaging/client.ts";

const TOKEN = "7a".repeat(32);
const SID = "ACfeedfacefeedfacefeedfacefeedface";
const AUTH = "twilio-auth-token-of-the-user";
// The public address is the backend's own (a sign-in returns to it); Twilio signs over it.
let PUBLIC = "";
const USER = "+33612345678";
const XML = '<?xml version="1.0" encoding="UTF-8"?>';
const GATHER = '<Gather input="speech" action="/twilio-voice/process-speech" method="POST" speechTimeout="auto" language="fr-FR">';
const EMPTY = `${XML}<Response></Response>`;

let cloud: FakeCloud;
let backend: Backend;
let fake: FakeMessaging;

before(async () => {
  fake = await FakeMessaging.start();
  const port = await freePort();
  PUBLIC = `http://127.0.0.1:${port}`;
  ({ cloud, backend } = await startSignedIn(TOKEN, {
    TWILIO_ACCOUNT_SID: SID,
    TWILIO_AUTH_TOKEN: AUTH,
    TWILIO_PHONE_NUMBER: "+15005550006",
    USER_PHONE_NUMBER: "33612345678",
    TWILIO_API_BASE: fake.twilio,
    BACKEND_PUBLIC_URL: `${PUBLIC}/`,
  }, port));
  await fake.admin("twilio/account", { sid: SID, token: AUTH });
});
after(async () => {
  await stopAll([backend], cloud);
  await fake?.stop();
});

const runs = async () =>
  (await cloud.requests({ service: "gateway" })).filter((e) => e.path.endsWith("/chat/completions") && e.json.messages[0].role === "system");
const lastUser = (r: any) => r.json.messages.at(-1).content as string;

function twilioPost(path: string, params: Record<string, string>, extra: Record<string, unknown> = {}) {
  return fake.admin("twilio/post", { public_url: `${PUBLIC}${path}`, connect: backend.url, auth_token: AUTH, params, ...extra });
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

const sms = (body: string, from = USER) => ({ MessageSid: `SM${Math.random().toString(16).slice(2)}`, AccountSid: SID, From: from, To: "+15005550006", Body: body });
const messages = (): Promise<any[]> => fake.admin("twilio/messages");

test("only a post signed over the public address passes; the user's SMS is answered by SMS", async () => {
  const before = (await runs()).length;
  const refused: Array<[string, Record<string, unknown>]> = [
    ["unsigned", { unsigned: true }],
    ["altered after signing", { tamper: { Body: "autre chose" } }],
    ["signed over another address", { signed_url: "https://evil.example.net/twilio-sms/webhook" }],
    ["signed over another path", { signed_url: `${PUBLIC}/twilio-voice/inbound` }],
    ["signed with another token", { auth_token: "not-the-token" }],
  ];
  for (const [name, extra] of refused) {
    const r = await twilioPost("/twilio-sms/webhook", sms("refusé"), extra);
    assert.equal(r.status, 403, name);
    assert.deepEqual(JSON.parse(r.body), { detail: "Invalid webhook signature" }, name);
  }
  const tokenOnly = await fetch(`${backend.url}/twilio-sms/webhook`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(sms("jeton")).toString(),
  });
  assert.equal(tokenOnly.status, 403, "the per-launch token is no proof here");
  assert.equal((await runs()).length, before);

  await cloud.chat({ content: "Bien reçu.", match: "Salut Vexo" });
  const ok = await twilioPost("/twilio-sms/webhook", sms("  Salut Vexo  "));
  assert.equal(ok.status, 200);
  assert.match(ok.content_type, /^application\/xml/);
  assert.equal(ok.body, EMPTY);
  const [reply] = await until("the reply SMS", async () => {
    const m = await messages();
    return m.length ? m : undefined;
  });
  assert.deepEqual({ to: reply.to, from: reply.from, body: reply.body }, { to: USER, from: "+15005550006", body: "Bien reçu." });
  const run = (await runs()).find((c) => lastUser(c).includes("Salut Vexo"))!;
  assert.equal(lastUser(run), "**SMS received** from `+33612345678`\n\n> Salut Vexo\n\n*Reply concisely (will be sent via SMS, max 1600 chars).*");
});

test("another number gets the empty answer and starts nothing", async () => {
  const before = (await runs()).length;
  const sent = (await messages()).length;
  for (const path of ["/twilio-sms/webhook", "/twilio-voice/inbound"]) {
    const r = await twilioPost(path, sms("hello", "+33700000000"));
    assert.equal(r.status, 200, path);
    assert.equal(r.body, EMPTY, path);
  }
  const speech = await twilioPost("/twilio-voice/process-speech", { CallSid: "CA1", From: "+33700000000", SpeechResult: "bonjour" });
  assert.equal(speech.body, EMPTY);
  // A later SMS of the user is answered: the stranger's left nothing queued before it.
  await cloud.chat({ content: "Suivant.", match: "après l'inconnu" });
  await twilioPost("/twilio-sms/webhook", sms("après l'inconnu"));
  await until("the next reply", async () => (await messages()).length === sent + 1);
  assert.equal((await runs()).length, before + 1);
  assert.equal((await messages()).at(-1).body, "Suivant.");
});

test("SMS replies are cleaned and bounded", async () => {
  const cases: Array<[string, object[], string]> = [
    ["a long answer", [{ content: "a".repeat(3000) }], "a".repeat(1597) + "..."],
    ["tool blocks only", [{ tool_calls: [{ id: "t1", name: "get_current_time", arguments: "{}" }] }, { content: "" }], "(no response)"],
  ];
  for (const [name, replies, expected] of cases) {
    const sent = (await messages()).length;
    await cloud.chat(...replies.map((r) => ({ ...r, match: `cas ${name}` })));
    await twilioPost("/twilio-sms/webhook", sms(`cas ${name}`));
    const m = await until(name, async () => {
      const all = await messages();
      return all.length > sent ? all : undefined;
    });
    assert.equal(m.at(-1).body, expected, name);
  }
});

test("a call is a spoken French dialogue; the second utterance sees the first", async () => {
  await cloud.chat(
    { content: "**Bonjour** (test) <ok> & 'fin'", match: "premier essai" },
    { content: "Oui, je m'en souviens.", match: "tu te souviens" },
  );
  const call = await fake.admin("twilio/call", {
    public_base: PUBLIC,
    connect: backend.url,
    auth_token: AUTH,
    from: USER,
    to: "+15005550006",
    speech: ["premier essai", "tu te souviens ?"],
  });
  assert.equal(call.error, undefined, JSON.stringify(call.error));
  const [greeting, first, second] = call.steps;
  assert.equal(
    greeting.body,
    `${XML}<Response>${GATHER}<Say>Bonjour, je suis là. Comment puis-je vous aider ?</Say></Gather><Say>Je n'ai rien entendu. Au revoir.</Say></Response>`,
  );
  // The Gather's relative action was followed on the public address, signed over it.
  assert.equal(first.url, `${PUBLIC}/twilio-voice/process-speech`);
  assert.equal(
    first.body,
    `${XML}<Response><Say>Bonjour test &lt;ok &amp; &apos;fin&apos;</Say>${GATHER}<Say>Autre chose ?</Say></Gather><Say>Au revoir.</Say></Response>`,
  );
  assert.deepEqual(call.spoken, [
    "Bonjour, je suis là. Comment puis-je vous aider ?",
    "Bonjour test <ok & 'fin'",
    "Autre chose ?",
    "Oui, je m'en souviens.",
    "Autre chose ?",
    "Au revoir.",
  ]);
  assert.equal(second.status, 200);
  const run = (await runs()).find((c) => lastUser(c).includes("tu te souviens"))!;
  assert.equal(lastUser(run), "**Zadaz call** from `+33612345678`\n\n> tu te souviens ?\n\n*Reply in 1-2 short sentences (will be spoken via TTS on phone call).*");
  assert.ok(JSON.stringify(run.json.messages).includes("premier essai"), "the second run holds the first exchange");
});

test("a misheard utterance ends the call; a long answer is cut for speech", async () => {
  const misheard = await twilioPost("/twilio-voice/process-speech", { CallSid: "CA2", From: USER, SpeechResult: "   " });
  assert.equal(misheard.body, `${XML}<Response><Say>Je n'ai pas compris. Au revoir.</Say></Response>`);
  await cloud.chat({ content: "b".repeat(600), match: "réponse longue" });
  const long = await twilioPost("/twilio-voice/process-speech", { CallSid: "CA3", From: USER, SpeechResult: "réponse longue" });
  assert.ok(long.body.startsWith(`${XML}<Response><Say>${"b".repeat(497)}...</Say>`), long.body.slice(0, 80));
  assert.equal(long.error, undefined);
});
