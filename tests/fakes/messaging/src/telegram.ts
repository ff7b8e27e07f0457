// The Telegram Bot API at /bot<token>/<method> and /file/bot<token>/<path>, as the Bot API
// documents it: {"ok": true, "result"} or {"ok": false, "error_code", "description"
// [, "parameters": {"retry_after"}]}; parameters as query, JSON, url-encoded or multipart.
import { createHash } from "node:crypto";
import { type Ctx, params, sendJson } from "./http.ts";
import { codePoints, parseLegacyMarkdown } from "./markdown.ts";

export interface Chat {
  id: number;
  type: string;
  first_name?: string;
  title?: string;
}
export interface Sent {
  message_id: number;
  chat_id: number;
  text: string;
  history: string[];  // every text the message held, in order
  deleted: boolean;
  kind: "text" | "voice" | "document";
}
interface Failure {
  method: string;
  status: number;
  body: Record<string, unknown>;
  times: number;
}
interface Waiter {
  offset: number;
  done: () => void;
}

const MAX_TEXT = 4096;
const secretRule = /^[A-Za-z0-9_-]{1,256}$/;

export class Telegram {
  bots = new Map<string, Record<string, unknown>>();
  chats = new Map<number, Chat>();
  updates: Record<string, unknown>[] = [];
  nextUpdateId = 1;
  messages: Sent[] = [];
  documents: Array<{ message_id: number; file_name: string; mime_type: string; file_size: number; sha256: string }> = [];
  drafts: { chat_id: number; draft_id: number; text: string }[] = [];
  reactions: { chat_id: number; message_id: number; reaction: unknown }[] = [];
  files = new Map<string, { path: string; data: Buffer }>();
  webhook: { url: string; secret_token?: string; allowed_updates?: unknown } | null = null;
  failures: Failure[] = [];
  // How long an empty getUpdates is held at most (the call's own `timeout` still bounds it).
  maxPollWaitMs = 30_000;
  private waiters: Waiter[] = [];
  private nextMessageId = 1;

  reset(): void {
    this.bots.clear();
    this.chats.clear();
    this.updates = [];
    this.messages = [];
    this.documents = [];
    this.drafts = [];
    this.reactions = [];
    this.files.clear();
    this.webhook = null;
    this.failures = [];
    this.maxPollWaitMs = 30_000;
    for (const w of this.waiters.splice(0)) w.done();
  }

  queue(update: Record<string, unknown>): Record<string, unknown> {
    const u = { ...update };
    if (typeof u.update_id !== "number") u.update_id = this.nextUpdateId++;
    else this.nextUpdateId = Math.max(this.nextUpdateId, (u.update_id as number) + 1);
    const m = u.message as { chat?: Chat } | undefined;
    if (m?.chat && typeof m.chat.id === "number" && !this.chats.has(m.chat.id)) this.chats.set(m.chat.id, m.chat);
    this.updates.push(u);
    for (const w of this.waiters.splice(0)) w.done();
    return u;
  }

  private fail(ctx: Ctx, code: number, description: string, extra: Record<string, unknown> = {}): void {
    sendJson(ctx, code, { ok: false, error_code: code, description, ...extra });
  }

  private ok(ctx: Ctx, result: unknown): void {
    sendJson(ctx, 200, { ok: true, result });
  }

  private chatOf(v: unknown): Chat | undefined {
    const id = typeof v === "number" ? v : typeof v === "string" && /^-?\d+$/.test(v) ? Number(v) : NaN;
    return Number.isFinite(id) ? this.chats.get(id) : undefined;
  }

  // The text a call would leave in the chat, or the refusal.
  private render(text: unknown, parseMode: unknown): { text: string } | { error: string } {
    const raw = typeof text === "string" ? text : "";
    let plain = raw;
    if (parseMode !== undefined && parseMode !== "") {
      if (parseMode !== "Markdown") return { error: "Bad Request: unsupported parse_mode" };
      const p = parseLegacyMarkdown(raw);
      if (!p.ok) return { error: p.description };
      plain = p.text;
    }
    if (plain.trim() === "") return { error: "Bad Request: message text is empty" };
    if (codePoints(plain) > MAX_TEXT) return { error: "Bad Request: message is too long" };
    return { text: plain };
  }

  private message(chat: Chat, s: Sent): Record<string, unknown> {
    return { message_id: s.message_id, date: Math.floor(Date.now() / 1000), chat, text: s.text };
  }

