// The fake's own checks of Discord, BlueBubbles and Twilio's Calls and inbound side: what it
// parses and refuses as those services document it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer, type Server } from "node:http";
import twilio from "twilio";
import WebSocket from "ws";
import { FakeMessaging } from "../client.ts";
import { parseTwiml } from "../src/twiml.ts";

let fake: FakeMessaging;
before(async () => {
  fake = await FakeMessaging.start();
});
after(async () => fake?.stop());

const UA = "DiscordBot (https://halvo.example, 1.0.0)";
const rest = async (method: string, path: string, body?: unknown, token = "bot-a") => {
  const r = await fetch(`${fake.discord}/api/v10${path}`, {
    method,
    headers: { Authorization: `Bot ${token}`, "User-Agent": UA, ...(body ? { "content-type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await r.text();
  return { status: r.status, body: text ? JSON.parse(text) : null };
};

// A gateway connection that collects frames and its close.
function gateway(query = "?v=10&encoding=json") {
  const ws = new WebSocket(`${fake.discordGateway}${query}`);
  const frames: any[] = [];
  const closed = new Promise<{ code: number; reason: string }>((ok) => ws.on("close", (code, reason) => ok({ code, reason: reason.toString() })));
  ws.on("message", (d) => frames.push(JSON.parse(d.toString())));
  const opened = new Promise<void>((ok, fail) => {
    ws.on("open", () => ok());
    ws.on("error", fail);
  });
  const next = async (op: number, t?: string) => {
    for (let i = 0; i < 400; i++) {
      const f = frames.find((x) => x.op === op && (t === undefined || x.t === t));
      if (f) return f;
      await new Promise((r) => setTimeout(r, 10));
    }
    throw new Error(`no op ${op}`);
  };
  return { ws, frames, closed, opened, next, send: (f: unknown) => ws.send(typeof f === "string" ? f : JSON.stringify(f)) };
}

test("Discord REST refuses what Discord refuses", async () => {
  await fake.reset();
  await fake.admin("discord/bot", { token: "bot-a" });
  await fake.admin("discord/channel", { id: "10" });
  assert.deepEqual(await rest("GET", "/users/@me", undefined, "nope"), { status: 401, body: { message: "401: Unauthorized", code: 0 } });
  const noAgent = await fetch(`${fake.discord}/api/v10/users/@me`, { headers: { Authorization: "Bot bot-a", "User-Agent": "curl/8" } });
  assert.equal(noAgent.status, 400);
  assert.equal((await rest("POST", "/channels/11/messages", { content: "x" })).body.code, 10003);
  assert.equal((await rest("POST", "/channels/10/messages", { content: "x".repeat(2001) })).body.code, 50035);
  assert.equal((await rest("POST", "/channels/10/messages", { content: "" })).body.code, 50006);
  assert.deepEqual((await rest("PATCH", "/channels/10/messages/123", { content: "x" })).body, { message: "Unknown Message", code: 10008 });
  await fake.admin("discord/channel", { id: "20" });
  const statuses: number[] = [];
  for (let i = 0; i < 5; i++) statuses.push((await rest("POST", "/channels/20/messages", { content: `m${i}` })).status);
  assert.deepEqual(statuses, [200, 200, 200, 200, 200]);
  const limited = await rest("POST", "/channels/20/messages", { content: "again" });
  assert.equal(limited.status, 429);
  assert.ok(limited.body.retry_after > 0 && limited.body.retry_after <= 5, JSON.stringify(limited.body));
});

test("the Discord gateway: HELLO, IDENTIFY, READY, heartbeats; its closes for a client's mistakes", async () => {
  await fake.reset();
  await fake.admin("discord/bot", { token: "bot-a" });
  await fake.admin("discord/bot", { token: "bot-no-content", message_content: false });
  const cases: Array<[string, (g: ReturnType<typeof gateway>) => void, number, string]> = [
    ["a dispatch before IDENTIFY", (g) => g.send({ op: 3, d: {} }), 4003, ""],
    ["an unknown op", (g) => g.send({ op: 42, d: {} }), 4001, ""],
    ["bad JSON", (g) => g.send("{not json"), 4002, ""],
    ["a wrong token", (g) => g.send({ op: 2, d: { token: "nope", intents: 37377, properties: {} } }), 4004, "Authentication failed."],
    ["the Message Content intent off", (g) => g.send({ op: 2, d: { token: "bot-no-content", intents: 37377, properties: {} } }), 4014, "Disallowed intent(s)."],
    ["a second IDENTIFY", (g) => {
      g.send({ op: 2, d: { token: "bot-a", intents: 37377, properties: {} } });
      g.send({ op: 2, d: { token: "bot-a", intents: 37377, properties: {} } });
    }, 4005, ""],
    ["a seq it never sent", (g) => {
      g.send({ op: 2, d: { token: "bot-a", intents: 37377, properties: {} } });
      g.send({ op: 1, d: 99 });
    }, 4007, ""],
  ];
  for (const [name, act, code, reason] of cases) {
    const g = gateway();
    await g.opened;
    assert.equal((await g.next(10)).d.heartbeat_interval, 41250, name);
    act(g);
    const c = await g.closed;
    assert.equal(c.code, code, name);
    if (reason) assert.equal(c.reason, reason, name);
  }
  const wrongVersion = gateway("?v=9&encoding=json");
  assert.equal((await wrongVersion.closed).code, 4012);

  // A session: READY, a heartbeat acknowledged, the resume address without a query.
  const g = gateway();
  await g.opened;
  g.send({ op: 2, d: { token: "bot-a", intents: 37377, properties: {} } });
  const ready = await g.next(0, "READY");
  assert.equal(ready.s, 1);
  assert.match(ready.d.resume_gateway_url, /^ws:\/\/127\.0\.0\.1:\d+\/discord\/resume$/);
  g.send({ op: 1, d: 1 });
  await g.next(11);
  // A client's 1000 ends the session: a RESUME of it is an invalid session.
  g.ws.close(1000);
  await g.closed;
  const r = gateway();
  await r.opened;
  r.send({ op: 6, d: { token: "bot-a", session_id: ready.d.session_id, seq: 1 } });
  assert.equal((await r.next(9)).d, false);
  r.ws.close(4000);
  await r.closed;
});

test("the gateway closes a client that stops sending heartbeats, and one that sends too much", async () => {
  await fake.reset();
  await fake.admin("discord/bot", { token: "bot-a" });
  await fake.admin("discord/config", { heartbeat_ms: 100 });
  const quiet = gateway();
  await quiet.opened;
  assert.equal((await quiet.closed).code, 4009);
  await fake.admin("discord/config", { heartbeat_ms: 41250 });
  const loud = gateway();
  await loud.opened;
  for (let i = 0; i < 121; i++) loud.send({ op: 1, d: null });
  assert.equal((await loud.closed).code, 4008);
});

test("BlueBubbles needs its password; webhooks are listed and receive the events posted to them", async () => {
  await fake.reset();
  await fake.admin("bluebubbles/config", { password: "pw" });
  const info = await fetch(`${fake.bluebubbles}/api/v1/server/info?password=no`);
  assert.equal(info.status, 401);
  assert.equal(((await info.json()) as any).error.type, "Unauthorized");
  const ok = (await (await fetch(`${fake.bluebubbles}/api/v1/server/info?guid=pw`)).json()) as any;
  assert.deepEqual([ok.status, ok.data.os_version], [200, "14.4"]);

  let got: unknown;
  const server: Server = createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      got = { url: req.url, host: req.headers.host, body: JSON.parse(body) };
      res.end("{}");
    });
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const port = (server.address() as { port: number }).port;
  const register = await fetch(`${fake.bluebubbles}/api/v1/webhook?password=pw`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ url: "https://bb.example.net/hook?key=k", events: ["new-message"] }),
  });
  assert.equal(register.status, 200);
  const listed = (await (await fetch(`${fake.bluebubbles}/api/v1/webhook?password=pw`)).json()) as any;
  assert.deepEqual(listed.data.map((h: any) => h.url), ["https://bb.example.net/hook?key=k"]);
  const event = { type: "new-message", data: { text: "hi" } };
  assert.deepEqual(await fake.admin("bluebubbles/deliver", { event, connect: `http://127.0.0.1:${port}` }), { statuses: [200] });
  assert.deepEqual(got, { url: "/hook?key=k", host: "bb.example.net", body: event });
  assert.deepEqual(await fake.admin("bluebubbles/deliver", { event: { type: "typing-indicator", data: {} }, connect: `http://127.0.0.1:${port}` }), { statuses: [] });
  server.close();
});

