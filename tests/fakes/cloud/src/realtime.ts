// The database's realtime socket, `WS /realtime/v1/websocket?apikey=<anon key>&vsn=1.0.0`, with
// the channel protocol of the hosted service in its JSON form: messages {topic, event, payload,
// ref, join_ref}; `heartbeat` on the topic "phoenix"; `phx_join` on "realtime:<name>" with the
// channel's config (postgres_changes: event, schema, table, filter) and the user's access token;
// `access_token` to change that token; `phx_leave`. Each subscription gets an id in the join
// reply; an insert into a published table (src/schema.sql) that passes the subscription's filter
// and that the subscriber may read under row-level security reaches it as `postgres_changes`.
import { WebSocket, WebSocketServer } from "ws";
import type { AuthService } from "./auth.ts";
import { type Ctx, type Service, type UpgradeCtx, refuseUpgrade, sendJson } from "./http.ts";
import type { RestService } from "./rest.ts";

const PATH = "/realtime/v1/websocket";
const EVENTS = new Set(["INSERT", "UPDATE", "DELETE", "*"]);
const FILTER = /^([A-Za-z_]\w*)=(eq|neq|lt|lte|gt|gte|in)\.(.*)$/s;

interface Message {
  topic: string;
  event: string;
  payload: Record<string, unknown>;
  ref: string | null;
  join_ref?: string | null;
}

interface Binding {
  id: number;
  event: string;
  schema: string;
  table: string;
  filter?: string;
  match?: { column: string; op: string; value: string };
}

interface Channel {
  topic: string;
  join_ref: string | null;
  claims: Record<string, unknown>;
  bindings: Binding[];
}

interface Connection {
  id: number;
  ws: WebSocket;
  channels: Map<string, Channel>;
  heartbeats: number;
}

interface Change {
  seq: string;
  schema_name: string;
  table_name: string;
  type: string;
  record: Record<string, unknown>;
  columns: Array<{ name: string; type: string }>;
  commit_timestamp: string;
}

function passes(m: Binding["match"], record: Record<string, unknown>): boolean {
  if (!m) return true;
  const v = record[m.column];
  if (v === null || v === undefined) return false;
  const text = typeof v === "object" ? JSON.stringify(v) : String(v);
  if (m.op === "in") {
    const list = m.value.replace(/^\(|\)$/g, "").split(",").map((s) => s.trim().replace(/^"|"$/g, ""));
    return list.includes(text);
  }
  const a = Number(text);
  const b = Number(m.value);
  const numeric = text.trim() !== "" && m.value.trim() !== "" && Number.isFinite(a) && Number.isFinite(b);
  const cmp = numeric ? a - b : text < m.value ? -1 : text > m.value ? 1 : 0;
  switch (m.op) {
    case "eq":
      return cmp === 0;
    case "neq":
      return cmp !== 0;
    case "lt":
      return cmp < 0;
    case "lte":
      return cmp <= 0;
    case "gt":
      return cmp > 0;
    default:
      return cmp >= 0;
  }
}

export class RealtimeService implements Service {
  readonly name = "realtime";
  private wss = new WebSocketServer({ noServer: true });
  private conns: Connection[] = [];
  private nextConn = 1;
  private nextBinding = 1;
  private delivered: Array<{ connection: number; topic: string; table: string; record: unknown }> = [];
  private draining: Promise<void> = Promise.resolve();

  constructor(
    private auth: AuthService,
    private rest: RestService,
  ) {
    rest.onWrite(() => this.drain());
  }

  owns(path: string, upgrade: boolean): boolean {
    return upgrade && path === PATH;
  }

  reset(): void {
    for (const c of this.conns) if (c.ws.readyState !== WebSocket.CLOSED) c.ws.terminate();
    this.conns = [];
    this.delivered = [];
    this.nextConn = 1;
    this.nextBinding = 1;
  }