  async handle(ctx: Ctx, rest: string): Promise<void> {
    const file = /^\/file\/bot([^/]+)\/(.+)$/.exec(rest);
    if (file) {
      const token = decodeURIComponent(file[1]);
      const entry = [...this.files.values()].find((f) => f.path === decodeURIComponent(file[2]));
      if (!this.bots.has(token) || !entry) return this.fail(ctx, 404, "Not Found");
      ctx.res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": entry.data.length });
      ctx.res.end(entry.data);
      return;
    }
    const m = /^\/bot([^/]*)\/([A-Za-z]+)$/.exec(rest);
    if (!m) return this.fail(ctx, 404, "Not Found");
    const token = decodeURIComponent(m[1]);
    const method = m[2];
    const bot = this.bots.get(token);
    if (!bot) return this.fail(ctx, 401, "Unauthorized");
    const scripted = this.failures.find((f) => f.method === method && f.times > 0);
    if (scripted) {
      scripted.times--;
      return sendJson(ctx, scripted.status, scripted.body);
    }
    const p = params(ctx);
    if (p.malformed) return this.fail(ctx, 400, "Bad Request: invalid request body");
    const v = p.values;
    switch (method) {
      case "getMe":
        return this.ok(ctx, bot);
      case "getUpdates":
        return this.getUpdates(ctx, v);
      case "sendMessage": {
        const chat = this.chatOf(v.chat_id);
        if (!chat) return this.fail(ctx, 400, "Bad Request: chat not found");
        const r = this.render(v.text, v.parse_mode);
        if ("error" in r) return this.fail(ctx, 400, r.error);
        const s: Sent = { message_id: this.nextMessageId++, chat_id: chat.id, text: r.text, history: [r.text], deleted: false, kind: "text" };
        this.messages.push(s);
        return this.ok(ctx, this.message(chat, s));
      }
      case "sendMessageDraft": {
        const chat = this.chatOf(v.chat_id);
        if (!chat) return this.fail(ctx, 400, "Bad Request: chat not found");
        if (chat.type !== "private") return this.fail(ctx, 400, "Bad Request: drafts can be sent only to private chats");
        const draftId = Number(v.draft_id);
        if (!Number.isInteger(draftId) || draftId === 0) return this.fail(ctx, 400, "Bad Request: invalid draft_id");
        const r = this.render(v.text, v.parse_mode);
        if ("error" in r) return this.fail(ctx, 400, r.error);
        this.drafts.push({ chat_id: chat.id, draft_id: draftId, text: r.text });
        return this.ok(ctx, true);
      }
      case "editMessageText": {
        const chat = this.chatOf(v.chat_id);
        if (!chat) return this.fail(ctx, 400, "Bad Request: chat not found");
        const s = this.messages.find((x) => x.chat_id === chat.id && x.message_id === Number(v.message_id) && !x.deleted);
        if (!s) return this.fail(ctx, 400, "Bad Request: message to edit not found");
        const r = this.render(v.text, v.parse_mode);
        if ("error" in r) return this.fail(ctx, 400, r.error);
        if (r.text === s.text)
          return this.fail(ctx, 400, "Bad Request: message is not modified: specified new message content and reply markup are exactly the same as a current content and reply markup of the message");
        s.text = r.text;
        s.history.push(r.text);
        return this.ok(ctx, this.message(chat, s));
      }
      case "setMessageReaction": {
        const chat = this.chatOf(v.chat_id);
        if (!chat) return this.fail(ctx, 400, "Bad Request: chat not found");
        if (!Array.isArray(v.reaction)) return this.fail(ctx, 400, "Bad Request: reaction must be an array");
        this.reactions.push({ chat_id: chat.id, message_id: Number(v.message_id), reaction: v.reaction });
        return this.ok(ctx, true);
      }
      case "setWebhook": {
        const url = typeof v.url === "string" ? v.url : "";
        if (url !== "" && !url.startsWith("https://") && !url.startsWith("http://"))
          return this.fail(ctx, 400, "Bad Request: bad webhook: An HTTPS URL must be provided for webhook");
        const secret = v.secret_token;
        if (secret !== undefined && (typeof secret !== "string" || !secretRule.test(secret)))
          return this.fail(ctx, 400, "Bad Request: bad webhook: secret token contains unallowed characters");
        this.webhook = url ? { url, secret_token: secret as string | undefined, allowed_updates: v.allowed_updates } : null;
        return sendJson(ctx, 200, { ok: true, result: true, description: url ? "Webhook was set" : "Webhook was deleted" });
      }
      case "deleteWebhook": {
        const had = this.webhook !== null;
        this.webhook = null;
        if (v.drop_pending_updates === true || v.drop_pending_updates === "true") this.updates = [];
        return sendJson(ctx, 200, { ok: true, result: true, description: had ? "Webhook was deleted" : "Webhook is already deleted" });
      }
      case "getFile": {
        const f = this.files.get(String(v.file_id ?? ""));
        if (!f) return this.fail(ctx, 400, "Bad Request: invalid file_id");
        return this.ok(ctx, { file_id: v.file_id, file_unique_id: `u${v.file_id}`, file_size: f.data.length, file_path: f.path });
      }
      case "sendVoice": {
        const chat = this.chatOf(v.chat_id);
        if (!chat) return this.fail(ctx, 400, "Bad Request: chat not found");
        const voice = p.files.voice;
        if (!voice || voice.data.length === 0) return this.fail(ctx, 400, "Bad Request: there is no voice in the request");
        const s: Sent = { message_id: this.nextMessageId++, chat_id: chat.id, text: "", history: [], deleted: false, kind: "voice" };
        this.messages.push(s);
        return this.ok(ctx, { message_id: s.message_id, chat, voice: { duration: 1, mime_type: voice.contentType, file_size: voice.data.length } });
      }
      case "sendDocument": {
        const chat = this.chatOf(v.chat_id);
        if (!chat) return this.fail(ctx, 400, "Bad Request: chat not found");
        const doc = p.files.document;
        if (!doc || doc.data.length === 0) return this.fail(ctx, 400, "Bad Request: there is no document in the request");
        // Bots upload at most 50 MB.
        if (doc.data.length > 50 * 1024 * 1024) return this.fail(ctx, 413, "Request Entity Too Large");
        const caption = String(v.caption ?? "");
        if (codePoints(caption) > 1024) return this.fail(ctx, 400, "Bad Request: message caption is too long");
        const s: Sent = { message_id: this.nextMessageId++, chat_id: chat.id, text: caption, history: [], deleted: false, kind: "document" };
        this.messages.push(s);
        const document = { file_name: doc.filename, mime_type: doc.contentType, file_size: doc.data.length };
        this.documents.push({ message_id: s.message_id, ...document, sha256: createHash("sha256").update(doc.data).digest("hex") });
        return this.ok(ctx, { message_id: s.message_id, chat, caption, document });
      }
      default:
        return this.fail(ctx, 404, "Not Found: method not found");
    }
  }

