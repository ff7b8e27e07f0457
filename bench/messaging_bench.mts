// The assistant on Telegram through the real backend, signed in against the fake cloud (its
// gateway answering at once unless paced), with the Bot API fake (tests/fakes/messaging)
// hosted in this process, so that its requests are timed on this process's clock.
// - Message to first reply request: from the fake answering getUpdates with a private-chat
//   message (and from posting a webhook delivery) to the first sendMessageDraft of the reply,
//   TURNS of each, interleaved with the reference: a /ws `chat` to its first `chat_chunk` on the
//   same backend, each reference turn on one conversation growing as the channel's does.
//   Goal: p50 <= 1.3x and p99 <= 1.5x the reference's, under 1 ms added at p50.
// - Streaming within the limits: a 12,000-character answer as 600 chunks at 100/s, in the
//   private chat (drafts) and in a group linked by hand (edits). While the text streams
//   (finalize's requests aside): the most requests in any 1-s window (goal <= 2 drafts, <= 1
//   edit) and the mean rate (goal >= 90 % of that); the model's last chunk to the final text
//   complete against its floor, that many bare sendMessage round trips plus the 0.3 s pauses
//   between the pieces (goal <= 1.5x); the backend's CPU per chunk against the /ws chat's on
//   the same stream (goal <= 1.5x).
//   HALVO_BUILD_DIR=build/release bash bench/messaging_bench.sh
import { createServer } from "node:http";
import { createHmac } from "node:crypto";
import { startSignedIn } from "../tests/integration/lib/signed_in.ts";
import { openWindow, type EventWindow } from "../tests/integration/lib/window.ts";
import { Telegram } from "../tests/fakes/messaging/src/telegram.ts";
import type { Ctx } from "../tests/fakes/messaging/src/http.ts";
import type { FakeCloud } from "../tests/fakes/cloud/client.ts";
import type { Backend } from "../tests/integration/lib/backend.ts";
import { TICK, cpuTicks, pct, until, wsChatTurns } from "./harness.ts";

const TOKEN = "9d".repeat(32);
const BOT = "6160:bench-bot-token";
const PROOF = createHmac("sha256", BOT).update("telegram-webhook").digest("base64url");
const TURNS = Number(process.env.MESSAGING_BENCH_TURNS ?? 200);
const PRIVATE = 111;
const GROUP = -100200;
const now = () => performance.timeOrigin + performance.now(); // epoch ms, the fake cloud's clock too

interface Seen {
  method: string;
  chat: number;
  at: number; // the request's arrival
  done: number; // its answer written
}

// The Bot API fake, timed.
const telegram = new Telegram();
telegram.bots.set(BOT, { id: 6160, is_bot: true, first_name: "Vexo", username: "vexo_bench_bot" });
telegram.chats.set(PRIVATE, { id: PRIVATE, type: "private", first_name: "Ana" });
telegram.chats.set(GROUP, { id: GROUP, type: "group", title: "Bench group" });
let seen: Seen[] = [];
let updatesAnsweredAt = 0;
const server = createServer((req, res) => {
  const chunks: Buffer[] = [];
  req.on("data", (c: Buffer) => chunks.push(c));
  req.on("end", () => {
    const at = now();
    const url = new URL(req.url ?? "/", "http://fake");
    const ctx: Ctx = { req, res, method: req.method ?? "GET", path: url.pathname, query: url.searchParams, body: Buffer.concat(chunks) };
    const method = /\/([A-Za-z]+)$/.exec(url.pathname)?.[1] ?? "";
    let chat = 0;
    try {
      chat = Number(JSON.parse(ctx.body.toString() || "{}").chat_id ?? url.searchParams.get("chat_id") ?? 0);
    } catch {
      chat = Number(url.searchParams.get("chat_id") ?? 0);
    }
    const entry: Seen = { method, chat, at, done: 0 };
    seen.push(entry);
    const end = res.end.bind(res);
    res.end = ((...args: Parameters<typeof res.end>) => {
      entry.done = now();
      if (method === "getUpdates" && typeof args[0] === "string" && args[0].includes('"update_id"')) updatesAnsweredAt = entry.done;
      return end(...args);
    }) as typeof res.end;
    telegram.handle(ctx, url.pathname.slice("/telegram".length)).catch((e) => {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    });
  });
});
await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
const fakeBase = `http://127.0.0.1:${(server.address() as { port: number }).port}`;

let nextUpdate = 1;
function update(chat: number, text: string, type: string) {
  const id = nextUpdate++;
  return { update_id: id, message: { message_id: id, from: { id: 5, first_name: "Ana" }, chat: { id: chat, type }, date: 0, text } };
}

