// Discord for a bot: the REST API v10 under /discord/api/v10 (Bot authorization, the
// DiscordBot User-Agent, messages with JSON or multipart bodies, edits, reactions, Discord's
// error objects and a per-channel bucket of 5 requests per 5 s) and the gateway (WebSocket, v10
// JSON) at /discord/gateway, its resume address /discord/resume: HELLO, IDENTIFY and RESUME,
// heartbeats and their acknowledgements, dispatches with sequence numbers, and the closes
// Discord answers a client's mistakes with.
import { randomBytes } from "node:crypto";
import type { IncomingMessage } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocketServer, type WebSocket } from "ws";
import { type Ctx, params, sendJson } from "./http.ts";
import { codePoints } from "./markdown.ts";

interface Bot {
  token: string;
  user: Record<string, unknown>;
  message_content: boolean; // the privileged intent, switched in the developer portal
}
interface Channel {
  id: string;
  guild_id?: string;
}
interface Message {
  id: string;
  channel_id: string;
  content: string;
  history: string[];
  attachments: Array<{ filename: string; content_type: string; size: number }>;
  at: number;
}
interface Session {
  id: string;
  token: string;
  seq: number;
  events: Array<{ s: number; t: string; d: unknown }>;
  invalid: boolean;
  conn?: Conn;
}
interface Conn {
  ws: WebSocket;
  index: number;
  url: string;
  session?: Session;
  frames: number[]; // arrival times for the 120-a-minute limit
  lastBeat: number;
  timer?: NodeJS.Timeout;
  closed?: { code: number; reason: string; by: "client" | "server" };
}
interface Failure {
  method: string;
  path: string;
  status: number;
  body: unknown;
  times: number;
}

const snowflake = () => (BigInt(Date.now() - 1420070400000) << 22n | BigInt(Math.floor(Math.random() * 4194304))).toString();
const INTENT_MESSAGE_CONTENT = 32768;

export class Discord {
  bots = new Map<string, Bot>();
  channels = new Map<string, Channel>();
  messages: Message[] = [];
  reactions: Array<{ method: string; channel_id: string; message_id: string; emoji: string; at: number }> = [];
  sessions = new Map<string, Session>();
  conns: Conn[] = [];
  received: Array<{ conn: number; op: unknown; d: unknown; at: number }> = [];
  heartbeatMs = 41250;
  ack = true;
  refuse = 0; // connections to refuse before the upgrade
  failures: Failure[] = [];
  private buckets = new Map<string, number[]>();
  private wss = new WebSocketServer({ noServer: true });
  base = "";

  reset(): void {
    for (const c of this.conns) if (!c.closed) c.ws.terminate();
    this.bots.clear();
    this.channels.clear();
    this.messages = [];
    this.reactions = [];
    this.sessions.clear();
    this.conns = [];
    this.received = [];
    this.heartbeatMs = 41250;
    this.ack = true;
    this.refuse = 0;
    this.failures = [];
    this.buckets.clear();
  }

  private error(ctx: Ctx, status: number, code: number, message: string, extra: Record<string, unknown> = {}): void {
    sendJson(ctx, status, { message, code, ...extra });
  }

  // ---- REST ----