  upgrade(ctx: UpgradeCtx): boolean {
    if (ctx.path !== PATH) return false;
    const key = ctx.url.searchParams.get("apikey") ?? ctx.req.headers["apikey"];
    if (key !== this.auth.anonKey) {
      refuseUpgrade(ctx, 401, { message: key ? "Invalid API key" : "No API key found in request" });
      return true;
    }
    const vsn = ctx.url.searchParams.get("vsn") ?? "1.0.0";
    if (vsn !== "1.0.0") {
      refuseUpgrade(ctx, 400, { message: `unsupported protocol version ${vsn}` });
      return true;
    }
    if (ctx.entry) ctx.entry.status = 101;
    this.wss.handleUpgrade(ctx.req, ctx.socket, ctx.head, (ws) => {
      const conn: Connection = { id: this.nextConn++, ws, channels: new Map(), heartbeats: 0 };
      this.conns.push(conn);
      ws.on("message", (data) => void this.onMessage(conn, data.toString()));
      ws.on("close", () => conn.channels.clear());
      ws.on("error", () => ws.terminate());
    });
    return true;
  }

  private send(conn: Connection, m: Message): void {
    if (conn.ws.readyState === WebSocket.OPEN) conn.ws.send(JSON.stringify(m));
  }

  private reply(conn: Connection, m: Message, status: "ok" | "error", response: Record<string, unknown>): void {
    this.send(conn, { topic: m.topic, event: "phx_reply", payload: { status, response }, ref: m.ref, join_ref: m.join_ref ?? null });
  }

  private async onMessage(conn: Connection, text: string): Promise<void> {
    let m: Message;
    try {
      m = JSON.parse(text) as Message;
    } catch {
      conn.ws.close(1007, "invalid message");
      return;
    }
    if (!m || typeof m.topic !== "string" || typeof m.event !== "string") {
      conn.ws.close(1007, "invalid message");
      return;
    }
    m.payload = m.payload && typeof m.payload === "object" ? m.payload : {};
    if (m.topic === "phoenix") {
      if (m.event === "heartbeat") {
        conn.heartbeats++;
        this.reply(conn, m, "ok", {});
      }
      return;
    }
    if (m.event === "phx_join") return this.join(conn, m);
    const channel = conn.channels.get(m.topic);
    if (m.event === "phx_leave") {
      conn.channels.delete(m.topic);
      this.reply(conn, m, "ok", {});
      return;
    }
    if (!channel) {
      this.reply(conn, m, "error", { reason: "unmatched topic" });
      return;
    }
    if (m.event === "access_token") {
      const check = this.auth.checkJwt(typeof m.payload.access_token === "string" ? m.payload.access_token : undefined);
      if (check.ok) {
        channel.claims = check.claims;
        return;
      }
      // An expired or foreign token ends the channel.
      conn.channels.delete(m.topic);
      this.send(conn, { topic: m.topic, event: "system", payload: { status: "error", extension: "system", message: `Invalid token: ${check.message}` }, ref: null });
      this.send(conn, { topic: m.topic, event: "phx_close", payload: {}, ref: channel.join_ref, join_ref: channel.join_ref });
    }
  }

