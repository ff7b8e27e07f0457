// HS256 JSON Web Tokens signed with the fake's test key.
import { createHmac, timingSafeEqual } from "node:crypto";

export type Claims = Record<string, unknown>;

export type VerifyResult =
  | { ok: true; claims: Claims }
  | { ok: false; reason: "malformed" | "signature" | "expired"; claims?: Claims };

function b64url(data: Buffer | string): string {
  return Buffer.from(data).toString("base64url");
}

export function sign(claims: Claims, secret: string): string {
  const head = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const body = b64url(JSON.stringify(claims));
  const mac = createHmac("sha256", secret).update(`${head}.${body}`).digest();
  return `${head}.${body}.${b64url(mac)}`;
}

export function decode(token: string): Claims | undefined {
  const parts = token.split(".");
  if (parts.length !== 3) return undefined;
  try {
    const c = JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
    return c && typeof c === "object" && !Array.isArray(c) ? (c as Claims) : undefined;
  } catch {
    return undefined;
  }
}

export function verify(token: string, secret: string, nowSec = Date.now() / 1000): VerifyResult {
  const parts = token.split(".");
  if (parts.length !== 3) return { ok: false, reason: "malformed" };
  let header: unknown;
  try {
    header = JSON.parse(Buffer.from(parts[0], "base64url").toString("utf8"));
  } catch {
    return { ok: false, reason: "malformed" };
  }
  if (!header || (header as { alg?: unknown }).alg !== "HS256") return { ok: false, reason: "malformed" };
  const claims = decode(token);
  if (!claims) return { ok: false, reason: "malformed" };
  const want = createHmac("sha256", secret).update(`${parts[0]}.${parts[1]}`).digest();
  const got = Buffer.from(parts[2], "base64url");
  if (got.length !== want.length || !timingSafeEqual(got, want)) return { ok: false, reason: "signature", claims };
  if (typeof claims.exp === "number" && claims.exp <= nowSec) return { ok: false, reason: "expired", claims };
  return { ok: true, claims };
}
