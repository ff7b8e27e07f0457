// What every hosted service of the fake is: a request handler on a loopback listener of its own,
// an optional admin handler under /__admin/<name>/ on the admin listener, and a reset.
import type { Ctx } from "../../common/http.ts";

export { type Ctx, jsonBody, sendJson } from "../../common/http.ts";

export interface Service {
  // The key in the printed address list and in the request log.
  readonly name: string;
  // Set by main once the service listens: "http://127.0.0.1:<port>" (https for a TLS service).
  base: string;
  // A TLS service answers over HTTPS with this key and certificate (PEM).
  tls?: () => Promise<{ key: string; cert: string }>;
  // Called once, after every service listens (the bases are known then).
  ready?: (all: Record<string, Service>) => Promise<void> | void;
  handle(ctx: Ctx): Promise<void> | void;
  // `sub` is the path below /__admin/<name>/; true when it was handled.
  admin?(ctx: Ctx, sub: string, body: Record<string, unknown>): Promise<boolean> | boolean;
  reset?(): Promise<void> | void;
  stop?(): Promise<void> | void;
}

// The token of an `Authorization` header of the given schemes ("Bearer", "token"), or "".
export function authToken(ctx: Ctx, schemes: string[]): string {
  const h = String(ctx.req.headers.authorization ?? "");
  const sp = h.indexOf(" ");
  if (sp < 0) return "";
  const scheme = h.slice(0, sp).toLowerCase();
  return schemes.some((s) => s.toLowerCase() === scheme) ? h.slice(sp + 1).trim() : "";
}
