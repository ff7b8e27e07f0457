import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { test } from "node:test";
import { useFake } from "./support.ts";

const t = useFake();
const REDIRECT = "http://127.0.0.1:18741/api/halvo/callback";

function pkce() {
  const verifier = randomBytes(64).toString("base64url");
  const challenge = createHash("sha256").update(verifier).digest("base64url");
  return { verifier, challenge };
}

async function authorize(params: Record<string, string>) {
  const q = new URLSearchParams({
    client_id: "halvo-phone-desktop",
    response_type: "code",
    redirect_uri: REDIRECT,
    scope: "profile credits organizations offline_access",
    state: "st-1",
    code_challenge_method: "S256",
    ...params,
  });
  const r = await fetch(`${t.base}/oauth-vexo?${q}`, { redirect: "manual" });
  return { status: r.status, location: r.headers.get("location") ? new URL(r.headers.get("location")!) : undefined, body: await r.text() };
}

function post(path: string, body: unknown, headers: Record<string, string> = {}) {
  return fetch(`${t.base}${path}`, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });
}

async function signIn() {
  const { verifier, challenge } = pkce();
  const a = await authorize({ code_challenge: challenge });
  const code = a.location!.searchParams.get("code")!;
  const r = await post("/api/oauth/token", { grant_type: "authorization_code", code, redirect_uri: REDIRECT, client_id: "halvo-phone-desktop", code_verifier: verifier });
  assert.equal(r.status, 200);
  return r.json();
}

const claims = (jwt: string) => JSON.parse(Buffer.from(jwt.split(".")[1], "base64url").toString());

test("the authorise page sends the browser back with code and state; the exchange verifies PKCE", async () => {
  const tokens = await signIn();
  assert.equal(tokens.oauth_access_token, tokens.access_token);
  assert.equal(tokens.expires_in, 3600);
  assert.equal(tokens.email, "tester@example.test");
  const c = claims(tokens.supabase_access_token);
  assert.equal(c.sub, tokens.user_id);
  assert.equal(c.aal, "aal1");
  assert.equal(c.role, "authenticated");
  const credits = await fetch(`${t.base}/api/oauth/credits`, { headers: { authorization: `Bearer ${tokens.access_token}` } });
  assert.equal(credits.status, 200);
  assert.deepEqual(await credits.json(), { total: 1000, used: 250, remaining: 750 });
});

test("code exchange refusals", async () => {
  const cases: Array<[string, (v: string, code: string) => Record<string, unknown>, string]> = [
    ["wrong verifier", (_v, code) => ({ code, code_verifier: pkce().verifier }), "invalid_grant"],
    ["short verifier", (_v, code) => ({ code, code_verifier: "abc" }), "invalid_request"],
    ["other redirect", (v, code) => ({ code, code_verifier: v, redirect_uri: "http://127.0.0.1:1/cb" }), "invalid_grant"],
    ["other client", (v, code) => ({ code, code_verifier: v, client_id: "someone" }), "invalid_client"],
    ["unknown code", (v) => ({ code: "nope", code_verifier: v }), "invalid_grant"],
    ["wrong grant", (v, code) => ({ code, code_verifier: v, grant_type: "password" }), "unsupported_grant_type"],
  ];
  for (const [name, make, error] of cases) {
    const { verifier, challenge } = pkce();
    const code = (await authorize({ code_challenge: challenge })).location!.searchParams.get("code")!;
    const r = await post("/api/oauth/token", { grant_type: "authorization_code", redirect_uri: REDIRECT, client_id: "halvo-phone-desktop", ...make(verifier, code) });
    assert.equal(r.status, 400, name);
    assert.equal((await r.json()).error, error, name);
  }
});

test("a code serves one exchange only", async () => {
  const { verifier, challenge } = pkce();
  const code = (await authorize({ code_challenge: challenge })).location!.searchParams.get("code")!;
  const body = { grant_type: "authorization_code", code, redirect_uri: REDIRECT, client_id: "halvo-phone-desktop", code_verifier: verifier };
  assert.equal((await post("/api/oauth/token", body)).status, 200);
  assert.equal((await post("/api/oauth/token", body)).status, 400);
});

test("authorise refusals and scripted modes", async () => {
  const { challenge } = pkce();
  assert.equal((await authorize({ code_challenge: challenge, client_id: "x" })).status, 400);
  const plain = await authorize({ code_challenge: challenge, code_challenge_method: "plain" });
  assert.equal(plain.location?.searchParams.get("error"), "invalid_request");
  assert.equal(plain.location?.searchParams.get("state"), "st-1");
  await t.fake.svc("account", "POST", "config", { authorize_mode: "error", authorize_error: "access_denied" });
  assert.equal((await authorize({ code_challenge: challenge })).location?.searchParams.get("error"), "access_denied");
  await t.fake.svc("account", "POST", "config", { authorize_mode: "tokens" });
  const direct = (await authorize({ code_challenge: challenge })).location!;
  assert.ok(direct.searchParams.get("access_token")?.startsWith("acct_"));
  assert.ok(direct.searchParams.get("supabase_access_token"));
  assert.equal(direct.searchParams.get("state"), "st-1");
});

