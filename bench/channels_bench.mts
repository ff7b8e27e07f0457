// The assistant on Discord and over Twilio through the real backend, signed in against the fake
// cloud (its gateway answering at once unless paced), with the Discord and Twilio fakes
// (tests/fakes/messaging) hosted in this process, so that their requests are timed on this
// process's clock.
// - Discord, TURNS direct messages: MESSAGE_CREATE sent on the gateway to the reply's first POST
//   at the fake, interleaved with the reference, a /ws `chat` to its first `chat_chunk` on the same
//   backend, each reference turn on one conversation growing as the channel's does. Goal: p50 <=
//   1.3x, p99 <= 1.5x.
// - Discord, RESUMES reconnects: op 7 sent to RESUMED dispatched, against this harness's own bare
//   connect, HELLO and RESUME of a session of its own to the same fake. Goal: <= 1.5x (p50).
// - Discord streaming: a 1,900-character answer as 200 chunks at 50/s. While it streams
//   (finalize's requests aside): at most one PATCH in any 1.5-s window, and no 429 from the fake's
//   bucket; the model's last chunk to the final text complete against a bare PATCH round trip to
//   the same fake. Goal: <= 1.5x.
// - Twilio, ROUNDS each: a signed `process-speech` to its TwiML, and an SMS webhook to the reply's
//   Messages POST at the fake, against a waited POST /webhook with the same answer, interleaved.
//   Goals: p50 <= 1.2x and <= 1.3x.
//   HALVO_BUILD_DIR=build/release bash bench/channels_bench.sh
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { startSignedIn } from "../tests/integration/lib/signed_in.ts";
import { openWindow, type EventWindow } from "../tests/integration/lib/window.ts";
import { ROOT, freePort, type Backend } from "../tests/integration/lib/backend.ts";
import { Discord } from "../tests/fakes/messaging/src/discord.ts";
import { Twilio } from "../tests/fakes/messaging/src/twilio.ts";
import { signedPost } from "../tests/fakes/messaging/src/twilio_inbound.ts";
import type { Ctx } from "../tests/fakes/messaging/src/http.ts";
import type { FakeCloud } from "../tests/fakes/cloud/client.ts";
import { pct, until, wsChatTurns } from "./harness.ts";

const WebSocket = createRequire(join(ROOT, "tests/integration/package.json"))("ws") as typeof import("ws").default;

const TOKEN = "c4".repeat(32);
const BOT = "MTIz.discord-bench-bot";
const FLOOR_BOT = "MTIz.discord-bench-floor";
const DM = "333";
const SID = "ACbe11cbbe11cbbe11cbbe11cbbe11cbbe";
const AUTH = "twilio-bench-auth-token";
const USER = "+33612345678";
const TURNS = Number(process.env.CHANNELS_BENCH_TURNS ?? 200);
const RESUMES = Number(process.env.CHANNELS_BENCH_RESUMES ?? 30);
const ROUNDS = Number(process.env.CHANNELS_BENCH_ROUNDS ?? 50);
const now = () => performance.timeOrigin + performance.now();

interface Seen {
  method: string;
  path: string;
  at: number;
  status: number;
}

// The fakes, timed: Discord's REST API and gateway under /discord, Twilio under /twilio.
const discord = new Discord();
const twilio = new Twilio();
for (const token of [BOT, FLOOR_BOT]) discord.bots.set(token, { token, user: { id: token === BOT ? "900" : "901", username: "vexo_bot", bot: true }, message_content: true });
discord.channels.set(DM, { id: DM });
twilio.accounts.set(SID, AUTH);
let resumedAt = 0;
const dispatch = (discord as any).dispatch.bind(discord);
(discord as any).dispatch = (s: unknown, t: string, d: unknown) => {
  if (t === "RESUMED") resumedAt = now();
  return dispatch(s, t, d);
};
let seen: Seen[] = [];
const server = createServer((req, res) => {
  const chunks: Buffer[] = [];
  req.on("data", (c: Buffer) => chunks.push(c));
  req.on("end", () => {
    const url = new URL(req.url ?? "/", "http://fake");
    const ctx: Ctx = { req, res, method: req.method ?? "GET", path: url.pathname, query: url.searchParams, body: Buffer.concat(chunks) };
    const entry: Seen = { method: ctx.method, path: url.pathname, at: now(), status: 0 };
    seen.push(entry);
    const head = res.writeHead.bind(res);
    res.writeHead = ((status: number, ...rest: unknown[]) => {
      entry.status = status;
      return (head as any)(status, ...rest);
    }) as typeof res.writeHead;
    if (url.pathname.startsWith("/discord/")) discord.handle(ctx, url.pathname.slice("/discord".length));
    else if (url.pathname.startsWith("/twilio/")) twilio.handle(ctx, url.pathname.slice("/twilio".length));
    else res.writeHead(404).end();
  });
});
server.on("upgrade", (req, socket, head) => {
  if (!discord.upgrade(req, socket, head)) socket.destroy();
});
await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
const fakeBase = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
discord.base = fakeBase;

