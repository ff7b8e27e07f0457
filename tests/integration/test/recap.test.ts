// The meeting streams through the real binary against the fake cloud's dictation socket, with
// the stream intervals shortened (HALVO_RECAP_TIME_SCALE): a minute of audio on both channels
// reaches the cloud byte for byte and in order, scripted transcripts reach a window of the event
// hub, a dropped cloud socket is replaced, and a signed-out backend closes the stream with 1011.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { once } from "node:events";
import WebSocket from "ws";
import { Backend } from "../lib/backend.ts";
import { FakeCloud, until } from "../../fakes/cloud/client.ts";

const TOKEN = "7a".repeat(32);
const USER = "11111111-1111-4111-8111-111111111111";
const FRAME = 5760; // 60 ms of 48 kHz mono 16-bit PCM, the capture's largest message
const MINUTE = 1000; // frames in a minute

let cloud: FakeCloud;
let backend: Backend;
let window: Window;

interface Window {
  ws: WebSocket;
  messages: any[];
}

async function openWindow(): Promise<Window> {
  const ws = new WebSocket(`ws://127.0.0.1:${backend.port}/ws?token=${TOKEN}`);
  const messages: any[] = [];
  ws.on("message", (d) => messages.push(JSON.parse(d.toString())));
  await once(ws, "open");
  // The hub lists the window once its handler runs: the pong shows that it does.
  ws.send(JSON.stringify({ type: "ping" }));
  await until(async () => messages.some((m) => m.type === "pong"));
  return { ws, messages };
}

const health = (channel: string) =>
  window.messages.filter((m) => m.type === "recap_stream_health" && m.channel === channel).map((m) => [m.state, m.detail]);
// The reports of a channel's cloud connection since report `start`. A test's socket falls quiet
// between its bursts, so a stall report (and its end) may come on a busy machine: those say
// nothing of the cloud connection.
const connection = (channel: string, start: number) =>
  health(channel)
    .slice(start)
    .filter(([state, detail]) => state !== "stalled" && detail !== "data resumed");

function stream(channel: string, query: Record<string, string>) {
  const q = new URLSearchParams({ token: TOKEN, ...query });
  return new WebSocket(`ws://127.0.0.1:${backend.port}/ws/recap/${channel}?${q}`);
}

// Frame `i` of a channel: a pattern of its own, so that any reordering or mix-up shows.
function frame(seed: number, i: number): Buffer {
  const b = Buffer.alloc(FRAME);
  for (let j = 0; j < FRAME; j++) b[j] = (seed * 131 + i * 31 + j * 7) & 0xff;
  return b;
}

const sha = (bufs: Buffer[]) => bufs.reduce((h, b) => h.update(b), createHash("sha256")).digest("hex");

async function cloudStreams(language: string): Promise<any[]> {
  const all = (await cloud.svc("dictation", "GET", "streams?frames=1")).streams as any[];
  return all.filter((s) => s.language === language);
}

async function signIn() {
  const r = await fetch(`${backend.url}/api/halvo/authorize`, {
    headers: { Accept: "application/json", "X-Halvo-Zadaz-Token": TOKEN },
  });
  const { url } = (await r.json()) as { url: string };
  const page = await fetch(url, { redirect: "manual" });
  assert.equal(page.status, 302);
  await fetch(page.headers.get("location")!, { redirect: "manual" });
  const st = await fetch(`${backend.url}/api/halvo/status`, { headers: { "X-Halvo-Zadaz-Token": TOKEN } });
  assert.equal(((await st.json()) as any).authenticated, true);
}

before(async () => {
  cloud = await FakeCloud.start();
  const cfg = await cloud.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  const env: Record<string, string> = { HALVO_RECAP_TIME_SCALE: "0.2" };
  for (const [k, v] of Object.entries(cfg.env)) env[k] = (v as string).replace(cfg.base_url, base);
  env.ORBEK_TUNNEL_URL = cfg.env.ORBEK_TUNNEL_URL;
  backend = await Backend.start({ token: TOKEN, env });
  window = await openWindow();
});

