// Shared request context and reply helpers of every service.
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Duplex } from "node:stream";
import type { LogEntry } from "./log.ts";
import { jsonBody } from "../../common/http.ts";

export interface Ctx {
  req: IncomingMessage;
  res: ServerResponse;
  url: URL;
  path: string;
  method: string;
  body: Buffer;
  entry?: LogEntry;
}

export interface UpgradeCtx {
  req: IncomingMessage;
  socket: Duplex;
  head: Buffer;
  url: URL;
  path: string;
  entry?: LogEntry;
}

/** One service of the fake: answers its own paths, its own admin routes, and resets. */
export interface Service {
  readonly name: string;
  /** Returns true when the request belongs to this service (it then answers it). */
  handle?(ctx: Ctx): boolean | Promise<boolean>;
  /** Returns true when the WebSocket upgrade belongs to this service. */
  upgrade?(ctx: UpgradeCtx): boolean | Promise<boolean>;
  /** Admin routes under /__admin/<name>/; `sub` is the rest of the path. */
  admin?(ctx: Ctx, sub: string): boolean | Promise<boolean>;
  /** Which service a path belongs to, for the log, without answering. */
  owns?(path: string, upgrade: boolean): boolean;
  reset(): void | Promise<void>;
}

export function readBody(req: IncomingMessage, limit = 64 * 1024 * 1024): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on("data", (c: Buffer) => {
      size += c.length;
      if (size > limit) {
        reject(new Error("body too large"));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

export function setStatus(ctx: Ctx, status: number): void {
  if (ctx.entry) ctx.entry.status = status;
}

export function sendJson(ctx: Ctx, status: number, body: unknown, headers: Record<string, string> = {}): void {
  const text = JSON.stringify(body);
  setStatus(ctx, status);
  ctx.res.writeHead(status, {
    "content-type": "application/json; charset=utf-8",
    "content-length": Buffer.byteLength(text),
    ...headers,
  });
  ctx.res.end(text);
}

export function sendText(
  ctx: Ctx,
  status: number,
  body: string | Buffer,
  contentType = "text/plain; charset=utf-8",
  headers: Record<string, string> = {},
): void {
  setStatus(ctx, status);
  ctx.res.writeHead(status, {
    "content-type": contentType,
    "content-length": Buffer.byteLength(body),
    ...headers,
  });
  ctx.res.end(body);
}

export function redirect(ctx: Ctx, location: string, status = 302): void {
  setStatus(ctx, status);
  ctx.res.writeHead(status, { location, "content-length": 0 });
  ctx.res.end();
}

/** The request body parsed as JSON, or undefined when it is not JSON. */
export { jsonBody };

/** A JSON object body or a form-encoded body as a plain map. */
export function formOrJson(ctx: Ctx): Record<string, unknown> | undefined {
  const ct = String(ctx.req.headers["content-type"] ?? "");
  if (ct.includes("application/x-www-form-urlencoded")) {
    return Object.fromEntries(new URLSearchParams(ctx.body.toString("utf8")));
  }
  const j = jsonBody(ctx);
  return j && typeof j === "object" && !Array.isArray(j) ? (j as Record<string, unknown>) : undefined;
}

export function bearer(req: IncomingMessage, header = "authorization"): string | undefined {
  const v = req.headers[header];
  if (typeof v !== "string") return undefined;
  const m = /^Bearer\s+(.+)$/i.exec(v.trim());
  return m ? m[1].trim() : undefined;
}

/** Writes a plain HTTP reply on a socket whose WebSocket upgrade is refused. */
export function refuseUpgrade(ctx: UpgradeCtx, status: number, body: unknown = { message: "refused" }): void {
  if (ctx.entry) ctx.entry.status = status;
  const text = typeof body === "string" ? body : JSON.stringify(body);
  const reason = { 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 500: "Internal Server Error", 503: "Service Unavailable" }[status] ?? "Error";
  ctx.socket.end(
    `HTTP/1.1 ${status} ${reason}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`,
  );
}

export const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