// The admin calls of the Discord fake, made in this process: its JSON answer.
function discordAdmin(sub: string, body: Record<string, unknown>): any {
  let answer: any;
  const res = { headersSent: false, writeHead: () => res, end: (text: string) => (answer = JSON.parse(text)) };
  discord.admin({ res } as unknown as Ctx, sub, body);
  return answer;
}

const line = (name: string, xs: number[]) => `${name} p50 ${pct(xs, 0.5).toFixed(2)} ms, p99 ${pct(xs, 0.99).toFixed(2)} ms`;
const verdict = (ok: boolean) => (ok ? "met" : "MISSED");

interface Running {
  cloud: FakeCloud;
  backend: Backend;
  win: EventWindow;
  hub: (type: string, pred?: (m: any) => boolean) => Promise<any>;
}

const port = await freePort();
const publicUrl = `http://127.0.0.1:${port}`;
const { cloud, backend } = await startSignedIn(
  TOKEN,
  {
    DISCORD_API_BASE: `${fakeBase}/discord`,
    DISCORD_GATEWAY_URL: `${fakeBase.replace("http", "ws")}/discord/gateway`,
    TWILIO_ACCOUNT_SID: SID,
    TWILIO_AUTH_TOKEN: AUTH,
    TWILIO_PHONE_NUMBER: "+15005550006",
    USER_PHONE_NUMBER: USER.slice(1),
    TWILIO_API_BASE: `${fakeBase}/twilio`,
    BACKEND_PUBLIC_URL: `${publicUrl}/`,
  },
  port,
);
const win = await openWindow(backend.port, TOKEN);
const r: Running = {
  cloud,
  backend,
  win,
  hub: async (type, pred = () => true) => {
    for (;;) {
      const m = await win.next(60_000);
      if (m.type === type && pred(m)) return m;
    }
  },
};
const api = (method: string, path: string, body?: unknown) =>
  fetch(`${backend.url}${path}`, {
    method,
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });

const answer = (n: string) => `Voici la réponse ${n}, assez longue pour partir tout de suite.`;

// One /ws chat turn: the time to its first chunk; the conversation is kept.
const wsTurn = wsChatTurns(r.win, (type) => r.hub(type), now);

// One direct message on Discord: the time from MESSAGE_CREATE to the reply's first POST.
const posted = (from: number) => seen.slice(from).find((s) => s.method === "POST" && s.path === `/discord/api/v10/channels/${DM}/messages`);
async function discordTurn(text: string): Promise<number> {
  const from = seen.length;
  const t = now();
  const sent = discordAdmin("message", { token: BOT, channel_id: DM, content: text, author: { id: "333", username: "ana" } });
  if (!sent?.id) throw new Error(`MESSAGE_CREATE not sent: ${JSON.stringify(sent)}`);
  const reply = await until("the reply's first POST", () => posted(from));
  await r.hub("discord_message", (m) => m.body === text);
  return reply.at - t;
}

// The harness's own resume: connect, HELLO, RESUME of its own session, RESUMED.
function rawGateway(): Promise<{ session: string; close: () => void }> {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(`${fakeBase.replace("http", "ws")}/discord/gateway?v=10&encoding=json`);
    ws.on("message", (raw) => {
      const f = JSON.parse(raw.toString());
      if (f.op === 10) ws.send(JSON.stringify({ op: 2, d: { token: FLOOR_BOT, intents: 37377, properties: { os: "linux", browser: "bench", device: "bench" } } }));
      if (f.t === "READY") ok({ session: f.d.session_id, close: () => ws.terminate() });
    });
    ws.on("error", fail);
  });
}
function rawResume(session: string, seq: number): Promise<number> {
  return new Promise((ok, fail) => {
    const t = now();
    const ws = new WebSocket(`${fakeBase.replace("http", "ws")}/discord/resume?v=10&encoding=json`);
    ws.on("message", (raw) => {
      const f = JSON.parse(raw.toString());
      if (f.op === 10) ws.send(JSON.stringify({ op: 6, d: { token: FLOOR_BOT, session_id: session, seq } }));
      if (f.t === "RESUMED") {
        const took = now() - t;
        ws.terminate();
        ok(took);
      }
    });
    ws.on("error", fail);
  });
}

