// The hosted database's authentication service (/auth/v1): sessions with single-use rotating
// refresh tokens, signed JWTs, the user with its TOTP factors, challenge and verify.
import { randomBytes, randomUUID } from "node:crypto";
import { type Ctx, type Service, bearer, formOrJson, jsonBody, sendJson } from "./http.ts";
import { type Claims, sign, verify } from "./jwt.ts";

export interface Factor {
  id: string;
  friendly_name: string;
  factor_type: string;
  status: "verified" | "unverified";
  /** The code that verify accepts for this factor. */
  code: string;
  created_at: string;
  updated_at: string;
}

export interface User {
  id: string;
  email: string;
  username: string;
  factors: Factor[];
}

interface Session {
  id: string;
  user_id: string;
  aal: "aal1" | "aal2";
  revoked: boolean;
  refresh_token: string;
  issued: number;
}

interface Challenge {
  id: string;
  factor_id: string;
  user_id: string;
  used: boolean;
}

export interface AuthConfig {
  /** Lifetime of issued JWTs in seconds; negative values issue already expired tokens. */
  jwt_ttl: number;
}

export type BearerCheck =
  | { ok: true; claims: Claims; role: string; user_id?: string; session_id?: string }
  | { ok: false; status: number; code: string; message: string };

export const DEFAULT_USER_ID = "11111111-1111-4111-8111-111111111111";
export const JWT_SECRET = "fake-cloud-jwt-secret-for-tests-only-0123456789";

const nowSec = () => Math.floor(Date.now() / 1000);

export class AuthService implements Service {
  readonly name = "auth";
  readonly anonKey: string;
  users = new Map<string, User>();
  private sessions = new Map<string, Session>();
  /** refresh token → session id; a token present with a newer one issued counts as used. */
  private refreshTokens = new Map<string, string>();
  private challenges = new Map<string, Challenge>();
  config: AuthConfig = { jwt_ttl: 3600 };

  constructor(private issuer: () => string) {
    this.anonKey = sign({ iss: "fake-cloud", role: "anon", iat: 1700000000, exp: 4102444800 }, JWT_SECRET);
    this.reset();
  }

  owns(path: string): boolean {
    return path.startsWith("/auth/v1/");
  }

  reset(): void {
    this.users.clear();
    this.sessions.clear();
    this.refreshTokens.clear();
    this.challenges.clear();
    this.config = { jwt_ttl: 3600 };
    this.users.set(DEFAULT_USER_ID, {
      id: DEFAULT_USER_ID,
      email: "tester@example.test",
      username: "tester",
      factors: [],
    });
  }

  defaultUser(): User {
    return this.users.get(DEFAULT_USER_ID)!;
  }

  /** Signs a database JWT for a session. */
  mint(session: Session, ttl = this.config.jwt_ttl, extra: Claims = {}): { token: string; exp: number } {
    const user = this.users.get(session.user_id);
    const iat = nowSec();
    const exp = iat + ttl;
    const claims: Claims = {
      iss: `${this.issuer()}/auth/v1`,
      sub: session.user_id,
      aud: "authenticated",
      exp,
      iat,
      email: user?.email ?? "",
      phone: "",
      role: "authenticated",
      aal: session.aal,
      amr: session.aal === "aal2" ? [{ method: "totp", timestamp: iat }, { method: "oauth", timestamp: iat }] : [{ method: "oauth", timestamp: iat }],
      session_id: session.id,
      is_anonymous: false,
      ...extra,
    };
    return { token: sign(claims, JWT_SECRET), exp };
  }

  private newRefreshToken(session: Session): string {
    const t = randomBytes(12).toString("base64url");
    session.refresh_token = t;
    this.refreshTokens.set(t, session.id);
    return t;
  }

  /** Opens a session for a user: a JWT and its refresh token. */
  issueSession(userId = DEFAULT_USER_ID, aal: "aal1" | "aal2" = "aal1", ttl?: number) {
    const session: Session = { id: randomUUID(), user_id: userId, aal, revoked: false, refresh_token: "", issued: nowSec() };
    this.sessions.set(session.id, session);
    const refresh_token = this.newRefreshToken(session);
    const { token, exp } = this.mint(session, ttl);
    return { access_token: token, refresh_token, expires_at: exp, session_id: session.id };
  }

