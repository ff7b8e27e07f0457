// The wake word on the real backend: "Halvo." (espeak-ng speech, the recogniser's fixture) sent
// over /ws/audio is heard by the offline recogniser, announced to every window, and the phrase
// the fake speech service then recognises runs as a voice command streamed to the windows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { Backend, ROOT } from "../lib/backend.ts";
import { openWindow, type EventWindow } from "../lib/window.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "a1".repeat(32);
const USER = "11111111-1111-4111-8111-111111111111";
const SPEECH_PATH = "/speech/recognition/conversation/cognitiveservices/v1";
const HALVO = readFileSync(join(ROOT, "tests/fixtures/wake/halvo.pcm"));
const SECOND = Buffer.alloc(32000); // one second of 16 kHz mono PCM

let cloud: FakeCloud;
let backend: Backend;

before(async () => {
  cloud = await FakeCloud.start({ db: true });
  const cfg = await cloud.config();
  const base = cfg.remote_base_url ?? cfg.base_url;
  const env: Record<string, string> = { ORBEK_TUNNEL_URL: "" };
  for (const [k, v] of Object.entries(cfg.env)) env[k] = v.replace(cfg.base_url, base);
  Object.assign(env, {
    WAKE_WORD_ENABLED: "true",
    // The espeak-ng fixture is heard from this threshold on (README: the English model).
    WAKE_WORD_THRESHOLD: "0.45",
    AZURE_SPEECH_ENDPOINT: base.replace(/^http/, "ws").replace(/\/$/, "") + SPEECH_PATH,
  });
  backend = await Backend.start({ token: TOKEN, env });
  await cloud.insert("accounts", {
    name: "Ada Lovelace", email: "ada@example.test", is_personal_account: true, primary_owner_user_id: USER, slug: "ada",
  });
  const r = await fetch(`${backend.url}/api/halvo/authorize`, { headers: { Accept: "application/json", "X-Halvo-Zadaz-Token": TOKEN } });
  const page = await fetch(((await r.json()) as { url: string }).url, { redirect: "manual" });
  const done = await fetch(page.headers.get("location")!, { redirect: "manual" });
  assert.equal(done.headers.get("location"), "/api/halvo/connected?success=true");
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
});

function microphone(): Promise<WebSocket> {
  return new Promise((ok, fail) => {
    const ws = new WebSocket(`ws://127.0.0.1:${backend.port}/ws/audio?token=${TOKEN}`);
    ws.on("open", () => ok(ws));
    ws.on("error", fail);
  });
}

/** Sends PCM in the interface's small blocks. */
function send(ws: WebSocket, pcm: Buffer) {
  for (let at = 0; at < pcm.length; at += 640) ws.send(pcm.subarray(at, at + 640));
}

async function nextOfType(w: EventWindow, type: string, ms = 30000) {
  for (;;) {
    const m = await w.next(ms);
    if (m.type === type) return m;
  }
}

/** The messages of one voice run, from its new_sequence to its sequence_done. */
async function voiceRun(w: EventWindow) {
  const start = await nextOfType(w, "new_sequence");
  const chunks: string[] = [];
  for (;;) {
    const m = await w.next(30000);
    if (m.sequence_id !== start.sequence_id) continue;
    if (m.type === "sequence_chunk") chunks.push(m.chunk);
    if (m.type === "sequence_done") return { start, chunks, done: m };
  }
}

test("a wake word then a phrase runs a voice command in every window, and the next wake continues the active conversation", async () => {
  await cloud.svc("speech", "POST", "script", {
    steps: [{ after_bytes: 8000, phrase: "Quelle heure est-il ?" }, { after_bytes: 40000, phrase: "Et demain ?" }],
  });
  await cloud.chat({ content: "Il est midi.", match: "Quelle heure est-il" }, { content: "Demain, il fera beau.", match: "Et demain" });
  const w = await openWindow(backend.port, TOKEN);
  const other = await openWindow(backend.port, TOKEN);
  const mic = await microphone();
  try {
    send(mic, Buffer.concat([HALVO, SECOND]));
    assert.deepEqual(await nextOfType(w, "wake_word_detected"), { type: "wake_word_detected" });
    assert.deepEqual(await nextOfType(other, "wake_word_detected"), { type: "wake_word_detected" });
    send(mic, SECOND); // the command, for the speech service now listening
    const first = await voiceRun(w);
    assert.equal(first.start.source, "voice");
    assert.equal(first.start.is_new, true);
    assert.equal(first.start.message, "Quelle heure est-il ?");
    assert.ok(first.chunks.length > 0);
    assert.equal(first.done.full_response, first.chunks.join(""));
    assert.match(first.done.full_response, /Il est midi\./);

    // The interface declares the conversation active; the next command continues it.
    w.send({ type: "set_active_sequence", sequence_id: first.start.sequence_id });
    w.send({ type: "ping" });
    await nextOfType(w, "pong");
    // Listening resumes once the command has been answered; audio before that is dropped.
    await untilOutput(/Ready for next wake word/);
    send(mic, Buffer.concat([HALVO, SECOND]));
    await nextOfType(w, "wake_word_detected");
    send(mic, SECOND);
    const second = await voiceRun(w);
    assert.equal(second.start.is_new, false);
    assert.equal(second.start.sequence_id, first.start.sequence_id);
    assert.equal(second.start.message, "Et demain ?");
    assert.match(second.done.full_response, /Demain, il fera beau\./);
  } catch (e) {
    throw new Error(`${(e as Error).message}\n--- the backend's output:\n${backend.output.slice(-8000)}`);
  } finally {
    mic.close();
    w.ws.close();
    other.ws.close();
  }
});

async function untilOutput(re: RegExp, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!re.test(backend.output)) {
    if (Date.now() > deadline) throw new Error(`not in the backend's output within ${ms} ms: ${re}`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}
