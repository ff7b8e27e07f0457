// A BlueBubbles server's REST API (under /bluebubbles): the `password` query (aliases `guid`,
// `token`) on every call, the {status, message, data} answers and {status, message, error}
// refusals, text and attachment sends, a chat's messages, the chat list, and webhooks, which
// it posts each delivered event to as JSON.
import { request } from "node:http";
import { type Ctx, params, sendJson } from "./http.ts";

interface Sent {
  guid: string;
  chatGuid: string;
  text: string;
  attachment?: { name: string; size: number };
  dateCreated: number;
}

export class BlueBubbles {
  password = "";
  info: Record<string, unknown> = { os_version: "14.4", server_version: "1.9.9", private_api: false, proxy_service: "Cloudflare" };
  sent: Sent[] = [];
  webhooks: Array<{ id: number; url: string; events: string[] }> = [];
  private nextId = 1;

  reset(): void {
    this.password = "";
    this.sent = [];
    this.webhooks = [];
    this.nextId = 1;
  }

  private ok(ctx: Ctx, data: unknown, message = "Success"): void {
    sendJson(ctx, 200, { status: 200, message, data });
  }
  private fail(ctx: Ctx, status: number, type: string, message: string): void {
    sendJson(ctx, status, { status, message, error: { type, message } });
  }

  handle(ctx: Ctx, rest: string): void {
    const given = ctx.query.get("password") ?? ctx.query.get("guid") ?? ctx.query.get("token");
    if (!this.password || given !== this.password)
      return this.fail(ctx, 401, "Unauthorized", "You are not authorized to access this resource");
    const p = params(ctx);
    if (p.malformed) return this.fail(ctx, 400, "Validation Error", "Malformed request body");
    const v = p.values;
    if (ctx.method === "GET" && rest === "/api/v1/server/info") return this.ok(ctx, this.info);
    if (ctx.method === "POST" && rest === "/api/v1/message/text") {
      const chatGuid = typeof v.chatGuid === "string" ? v.chatGuid : "";
      if (!chatGuid) return this.fail(ctx, 400, "Validation Error", "A chatGuid is required");
      if (typeof v.message !== "string") return this.fail(ctx, 400, "Validation Error", "A message is required");
      const s: Sent = { guid: `m-${this.nextId++}`, chatGuid, text: v.message, dateCreated: Date.now() };
      this.sent.push(s);
      return this.ok(ctx, { guid: s.guid, text: s.text, chats: [{ guid: chatGuid }], dateCreated: s.dateCreated }, "Message sent!");
    }
    if (ctx.method === "POST" && rest === "/api/v1/message/attachment") {
      const chatGuid = String(v.chatGuid ?? "");
      const file = p.files.attachment;
      if (!chatGuid) return this.fail(ctx, 400, "Validation Error", "A chatGuid is required");
      if (!file || file.data.length === 0) return this.fail(ctx, 400, "Validation Error", "An attachment is required");
      const s: Sent = { guid: `m-${this.nextId++}`, chatGuid, text: String(v.message ?? ""), attachment: { name: file.filename, size: file.data.length }, dateCreated: Date.now() };
      this.sent.push(s);
      return this.ok(ctx, { guid: s.guid, text: s.text, attachments: [{ transferName: file.filename, totalBytes: file.data.length }] }, "Attachment sent!");
    }
    const chat = /^\/api\/v1\/chat\/([^/]+)\/messages$/.exec(rest);
    if (ctx.method === "GET" && chat) {
      const guid = decodeURIComponent(chat[1]);
      const limit = Number(ctx.query.get("limit") ?? 25);
      const list = this.sent.filter((s) => s.chatGuid === guid);
      if (ctx.query.get("sort") !== "ASC") list.reverse();
      return this.ok(ctx, list.slice(0, limit));
    }
    if (ctx.method === "GET" && rest === "/api/v1/chat") {
      const guids = [...new Set(this.sent.map((s) => s.chatGuid).reverse())];
      return this.ok(ctx, guids.slice(0, Number(ctx.query.get("limit") ?? 25)).map((guid) => ({ guid })));
    }
    if (rest === "/api/v1/webhook" && ctx.method === "GET") return this.ok(ctx, this.webhooks);
    if (rest === "/api/v1/webhook" && ctx.method === "POST") {
      const url = typeof v.url === "string" ? v.url : "";
      const events = Array.isArray(v.events) ? v.events.map(String) : [];
      if (!url) return this.fail(ctx, 400, "Validation Error", "A URL is required");
      if (events.length === 0) return this.fail(ctx, 400, "Validation Error", "An event list is required");
      const hook = { id: this.nextId++, url, events };
      this.webhooks.push(hook);
      return this.ok(ctx, hook, "Successfully created webhook!");
    }
    this.fail(ctx, 404, "Not Found", "Route not found");
  }

  // Posts `event` to every webhook subscribed to its type; their answers' statuses. With
  // `connect`, each post goes there (the backend behind the registered public address) with
  // the registered address's path, query and Host.
  async deliver(event: { type: string; data: unknown }, connect?: string): Promise<number[]> {
    const out: number[] = [];
    for (const h of this.webhooks) {
      if (!h.events.includes(event.type) && !h.events.includes("*")) continue;
      const target = new URL(h.url);
      const base = connect ? new URL(connect) : target;
      const status = await new Promise<number>((ok, fail) => {
        const body = JSON.stringify(event);
        const req = request(
          { host: base.hostname, port: base.port, method: "POST", path: target.pathname + target.search, headers: { Host: target.host, "content-type": "application/json", "content-length": Buffer.byteLength(body) } },
          (res) => {
            res.resume();
            res.on("end", () => ok(res.statusCode ?? 0));
          },
        );
        req.on("error", fail);
        req.end(body);
      });
      out.push(status);
    }
    return out;
  }
}