  /** Checks a JWT's signature and expiry only, as the database and storage do. */
  checkJwt(token: string | undefined): BearerCheck {
    if (!token) return { ok: false, status: 401, code: "no_authorization", message: "This endpoint requires a Bearer token" };
    const v = verify(token, JWT_SECRET);
    if (!v.ok) {
      if (v.reason === "expired") return { ok: false, status: 401, code: "bad_jwt", message: "JWT expired" };
      return { ok: false, status: 401, code: "bad_jwt", message: "invalid JWT: unable to parse or verify signature" };
    }
    const role = String(v.claims.role ?? "");
    const sid = typeof v.claims.session_id === "string" ? v.claims.session_id : undefined;
    return { ok: true, claims: v.claims, role, user_id: role === "anon" ? undefined : String(v.claims.sub ?? ""), session_id: sid };
  }

  /** Checks a bearer token: the anon key, or a live user JWT of a session not revoked. */
  checkToken(token: string | undefined): BearerCheck {
    const c = this.checkJwt(token);
    if (!c.ok || c.role === "anon") return c;
    const sid = c.session_id;
    const session = sid ? this.sessions.get(sid) : undefined;
    if (sid && (!session || session.revoked)) {
      return { ok: false, status: 401, code: "session_not_found", message: "Session from session_id claim in JWT does not exist" };
    }
    return c;
  }

  /** A signed-in user's JWT (not the anon key). */
  checkUser(token: string | undefined): BearerCheck {
    const c = this.checkToken(token);
    if (c.ok && c.role === "anon") return { ok: false, status: 403, code: "bad_jwt", message: "invalid claim: missing sub claim" };
    return c;
  }

  checkApiKey(ctx: Ctx): boolean {
    const key = ctx.req.headers["apikey"];
    if (key === this.anonKey) return true;
    sendJson(ctx, 401, { message: key ? "Invalid API key" : "No API key found in request", hint: "No `apikey` request header or url param was found." });
    return false;
  }

  private userJson(u: User) {
    return {
      id: u.id,
      aud: "authenticated",
      role: "authenticated",
      email: u.email,
      user_metadata: { username: u.username },
      app_metadata: { provider: "email" },
      factors: u.factors.map(({ code: _code, ...f }) => f),
    };
  }

  private sessionReply(session: Session) {
    const { token, exp } = this.mint(session);
    const refresh_token = this.newRefreshToken(session);
    const user = this.users.get(session.user_id)!;
    return {
      access_token: token,
      token_type: "bearer",
      expires_in: exp - nowSec(),
      expires_at: exp,
      refresh_token,
      user: this.userJson(user),
    };
  }