interface Running {
  cloud: FakeCloud;
  backend: Backend;
  win: EventWindow;
  hub: (type: string, pred?: (m: any) => boolean) => Promise<any>;
}

async function start(chat: number): Promise<Running> {
  const { cloud, backend } = await startSignedIn(TOKEN, {
    TELEGRAM_API_BASE: `${fakeBase}/telegram`,
    TELEGRAM_BOT_TOKEN: BOT,
    TELEGRAM_CHAT_ID: String(chat),
  });
  const win = await openWindow(backend.port, TOKEN);
  const hub = async (type: string, pred: (m: any) => boolean = () => true) => {
    for (;;) {
      const m = await win.next(60_000);
      if (m.type === type && pred(m)) return m;
    }
  };
  await until("the first poll", () => seen.some((s) => s.method === "getUpdates"));
  return { cloud, backend, win, hub };
}

async function stop(r: Running) {
  r.win.ws.close();
  await r.backend.stop();
  r.backend.cleanup();
  await r.cloud.stop();
}

const answer = (n: string) => `Voici la réponse ${n}, assez longue pour partir tout de suite.`;

// One /ws chat turn on the backend's one conversation of the window: the time to its first chunk.
const wsTurns = new WeakMap<Running, (text: string) => Promise<number>>();
function wsTurn(r: Running, text: string): Promise<number> {
  if (!wsTurns.has(r)) wsTurns.set(r, wsChatTurns(r.win, (type) => r.hub(type), now));
  return wsTurns.get(r)!(text);
}

// One Telegram turn, by polling or by webhook: the time to its first draft.
async function telegramTurn(r: Running, text: string, how: "poll" | "webhook"): Promise<number> {
  const from = seen.length;
  const u = update(PRIVATE, text, "private");
  let t: number;
  if (how === "poll") {
    updatesAnsweredAt = 0;
    telegram.queue(u);
    t = await until("the update to be taken", () => updatesAnsweredAt);
  } else {
    t = now();
    const res = await fetch(`${r.backend.url}/telegram/webhook`, {
      method: "POST",
      headers: { "content-type": "application/json", "X-Telegram-Bot-Api-Secret-Token": PROOF },
      body: JSON.stringify(u),
    });
    if (res.status !== 200) throw new Error(`webhook delivery: ${res.status} ${await res.text()}`);
  }
  const draft = await until("the first draft", () => seen.slice(from).find((s) => s.method === "sendMessageDraft" && s.chat === PRIVATE));
  await r.hub("telegram_message", (m) => m.body === text);
  return draft.at - t;
}

const line = (name: string, xs: number[]) => `${name} p50 ${pct(xs, 0.5).toFixed(2)} ms, p99 ${pct(xs, 0.99).toFixed(2)} ms`;

// A long answer streamed: the requests at the fake for `chat` while the text streams.
async function stream(r: Running, chat: number, type: string) {
  const chunk = "Lorem ipsum dolor, ";
  const chunks = Array.from({ length: 600 }, (_, i) => (i % 10 === 9 ? "sit amet.\n\n" : chunk).padEnd(20, " "));
  const match = `stream-${type}`;
  await r.cloud.chat({ chunks, delay_ms: 10, match });
  const from = seen.length;
  const cpu0 = cpuTicks(r.backend.proc.pid!);
  telegram.queue(update(chat, match, type));
  await r.hub("telegram_message", (m) => m.body === match);
  const cpu = cpuTicks(r.backend.proc.pid!) - cpu0;
  const streams = (await r.cloud.svc("gateway", "GET", "streams")) as { match?: string; started: number; last_item: number }[];
  const timing = streams.filter((s) => s.match === match).pop()!;
  const reqs = seen.slice(from).filter((s) => s.chat === chat && ["sendMessageDraft", "sendMessage", "editMessageText"].includes(s.method));
  const during = reqs.filter((s) => s.at <= timing.last_item);
  const after = reqs.filter((s) => s.at > timing.last_item);
  let most = 0;
  for (const s of during) most = Math.max(most, during.filter((x) => x.at >= s.at && x.at < s.at + 1000).length);
  const span = during.length > 1 ? (timing.last_item - during[0].at) / 1000 : 1;
  const complete = Math.max(...after.map((s) => s.done)) - timing.last_item;
  // Bare sendMessage round trips to the same fake, as many as finalize made.
  const rtts: number[] = [];
  for (let i = 0; i < Math.max(1, after.length) * 5; i++) {
    const t = now();
    const res = await fetch(`${fakeBase}/telegram/bot${encodeURIComponent(BOT)}/sendMessage`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ chat_id: chat, text: "x".repeat(4000) }),
    });
    await res.arrayBuffer();
    rtts.push(now() - t);
  }
  const floor = after.length * pct(rtts, 0.5) + Math.max(0, after.length - 1) * 300;
  return { during, after, most, rate: during.length / span, complete, floor, cpuPerChunkUs: ((cpu / TICK) * 1e6) / chunks.length, chunks, match };
}

