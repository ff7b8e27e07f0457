// send_voice_note through POST /api/tools/run on the real backend: the speech made by the fake
// cloud's ElevenLabs (a real MP3) and sent with Telegram's sendVoice to the fake Bot API; the
// checks that come before any speech.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Backend } from "../lib/backend.ts";
import { apiRequest } from "../lib/api.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";
import { FakeMessaging } from "../../fakes/messaging/client.ts";

const TOKEN = "f0".repeat(32);
const BOT = "7170:voice-note-bot";

let fake: FakeMessaging;
let cloud: FakeCloud;
let backend: Backend;

before(async () => {
  fake = await FakeMessaging.start();
  cloud = await FakeCloud.start();
  await fake.admin("telegram/bot", { token: BOT });
  await fake.admin("telegram/chat", { id: 5151, type: "private", first_name: "Ana" });
  backend = await Backend.start({
    token: TOKEN,
    env: {
      HALVO_CLIENT_ID: "",
      TELEGRAM_API_BASE: fake.telegram,
      TELEGRAM_BOT_TOKEN: BOT,
      TELEGRAM_CHAT_ID: "5151",
      ELEVENLABS_API_KEY: "xi-test-key",
      ELEVENLABS_BASE_URL: `${cloud.baseUrl}/v1/`,
    },
  });
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud?.stop();
  await fake?.stop();
});

const run = async (args: object) => {
  const r = await apiRequest(backend, TOKEN, "POST", "/api/tools/run", { tool_name: "send_voice_note", args });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.result as string;
};
const speeches = async () => ((await cloud.svc("elevenlabs", "GET", "state")) as { bodies: unknown[] }).bodies.length;

test("the channel and the text are checked before any speech is made", async () => {
  const cases: Array<[object, string]> = [
    [{ text: "x" }, "Error: 'channel' is required (telegram)"],
    [{ channel: "sms", text: "x" }, "Error: 'channel' must be 'telegram'"],
    [{ channel: "telegram" }, "Error: 'text' is required"],
  ];
  for (const [args, expected] of cases) assert.equal(await run(args), expected, JSON.stringify(args));
  assert.equal(await speeches(), 0);
});

test("the speech goes to the linked chat as a voice message", async () => {
  const answer = await run({ channel: "telegram", text: "Bonjour Ana" });
  assert.match(answer, /^🎙️ Voice note sent via Telegram to 5151 \(\d+ms, 11 chars\)$/);
  assert.equal(await speeches(), 1);
  const voice = (await fake.state()).messages.filter((m: any) => m.kind === "voice");
  assert.equal(voice.length, 1);
  assert.equal(voice[0].chat_id, 5151);
  // An unknown chat is Telegram's refusal, after the speech.
  assert.match(await run({ channel: "telegram", to: "999", text: "x" }), /^❌ Failed to send voice note via telegram: Telegram sendVoice failed: .*chat not found/);
});
