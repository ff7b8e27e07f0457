// The maker's account service: the PKCE authorise page, code exchange, account refresh, credits.
import { createHash, randomBytes } from "node:crypto";
import { type AuthService, DEFAULT_USER_ID } from "./auth.ts";
import { type Ctx, type Service, UUID_RE, bearer, formOrJson, jsonBody, redirect, sendJson } from "./http.ts";

interface PendingCode {
  code: string;
  client_id: string;
  redirect_uri: string;
  challenge: string;
  user_id: string;
  used: boolean;
}

interface AccountToken {
  user_id: string;
  expires_at: number;
  /** Replaced by a refresh: still refreshable no more, and refused by the credits route. */
  revoked: boolean;
}

export interface AccountConfig {
  client_id: string;
  /** "code" redirects with code and state; "tokens" with the tokens themselves; "error" with `error`. */
  authorize_mode: "code" | "tokens" | "error";
  authorize_error: string;
  /** Lifetime of account tokens in seconds (`expires_in`). */
  access_ttl: number;
  /** The account that the authorise page signs in. */
  user_id: string;
  /** The assurance level of the database JWT handed out with account tokens. */
  supabase_aal: "aal1" | "aal2";
  credits: unknown;
}

const defaults = (): AccountConfig => ({
  client_id: "halvo-phone-desktop",
  authorize_mode: "code",
  authorize_error: "access_denied",
  access_ttl: 3600,
  user_id: DEFAULT_USER_ID,
  supabase_aal: "aal1",
  credits: { total: 1000, used: 250, remaining: 750 },
});

/** base64url(SHA-256(verifier)), the S256 code challenge. */
export function s256(verifier: string): string {
  return createHash("sha256").update(verifier, "ascii").digest("base64url");
}

const PATHS = ["/oauth-vexo", "/api/oauth/token", "/api/oauth/refresh-vexo", "/api/oauth/credits"];

export class AccountService implements Service {
  readonly name = "account";
  config = defaults();
  private codes = new Map<string, PendingCode>();
  private tokens = new Map<string, AccountToken>();

  constructor(private auth: AuthService) {}

  owns(path: string): boolean {
    return PATHS.includes(path);
  }

  reset(): void {
    this.config = defaults();
    this.codes.clear();
    this.tokens.clear();
  }

  /** Issues an account token with its refresh token and a database session. */
  issue(userId: string, ttl = this.config.access_ttl) {
    const access_token = `acct_${randomBytes(18).toString("base64url")}`;
    this.tokens.set(access_token, { user_id: userId, expires_at: Date.now() / 1000 + ttl, revoked: false });
    const db = this.auth.issueSession(userId, this.config.supabase_aal);
    const user = this.auth.users.get(userId);
    return {
      access_token,
      oauth_access_token: access_token,
      token_type: "Bearer",
      refresh_token: `acctr_${randomBytes(18).toString("base64url")}`,
      expires_in: ttl,
      user_id: userId,
      username: user?.username ?? "",
      email: user?.email ?? "",
      supabase_access_token: db.access_token,
      supabase_refresh_token: db.refresh_token,
    };
  }

  private oauthError(ctx: Ctx, status: number, error: string, description: string) {
    sendJson(ctx, status, { error, error_description: description });
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    if (ctx.path === "/oauth-vexo" && ctx.method === "GET") return this.authorize(ctx), true;
    if (ctx.path === "/api/oauth/token" && ctx.method === "POST") return this.exchange(ctx), true;
    if (ctx.path === "/api/oauth/refresh-vexo" && ctx.method === "POST") return this.refresh(ctx), true;
    if (ctx.path === "/api/oauth/credits" && ctx.method === "GET") return this.credits(ctx), true;
    sendJson(ctx, 405, { error: "method_not_allowed" });
    return true;
  }

