// Scripted answers that take precedence over the services, and the admin API's core routes.
import type { ServerResponse } from "node:http";
import type { Duplex } from "node:stream";
import { type Ctx, type UpgradeCtx, jsonBody, refuseUpgrade, sendJson, setStatus } from "./http.ts";
import type { RequestLog } from "./log.ts";

export interface RuleSpec {
  method?: string;
  /** Exact path, or a prefix when it ends with "*". */
  path: string;
  /** How many requests the rule answers; 0 or less means every request until removed. */
  times?: number;
  /** "respond" (default) answers status/headers/body; "stall" never answers; "drop" closes the connection. */
  action?: "respond" | "stall" | "drop";
  status?: number;
  headers?: Record<string, string>;
  /** A JSON value sent as JSON, unless `text` is given. */
  body?: unknown;
  text?: string;
}

interface Rule extends RuleSpec {
  id: number;
  remaining: number;
  hits: number;
}

/** Connections held open on purpose (stalls, silent streams); closed on release and reset. */
export class Holds {
  private held = new Set<ServerResponse | Duplex | { destroy(): void }>();

  add(h: ServerResponse | Duplex): void {
    this.held.add(h);
    h.on("close", () => this.held.delete(h));
  }

  release(): number {
    const n = this.held.size;
    for (const h of this.held) {
      if ("socket" in h && h.socket) h.socket.destroy();
      else h.destroy();
    }
    this.held.clear();
    return n;
  }
}

export class Rules {
  private rules: Rule[] = [];
  private nextId = 1;

  constructor(readonly holds: Holds) {}

  add(spec: RuleSpec): number {
    if (!spec || typeof spec.path !== "string" || !spec.path.startsWith("/")) {
      throw new Error("a rule needs a path starting with /");
    }
    const action = spec.action ?? "respond";
    if (!["respond", "stall", "drop"].includes(action)) throw new Error(`unknown action ${action}`);
    const times = spec.times ?? 1;
    const rule: Rule = { ...spec, action, id: this.nextId++, remaining: times > 0 ? times : Infinity, hits: 0 };
    this.rules.push(rule);
    return rule.id;
  }

  list(): object[] {
    return this.rules.map((r) => ({ ...r, remaining: Number.isFinite(r.remaining) ? r.remaining : -1 }));
  }

  /** Takes the first rule matching the request and consumes one of its uses. */
  take(method: string, path: string): Rule | undefined {
    const rule = this.rules.find(
      (r) =>
        (r.method === undefined || r.method.toUpperCase() === method) &&
        (r.path.endsWith("*") ? path.startsWith(r.path.slice(0, -1)) : r.path === path),
    );
    if (!rule) return undefined;
    rule.hits++;
    rule.remaining--;
    if (rule.remaining <= 0) this.rules = this.rules.filter((r) => r !== rule);
    return rule;
  }

  /** Answers an HTTP request by a rule. */
  apply(rule: Rule, ctx: Ctx): void {
    if (rule.action === "stall") {
      setStatus(ctx, 0);
      this.holds.add(ctx.res);
      return;
    }
    if (rule.action === "drop") {
      setStatus(ctx, 0);
      ctx.req.socket.destroy();
      return;
    }
    const status = rule.status ?? 200;
    const headers: Record<string, string> = { ...(rule.headers ?? {}) };
    let payload: string;
    if (rule.text !== undefined) {
      payload = rule.text;
      if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) headers["content-type"] = "text/plain; charset=utf-8";
    } else if (rule.body !== undefined) {
      payload = JSON.stringify(rule.body);
      if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) headers["content-type"] = "application/json; charset=utf-8";
    } else {
      payload = "";
    }
    setStatus(ctx, status);
    ctx.res.writeHead(status, { ...headers, "content-length": Buffer.byteLength(payload) });
    ctx.res.end(payload);
  }

  /** Answers a WebSocket upgrade by a rule: a plain HTTP refusal, a stall or a drop. */
  applyUpgrade(rule: Rule, ctx: UpgradeCtx): void {
    if (rule.action === "stall") {
      this.holds.add(ctx.socket);
      return;
    }
    if (rule.action === "drop") {
      ctx.socket.destroy();
      return;
    }
    refuseUpgrade(ctx, rule.status ?? 500, rule.text ?? rule.body ?? "");
  }

  clear(): void {
    this.rules = [];
  }
}

export interface AdminCore {
  log: RequestLog;
  rules: Rules;
  holds: Holds;
  config(): object;
  reset(): Promise<void>;
}

/** The routes under /__admin/ that belong to no single service. Returns false when none matched. */
export async function coreAdmin(core: AdminCore, ctx: Ctx, sub: string): Promise<boolean> {
  const m = ctx.method;
  if (sub === "health" && m === "GET") {
    sendJson(ctx, 200, { ok: true });
    return true;
  }
  if (sub === "config" && m === "GET") {
    sendJson(ctx, 200, core.config());
    return true;
  }
  if (sub === "reset" && m === "POST") {
    await core.reset();
    sendJson(ctx, 200, { ok: true });
    return true;
  }
  if (sub === "log") {
    if (m === "DELETE") {
      core.log.clear();
      sendJson(ctx, 200, { ok: true });
      return true;
    }
    if (m === "GET") {
      const q = ctx.url.searchParams;
      const since = q.get("since");
      const entries = core.log.list({
        service: q.get("service") ?? undefined,
        method: q.get("method") ?? undefined,
        path: q.get("path") ?? undefined,
        path_prefix: q.get("path_prefix") ?? undefined,
        since: since === null ? undefined : Number(since),
      });
      sendJson(ctx, 200, { entries });
      return true;
    }
  }
  if (sub === "script") {
    if (m === "GET") {
      sendJson(ctx, 200, { rules: core.rules.list() });
      return true;
    }
    if (m === "DELETE") {
      core.rules.clear();
      sendJson(ctx, 200, { ok: true });
      return true;
    }
    if (m === "POST") {
      const body = jsonBody(ctx) as { rules?: RuleSpec[] } & RuleSpec;
      try {
        const specs = Array.isArray(body?.rules) ? body.rules : [body];
        const ids = specs.map((s) => core.rules.add(s));
        sendJson(ctx, 200, { ids });
      } catch (e) {
        sendJson(ctx, 400, { error: (e as Error).message });
      }
      return true;
    }
  }
  if (sub === "release" && m === "POST") {
    sendJson(ctx, 200, { released: core.holds.release() });
    return true;
  }
  return false;
}
