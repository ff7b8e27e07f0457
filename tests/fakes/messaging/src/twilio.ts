// Twilio's Messages resource (POST /2010-04-01/Accounts/{sid}/Messages.json): HTTP Basic with
// the account SID and auth token, a url-encoded form To, From, Body; Twilio's error objects.
import { randomBytes } from "node:crypto";
import { type Ctx, params, sendJson } from "./http.ts";
import { codePoints } from "./markdown.ts";

export interface TwilioMessage {
  sid: string;
  account_sid: string;
  to: string;
  from: string;
  body: string;
}

const e164 = /^\+[1-9]\d{1,14}$/;

export class Twilio {
  accounts = new Map<string, string>();
  messages: TwilioMessage[] = [];

  reset(): void {
    this.accounts.clear();
    this.messages = [];
  }

  private error(ctx: Ctx, status: number, code: number, message: string): void {
    sendJson(ctx, status, { code, message, more_info: `https://www.twilio.com/docs/errors/${code}`, status });
  }

  handle(ctx: Ctx, rest: string): void {
    const m = /^\/2010-04-01\/Accounts\/([^/]+)\/Messages\.json$/.exec(rest);
    if (!m) return this.error(ctx, 404, 20404, "The requested resource was not found");
    if (ctx.method !== "POST") return this.error(ctx, 405, 20004, "Method not allowed");
    const sid = decodeURIComponent(m[1]);
    const auth = String(ctx.req.headers.authorization ?? "");
    const basic = auth.startsWith("Basic ") ? Buffer.from(auth.slice(6), "base64").toString("utf8") : "";
    const colon = basic.indexOf(":");
    const [user, token] = colon >= 0 ? [basic.slice(0, colon), basic.slice(colon + 1)] : ["", ""];
    // Through the edge proxy the caller holds no Twilio credentials: the proxy adds its own.
    const proxied = ctx.path.startsWith("/proxy/");
    if (!proxied && (user !== sid || this.accounts.get(sid) !== token || token === ""))
      return this.error(ctx, 401, 20003, "Authenticate");
    const p = params(ctx);
    if (!String(ctx.req.headers["content-type"] ?? "").startsWith("application/x-www-form-urlencoded"))
      return this.error(ctx, 400, 20001, "Unsupported content type");
    const to = String(p.values.To ?? "");
    const from = String(p.values.From ?? "");
    const body = String(p.values.Body ?? "");
    if (!to) return this.error(ctx, 400, 21604, "A 'To' phone number is required.");
    if (!e164.test(to)) return this.error(ctx, 400, 21211, `The 'To' number ${to} is not a valid phone number.`);
    if (!from) return this.error(ctx, 400, 21603, "A 'From' phone number is required.");
    if (!body) return this.error(ctx, 400, 21602, "Message body is required.");
    if (codePoints(body) > 1600)
      return this.error(ctx, 400, 21617, "The concatenated message body exceeds the 1600 character limit.");
    const msg: TwilioMessage = { sid: `SM${randomBytes(16).toString("hex")}`, account_sid: sid, to, from, body };
    this.messages.push(msg);
    sendJson(ctx, 201, { ...msg, status: "queued", num_segments: "1", direction: "outbound-api" });
  }
}
