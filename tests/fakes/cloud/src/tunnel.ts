// The tunnel service: the WebSocket /ws/register (database JWT as bearer), its keep-alive pings,
// requests sent on an admin's word with their answers collected, and /health/me.
import { randomUUID } from "node:crypto";
import { WebSocket, WebSocketServer } from "ws";
import type { AuthService } from "./auth.ts";
import { type Ctx, type Service, type UpgradeCtx, bearer, jsonBody, refuseUpgrade, sendJson } from "./http.ts";

interface Connection {
  id: number;
  user_id: string;
  ws: WebSocket;
  opened_at: string;
  closed: { code: number; reason: string } | null;
  received: unknown[];
  pongs: number;
  timer?: NodeJS.Timeout;
}

interface TunnelConfig {
  /** Interval of the service's {"type":"ping"} messages; 0 sends none (a silent service). */
  ping_interval_ms: number;
  /** "auto" answers 200 while the caller's machine is connected, 503 otherwise; a number forces it. */
  health: "auto" | number;
}

const defaults = (): TunnelConfig => ({ ping_interval_ms: 20000, health: "auto" });

export class TunnelService implements Service {
  readonly name = "tunnel";
  private wss = new WebSocketServer({ noServer: true });
  private conns: Connection[] = [];
  private answers: Array<{ connection: number; message: unknown }> = [];
  private waiters = new Map<string, (m: unknown) => void>();
  private config = defaults();
  private nextId = 1;

  constructor(private auth: AuthService) {}

  owns(path: string): boolean {
    return path === "/ws/register" || path === "/health/me";
  }

  reset(): void {
    for (const c of this.conns) {
      clearInterval(c.timer);
      if (c.ws.readyState !== WebSocket.CLOSED) c.ws.terminate();
    }
    for (const w of this.waiters.values()) w(null);
    this.waiters.clear();
    this.conns = [];
    this.answers = [];
    this.config = defaults();
    this.nextId = 1;
  }

  private open(): Connection[] {
    return this.conns.filter((c) => c.ws.readyState === WebSocket.OPEN);
  }

  upgrade(ctx: UpgradeCtx): boolean {
    if (ctx.path !== "/ws/register") return false;
    const check = this.auth.checkUser(bearer(ctx.req));
    if (!check.ok) {
      refuseUpgrade(ctx, 401, { detail: check.message });
      return true;
    }
    if (ctx.entry) ctx.entry.status = 101;
    this.wss.handleUpgrade(ctx.req, ctx.socket, ctx.head, (ws) => {
      const conn: Connection = { id: this.nextId++, user_id: check.user_id ?? "", ws, opened_at: new Date().toISOString(), closed: null, received: [], pongs: 0 };
      this.conns.push(conn);
      if (this.config.ping_interval_ms > 0) {
        conn.timer = setInterval(() => {
          if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "ping" }));
        }, this.config.ping_interval_ms);
      }
      ws.on("message", (data) => {
        const text = data.toString();
        let msg: unknown = text;
        try {
          msg = JSON.parse(text);
        } catch {
          /* kept as text */
        }
        conn.received.push(msg);
        const m = msg as { type?: unknown; request_id?: unknown };
        if (m && m.type === "pong") conn.pongs++;
        if (m && typeof m.request_id === "string") {
          this.answers.push({ connection: conn.id, message: msg });
          const w = this.waiters.get(m.request_id);
          if (w) {
            this.waiters.delete(m.request_id);
            w(msg);
          }
        }
      });
      ws.on("close", (code, reason) => {
        clearInterval(conn.timer);
        conn.closed ??= { code, reason: reason.toString() };
      });
      ws.on("error", () => {});
    });
    return true;
  }

  handle(ctx: Ctx): boolean {
    if (ctx.path !== "/health/me") return false;
    const check = this.auth.checkUser(bearer(ctx.req));
    if (!check.ok) {
      sendJson(ctx, 401, { detail: check.message });
      return true;
    }
    const connected = this.open().some((c) => c.user_id === check.user_id);
    const status = this.config.health === "auto" ? (connected ? 200 : 503) : this.config.health;
    sendJson(ctx, status, { connected: status === 200 });
    return true;
  }

  private target(body: Record<string, unknown>): Connection | undefined {
    const open = this.open();
    return typeof body.connection === "number" ? open.find((c) => c.id === body.connection) : open.at(-1);
  }

  private view(c: Connection) {
    return { id: c.id, user_id: c.user_id, open: c.ws.readyState === WebSocket.OPEN, opened_at: c.opened_at, closed: c.closed, received: c.received, pongs: c.pongs };
  }

  async admin(ctx: Ctx, sub: string): Promise<boolean> {
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { config: this.config, connections: this.conns.map((c) => this.view(c)), answers: this.answers });
      return true;
    }
    if (sub === "config" && ctx.method === "POST") {
      if (typeof body.ping_interval_ms === "number") this.config.ping_interval_ms = body.ping_interval_ms;
      if (body.health === "auto" || typeof body.health === "number") this.config.health = body.health;
      sendJson(ctx, 200, this.config);
      return true;
    }
    if (!["send", "request", "close", "drop"].includes(sub) || ctx.method !== "POST") return false;
    const conn = this.target(body);
    if (!conn) {
      sendJson(ctx, 409, { error: "no open tunnel connection" });
      return true;
    }
    if (sub === "send") {
      const m = body.message;
      conn.ws.send(typeof m === "string" ? m : JSON.stringify(m));
      sendJson(ctx, 200, { connection: conn.id });
      return true;
    }
    if (sub === "close") {
      conn.closed = { code: typeof body.code === "number" ? body.code : 1000, reason: String(body.reason ?? "") };
      conn.ws.close(conn.closed.code, conn.closed.reason);
      sendJson(ctx, 200, { connection: conn.id });
      return true;
    }
    if (sub === "drop") {
      conn.closed = { code: 1006, reason: "" };
      conn.ws.terminate();
      sendJson(ctx, 200, { connection: conn.id });
      return true;
    }
    // A request: every field but the admin's own goes out; the answer is awaited when asked.
    const { connection: _c, wait_ms, ...msg } = body;
    const request_id = typeof msg.request_id === "string" ? msg.request_id : randomUUID();
    const out = { ...msg, request_id };
    const wait = typeof wait_ms === "number" ? wait_ms : 0;
    const answered = wait > 0 ? new Promise<unknown>((resolve) => this.waiters.set(request_id, resolve)) : undefined;
    conn.ws.send(JSON.stringify(out));
    let answer: unknown = null;
    if (answered) {
      let timer: NodeJS.Timeout | undefined;
      answer = await Promise.race([answered, new Promise((r) => (timer = setTimeout(() => r(null), wait)))]);
      clearTimeout(timer);
      this.waiters.delete(request_id);
    }
    sendJson(ctx, 200, { connection: conn.id, request_id, answer });
    return true;
  }
}