async function wsStreamCpu(r: Running, chunks: string[]) {
  await r.cloud.chat({ chunks, delay_ms: 10, match: "ws-stream" });
  const cpu0 = cpuTicks(r.backend.proc.pid!);
  await wsTurn(r, "ws-stream");
  return (((cpuTicks(r.backend.proc.pid!) - cpu0) / TICK) * 1e6) / chunks.length;
}

try {
  // Message to first reply request.
  const a = await start(PRIVATE);
  try {
    const poll: number[] = [];
    const hook: number[] = [];
    const ref: number[] = [];
    for (let i = 0; i < TURNS; i++) {
      await a.cloud.chat({ content: answer(`p${i}`), match: `tg-p${i}` }, { content: answer(`w${i}`), match: `tg-w${i}` }, { content: answer(`r${i}`), match: `ws-r${i}` }, { content: answer(`s${i}`), match: `ws-s${i}` });
      poll.push(await telegramTurn(a, `tg-p${i}`, "poll"));
      ref.push(await wsTurn(a, `ws-r${i}`));
      hook.push(await telegramTurn(a, `tg-w${i}`, "webhook"));
      ref.push(await wsTurn(a, `ws-s${i}`));
    }
    const r50 = pct(ref, 0.5);
    const r99 = pct(ref, 0.99);
    console.log(`message to first reply request, ${TURNS} turns each: ${line("reference /ws chat", ref)}`);
    for (const [name, xs] of [["polling", poll], ["webhook", hook]] as const) {
      const p50 = pct(xs, 0.5);
      const p99 = pct(xs, 0.99);
      const met = p50 <= 1.3 * r50 && p99 <= 1.5 * r99 && p50 - r50 < 1;
      console.log(`  ${line(name, xs)}; p50 ${(p50 / r50).toFixed(2)}x (goal <= 1.3), p99 ${(p99 / r99).toFixed(2)}x (goal <= 1.5), added at p50 ${(p50 - r50).toFixed(2)} ms (goal < 1): ${met ? "met" : "MISSED"}`);
    }

    // Streaming in the private chat (drafts), then the same stream on /ws.
    const s = await stream(a, PRIVATE, "private");
    const wsCpu = await wsStreamCpu(a, s.chunks);
    report("private chat (drafts)", s, 2, wsCpu);
  } finally {
    await stop(a);
  }

  // Streaming in a group linked by hand (edits).
  const g = await start(GROUP);
  try {
    const s = await stream(g, GROUP, "group");
    const wsCpu = await wsStreamCpu(g, s.chunks);
    report("group (edits)", s, 1, wsCpu);
  } finally {
    await stop(g);
  }
} finally {
  server.close();
}

function report(name: string, s: Awaited<ReturnType<typeof stream>>, limit: number, wsCpu: number) {
  const kinds = [...new Set(s.during.map((x) => x.method))].join("+");
  console.log(
    `streaming 12,000 characters as 600 chunks at 100/s, ${name}: ${s.during.length} requests while streaming (${kinds}), ` +
      `most in a 1-s window ${s.most} (goal <= ${limit}), mean ${s.rate.toFixed(2)}/s (goal >= ${(0.9 * limit).toFixed(1)}): ${s.most <= limit && s.rate >= 0.9 * limit ? "met" : "MISSED"}`,
  );
  console.log(
    `  last chunk to final text complete: ${s.complete.toFixed(0)} ms over ${s.after.length} request(s), floor ${s.floor.toFixed(0)} ms, ` +
      `ratio ${(s.complete / s.floor).toFixed(2)} (goal <= 1.5): ${s.complete <= 1.5 * s.floor ? "met" : "MISSED"}`,
  );
  console.log(
    `  backend CPU per chunk ${s.cpuPerChunkUs.toFixed(1)} us, /ws chat ${wsCpu.toFixed(1)} us, ratio ${(s.cpuPerChunkUs / wsCpu).toFixed(2)} (goal <= 1.5): ${s.cpuPerChunkUs <= 1.5 * wsCpu ? "met" : "MISSED"}`,
  );
}