after(async () => {
  window?.ws.close();
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

test("handshakes with an unknown channel or a wrong token are refused with 403", async () => {
  const cases: Array<[string, Record<string, string>]> = [
    ["MIC", {}],
    ["camera", {}],
    ["mic", { token: "wrong" }],
    ["system", { recap_id: "not a meeting id!" }],
  ];
  for (const [channel, query] of cases) {
    const ws = stream(channel, query);
    ws.on("error", () => {});
    const [req, res] = await once(ws, "unexpected-response");
    assert.equal(res.statusCode, 403, `${channel} ${JSON.stringify(query)}`);
    req.destroy();
  }
});

test("signed out, a stream is accepted and closed with 1011 after one failed report", async () => {
  const before = health("mic").length;
  const ws = stream("mic", { recap_id: randomUUID() });
  await once(ws, "open");
  ws.send(frame(9, 0));
  const [code, reason] = await once(ws, "close");
  assert.deepEqual([code, reason.toString()], [1011, "dictation relay unavailable"]);
  // The report reaches the window on its own connection, not necessarily before the close.
  await until(async () => health("mic").length > before);
  assert.deepEqual(health("mic").slice(before), [["failed", "initial connect failed"]]);
  assert.equal((await cloud.requests({ path_prefix: "/api/v1/voice" })).length, 0);
});

test("a minute of both channels reaches the cloud in order; transcripts reach the window", async () => {
  await signIn();
  await cloud.insert("accounts", {
    name: "Test User",
    email: "tester@example.test",
    is_personal_account: true,
    primary_owner_user_id: USER,
    slug: "personal-11111111",
  });
  // The scripts tell the channels apart by language.
  await cloud.dictation({
    language: "fr",
    steps: [
      { after_frames: MINUTE / 2, buffer: "bonjour", status: "interim_user_input" },
      { after_frames: MINUTE, buffer: "bonjour madame" },
    ],
  });
  await cloud.dictation({
    language: "en",
    steps: [
      { after_frames: MINUTE / 4, buffer: "hel", status: "interim_user_input" },
      { after_frames: MINUTE / 2, buffer: "hello", status: "interim_user_input" },
      { after_text: '{"type":"end_of_speech"}', buffer: "hello there" },
    ],
  });
  const from = { mic: health("mic").length, system: health("system").length };

  const meeting = randomUUID();
  const mic = stream("mic", { recap_id: meeting, language: "FR" });
  const system = stream("system", { recap_id: meeting, language: "en" });
  await Promise.all([once(mic, "open"), once(system, "open")]);
  const sent: Record<string, Buffer[]> = { mic: [], system: [] };
  // Sent as fast as the sockets take them, both channels at once.
  for (let i = 0; i < MINUTE; i++) {
    for (const [name, ws, seed] of [["mic", mic, 1], ["system", system, 2]] as const) {
      const f = frame(seed, i);
      sent[name].push(f);
      ws.send(f);
    }
  }
  system.send('{"type":"end_of_speech"}');

  const transcripts = await until(async () => {
    const t = window.messages.filter((m) => m.type === "transcription_update" && m.recap_id === meeting);
    return t.length >= 5 && t;
  }, 3000);
  // Each channel's transcripts in the order the cloud sent them.
  const of = (source: string) => transcripts.filter((m) => m.source === source).map((m) => [m.text, m.is_final]);
  assert.deepEqual(of("me"), [["bonjour", false], ["bonjour madame", true]]);
  assert.deepEqual(of("other"), [["hel", false], ["hello", false], ["hello there", true]]);
  assert.equal(transcripts.length, 5);
  // One cloud socket per channel for the whole minute.
  assert.deepEqual(connection("mic", from.mic), [["ok", ""]]);
  assert.deepEqual(connection("system", from.system), [["ok", ""]]);
  for (const m of transcripts) assert.match(m.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00$/);

  for (const [name, language] of [["mic", "fr"], ["system", "en"]] as const) {
    const [s] = await cloudStreams(language);
    assert.equal(s.user, USER);
    assert.equal(s.audio_frames, MINUTE, name);
    assert.equal(s.audio_sha256, sha(sent[name]), name);
    const binary = s.frames.filter((f: any) => f.kind === "binary").map((f: any) => f.sha256);
    assert.deepEqual(binary, sent[name].map((b) => sha([b])), name);
  }
  mic.close();
  system.close();
  await until(async () => (await cloudStreams("fr"))[0].closed && (await cloudStreams("en"))[0].closed && true, 1000);
  // The transcript text stays out of the backend's info log.
  assert.ok(!backend.output.includes("bonjour madame"));
});

test("a dropped cloud socket is replaced with back-off; audio after the reconnect arrives", async () => {
  await cloud.dictation({ language: "de", steps: [{ after_frames: 50, action: "drop" }] });
  const from = health("mic").length;
  const mic = stream("mic", { recap_id: randomUUID(), language: "de" });
  await once(mic, "open");
  for (let i = 0; i < 50; i++) mic.send(frame(3, i));
  await until(async () => health("mic").slice(from).some(([s, d]) => s === "ok" && d === "reconnected"), 3000);
  const reports = connection("mic", from);
  assert.deepEqual(reports[0], ["ok", ""]);
  assert.deepEqual(reports[1], ["reconnecting", "upstream closed code=1006 reason=-"]);
  assert.equal(reports[2][0], "reconnecting");
  assert.match(reports[2][1], /^attempt 1 in 0\.(1[0-9]|20)s$/);
  assert.deepEqual(reports.at(-1), ["ok", "reconnected"]);

  const after = Array.from({ length: 100 }, (_, i) => frame(4, i));
  for (const f of after) mic.send(f);
  const second = await until(async () => {
    const s = await cloudStreams("de");
    return s.length === 2 && s[1].audio_frames === after.length && s[1];
  }, 3000);
  assert.equal(second.audio_sha256, sha(after));
  mic.close();
});
