// Entry: `tsx src/main.ts` starts one loopback listener per hosted service and one for the admin
// API, then prints FAKE_HOSTING={"admin":<port>,"github":<port>,…} once all of them listen.
// Every request a service gets is logged (headers included) for the tests to read through
// GET /__admin/requests[?service=<name>].
import { createServer as createHttp, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createHttps } from "node:https";
import type { Logged } from "../../common/http.ts";
import { type Ctx, type Service, jsonBody, sendJson } from "./service.ts";
import { github } from "./github.ts";
import { gitHttp } from "./git_http.ts";
import { vercel } from "./vercel.ts";
import { neon } from "./neon.ts";
import { neonSql } from "./neon_sql.ts";


const services: Service[] = [github, gitHttp, vercel, neon, neonSql];
const byName: Record<string, Service> = Object.fromEntries(services.map((s) => [s.name, s]));
let log: Logged[] = [];

function withCtx(run: (ctx: Ctx) => Promise<void> | void) {
  return (req: IncomingMessage, res: ServerResponse) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url ?? "/", "http://fake");
      const ctx: Ctx = { req, res, method: req.method ?? "GET", path: url.pathname, query: url.searchParams, body: Buffer.concat(chunks) };
      Promise.resolve()
        .then(() => run(ctx))
        .catch((e) => {
          if (!res.headersSent) sendJson(ctx, 500, { message: String(e) });
          else res.destroy();
        });
    });
  };
}

async function admin(ctx: Ctx): Promise<void> {
  const sub = ctx.path.replace(/^\/__admin\/?/, "");
  const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
  if (sub === "requests") {
    const only = ctx.query.get("service");
    return sendJson(ctx, 200, only ? log.filter((l) => l.service === only) : log);
  }
  if (sub === "reset") {
    for (const s of services) await s.reset?.();
    log = [];
    return sendJson(ctx, 200, { ok: true });
  }
  const slash = sub.indexOf("/");
  const service = byName[slash < 0 ? sub : sub.slice(0, slash)];
  if (service?.admin && (await service.admin(ctx, slash < 0 ? "" : sub.slice(slash + 1), body))) return;
  sendJson(ctx, 404, { error: `unknown admin path ${sub}` });
}

function listen(server: Server): Promise<number> {
  return new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const a = server.address();
      ok(typeof a === "object" && a ? a.port : 0);
    });
  });
}

const servers: Server[] = [];
const ports: Record<string, number> = {};
const adminServer = createHttp(withCtx(admin));
servers.push(adminServer);
ports.admin = await listen(adminServer);
for (const s of services) {
  const handler = withCtx((ctx) => {
    log.push({ service: s.name, method: ctx.method, path: ctx.req.url ?? ctx.path, headers: ctx.req.headers as Record<string, string>, body: ctx.body.toString("utf8"), at: Date.now() });
    return s.handle(ctx);
  });
  const tls = s.tls ? await s.tls() : undefined;
  const server = tls ? createHttps({ key: tls.key, cert: tls.cert }, handler) : createHttp(handler);
  servers.push(server);
  ports[s.name] = await listen(server);
  s.base = `${tls ? "https" : "http"}://127.0.0.1:${ports[s.name]}`;
}
for (const s of services) await s.ready?.(byName);
process.stdout.write(`FAKE_HOSTING=${JSON.stringify(ports)}\n`);

const stop = async () => {
  for (const s of services) await s.stop?.();
  for (const server of servers) server.close();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
