// The fake cloud: one HTTP server on loopback carrying every service, told apart by path.
import { type IncomingMessage, type Server, type ServerResponse, createServer } from "node:http";
import type { AddressInfo } from "node:net";
import type { Duplex } from "node:stream";
import { AccountService } from "./account.ts";
import { type AdminCore, Holds, Rules, coreAdmin } from "./admin.ts";
import { AuthService, DEFAULT_USER_ID, JWT_SECRET } from "./auth.ts";
import { cors } from "./cors.ts";
import { type Ctx, type Service, type UpgradeCtx, readBody, sendJson } from "./http.ts";
import { RequestLog } from "./log.ts";

export interface CloudOptions {
  port?: number;
  /** Also listen on 127.0.0.2 (same port): an address that the backend does not take for a local database. */
  secondHost?: boolean;
}

export class Cloud implements AdminCore {
  readonly log = new RequestLog();
  readonly holds = new Holds();
  readonly rules = new Rules(this.holds);
  readonly auth: AuthService;
  readonly account: AccountService;
  readonly services: Service[];
  private servers: Server[] = [];
  port = 0;
  secondHostUp = false;

  constructor(extra: (cloud: Cloud) => Service[] = () => []) {
    this.auth = new AuthService(() => this.baseUrl);
    this.account = new AccountService(this.auth);
    this.services = [this.auth, this.account, ...extra(this)];
  }

  get baseUrl(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  config(): object {
    const base = this.baseUrl;
    return {
      port: this.port,
      base_url: base,
      remote_base_url: this.secondHostUp ? `http://127.0.0.2:${this.port}` : null,
      anon_key: this.auth.anonKey,
      jwt_secret: JWT_SECRET,
      default_user_id: DEFAULT_USER_ID,
      env: {
        HALVO_OAUTH_URL: base,
        HALVO_SUPABASE_URL: base,
        HALVO_SUPABASE_ANON_KEY: this.auth.anonKey,
        HALVO_BACKEND_URL: `${base}/api/v1`,
        HALVO_PHONE_PROXY_URL: `${base}/proxy`,
        ORBEK_TUNNEL_URL: `ws://127.0.0.1:${this.port}`,
        HALVO_RELEASES_URL: base,
        OPENAI_BASE_URL: `${base}/v1`,
      },
    };
  }

  async reset(): Promise<void> {
    this.rules.clear();
    this.holds.release();
    for (const s of this.services) await s.reset();
    this.log.clear();
  }

  private serviceOf(path: string, upgrade: boolean): string {
    return this.services.find((s) => s.owns?.(path, upgrade))?.name ?? "unknown";
  }

  private async onRequest(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const method = (req.method ?? "GET").toUpperCase();
    let body: Buffer;
    try {
      body = await readBody(req);
    } catch {
      res.destroy();
      return;
    }
    const ctx: Ctx = { req, res, url, path: url.pathname, method, body };
    try {
      if (url.pathname.startsWith("/__admin/")) {
        await this.onAdmin(ctx, url.pathname.slice("/__admin/".length));
        return;
      }
      ctx.entry = this.log.add({ service: this.serviceOf(ctx.path, false), method, url, headers: req.headers, body });
      if (cors(req, res, method)) {
        ctx.entry.status = 204;
        return;
      }
      const rule = this.rules.take(method, ctx.path);
      if (rule) return this.rules.apply(rule, ctx);
      for (const s of this.services) {
        if (s.handle && (await s.handle(ctx))) return;
      }
      sendJson(ctx, 404, { message: `no route for ${method} ${ctx.path}` });
    } catch (e) {
      console.error("[fake-cloud] handler error:", e);
      if (!res.headersSent) sendJson(ctx, 500, { message: String((e as Error).message ?? e) });
      else res.destroy();
    }
  }

  private async onAdmin(ctx: Ctx, sub: string): Promise<void> {
    if (await coreAdmin(this, ctx, sub)) return;
    const slash = sub.indexOf("/");
    const name = slash < 0 ? sub : sub.slice(0, slash);
    const rest = slash < 0 ? "" : sub.slice(slash + 1);
    const svc = this.services.find((s) => s.name === name);
    if (svc?.admin && (await svc.admin(ctx, rest))) return;
    sendJson(ctx, 404, { error: `no admin route ${ctx.method} /__admin/${sub}` });
  }

  private async onUpgrade(req: IncomingMessage, socket: Duplex, head: Buffer): Promise<void> {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    socket.on("error", () => socket.destroy());
    const ctx: UpgradeCtx = { req, socket, head, url, path: url.pathname };
    ctx.entry = this.log.add({ service: this.serviceOf(ctx.path, true), method: "GET", url, headers: req.headers, body: Buffer.alloc(0) });
    try {
      const rule = this.rules.take("GET", ctx.path);
      if (rule) return this.rules.applyUpgrade(rule, ctx);
      for (const s of this.services) {
        if (s.upgrade && (await s.upgrade(ctx))) return;
      }
      ctx.entry.status = 404;
      socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } catch (e) {
      console.error("[fake-cloud] upgrade error:", e);
      socket.destroy();
    }
  }

  private listenOn(host: string, port: number): Promise<Server> {
    return new Promise((resolve, reject) => {
      const server = createServer((req, res) => void this.onRequest(req, res));
      // Idle keep-alive connections are closed by the client, never here: a server that closes
      // them after its timeout races a loaded client reusing the socket at that moment, which then
      // reads ECONNRESET on a request the fake never saw.
      server.keepAliveTimeout = 0;
      server.on("upgrade", (req, socket, head) => void this.onUpgrade(req, socket, head));
      server.once("error", reject);
      server.listen(port, host, () => {
        server.off("error", reject);
        resolve(server);
      });
    });
  }

  async start(opts: CloudOptions = {}): Promise<number> {
    const first = await this.listenOn("127.0.0.1", opts.port ?? 0);
    this.servers.push(first);
    this.port = (first.address() as AddressInfo).port;
    if (opts.secondHost !== false) {
      try {
        this.servers.push(await this.listenOn("127.0.0.2", this.port));
        this.secondHostUp = true;
      } catch {
        this.secondHostUp = false;
      }
    }
    return this.port;
  }

  async stop(): Promise<void> {
    this.holds.release();
    for (const s of this.services) await s.reset();
    await Promise.all(
      this.servers.map(
        (s) =>
          new Promise<void>((r) => {
            s.closeAllConnections();
            s.close(() => r());
          }),
      ),
    );
    this.servers = [];
  }
}
