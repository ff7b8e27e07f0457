// Twilio's Messages and Calls resources (POST /2010-04-01/Accounts/{sid}/Messages.json and
// Calls.json): HTTP Basic with the account SID and auth token, url-encoded forms, Twilio's error
// objects. A call's inline TwiML is parsed as Twilio parses it (malformed: 12100).
import { randomBytes } from "node:crypto";
import { type Ctx, params, sendJson } from "./http.ts";
import { codePoints } from "./markdown.ts";
import { parseTwiml, type TwimlDoc } from "./twiml.ts";

export interface TwilioMessage {
  sid: string;
  account_sid: string;
  to: string;
  from: string;
  body: string;
}

const e164 = /^\+[1-9]\d{1,14}$/;

export interface TwilioCall {
  sid: string;
  account_sid: string;
  to: string;
  from: string;
  twiml: string;
  says: string[];
}

export class Twilio {
  accounts = new Map<string, string>();
  messages: TwilioMessage[] = [];
  calls: TwilioCall[] = [];

  reset(): void {
    this.accounts.clear();
    this.messages = [];
    this.calls = [];
  }

  private error(ctx: Ctx, status: number, code: number, message: string): void {
    sendJson(ctx, status, { code, message, more_info: `https://www.twilio.com/docs/errors/${code}`, status });
  }

  handle(ctx: Ctx, rest: string): void {
    const m = /^\/2010-04-01\/Accounts\/([^/]+)\/(Messages|Calls)\.json$/.exec(rest);
    if (!m) return this.error(ctx, 404, 20404, "The requested resource was not found");
    if (ctx.method !== "POST") return this.error(ctx, 405, 20004, "Method not allowed");
    const sid = decodeURIComponent(m[1]);
    const resource = m[2];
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
    if (resource === "Calls") return this.createCall(ctx, sid, to, from, p.values);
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

  // Calls need To, From and instructions (Url or Twiml); inline TwiML must parse.
  private createCall(ctx: Ctx, sid: string, to: string, from: string, v: Record<string, unknown>): void {
    if (!to) return this.error(ctx, 400, 21201, "No 'To' number is specified");
    if (!e164.test(to)) return this.error(ctx, 400, 21211, `Invalid 'To' Phone Number: ${to}`);
    if (!from) return this.error(ctx, 400, 21213, "No 'From' number is specified");
    const twiml = v.Twiml === undefined ? undefined : String(v.Twiml);
    if (twiml === undefined && v.Url === undefined) return this.error(ctx, 400, 21205, "Url parameter is required.");
    let doc: TwimlDoc = { verbs: [] };
    if (twiml !== undefined) {
      const parsed = parseTwiml(twiml);
      if ("error" in parsed) return this.error(ctx, 400, 12100, "Document parse failure");
      doc = parsed;
    }
    const call: TwilioCall = {
      sid: `CA${randomBytes(16).toString("hex")}`,
      account_sid: sid,
      to,
      from,
      twiml: twiml ?? "",
      says: doc.verbs.filter((x) => x.verb === "Say").map((x) => x.text),
    };
    this.calls.push(call);
    sendJson(ctx, 201, { sid: call.sid, account_sid: sid, to, from, status: "queued", direction: "outbound-api" });
  }
}