  private authorize(ctx: Ctx) {
    const q = ctx.url.searchParams;
    const clientId = q.get("client_id") ?? "";
    const redirectUri = q.get("redirect_uri") ?? "";
    if (clientId !== this.config.client_id) return this.oauthError(ctx, 400, "invalid_client", "Unknown client_id");
    let target: URL;
    try {
      target = new URL(redirectUri);
    } catch {
      return this.oauthError(ctx, 400, "invalid_request", "redirect_uri is missing or not an absolute address");
    }
    const state = q.get("state");
    const back = (params: Record<string, string>) => {
      for (const [k, v] of Object.entries(params)) target.searchParams.set(k, v);
      if (state !== null) target.searchParams.set("state", state);
      redirect(ctx, target.toString());
    };
    if (q.get("response_type") !== "code") return back({ error: "unsupported_response_type" });
    const challenge = q.get("code_challenge") ?? "";
    if (q.get("code_challenge_method") !== "S256") return back({ error: "invalid_request", error_description: "code_challenge_method must be S256" });
    if (!/^[A-Za-z0-9_-]{43}$/.test(challenge)) return back({ error: "invalid_request", error_description: "code_challenge must be 43 base64url characters" });

    // The person who signs in on the page: the one a login_hint names (a user id), else the configured user.
    const hint = q.get("login_hint");
    const user = hint && UUID_RE.test(hint) ? hint : this.config.user_id;
    if (this.config.authorize_mode === "error") return back({ error: this.config.authorize_error });
    if (this.config.authorize_mode === "tokens") {
      const t = this.issue(user);
      return back({
        access_token: t.access_token,
        oauth_access_token: t.oauth_access_token,
        refresh_token: t.refresh_token,
        supabase_access_token: t.supabase_access_token,
        supabase_refresh_token: t.supabase_refresh_token,
        user_id: t.user_id,
        username: t.username,
        email: t.email,
        expires_in: String(t.expires_in),
      });
    }
    const code = randomBytes(16).toString("base64url");
    this.codes.set(code, { code, client_id: clientId, redirect_uri: redirectUri, challenge, user_id: user, used: false });
    back({ code });
  }

  private exchange(ctx: Ctx) {
    const b = formOrJson(ctx);
    if (!b) return this.oauthError(ctx, 400, "invalid_request", "Body must be a JSON object");
    if (b.grant_type !== "authorization_code") return this.oauthError(ctx, 400, "unsupported_grant_type", "grant_type must be authorization_code");
    const pending = this.codes.get(String(b.code ?? ""));
    if (!pending || pending.used) return this.oauthError(ctx, 400, "invalid_grant", "Invalid or already used authorization code");
    if (b.client_id !== pending.client_id) return this.oauthError(ctx, 400, "invalid_client", "client_id does not match the authorization request");
    if (b.redirect_uri !== pending.redirect_uri) return this.oauthError(ctx, 400, "invalid_grant", "redirect_uri does not match the authorization request");
    const verifier = typeof b.code_verifier === "string" ? b.code_verifier : "";
    if (!/^[A-Za-z0-9._~-]{43,128}$/.test(verifier)) return this.oauthError(ctx, 400, "invalid_request", "code_verifier must be 43 to 128 unreserved characters");
    if (s256(verifier) !== pending.challenge) return this.oauthError(ctx, 400, "invalid_grant", "PKCE verification failed");
    pending.used = true;
    sendJson(ctx, 200, this.issue(pending.user_id));
  }

  private refresh(ctx: Ctx) {
    const b = jsonBody(ctx) as Record<string, unknown> | undefined;
    if (!b || typeof b !== "object") return this.oauthError(ctx, 400, "invalid_request", "Body must be a JSON object");
    if (b.client_id !== this.config.client_id) return this.oauthError(ctx, 400, "invalid_client", "Unknown client_id");
    const held = this.tokens.get(String(b.access_token ?? ""));
    if (!held || held.revoked) return this.oauthError(ctx, 401, "invalid_token", "Unknown or replaced access token");
    held.revoked = true;
    const t = this.issue(held.user_id);
    sendJson(ctx, 200, {
      access_token: t.access_token,
      token_type: "Bearer",
      expires_in: t.expires_in,
      supabase_access_token: t.supabase_access_token,
      supabase_refresh_token: t.supabase_refresh_token,
    });
  }

  /** An account access token that is held, not revoked and not expired. */
  isLiveToken(token: string | undefined): boolean {
    return this.liveTokenUser(token) !== undefined;
  }

  /** The user of a live account access token, else undefined. */
  liveTokenUser(token: string | undefined): string | undefined {
    const held = this.tokens.get(token ?? "");
    return held && !held.revoked && held.expires_at > Date.now() / 1000 ? held.user_id : undefined;
  }

  private credits(ctx: Ctx) {
    if (!this.isLiveToken(bearer(ctx.req))) return this.oauthError(ctx, 401, "invalid_token", "Invalid or expired access token");
    sendJson(ctx, 200, this.config.credits);
  }

  admin(ctx: Ctx, sub: string): boolean {
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { config: this.config, codes: [...this.codes.values()], tokens: Object.fromEntries(this.tokens) });
      return true;
    }
    if (sub === "config" && ctx.method === "POST") {
      this.config = { ...this.config, ...(body as Partial<AccountConfig>) };
      sendJson(ctx, 200, this.config);
      return true;
    }
    if (sub === "token" && ctx.method === "POST") {
      const user = typeof body.user_id === "string" ? body.user_id : this.config.user_id;
      sendJson(ctx, 200, this.issue(user, typeof body.ttl === "number" ? body.ttl : undefined));
      return true;
    }
    return false;
  }
}