test("Twilio: calls need a From and well-formed TwiML; inbound posts are signed as Twilio signs them", async () => {
  await fake.reset();
  await fake.admin("twilio/account", { sid: "AC1", token: "tk" });
  const calls = (form: Record<string, string>) =>
    fetch(`${fake.twilio}/2010-04-01/Accounts/AC1/Calls.json`, {
      method: "POST",
      headers: { Authorization: `Basic ${Buffer.from("AC1:tk").toString("base64")}`, "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams(form).toString(),
    }).then(async (r) => ({ status: r.status, body: (await r.json()) as any }));
  assert.equal((await calls({ To: "+33612345678", Twiml: "<Response/>" })).body.code, 21213);
  assert.equal((await calls({ To: "+33612345678", From: "+1500", Twiml: "<Response><Say>a & b</Say></Response>" })).body.code, 12100);
  assert.equal((await calls({ To: "+33612345678", From: "+1500", Twiml: "<Response><Say>x</Response>" })).body.code, 12100);
  const made = await calls({ To: "+33612345678", From: "+1500", Twiml: "<Response><Say>a &amp; b</Say></Response>" });
  assert.equal(made.status, 201);
  assert.deepEqual((await fake.admin("twilio/calls"))[0].says, ["a & b"]);
  assert.ok("error" in parseTwiml("<Other/>"));

  // The backend side, played by a server that checks the signature with the twilio package.
  const seen: Array<{ valid: boolean; body: Record<string, string> }> = [];
  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (d) => (raw += d));
    req.on("end", () => {
      const body = Object.fromEntries(new URLSearchParams(raw));
      const url = `https://hooks.example.net${req.url}`;
      seen.push({ valid: twilio.validateRequest("tk", String(req.headers["x-twilio-signature"]), url, body), body });
      res.setHeader("content-type", "application/xml");
      res.end(req.url === "/twilio-voice/inbound"
        ? '<?xml version="1.0" encoding="UTF-8"?><Response><Gather input="speech" action="/twilio-voice/process-speech"><Say>Allô ?</Say></Gather><Say>Rien.</Say></Response>'
        : '<?xml version="1.0" encoding="UTF-8"?><Response><Say>Bien.</Say></Response>');
    });
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const connect = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
  const call = await fake.admin("twilio/call", { public_base: "https://hooks.example.net", connect, auth_token: "tk", from: "+33612345678", to: "+1500", speech: ["bonjour"] });
  assert.deepEqual(call.spoken, ["Allô ?", "Bien."]);
  assert.deepEqual(seen.map((s) => [s.valid, s.body.SpeechResult]), [[true, undefined], [true, "bonjour"]]);
  const silent = await fake.admin("twilio/call", { public_base: "https://hooks.example.net", connect, auth_token: "tk", from: "+33612345678", to: "+1500", speech: [] });
  assert.deepEqual(silent.spoken, ["Allô ?", "Rien."]);
  server.close();
});
