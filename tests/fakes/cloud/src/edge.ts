// The edge proxy under /proxy: relays to outside services for holders of a database JWT in
// `x-supabase-token`, and hands out service tokens at /proxy/<service>/__token__.
// Calls of a service that has a fake of its own (`relays`: elevenlabs, openai) are handed to
// that fake under the rest of the path, with the service's key put in by the proxy as the real
// one does; any other relayed call answers `{ok: true}`.
import type { AuthService } from "./auth.ts";
import { type Ctx, type Service, jsonBody, sendJson } from "./http.ts";

interface EdgeConfig {
  tokens: Record<string, string>;
  region: string;
}

const defaults = (): EdgeConfig => ({ tokens: {}, region: "westeurope" });

export class EdgeService implements Service {
  readonly name = "edge";
  private config = defaults();
  private issued = new Map<string, number>();

  constructor(
    private auth: AuthService,
    private relays: Record<string, (ctx: Ctx, path: string) => boolean | Promise<boolean>> = {},
  ) {}

  owns(path: string): boolean {
    return path === "/proxy" || path.startsWith("/proxy/");
  }

  reset(): void {
    this.config = defaults();
    this.issued.clear();
  }

  async handle(ctx: Ctx): Promise<boolean> {
    if (!this.owns(ctx.path)) return false;
    const header = ctx.req.headers["x-supabase-token"];
    const check = this.auth.checkUser(typeof header === "string" ? header : undefined);
    if (!check.ok) {
      sendJson(ctx, 401, { error: "Invalid or missing x-supabase-token" });
      return true;
    }
    const m = /^\/proxy\/([^/]+)(?:\/(.*))?$/.exec(ctx.path);
    const service = m?.[1] ?? "";
    const rest = m?.[2] ?? "";
    if (!service) {
      sendJson(ctx, 404, { error: "No service named" });
      return true;
    }
    if (rest === "__token__" && ctx.method === "GET") {
      const n = (this.issued.get(service) ?? 0) + 1;
      this.issued.set(service, n);
      const token = this.config.tokens[service] ?? `fake-${service}-token-${n}`;
      sendJson(ctx, 200, service === "azure" ? { token, region: this.config.region } : { token });
      return true;
    }
    const relay = this.relays[service];
    if (relay && (await relay(ctx, `/${rest}`))) return true;
    // A relayed call: the fake answers for the outside service; scripted rules give other answers.
    sendJson(ctx, 200, { ok: true, service, path: `/${rest}`, method: ctx.method });
    return true;
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub === "config" && ctx.method === "POST") {
      const b = (jsonBody(ctx) ?? {}) as Partial<EdgeConfig>;
      if (b.tokens) this.config.tokens = { ...this.config.tokens, ...b.tokens };
      if (typeof b.region === "string") this.config.region = b.region;
      sendJson(ctx, 200, this.config);
      return true;
    }
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { config: this.config, issued: Object.fromEntries(this.issued) });
      return true;
    }
    return false;
  }
}