  private async getUpdates(ctx: Ctx, v: Record<string, unknown>): Promise<void> {
    if (this.webhook)
      return this.fail(ctx, 409, "Conflict: can't use getUpdates method while webhook is active; use deleteWebhook to delete the webhook first");
    const offset = Number(v.offset ?? 0);
    const timeout = Math.max(0, Number(v.timeout ?? 0));
    if (!Number.isFinite(offset) || !Number.isFinite(timeout)) return this.fail(ctx, 400, "Bad Request: invalid parameters");
    // An offset confirms every update below it.
    if (offset > 0) this.updates = this.updates.filter((u) => (u.update_id as number) >= offset);
    const pending = () => this.updates.filter((u) => (u.update_id as number) >= offset);
    if (pending().length === 0 && timeout > 0) {
      await new Promise<void>((done) => {
        const w: Waiter = { offset, done: () => { clearTimeout(timer); done(); } };
        const timer = setTimeout(() => {
          this.waiters = this.waiters.filter((x) => x !== w);
          done();
        }, Math.min(timeout * 1000, this.maxPollWaitMs));
        this.waiters.push(w);
        ctx.req.on("close", () => w.done());
      });
    }
    if (ctx.res.writableEnded || ctx.res.destroyed) return;
    this.ok(ctx, pending().slice(0, 100));
  }

  admin(ctx: Ctx, sub: string, body: Record<string, unknown>): boolean {
    switch (sub) {
      case "bot": {
        const token = String(body.token ?? "");
        this.bots.set(token, (body.user as Record<string, unknown>) ?? { id: 1, is_bot: true, first_name: "Vexo", username: "vexo_test_bot" });
        sendJson(ctx, 200, { ok: true });
        return true;
      }
      case "chat":
        this.chats.set(Number((body as unknown as Chat).id), body as unknown as Chat);
        sendJson(ctx, 200, { ok: true });
        return true;
      case "update":
        sendJson(ctx, 200, this.queue(body));
        return true;
      case "file":
        this.files.set(String(body.file_id), { path: String(body.path ?? `photos/${body.file_id}.jpg`), data: Buffer.from(String(body.base64 ?? ""), "base64") });
        sendJson(ctx, 200, { ok: true });
        return true;
      case "fail":
        this.failures.push({ method: String(body.method), status: Number(body.status ?? 400), body: (body.body as Record<string, unknown>) ?? {}, times: Number(body.times ?? 1) });
        sendJson(ctx, 200, { ok: true });
        return true;
      case "delete-message": {
        const s = this.messages.find((x) => x.message_id === Number(body.message_id));
        if (s) s.deleted = true;
        sendJson(ctx, 200, { ok: Boolean(s) });
        return true;
      }
      case "poll-wait":
        this.maxPollWaitMs = Number(body.ms ?? 30_000);
        sendJson(ctx, 200, { ok: true });
        return true;
      case "state":
        sendJson(ctx, 200, { messages: this.messages, documents: this.documents, drafts: this.drafts, reactions: this.reactions, webhook: this.webhook, pending: this.updates.length });
        return true;
    }
    return false;
  }
}