const liveConns = () => discord.conns.filter((c: any) => !c.closed && c.session?.token === BOT).length;

try {
  // The bot connected, and the first direct message linking the channel.
  writeFileSync(join(backend.dataDir, ".env"), "", { mode: 0o600 });
  const set = await api("POST", "/discord/set-bot-token", { token: BOT });
  if (set.status !== 200) throw new Error(`set-bot-token: ${set.status} ${await set.text()}`);
  await until("the bot's session", () => liveConns() === 1);
  await cloud.chat({ content: "Lié.", match: "premier message" });
  await discordTurn("premier message");

  // Message to first reply request.
  const dms: number[] = [];
  const ref: number[] = [];
  for (let i = 0; i < TURNS; i++) {
    await cloud.chat({ content: answer(`d${i}`), match: `dc-${i}` }, { content: answer(`w${i}`), match: `ws-${i}` });
    dms.push(await discordTurn(`dc-${i}`));
    ref.push(await wsTurn(`ws-${i}`));
  }
  const d50 = pct(dms, 0.5) / pct(ref, 0.5);
  const d99 = pct(dms, 0.99) / pct(ref, 0.99);
  console.log(`Discord, MESSAGE_CREATE to the reply's first POST, ${TURNS} turns: ${line("ours", dms)}; ${line("reference /ws chat", ref)}`);
  console.log(`  p50 ${d50.toFixed(2)}x (goal <= 1.3), p99 ${d99.toFixed(2)}x (goal <= 1.5): ${verdict(d50 <= 1.3 && d99 <= 1.5)}`);

  // Op 7 to RESUMED, against the bare resume.
  const resumes: number[] = [];
  const bare: number[] = [];
  const floor = await rawGateway();
  for (let i = 0; i < RESUMES; i++) {
    resumedAt = 0;
    const t = now();
    discordAdmin("op", { token: BOT, op: 7 });
    await until("RESUMED", () => resumedAt);
    resumes.push(resumedAt - t);
    await until("the bot's one live connection", () => liveConns() === 1);
    bare.push(await rawResume(floor.session, (discord.sessions.get(floor.session) as any).seq));
  }
  floor.close();
  const rr = pct(resumes, 0.5) / pct(bare, 0.5);
  console.log(`Discord, op 7 to RESUMED, ${RESUMES} rounds: ${line("ours", resumes)}; ${line("bare connect, HELLO, RESUME", bare)}; p50 ${rr.toFixed(2)}x (goal <= 1.5): ${verdict(rr <= 1.5)}`);

  // A long answer streamed by edits.
  // 200 chunks of 9 and 10 characters: 1,900 in all.
  const chunks = Array.from({ length: 200 }, (_, i) => (i % 20 === 19 ? "fin.\n\n" : "mot mot mot ").slice(0, 9 + (i % 2)).padEnd(9 + (i % 2), " "));
  const text = chunks.join("");
  await cloud.chat({ chunks, delay_ms: 20, match: "stream-dc" });
  const from = seen.length;
  discordAdmin("message", { token: BOT, channel_id: DM, content: "stream-dc", author: { id: "333", username: "ana" } });
  await r.hub("discord_message", (m) => m.body === "stream-dc");
  const streams = (await cloud.svc("gateway", "GET", "streams")) as { match?: string; last_item: number }[];
  const last = streams.filter((s) => s.match === "stream-dc").pop()!.last_item;
  const reqs = seen.slice(from).filter((s) => s.path.startsWith(`/discord/api/v10/channels/${DM}/messages`) && ["POST", "PATCH"].includes(s.method));
  const patches = reqs.filter((s) => s.method === "PATCH" && s.at <= last);
  let most = 0;
  for (const p of patches) most = Math.max(most, patches.filter((x) => x.at >= p.at && x.at < p.at + 1500).length);
  const limited = seen.slice(from).filter((s) => s.status === 429).length;
  const after = reqs.filter((s) => s.at > last);
  const complete = after.length ? Math.max(...after.map((s) => s.at)) - last : 0;
  const message = discord.messages.find((m: any) => m.content === text.trim());
  const rtts: number[] = [];
  for (let i = 0; i < 10; i++) {
    const t = now();
    const res = await fetch(`${fakeBase}/discord/api/v10/channels/${DM}/messages/${(message as any)?.id ?? "0"}`, {
      method: "PATCH",
      headers: { authorization: `Bot ${FLOOR_BOT}`, "content-type": "application/json" },
      body: JSON.stringify({ content: text }),
    });
    await res.arrayBuffer();
    rtts.push(now() - t);
    await new Promise((ok) => setTimeout(ok, 1100)); // the fake's bucket: 5 in any 5 s
  }
  const patchFloor = pct(rtts, 0.5);
  console.log(
    `Discord, 1,900 characters as 200 chunks at 50/s: ${patches.length} PATCHes while streaming, most in a 1.5-s window ${most} (goal <= 1), ` +
      `429 answers ${limited} (goal 0), final text ${message ? "complete" : "MISSING"}: ${verdict(most <= 1 && limited === 0 && Boolean(message))}`,
  );
  console.log(
    `  last chunk to final text complete ${complete.toFixed(1)} ms over ${after.length} request(s), bare PATCH ${patchFloor.toFixed(1)} ms, ` +
      `ratio ${(complete / patchFloor).toFixed(2)} (goal <= 1.5): ${verdict(complete <= 1.5 * patchFloor)}`,
  );

  // Twilio: a spoken turn's TwiML and an SMS's reply, against a waited POST /webhook.
  const speech: number[] = [];
  const sms: number[] = [];
  const hook: number[] = [];
  const post = (path: string, params: Record<string, string>) => signedPost({ public_url: `${publicUrl}${path}`, connect: backend.url, auth_token: AUTH, params });
  const waited = async (message: string) => {
    const t = now();
    const res = await api("POST", "/webhook", { message });
    await res.arrayBuffer();
    if (res.status !== 200) throw new Error(`webhook: ${res.status}`);
    return now() - t;
  };
  for (let i = 0; i < ROUNDS; i++) {
    await cloud.chat(
      { content: answer(`v${i}`), match: `voix ${i}` },
      { content: answer(`s${i}`), match: `sms ${i}` },
      { content: answer(`h${i}`), match: `hook ${i}` },
      { content: answer(`k${i}`), match: `hook bis ${i}` },
    );
    let t = now();
    const spoken = await post("/twilio-voice/process-speech", { CallSid: `CA${i}`, From: USER, SpeechResult: `voix ${i}` });
    speech.push(now() - t);
    if (spoken.status !== 200 || !spoken.body.includes("<Say")) throw new Error(`process-speech: ${spoken.status} ${spoken.body}`);
    hook.push(await waited(`hook ${i}`));
    const before = twilio.messages.length;
    const mark = seen.length;
    t = now();
    const got = await post("/twilio-sms/webhook", { MessageSid: `SM${i}`, AccountSid: SID, From: USER, To: "+15005550006", Body: `sms ${i}` });
    if (got.status !== 200) throw new Error(`SMS webhook: ${got.status} ${got.body}`);
    const reply = await until("the reply SMS", () => twilio.messages.length > before && seen.slice(mark).find((s) => s.path.endsWith("/Messages.json")));
    sms.push(reply.at - t);
    hook.push(await waited(`hook bis ${i}`));
  }
  const h50 = pct(hook, 0.5);
  console.log(`Twilio, ${ROUNDS} rounds each: ${line("waited POST /webhook", hook)}`);
  console.log(`  ${line("process-speech to its TwiML", speech)}; p50 ${(pct(speech, 0.5) / h50).toFixed(2)}x (goal <= 1.2): ${verdict(pct(speech, 0.5) <= 1.2 * h50)}`);
  console.log(`  ${line("SMS webhook to the reply's Messages POST", sms)}; p50 ${(pct(sms, 0.5) / h50).toFixed(2)}x (goal <= 1.3): ${verdict(pct(sms, 0.5) <= 1.3 * h50)}`);
} finally {
  win.ws.close();
  await backend.stop();
  backend.cleanup();
  await cloud.stop();
  server.close();
  for (const c of discord.conns as any[]) if (!c.closed) c.ws.terminate();
}
