// The in-call agent of the cloud API: `POST {/api/v1}/phone/agent/completions/<org>` answers a
// question as a server-sent event stream of UI message parts (`text-delta` pieces between the
// stream's start and finish parts, then `data: [DONE]`), and `POST {/api/v1}/phone/agent/stop/<org>/<chat>`
// ends the answer under way for that chat. Answers are scripted with `POST /__admin/agent/script`.
import { randomUUID } from "node:crypto";
import type { ServerResponse } from "node:http";
import type { Holds } from "./admin.ts";
import { type AuthService, callerOr401 } from "./auth.ts";
import { type Ctx, type Service, UUID_RE, jsonBody, sendJson, setStatus } from "./http.ts";

const API_PREFIX = /^(?:\/api\/v1)?/;

export interface AgentReply {
  /** The answer's text pieces, one `text-delta` part each (default: "echo: " and the question). */
  deltas?: string[];
  /** Raw stream items replacing the generated ones: objects are sent as JSON, strings as they are. */
  events?: unknown[];
  /** Send the closing "data: [DONE]" (default true). */
  done?: boolean;
  /** An error answer: this status with `body` (default `{detail: "scripted failure"}`). */
  status?: number;
  body?: unknown;
  /** Hold the stream open after this many data items, until the chat's stop route (or a release). */
  stall_after?: number;
  /** Answer only a question containing this text (before any reply that names none). */
  match?: string;
}

interface Ask {
  org: string;
  chat_id: string;
  user_id: string;
  question: string;
}

interface Active {
  chat_id: string;
  res: ServerResponse;
}

/** The data items of a reply: the parts a UI message stream carries around its text. */
export function agentEvents(reply: AgentReply, question: string): unknown[] {
  if (reply.events) return reply.events;
  const deltas = reply.deltas ?? [`echo: ${question}`];
  const text = deltas.length ? [{ type: "text-start", id: "txt-0" }, ...deltas.map((delta) => ({ type: "text-delta", id: "txt-0", delta })), { type: "text-end", id: "txt-0" }] : [];
  return [{ type: "start", messageId: `msg-${randomUUID()}` }, { type: "start-step" }, ...text, { type: "finish-step" }, { type: "finish" }];
}

export class AgentService implements Service {
  readonly name = "agent";
  private replies: AgentReply[] = [];
  private asks: Ask[] = [];
  private stops: Array<{ org: string; chat_id: string }> = [];
  private active: Active[] = [];

  constructor(
    private auth: AuthService,
    private holds: Holds,
  ) {}

  owns(path: string): boolean {
    return path.replace(API_PREFIX, "").startsWith("/phone/agent/");
  }

  reset(): void {
    for (const a of this.active) a.res.destroy();
    this.replies = [];
    this.asks = [];
    this.stops = [];
    this.active = [];
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    const p = ctx.path.replace(API_PREFIX, "");
    const ask = /^\/phone\/agent\/completions\/([^/]+)$/.exec(p);
    const stop = /^\/phone\/agent\/stop\/([^/]+)\/([^/]+)$/.exec(p);
    if (!ask && !stop) {
      sendJson(ctx, 404, { detail: "Not Found" });
      return true;
    }
    if (ctx.method !== "POST") {
      sendJson(ctx, 405, { detail: "Method Not Allowed" });
      return true;
    }
    const caller = callerOr401(this.auth, ctx);
    if (!caller) return true;
    const org = decodeURIComponent((ask ?? stop)![1]);
    if (!UUID_RE.test(org)) {
      sendJson(ctx, 404, { detail: "Organisation not found" });
      return true;
    }
    if (stop) this.stop(ctx, org, decodeURIComponent(stop[2]));
    else this.answer(ctx, org, caller.user_id ?? "");
    return true;
  }

  private answer(ctx: Ctx, org: string, user: string): void {
    const body = jsonBody(ctx) as Record<string, unknown> | undefined;
    const messages = body && typeof body === "object" && !Array.isArray(body) ? body.messages : undefined;
    const wrong = (loc: string, msg: string) => sendJson(ctx, 422, { detail: [{ loc: ["body", loc], msg, type: "value_error" }] });
    if (!body || typeof body !== "object" || Array.isArray(body)) return void sendJson(ctx, 400, { detail: "A JSON object body is required" });
    if (!Array.isArray(messages) || messages.length === 0) return wrong("messages", "a non-empty list of messages is required");
    const last = messages[messages.length - 1] as { role?: unknown; content?: unknown };
    if (last?.role !== "user" || typeof last.content !== "string" || !last.content.trim()) return wrong("messages", "the last message must be the user's text");
    if (typeof body.chatId !== "string") return wrong("chatId", "a chat id is required");
    if (body.transcription !== undefined && !Array.isArray(body.transcription)) return wrong("transcription", "a list is required");
    const question = last.content;
    this.asks.push({ org, chat_id: body.chatId, user_id: user, question });
    const reply = this.take(question);
    if (reply.status !== undefined && reply.status >= 400) {
      sendJson(ctx, reply.status, reply.body ?? { detail: "scripted failure" });
      return;
    }
    setStatus(ctx, 200);
    ctx.res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", connection: "keep-alive" });
    ctx.res.flushHeaders();
    void this.stream(ctx, body.chatId, reply, agentEvents(reply, question));
  }

  private take(question: string): AgentReply {
    let at = this.replies.findIndex((r) => r.match !== undefined && question.includes(r.match));
    if (at < 0) at = this.replies.findIndex((r) => r.match === undefined);
    return at < 0 ? {} : this.replies.splice(at, 1)[0];
  }

  private async stream(ctx: Ctx, chatId: string, reply: AgentReply, items: unknown[]): Promise<void> {
    const write = (text: string) => new Promise<void>((resolve) => ctx.res.write(text, () => resolve()));
    let sent = 0;
    for (const item of items) {
      if (reply.stall_after !== undefined && sent >= reply.stall_after) return this.hold(ctx, chatId);
      if (ctx.res.destroyed) return;
      await write(`data: ${typeof item === "string" ? item : JSON.stringify(item)}\n\n`);
      sent++;
    }
    if (reply.stall_after !== undefined && sent >= reply.stall_after) return this.hold(ctx, chatId);
    if (reply.done !== false) await write("data: [DONE]\n\n");
    ctx.res.end();
  }

  private hold(ctx: Ctx, chatId: string): void {
    const entry = { chat_id: chatId, res: ctx.res };
    this.active.push(entry);
    this.holds.add(ctx.res);
    ctx.res.on("close", () => {
      this.active = this.active.filter((a) => a !== entry);
    });
  }

  private stop(ctx: Ctx, org: string, chatId: string): void {
    for (const a of this.active.filter((x) => x.chat_id === chatId)) a.res.end();
    this.active = this.active.filter((a) => a.chat_id !== chatId);
    this.stops.push({ org, chat_id: chatId });
    sendJson(ctx, 200, { success: true });
  }

  admin(ctx: Ctx, sub: string): boolean {
    const body = jsonBody(ctx) as { replies?: AgentReply[] } | AgentReply | undefined;
    if (sub === "script" && ctx.method === "POST") {
      const list = body && "replies" in body && Array.isArray(body.replies) ? body.replies : body ? [body as AgentReply] : [];
      this.replies.push(...list);
      sendJson(ctx, 200, { pending: this.replies.length });
      return true;
    }
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { pending: this.replies.length, asks: this.asks, stops: this.stops, streaming: this.active.map((a) => a.chat_id) });
      return true;
    }
    return false;
  }
}
