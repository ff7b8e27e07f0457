// Entry: `tsx src/main.ts [--port N]` prints FAKE_MESSAGING_PORT=<port> once it listens.
// One port: the Telegram Bot API under /telegram, Twilio under /twilio (and under
// /proxy/twilio, as the edge proxy relays it), the admin API under /__admin/.
import { createServer } from "node:http";
import { type Ctx, jsonBody, sendJson } from "./http.ts";
import { Telegram } from "./telegram.ts";
import { Twilio } from "./twilio.ts";

interface Logged {
  service: string;
  method: string;
  path: string;
  headers: Record<string, unknown>;
  body: string;
  at: number;
}

const telegram = new Telegram();
const twilio = new Twilio();
let log: Logged[] = [];

function admin(ctx: Ctx): void {
  const sub = ctx.path.slice("/__admin/".length);
  const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
  if (sub === "requests") return sendJson(ctx, 200, log);
  if (sub === "reset") {
    telegram.reset();
    twilio.reset();
    log = [];
    return sendJson(ctx, 200, { ok: true });
  }
  if (sub === "twilio/account") {
    twilio.accounts.set(String(body.sid), String(body.token));
    return sendJson(ctx, 200, { ok: true });
  }
  if (sub === "twilio/messages") return sendJson(ctx, 200, twilio.messages);
  if (sub.startsWith("telegram/") && telegram.admin(ctx, sub.slice("telegram/".length), body)) return;
  sendJson(ctx, 404, { error: `unknown admin path ${sub}` });
}

const server = createServer((req, res) => {
  const chunks: Buffer[] = [];
  req.on("data", (c: Buffer) => chunks.push(c));
  req.on("end", () => {
    const url = new URL(req.url ?? "/", "http://fake");
    const ctx: Ctx = { req, res, method: req.method ?? "GET", path: url.pathname, query: url.searchParams, body: Buffer.concat(chunks) };
    if (ctx.path.startsWith("/__admin/")) return admin(ctx);
    const service = ctx.path.startsWith("/telegram/") ? "telegram" : ctx.path.startsWith("/twilio/") || ctx.path.startsWith("/proxy/twilio/") ? "twilio" : "";
    log.push({ service, method: ctx.method, path: ctx.path + url.search, headers: req.headers, body: ctx.body.toString("utf8"), at: Date.now() });
    const run = async () => {
      if (service === "telegram") await telegram.handle(ctx, ctx.path.slice("/telegram".length));
      else if (service === "twilio") twilio.handle(ctx, ctx.path.replace(/^\/(proxy\/)?twilio/, ""));
      else sendJson(ctx, 404, { error: "not found" });
    };
    run().catch((e) => {
      if (!res.headersSent) sendJson(ctx, 500, { error: String(e) });
    });
  });
});

let port = 0;
const pi = process.argv.indexOf("--port");
if (pi >= 0) port = Number(process.argv[pi + 1]);
server.listen(port, "127.0.0.1", () => {
  const a = server.address();
  process.stdout.write(`FAKE_MESSAGING_PORT=${typeof a === "object" && a ? a.port : 0}\n`);
});
const stop = () => server.close(() => process.exit(0));
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