  private async join(conn: Connection, m: Message): Promise<void> {
    if (!m.topic.startsWith("realtime:")) {
      this.reply(conn, m, "error", { reason: "topic must start with realtime:" });
      return;
    }
    const token = typeof m.payload.access_token === "string" ? m.payload.access_token : this.auth.anonKey;
    const check = this.auth.checkJwt(token);
    if (!check.ok) {
      this.reply(conn, m, "error", { reason: `Invalid token: ${check.message}` });
      return;
    }
    const config = (m.payload.config ?? {}) as { postgres_changes?: unknown };
    const asked = Array.isArray(config.postgres_changes) ? config.postgres_changes : [];
    const bindings: Binding[] = [];
    for (const raw of asked) {
      const spec = (raw ?? {}) as Record<string, unknown>;
      const event = String(spec.event ?? "");
      const schema = typeof spec.schema === "string" ? spec.schema : "public";
      const table = typeof spec.table === "string" ? spec.table : "";
      const filter = typeof spec.filter === "string" ? spec.filter : undefined;
      const meta = schema === "public" && table ? await this.rest.tableMeta(table) : undefined;
      const parsed = filter === undefined ? undefined : FILTER.exec(filter);
      const problem = !EVENTS.has(event)
        ? `unknown event ${event}`
        : !meta
          ? `no table ${schema}.${table}`
          : filter !== undefined && (!parsed || !meta.columns.has(parsed[1]))
            ? `invalid filter ${filter}`
            : null;
      if (problem) {
        this.reply(conn, m, "error", { reason: `Unable to subscribe to changes with given parameters: ${problem}` });
        return;
      }
      bindings.push({
        id: this.nextBinding++,
        event,
        schema,
        table,
        ...(filter === undefined ? {} : { filter, match: { column: parsed![1], op: parsed![2], value: parsed![3] } }),
      });
    }
    conn.channels.set(m.topic, { topic: m.topic, join_ref: m.join_ref ?? m.ref, claims: check.claims, bindings });
    this.reply(conn, m, "ok", {
      postgres_changes: bindings.map((b) => ({ id: b.id, event: b.event, schema: b.schema, table: b.table, ...(b.filter === undefined ? {} : { filter: b.filter }) })),
    });
    if (bindings.length) {
      this.send(conn, {
        topic: m.topic,
        event: "system",
        payload: { channel: m.topic.slice("realtime:".length), extension: "postgres_changes", message: "Subscribed to PostgreSQL", status: "ok" },
        ref: null,
      });
    }
  }

  /** Reads and empties the change log and tells every subscriber that may see each change. */
  private drain(): Promise<void> {
    const run = this.draining.then(async () => {
      const changes = (await this.rest.ownerQuery("DELETE FROM realtime.changes RETURNING *")) as Change[];
      changes.sort((a, b) => Number(a.seq) - Number(b.seq));
      for (const change of changes) await this.deliver(change);
    });
    this.draining = run.catch(() => undefined);
    return run;
  }

  private async deliver(change: Change): Promise<void> {
    const meta = await this.rest.tableMeta(change.table_name);
    for (const conn of this.conns) {
      if (conn.ws.readyState !== WebSocket.OPEN) continue;
      for (const channel of conn.channels.values()) {
        const ids = channel.bindings
          .filter((b) => b.schema === change.schema_name && b.table === change.table_name && (b.event === "*" || b.event === change.type) && passes(b.match, change.record))
          .map((b) => b.id);
        if (!ids.length || !meta?.pk.length) continue;
        // Only rows the subscriber may read reach it.
        const where = meta.pk.map((k, i) => `"${k}"::text = $${i + 1}`).join(" AND ");
        const visible = await this.rest
          .callerQuery(channel.claims, `SELECT 1 FROM public."${change.table_name}" WHERE ${where}`, meta.pk.map((k) => String(change.record[k])))
          .catch(() => []);
        if (!visible.length || !conn.channels.has(channel.topic)) continue;
        this.send(conn, {
          topic: channel.topic,
          event: "postgres_changes",
          payload: {
            ids,
            data: {
              schema: change.schema_name,
              table: change.table_name,
              commit_timestamp: new Date(change.commit_timestamp).toISOString(),
              type: change.type,
              columns: change.columns,
              record: change.record,
              errors: null,
            },
          },
          ref: null,
        });
        this.delivered.push({ connection: conn.id, topic: channel.topic, table: change.table_name, record: change.record });
      }
    }
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, {
        connections: this.conns.map((c) => ({
          id: c.id,
          open: c.ws.readyState === WebSocket.OPEN,
          heartbeats: c.heartbeats,
          channels: [...c.channels.values()].map((ch) => ({
            topic: ch.topic,
            user_id: ch.claims.sub ?? null,
            postgres_changes: ch.bindings.map(({ id, event, schema, table, filter }) => ({ id, event, schema, table, filter: filter ?? null })),
          })),
        })),
        delivered: this.delivered,
      });
      return true;
    }
    return false;
  }
}
