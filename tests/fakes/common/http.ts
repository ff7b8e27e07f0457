// What the loopback fakes share: a request with its whole body, JSON answers and bodies, and the
// shape of a logged request that their admin APIs hand to the tests.
import type { IncomingMessage, ServerResponse } from "node:http";

export interface Ctx {
  req: IncomingMessage;
  res: ServerResponse;
  method: string;
  path: string;
  query: URLSearchParams;
  body: Buffer;
}

export interface Logged {
  service: string;
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
  at: number;
}

export function sendJson(ctx: Ctx, status: number, body: unknown, headers: Record<string, string> = {}): void {
  const text = JSON.stringify(body);
  ctx.res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text), ...headers });
  ctx.res.end(text);
}

export function jsonBody(ctx: { body: Buffer }): unknown {
  if (ctx.body.length === 0) return undefined;
  try {
    return JSON.parse(ctx.body.toString("utf8"));
  } catch {
    return undefined;
  }
}
