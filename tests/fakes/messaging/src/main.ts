// Entry: `tsx src/main.ts [--port N]` prints FAKE_MESSAGING_PORT=<port> once it listens.
// One port: the Telegram Bot API under /telegram, Twilio under /twilio (and under
// /proxy/twilio, as the edge proxy relays it), a BlueBubbles server under /bluebubbles, the
// admin API under /__admin/ (which also drives Twilio's and BlueBubbles' posts to a backend).
import { createServer } from "node:http";
import type { Logged } from "../../common/http.ts";
import { type Ctx, jsonBody, sendJson } from "./http.ts";
import { Telegram } from "./telegram.ts";
import { Twilio } from "./twilio.ts";
import { runCall, signedPost } from "./twilio_inbound.ts";
import { BlueBubbles } from "./bluebubbles.ts";
import { Discord } from "./discord.ts";

const telegram = new Telegram();
const twilio = new Twilio();
const bluebubbles = new BlueBubbles();
const discord = new Discord();
let log: Logged[] = [];

async function admin(ctx: Ctx): Promise<void> {
  const sub = ctx.path.slice("/__admin/".length);
  const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
  if (sub === "requests") return sendJson(ctx, 200, log);
  if (sub === "reset") {
    telegram.reset();
    twilio.reset();
    bluebubbles.reset();
    discord.reset();
    log = [];
    return sendJson(ctx, 200, { ok: true });
  }
  if (sub === "twilio/account") {
    twilio.accounts.set(String(body.sid), String(body.token));
    return sendJson(ctx, 200, { ok: true });
  }
  if (sub === "twilio/messages") return sendJson(ctx, 200, twilio.messages);
  if (sub === "twilio/calls") return sendJson(ctx, 200, twilio.calls);
  if (sub === "twilio/post") return sendJson(ctx, 200, await signedPost(body as never));
  if (sub === "twilio/call") return sendJson(ctx, 200, await runCall(body as never));
  if (sub === "bluebubbles/config") {
    if (body.password !== undefined) bluebubbles.password = String(body.password);
    if (body.info !== undefined) bluebubbles.info = body.info as Record<string, unknown>;
    return sendJson(ctx, 200, { ok: true });
  }
  if (sub === "bluebubbles/state") return sendJson(ctx, 200, { sent: bluebubbles.sent, webhooks: bluebubbles.webhooks });
  if (sub === "bluebubbles/deliver")
    return sendJson(ctx, 200, { statuses: await bluebubbles.deliver(body.event as never, body.connect as string | undefined) });
  if (sub.startsWith("telegram/") && telegram.admin(ctx, sub.slice("telegram/".length), body)) return;
  if (sub.startsWith("discord/") && discord.admin(ctx, sub.slice("discord/".length), body)) return;
  sendJson(ctx, 404, { error: `unknown admin path ${sub}` });
}

const server = createServer((req, res) => {
  const chunks: Buffer[] = [];
  req.on("data", (c: Buffer) => chunks.push(c));
  req.on("end", () => {
    const url = new URL(req.url ?? "/", "http://fake");
    const ctx: Ctx = { req, res, method: req.method ?? "GET", path: url.pathname, query: url.searchParams, body: Buffer.concat(chunks) };
    if (ctx.path.startsWith("/__admin/")) {
      admin(ctx).catch((e) => {
        if (!res.headersSent) sendJson(ctx, 500, { error: String(e) });
      });
      return;
    }
    const service = ctx.path.startsWith("/telegram/")
      ? "telegram"
      : ctx.path.startsWith("/twilio/") || ctx.path.startsWith("/proxy/twilio/")
        ? "twilio"
        : ctx.path.startsWith("/bluebubbles/")
          ? "bluebubbles"
          : ctx.path.startsWith("/discord/")
            ? "discord"
            : "";
    log.push({ service, method: ctx.method, path: ctx.path + url.search, headers: req.headers as Record<string, string>, body: ctx.body.toString("utf8"), at: Date.now() });
    const run = async () => {
      if (service === "telegram") await telegram.handle(ctx, ctx.path.slice("/telegram".length));
      else if (service === "twilio") twilio.handle(ctx, ctx.path.replace(/^\/(proxy\/)?twilio/, ""));
      else if (service === "bluebubbles") bluebubbles.handle(ctx, ctx.path.slice("/bluebubbles".length));
      else if (service === "discord") discord.handle(ctx, ctx.path.slice("/discord".length));
      else sendJson(ctx, 404, { error: "not found" });
    };
    run().catch((e) => {
      if (!res.headersSent) sendJson(ctx, 500, { error: String(e) });
    });
  });
});

server.on("upgrade", (req, socket, head) => {
  if (!discord.upgrade(req, socket, head)) socket.destroy();
});

let port = 0;
const pi = process.argv.indexOf("--port");
if (pi >= 0) port = Number(process.argv[pi + 1]);
server.listen(port, "127.0.0.1", () => {
  const a = server.address();
  const bound = typeof a === "object" && a ? a.port : 0;
  discord.base = `http://127.0.0.1:${bound}`;
  process.stdout.write(`FAKE_MESSAGING_PORT=${bound}\n`);
});
const stop = () => server.close(() => process.exit(0));
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
