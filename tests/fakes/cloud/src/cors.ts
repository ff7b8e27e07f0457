// Cross-origin answers, as the hosted gateway gives them to a browser: preflights are answered
// at once, and every answer to one of the interface's origins names that origin and exposes the
// headers the client reads (Content-Range carries the counts).
import type { IncomingMessage, ServerResponse } from "node:http";

/**
 * The origins the interface is served from: the desktop program, and the development and test
 * servers; a test run whose server could not have port 5173 adds its own (`--allow-origin`).
 */
export const ALLOWED_ORIGINS = new Set(["halvo://localhost", "http://127.0.0.1:5173", "http://localhost:5173"]);

const EXPOSED = "Content-Range, Content-Location, Content-Length, Content-Type, Preference-Applied, Range-Unit, Location, ETag";
const METHODS = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
const HEADERS =
  "authorization, apikey, content-type, prefer, range, accept, accept-profile, content-profile, x-client-info, x-upsert, x-metadata, cache-control, x-supabase-api-version";

/** Sets the cross-origin headers on `res`; answers a preflight and returns true, else returns false. */
export function cors(req: IncomingMessage, res: ServerResponse, method: string): boolean {
  const origin = req.headers.origin;
  const allowed = typeof origin === "string" && ALLOWED_ORIGINS.has(origin);
  res.setHeader("vary", "Origin");
  if (allowed) {
    res.setHeader("access-control-allow-origin", origin);
    res.setHeader("access-control-expose-headers", EXPOSED);
  }
  if (method !== "OPTIONS" || req.headers["access-control-request-method"] === undefined) return false;
  const asked = req.headers["access-control-request-headers"];
  res.writeHead(204, {
    "access-control-allow-methods": METHODS,
    "access-control-allow-headers": typeof asked === "string" && asked.trim() ? asked : HEADERS,
    "access-control-max-age": "86400",
    "content-length": 0,
  });
  res.end();
  return true;
}