test("the account refresh replaces the account token and brings a new database session", async () => {
  const first = await signIn();
  const r = await post("/api/oauth/refresh-vexo", { access_token: first.access_token, client_id: "halvo-phone-desktop" });
  assert.equal(r.status, 200);
  const second = await r.json();
  assert.notEqual(second.access_token, first.access_token);
  assert.ok(second.supabase_access_token && second.supabase_refresh_token);
  // The replaced token refreshes no more and reads no credits.
  assert.equal((await post("/api/oauth/refresh-vexo", { access_token: first.access_token, client_id: "halvo-phone-desktop" })).status, 401);
  assert.equal((await fetch(`${t.base}/api/oauth/credits`, { headers: { authorization: `Bearer ${first.access_token}` } })).status, 401);
});

test("an expired account token reads no credits but still refreshes", async () => {
  await t.fake.svc("account", "POST", "config", { access_ttl: -5 });
  const tokens = await signIn();
  assert.equal(tokens.expires_in, -5);
  assert.equal((await fetch(`${t.base}/api/oauth/credits`, { headers: { authorization: `Bearer ${tokens.access_token}` } })).status, 401);
  assert.equal((await post("/api/oauth/refresh-vexo", { access_token: tokens.access_token, client_id: "halvo-phone-desktop" })).status, 200);
});

test("database refresh tokens rotate and are single-use", async () => {
  const { anon_key } = await t.fake.config();
  const s = await t.fake.svc("auth", "POST", "session", {});
  const refresh = (rt: string) => post("/auth/v1/token?grant_type=refresh_token", { refresh_token: rt }, { apikey: anon_key });
  const r1 = await refresh(s.refresh_token);
  assert.equal(r1.status, 200);
  const b1 = await r1.json();
  assert.notEqual(b1.refresh_token, s.refresh_token);
  assert.equal(claims(b1.access_token).session_id, s.session_id);
  const again = await refresh(s.refresh_token);
  assert.equal(again.status, 400);
  assert.equal((await again.json()).error_code, "refresh_token_already_used");
  assert.equal((await refresh(b1.refresh_token)).status, 200);
  assert.equal((await post("/auth/v1/token?grant_type=refresh_token", { refresh_token: b1.refresh_token })).status, 401, "no apikey");
});

test("factors: the user lists them, a challenge and the right code raise the session to aal2", async () => {
  const { anon_key } = await t.fake.config();
  const factor = await t.fake.svc("auth", "POST", "factor", { friendly_name: "Phone", code: "654321" });
  await t.fake.svc("auth", "POST", "factor", { friendly_name: "Old", status: "unverified" });
  const s = await t.fake.svc("auth", "POST", "session", {});
  const h = { apikey: anon_key, authorization: `Bearer ${s.access_token}` };
  const user = await (await fetch(`${t.base}/auth/v1/user`, { headers: h })).json();
  assert.deepEqual(
    user.factors.map((f: any) => [f.friendly_name, f.status, f.factor_type]),
    [["Phone", "verified", "totp"], ["Old", "unverified", "totp"]],
  );
  assert.equal(user.factors[0].code, undefined);
  const ch = await (await post(`/auth/v1/factors/${factor.id}/challenge`, undefined, h)).json();
  const bad = await post(`/auth/v1/factors/${factor.id}/verify`, { challenge_id: ch.id, code: "000000" }, h);
  assert.equal(bad.status, 422);
  const ok = await post(`/auth/v1/factors/${factor.id}/verify`, { challenge_id: ch.id, code: "654321" }, h);
  assert.equal(ok.status, 200);
  const raised = await ok.json();
  assert.equal(claims(raised.access_token).aal, "aal2");
  assert.equal((await post(`/auth/v1/factors/${factor.id}/verify`, { challenge_id: ch.id, code: "654321" }, h)).status, 422, "challenge used");
});

test("the auth service refuses expired, foreign and revoked JWTs; the database checks signature and expiry only", async () => {
  const { anon_key } = await t.fake.config();
  const expired = await t.fake.svc("auth", "POST", "session", { ttl: -1 });
  const foreign = (await t.fake.svc("auth", "POST", "jwt", { claims: { sub: "x" }, secret: "other" })).token;
  const revoked = await t.fake.svc("auth", "POST", "session", {});
  await t.fake.svc("auth", "POST", "revoke", { session_id: revoked.session_id });
  const status = async (path: string, token: string) => (await fetch(`${t.base}${path}`, { headers: { apikey: anon_key, authorization: `Bearer ${token}` } })).status;
  for (const token of [expired.access_token, foreign, revoked.access_token, "not-a-jwt"]) {
    assert.equal(await status("/auth/v1/user", token), 401, token);
  }
  for (const token of [expired.access_token, foreign, "not-a-jwt"]) {
    assert.equal(await status("/rest/v1/accounts?select=id", token), 401, token);
  }
  // A revoked session's JWT stays good for the database until it expires, as the hosted one's does.
  assert.equal(await status("/rest/v1/accounts?select=id", revoked.access_token), 200);
});