  private authError(ctx: Ctx, status: number, error_code: string, msg: string) {
    sendJson(ctx, status, { code: status, error_code, msg });
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    if (!this.checkApiKey(ctx)) return true;
    const p = ctx.path.slice("/auth/v1".length);

    if (p === "/token" && ctx.method === "POST") {
      const grant = ctx.url.searchParams.get("grant_type");
      if (grant !== "refresh_token") {
        this.authError(ctx, 400, "unsupported_grant_type", "unsupported_grant_type");
        return true;
      }
      const body = formOrJson(ctx);
      const rt = typeof body?.refresh_token === "string" ? body.refresh_token : "";
      if (!rt) {
        this.authError(ctx, 400, "validation_failed", "Refresh Token must be provided");
        return true;
      }
      const sid = this.refreshTokens.get(rt);
      const session = sid ? this.sessions.get(sid) : undefined;
      if (!session || session.revoked) {
        this.authError(ctx, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        return true;
      }
      if (session.refresh_token !== rt) {
        this.authError(ctx, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        return true;
      }
      sendJson(ctx, 200, this.sessionReply(session));
      return true;
    }

    const check = this.checkUser(bearer(ctx.req));
    if (!check.ok) {
      this.authError(ctx, check.status, check.code, check.message);
      return true;
    }
    const user = this.users.get(check.user_id ?? "");
    if (!user) {
      this.authError(ctx, 404, "user_not_found", "User from sub claim in JWT does not exist");
      return true;
    }

    if (p === "/user" && ctx.method === "GET") {
      sendJson(ctx, 200, this.userJson(user));
      return true;
    }

    const fm = /^\/factors\/([^/]+)\/(challenge|verify)$/.exec(p);
    if (fm && ctx.method === "POST") {
      const factor = user.factors.find((f) => f.id === decodeURIComponent(fm[1]));
      if (!factor) {
        this.authError(ctx, 404, "mfa_factor_not_found", "Factor not found");
        return true;
      }
      if (fm[2] === "challenge") {
        const ch: Challenge = { id: randomUUID(), factor_id: factor.id, user_id: user.id, used: false };
        this.challenges.set(ch.id, ch);
        sendJson(ctx, 200, { id: ch.id, type: factor.factor_type, expires_at: nowSec() + 300 });
        return true;
      }
      const body = jsonBody(ctx) as { challenge_id?: unknown; code?: unknown } | undefined;
      const ch = this.challenges.get(String(body?.challenge_id ?? ""));
      if (!ch || ch.factor_id !== factor.id || ch.used) {
        this.authError(ctx, 422, "mfa_challenge_expired", "Challenge not found or already used");
        return true;
      }
      if (String(body?.code ?? "") !== factor.code) {
        this.authError(ctx, 422, "mfa_verification_failed", "Invalid TOTP code entered");
        return true;
      }
      ch.used = true;
      factor.status = "verified";
      const session = this.sessions.get(check.session_id ?? "");
      if (!session) {
        this.authError(ctx, 401, "session_not_found", "Session not found");
        return true;
      }
      session.aal = "aal2";
      sendJson(ctx, 200, this.sessionReply(session));
      return true;
    }

    this.authError(ctx, 404, "not_found", "Not found");
    return true;
  }

  admin(ctx: Ctx, sub: string): boolean {
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    const userOf = () => {
      const id = typeof body.user_id === "string" ? body.user_id : DEFAULT_USER_ID;
      const u = this.users.get(id);
      if (!u) sendJson(ctx, 404, { error: `no user ${id}` });
      return u;
    };
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, {
        config: this.config,
        anon_key: this.anonKey,
        jwt_secret: JWT_SECRET,
        users: [...this.users.values()],
        sessions: [...this.sessions.values()],
      });
      return true;
    }
    if (sub === "config" && ctx.method === "POST") {
      if (typeof body.jwt_ttl === "number") this.config.jwt_ttl = body.jwt_ttl;
      sendJson(ctx, 200, this.config);
      return true;
    }
    if (sub === "user" && ctx.method === "POST") {
      const id = typeof body.id === "string" ? body.id : DEFAULT_USER_ID;
      const prev = this.users.get(id) ?? { id, email: "", username: "", factors: [] };
      const u: User = {
        ...prev,
        ...(typeof body.email === "string" ? { email: body.email } : {}),
        ...(typeof body.username === "string" ? { username: body.username } : {}),
      };
      this.users.set(id, u);
      sendJson(ctx, 200, u);
      return true;
    }
    if (sub === "factor" && ctx.method === "POST") {
      const u = userOf();
      if (!u) return true;
      const ts = new Date().toISOString();
      const f: Factor = {
        id: typeof body.id === "string" ? body.id : randomUUID(),
        friendly_name: typeof body.friendly_name === "string" ? body.friendly_name : "Authenticator",
        factor_type: typeof body.factor_type === "string" ? body.factor_type : "totp",
        status: body.status === "unverified" ? "unverified" : "verified",
        code: typeof body.code === "string" ? body.code : "123456",
        created_at: ts,
        updated_at: ts,
      };
      u.factors.push(f);
      sendJson(ctx, 200, f);
      return true;
    }
    if (sub === "session" && ctx.method === "POST") {
      const u = userOf();
      if (!u) return true;
      const aal = body.aal === "aal2" ? "aal2" : "aal1";
      sendJson(ctx, 200, this.issueSession(u.id, aal, typeof body.ttl === "number" ? body.ttl : undefined));
      return true;
    }
    if (sub === "jwt" && ctx.method === "POST") {
      // A token with any claims, for tests that need a malformed, foreign or expired one.
      const ttl = typeof body.ttl === "number" ? body.ttl : this.config.jwt_ttl;
      const claims = { iat: nowSec(), exp: nowSec() + ttl, role: "authenticated", aud: "authenticated", ...((body.claims as Claims) ?? {}) };
      const secret = typeof body.secret === "string" ? body.secret : JWT_SECRET;
      sendJson(ctx, 200, { token: sign(claims, secret) });
      return true;
    }
    if (sub === "revoke" && ctx.method === "POST") {
      let n = 0;
      for (const s of this.sessions.values()) {
        if (body.session_id === undefined || s.id === body.session_id) {
          s.revoked = true;
          n++;
        }
      }
      sendJson(ctx, 200, { revoked: n });
      return true;
    }
    return false;
  }
}

/** The claims of a service call's bearer database JWT; without a valid one answers 401 {detail}. */
export function callerOr401(auth: AuthService, ctx: Ctx): (BearerCheck & { ok: true }) | undefined {
  const check = auth.checkUser(bearer(ctx.req));
  if (check.ok) return check;
  sendJson(ctx, 401, { detail: check.message });
  return undefined;
}