  handle(ctx: Ctx, rest: string): void {
    if (!rest.startsWith("/api/v10/")) return this.error(ctx, 404, 0, "404: Not Found");
    const path = rest.slice("/api/v10".length);
    const auth = String(ctx.req.headers.authorization ?? "");
    const bot = auth.startsWith("Bot ") ? this.bots.get(auth.slice(4)) : undefined;
    if (!bot) return this.error(ctx, 401, 0, "401: Unauthorized");
    if (!/^DiscordBot \(\S+, \S+\)$/.test(String(ctx.req.headers["user-agent"] ?? "")))
      return this.error(ctx, 400, 0, "Invalid User-Agent");
    const failure = this.failures.find((f) => f.method === ctx.method && path.includes(f.path) && f.times > 0);
    if (failure) {
      failure.times--;
      return sendJson(ctx, failure.status, failure.body);
    }
    if (ctx.method === "GET" && path === "/users/@me") return sendJson(ctx, 200, bot.user);
    const m = /^\/channels\/(\d{1,20})\/messages(?:\/(\d{1,20}))?(\/reactions\/([^/]+)\/@me)?$/.exec(path);
    if (!m) return this.error(ctx, 404, 0, "404: Not Found");
    const [, channelId, messageId, reaction, emoji] = m;
    const channel = this.channels.get(channelId);
    if (!channel) return this.error(ctx, 404, 10003, "Unknown Channel");
    if (reaction) {
      if (ctx.method !== "PUT" && ctx.method !== "DELETE") return this.error(ctx, 405, 0, "405: Method Not Allowed");
      if (!this.messages.some((x) => x.id === messageId) && !this.known(messageId)) return this.error(ctx, 404, 10008, "Unknown Message");
      this.reactions.push({ method: ctx.method, channel_id: channelId, message_id: messageId!, emoji: decodeURIComponent(emoji), at: Date.now() });
      ctx.res.writeHead(204);
      return void ctx.res.end();
    }
    if (!this.take(channelId)) {
      return sendJson(ctx, 429, { message: "You are being rate limited.", retry_after: this.wait(channelId), global: false });
    }
    if (ctx.method === "POST" && !messageId) return this.create(ctx, channel, bot);
    if (ctx.method === "PATCH" && messageId) return this.edit(ctx, messageId);
    this.error(ctx, 405, 0, "405: Method Not Allowed");
  }

  private inbound = new Set<string>();
  private known(id: string | undefined): boolean {
    return id !== undefined && this.inbound.has(id);
  }

  // The per-channel bucket: 5 requests in any 5 s.
  private take(channel: string): boolean {
    const now = Date.now();
    const hits = (this.buckets.get(channel) ?? []).filter((t) => now - t < 5000);
    if (hits.length >= 5) {
      this.buckets.set(channel, hits);
      return false;
    }
    hits.push(now);
    this.buckets.set(channel, hits);
    return true;
  }
  private wait(channel: string): number {
    const hits = this.buckets.get(channel) ?? [];
    return Math.max(0.001, (5000 - (Date.now() - hits[0])) / 1000);
  }

  private body(ctx: Ctx): { content: unknown; files: Array<{ filename: string; content_type: string; size: number }>; bad?: string } {
    const p = params(ctx);
    if (p.malformed) return { content: undefined, files: [], bad: "malformed" };
    let values: Record<string, unknown> = p.values;
    if (typeof p.values.payload_json === "string") {
      try {
        values = JSON.parse(p.values.payload_json);
      } catch {
        return { content: undefined, files: [], bad: "payload_json" };
      }
    }
    const files = Object.entries(p.files)
      .filter(([name]) => /^files\[\d+\]$/.test(name))
      .map(([, f]) => ({ filename: f.filename, content_type: f.contentType, size: f.data.length }));
    return { content: values.content, files };
  }

  private tooLong(ctx: Ctx): void {
    this.error(ctx, 400, 50035, "Invalid Form Body", {
      errors: { content: { _errors: [{ code: "BASE_TYPE_MAX_LENGTH", message: "Must be 2000 or fewer in length." }] } },
    });
  }

  private create(ctx: Ctx, channel: Channel, bot: Bot): void {
    const b = this.body(ctx);
    if (b.bad) return this.error(ctx, 400, 50109, "The request body contains invalid JSON.");
    const content = typeof b.content === "string" ? b.content : "";
    if (codePoints(content) > 2000) return this.tooLong(ctx);
    if (!content && b.files.length === 0) return this.error(ctx, 400, 50006, "Cannot send an empty message");
    const msg: Message = { id: snowflake(), channel_id: channel.id, content, history: [content], attachments: b.files, at: Date.now() };
    this.messages.push(msg);
    const full = { id: msg.id, channel_id: channel.id, content, author: { ...bot.user, bot: true }, attachments: b.files, ...(channel.guild_id ? { guild_id: channel.guild_id } : {}) };
    sendJson(ctx, 200, full);
    // The bot's own messages reach its gateway too.
    this.dispatchToToken(bot.token, "MESSAGE_CREATE", full);
  }

  private edit(ctx: Ctx, id: string): void {
    const msg = this.messages.find((x) => x.id === id);
    if (!msg) return this.error(ctx, 404, 10008, "Unknown Message");
    const b = this.body(ctx);
    if (b.bad) return this.error(ctx, 400, 50109, "The request body contains invalid JSON.");
    const content = typeof b.content === "string" ? b.content : "";
    if (codePoints(content) > 2000) return this.tooLong(ctx);
    msg.content = content;
    msg.history.push(content);
    sendJson(ctx, 200, { id: msg.id, channel_id: msg.channel_id, content });
  }

