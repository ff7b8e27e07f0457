// The assistant's messaging tools through POST /api/tools/run on the real backend: messages and
// files on Telegram (the fake Bot API), e-mail (aiosmtpd through smtp_peer.py), iMessage (the
// fake BlueBubbles server), the channel list, a call through Twilio's Calls resource, and the
// refusals: the sandbox, the size limit, unknown and unconfigured channels.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, truncateSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Backend } from "../lib/backend.ts";
import { apiRequest } from "../lib/api.ts";
import { FakeMessaging } from "../../fakes/messaging/client.ts";

const TOKEN = "e3".repeat(32);
const BOT = "6160:messaging-tools-bot";
const SID = "ACtoolsfacefeedfacefeedfacefeedfa";
const AUTH = "twilio-auth-of-the-tools";
const here = dirname(fileURLToPath(import.meta.url));

let fake: FakeMessaging;
let backend: Backend;
let smtp: ChildProcess;
let smtpDir: string;
let allowed: string;
let outside: string;

async function startSmtp(): Promise<number> {
  smtpDir = mkdtempSync(join(tmpdir(), "halvo-smtp-"));
  smtp = spawn("/usr/bin/python3", [join(here, "../../fakes/messaging/smtp_peer.py"), "--dir", smtpDir], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((ok, fail) => {
    let out = "";
    smtp.stdout!.on("data", (d) => {
      out += d.toString();
      const m = /SMTP_PORT=(\d+)/.exec(out);
      if (m) ok(Number(m[1]));
    });
    smtp.on("exit", (code) => fail(new Error(`smtp peer exited with ${code}`)));
  });
}

before(async () => {
  fake = await FakeMessaging.start();
  const smtpPort = await startSmtp();
  allowed = mkdtempSync(join(tmpdir(), "halvo-allowed-"));
  outside = mkdtempSync(join(tmpdir(), "halvo-outside-"));
  await fake.admin("telegram/bot", { token: BOT, user: { id: 6160, is_bot: true, first_name: "Vexo", username: "vexo_tools_bot" } });
  await fake.admin("telegram/chat", { id: 4242, type: "private", first_name: "Ana" });
  await fake.admin("bluebubbles/config", { password: "bb" });
  await fake.admin("twilio/account", { sid: SID, token: AUTH });
  await fake.admin("discord/bot", { token: "discord-tools-bot" });
  await fake.admin("discord/channel", { id: "555" });
  backend = await Backend.start({
    token: TOKEN,
    env: {
      HALVO_CLIENT_ID: "",
      // The temporary folder is always allowed: the backend's is the allowed one, so that
      // `outside` (under the system's) is refused.
      TMPDIR: allowed,
      ALLOWED_DIRECTORIES: allowed,
      TELEGRAM_API_BASE: fake.telegram,
      TELEGRAM_BOT_TOKEN: BOT,
      TELEGRAM_CHAT_ID: "4242",
      SMTP_HOST: "localhost",
      SMTP_PORT: String(smtpPort),
      SMTP_USER: "zarel@halvo.example",
      SMTP_PASSWORD: "s3cret",
      SSL_CERT_FILE: join(smtpDir, "ca.pem"),
      BLUEBUBBLES_URL: fake.bluebubbles,
      BLUEBUBBLES_PASSWORD: "bb",
      TWILIO_ACCOUNT_SID: SID,
      TWILIO_AUTH_TOKEN: AUTH,
      TWILIO_API_BASE: fake.twilio,
      DISCORD_API_BASE: fake.discord,
      DISCORD_GATEWAY_URL: fake.discordGateway,
      DISCORD_BOT_TOKEN: "discord-tools-bot",
    },
  });
  // The channels are registered by the deferred part of the start-up.
  for (let i = 0; i < 400; i++) {
    const r = await apiRequest(backend, TOKEN, "GET", "/api/messaging/channels");
    if (r.status === 200 && JSON.stringify(r.json).includes("imessage")) break;
    await new Promise((ok) => setTimeout(ok, 50));
  }
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await fake?.stop();
  smtp?.kill("SIGTERM");
  for (const d of [smtpDir, allowed, outside]) if (d) rmSync(d, { recursive: true, force: true });
});

const run = async (tool_name: string, args: object) => {
  const r = await apiRequest(backend, TOKEN, "POST", "/api/tools/run", { tool_name, args });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.result as string;
};
const mails = () =>
  readdirSync(join(smtpDir, "messages"))
    .sort()
    .map((f) => JSON.parse(readFileSync(join(smtpDir, "messages", f), "utf8")));
const telegram = (): Promise<{ messages: any[]; documents: any[] }> => fake.admin("telegram/state");
const sha = (b: Buffer | string) => createHash("sha256").update(b).digest("hex");

test("a message by e-mail, and a file attached to one", async () => {
  assert.equal(
    await run("send_message", { channel: "email", to: "a@b.example", message: "Bonjour" }),
    'Message sent via email: {"to": "a@b.example", "subject": "Message from Zarel"}',
  );
  const report = join(allowed, "rapport.pdf");
  writeFileSync(report, "%PDF-1.4 test\n");
  assert.equal(
    await run("send_message", { channel: "email", to: "a@b.example", message: "Voici le rapport", subject: "Rapport", file_path: report }),
    "File 'rapport.pdf' sent as attachment via email: {\"to\": \"a@b.example\", \"subject\": \"Rapport\"}",
  );
  const [plain, withFile] = mails().slice(-2);
  assert.equal(plain.body, "Bonjour");
  assert.equal(withFile.subject, "Rapport");
  assert.equal(withFile.body, "Voici le rapport");
  assert.deepEqual(withFile.attachments, [{ filename: "rapport.pdf", content_type: "application/pdf", size: 14, sha256: sha("%PDF-1.4 test\n") }]);
});

test("a message that is an allowed file's path sends the file; other paths do not", async () => {
  const file = join(allowed, "r.pdf");
  writeFileSync(file, "%PDF-1.4 r\n");
  const sent = await run("send_message", { channel: "telegram", message: `  \`${file}\`  ` });
  assert.match(sent, /^File 'r\.pdf' sent as attachment via telegram: \{"message_id": \d+, "chat_id": "4242"\}$/);
  const s = await telegram();
  assert.deepEqual(s.documents.at(-1), { message_id: s.documents.at(-1).message_id, file_name: "r.pdf", mime_type: "application/pdf", file_size: 11, sha256: sha("%PDF-1.4 r\n") });
  assert.equal(s.messages.at(-1).text, "", "the caption is empty");

  const secret = join(outside, "secret.txt");
  writeFileSync(secret, "not for the model");
  const before = (await telegram()).messages.length;
  assert.match(await run("send_message", { channel: "telegram", message: `\`${secret}\`` }), /^Error: Access denied/);
  // A file_path argument is held to the sandbox before the tool runs.
  const refused = await apiRequest(backend, TOKEN, "POST", "/api/tools/run", { tool_name: "send_message", args: { channel: "telegram", message: "x", file_path: secret } });
  assert.equal(refused.status, 403);
  assert.equal((await telegram()).messages.length, before, "nothing was sent");

  const missing = join(allowed, "absent.pdf");
  assert.match(await run("send_message", { channel: "telegram", message: missing }), /^Message sent via telegram: /);
  assert.equal((await telegram()).messages.at(-1).text, missing);
  assert.equal(await run("send_message", { channel: "telegram", message: "x", file_path: missing }), `Error: file not found: ${missing}`);
  assert.equal(await run("send_message", { channel: "telegram", message: "x", file_path: allowed }), `Error: not a file: ${allowed}`);
});

test("64 MiB is the largest file; a channel that cannot carry one says so", async () => {
  const big = join(allowed, "big.bin");
  writeFileSync(big, "");
  truncateSync(big, 64 * 1024 * 1024 + 1);
  assert.equal(await run("send_message", { channel: "email", to: "a@b.example", file_path: big }), "Error: file too large (64MB). Max is 64MB.");
  truncateSync(big, 64 * 1024 * 1024);
  // Past the size check: SMS is not configured without a number.
  assert.equal(await run("send_message", { channel: "sms", to: "+33612345678", file_path: big }), "Error: Channel 'sms' is not configured (missing API keys/tokens)");
  rmSync(big);
});

test("Discord: a message and a file in one channel; a model-given id that is not a snowflake sends nothing", async () => {
  assert.match(await run("send_message", { channel: "discord", to: "555", message: "Salut" }), /^Message sent via discord: \{"message_id": "\d+", "channel_id": "555"\}$/);
  const file = join(allowed, "notes.txt");
  writeFileSync(file, "des notes");
  assert.match(await run("send_message", { channel: "discord", to: "555", message: "Les notes", file_path: file }), /^File 'notes\.txt' sent as attachment via discord: /);
  const s = await fake.admin("discord/state");
  assert.deepEqual(s.messages.map((m: any) => [m.content, m.attachments]), [["Salut", []], ["Les notes", [{ filename: "notes.txt", content_type: "text/plain", size: 9 }]]]);
  assert.equal(await run("send_message", { channel: "discord", to: "1/../../guilds/2/channels", message: "x" }), "Error: Invalid Discord id: 1/../../guilds/2/channels");
  assert.equal((await fake.admin("discord/state")).messages.length, 2);
});

test("iMessage, unknown channels and the argument checks", async () => {
  const sent = await run("send_message", { channel: "imessage", to: " +33612345678 ", message: "Coucou" });
  // The server's answer follows the adapter's two fields.
  assert.match(sent, /^Message sent via imessage: \{"to": "\+33612345678", "chat_guid": "iMessage;-;\+33612345678", "status": 200, "message": "Message sent!", "data": \{"guid": "m-\d+"/);
  const bb = await fake.admin("bluebubbles/state");
  assert.deepEqual([bb.sent.at(-1).chatGuid, bb.sent.at(-1).text], ["iMessage;-;+33612345678", "Coucou"]);
  const cases: Array<[object, string]> = [
    [{ channel: "fax", message: "x" }, "Error: Unknown channel: fax. Available: ['telegram', 'sms', 'email', 'discord', 'imessage']"],
    [{ message: "x" }, "Error: 'channel' is required (telegram, sms, email, discord, imessage)"],
    [{ channel: "email" }, "Error: 'message' or 'file_path' is required"],
    [{ channel: "sms", to: "+33612345678", message: "x" }, "Error: Channel 'sms' is not configured (missing API keys/tokens)"],
    [{ channel: "email", to: "no-at-sign", message: "x" }, "Error: Recipient refused: no-at-sign"],
  ];
  for (const [args, expected] of cases) assert.equal(await run("send_message", args), expected, JSON.stringify(args));
});

test("list_channels lists the five channels in order", async () => {
  assert.equal(
    await run("list_channels", {}),
    [
      "Available messaging channels:",
      "",
      "- **Telegram** (`telegram`) — configured (max 4096 chars)",
      "- **SMS (Twilio)** (`sms`) — not configured (max 1600 chars)",
      "- **Email (SMTP)** (`email`) — configured (max 100000 chars)",
      "- **Discord** (`discord`) — configured (max 2000 chars)",
      "- **iMessage** (`imessage`) — configured (max 20000 chars)",
    ].join("\n"),
  );
});

test("make_phone_call speaks the message as text in exactly one Say; read_emails is a placeholder", async () => {
  // Without a number of its own, Twilio refuses the call.
  assert.equal(await run("make_phone_call", { to: "+33612345678", message: "x" }), "Error making call: Twilio error 21213: No 'From' number is specified");
  assert.equal((await apiRequest(backend, TOKEN, "PUT", "/api-keys", { twilio_phone_number: "+15005550006" })).status, 200);
  const answer = await run("make_phone_call", { to: "+33612345678", message: "<b>Rappel</b> & 'demain'" });
  assert.match(answer, /^Zadaz call initiated: CA[0-9a-f]{32}$/);
  const calls = await fake.admin("twilio/calls");
  assert.equal(calls.at(-1).twiml, "<Response><Say>&lt;b&gt;Rappel&lt;/b&gt; &amp; &apos;demain&apos;</Say></Response>");
  assert.deepEqual(calls.at(-1).says, ["<b>Rappel</b> & 'demain'"]);
  assert.equal(await run("make_phone_call", { to: "+33612345678" }), "Error: to and message are required");
  assert.equal(await run("read_emails", {}), "Error: Email not configured. Set IMAP_HOST, IMAP_USER, IMAP_PASSWORD.");
});