  // ---- Gateway ----

  upgrade(req: IncomingMessage, socket: Duplex, head: Buffer): boolean {
    const url = new URL(req.url ?? "/", "http://fake");
    if (url.pathname !== "/discord/gateway" && url.pathname !== "/discord/resume") return false;
    if (this.refuse > 0) {
      this.refuse--;
      socket.end("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.open(ws, url));
    return true;
  }

  private close(c: Conn, code: number, reason: string): void {
    if (c.closed) return;
    c.closed = { code, reason, by: "server" };
    clearTimeout(c.timer);
    c.ws.close(code, reason);
  }

  private send(c: Conn, op: number, d: unknown, t?: string, s?: number): void {
    c.ws.send(JSON.stringify({ op, d, s: s ?? null, t: t ?? null }));
  }

  private armBeat(c: Conn): void {
    clearTimeout(c.timer);
    // A client that sends no heartbeat within its interval (and a little grace) is closed.
    c.timer = setTimeout(() => this.close(c, 4009, "Session timed out"), this.heartbeatMs * 1.5 + 250);
  }

  private open(ws: WebSocket, url: URL): void {
    const c: Conn = { ws, index: this.conns.length, url: url.pathname + url.search, frames: [], lastBeat: Date.now() };
    this.conns.push(c);
    ws.on("close", (code, reason) => {
      clearTimeout(c.timer);
      if (!c.closed) c.closed = { code, reason: reason.toString(), by: "client" };
      // A client's 1000 or 1001 ends its session; a resume of it is refused.
      if (c.closed.by === "client" && (code === 1000 || code === 1001) && c.session) c.session.invalid = true;
      if (c.session?.conn === c) c.session.conn = undefined;
    });
    if (url.searchParams.get("v") !== "10") return this.close(c, 4012, "Invalid API version");
    if (url.searchParams.get("encoding") !== "json") return this.close(c, 4002, "Decode error");
    this.send(c, 10, { heartbeat_interval: this.heartbeatMs });
    this.armBeat(c);
    ws.on("message", (raw) => this.frame(c, raw.toString()));
  }

  private frame(c: Conn, raw: string): void {
    if (c.closed) return;
    const now = Date.now();
    c.frames = c.frames.filter((t) => now - t < 60000);
    c.frames.push(now);
    if (c.frames.length > 120) return this.close(c, 4008, "Rate limited.");
    let f: { op?: unknown; d?: any };
    try {
      f = JSON.parse(raw);
    } catch {
      return this.close(c, 4002, "Decode error");
    }
    this.received.push({ conn: c.index, op: f.op, d: f.d, at: now });
    if (f.op === 1) {
      c.lastBeat = now;
      this.armBeat(c);
      if (c.session && f.d !== null && (typeof f.d !== "number" || f.d > c.session.seq)) return this.close(c, 4007, "Invalid seq");
      if (this.ack) this.send(c, 11, null);
      return;
    }
    const clientOps = [3, 4, 8, 31]; // presence, voice state, guild members, soundboard
    if (f.op !== 2 && f.op !== 6) {
      if (typeof f.op !== "number" || !clientOps.includes(f.op)) return this.close(c, 4001, "Unknown opcode.");
      if (!c.session) return this.close(c, 4003, "Not authenticated.");
      return;
    }
    if (c.session) return this.close(c, 4005, "Already authenticated.");
    const bot = this.bots.get(String(f.d?.token ?? ""));
    if (!bot) return this.close(c, 4004, "Authentication failed.");
    if (f.op === 2) {
      const intents = Number(f.d?.intents);
      if (!Number.isInteger(intents)) return this.close(c, 4013, "Invalid intent(s).");
      if ((intents & INTENT_MESSAGE_CONTENT) && !bot.message_content) return this.close(c, 4014, "Disallowed intent(s).");
      const s: Session = { id: randomBytes(16).toString("hex"), token: bot.token, seq: 0, events: [], invalid: false, conn: c };
      this.sessions.set(s.id, s);
      c.session = s;
      this.dispatch(s, "READY", { v: 10, user: bot.user, session_id: s.id, resume_gateway_url: `${this.base.replace(/^http/, "ws")}/discord/resume`, guilds: [] });
      return;
    }
    const s = this.sessions.get(String(f.d?.session_id ?? ""));
    if (!s || s.invalid || s.token !== bot.token) return this.send(c, 9, false);
    const seq = Number(f.d?.seq);
    if (!Number.isInteger(seq) || seq > s.seq) return this.close(c, 4007, "Invalid seq");
    if (s.conn && s.conn !== c) this.close(s.conn, 4000, "Session resumed elsewhere");
    s.conn = c;
    c.session = s;
    for (const e of s.events) if (e.s > seq) this.send(c, 0, e.d, e.t, e.s);
    this.dispatch(s, "RESUMED", null);
  }

  private dispatch(s: Session, t: string, d: unknown): number {
    s.seq++;
    s.events.push({ s: s.seq, t, d });
    if (s.conn && !s.conn.closed) this.send(s.conn, 0, d, t, s.seq);
    return s.seq;
  }

  private dispatchToToken(token: string, t: string, d: unknown): void {
    for (const s of this.sessions.values()) if (s.token === token && !s.invalid && s.conn) this.dispatch(s, t, d);
  }

  // The live session's connection of a bot (the newest).
  private live(token: string): Session | undefined {
    return [...this.sessions.values()].filter((s) => s.token === token && !s.invalid && s.conn && !s.conn.closed).at(-1);
  }

  admin(ctx: Ctx, sub: string, body: Record<string, any>): boolean {
    switch (sub) {
      case "bot":
        this.bots.set(String(body.token), { token: String(body.token), user: body.user ?? { id: "900", username: "vexo_bot", bot: true }, message_content: body.message_content !== false });
        sendJson(ctx, 200, { ok: true });
        return true;
      case "channel":
        this.channels.set(String(body.id), { id: String(body.id), guild_id: body.guild_id });
        sendJson(ctx, 200, { ok: true });
        return true;
      case "config":
        if (body.heartbeat_ms !== undefined) this.heartbeatMs = Number(body.heartbeat_ms);
        if (body.ack !== undefined) this.ack = Boolean(body.ack);
        if (body.refuse !== undefined) this.refuse = Number(body.refuse);
        sendJson(ctx, 200, { ok: true });
        return true;
      case "fail":
        this.failures.push({ method: String(body.method), path: String(body.path ?? ""), status: Number(body.status), body: body.body, times: Number(body.times ?? 1) });
        sendJson(ctx, 200, { ok: true });
        return true;
      case "message": {
        // A person writes: MESSAGE_CREATE on the bot's live session.
        const s = this.live(String(body.token));
        if (!s) {
          sendJson(ctx, 409, { error: "no live session" });
          return true;
        }
        const channel = this.channels.get(String(body.channel_id));
        const d = { id: body.id ?? snowflake(), channel_id: String(body.channel_id), content: body.content ?? "", author: body.author ?? { id: "333", username: "ana" }, ...(channel?.guild_id ? { guild_id: channel.guild_id } : {}) };
        this.inbound.add(String(d.id));
        sendJson(ctx, 200, { s: this.dispatch(s, "MESSAGE_CREATE", d), id: d.id });
        return true;
      }
      case "op": {
        // A raw frame from the gateway: a heartbeat request, a reconnect, an invalid session.
        const s = this.live(String(body.token));
        if (!s) {
          sendJson(ctx, 409, { error: "no live session" });
          return true;
        }
        this.send(s.conn!, Number(body.op), body.d ?? null);
        sendJson(ctx, 200, { ok: true });
        return true;
      }
      case "close": {
        const s = this.live(String(body.token));
        if (s) this.close(s.conn!, Number(body.code ?? 1000), String(body.reason ?? ""));
        sendJson(ctx, 200, { ok: Boolean(s) });
        return true;
      }
      case "state":
        sendJson(ctx, 200, {
          messages: this.messages,
          reactions: this.reactions,
          received: this.received,
          connections: this.conns.map((c) => ({ index: c.index, url: c.url, closed: c.closed ?? null, session: c.session?.id ?? null })),
        });
        return true;
    }
    return false;
  }
}
