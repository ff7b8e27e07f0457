// Sign-in to the maker's account service, through the real backend against the fake cloud:
// the PKCE flow, the callback's failures, token refresh and its cool-down, the second factor,
// sign-out, and that no token the fake issued ever shows in the backend's output.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer, type AddressInfo } from "node:net";
import { Backend } from "../lib/backend.ts";
import { FakeCloud, until } from "../../fakes/cloud/client.ts";

const TOKEN = "c".repeat(32) + "0123456789abcdef0123456789abcdef";
const USER_ID = "11111111-1111-4111-8111-111111111111";
const STATE_MISMATCH = "OAuth state mismatch";
const NO_CODE = "No authorization code or tokens received";

let cloud: FakeCloud;
let cloudEnv: Record<string, string>;
const started: Backend[] = [];

before(async () => {
  cloud = await FakeCloud.start();
  const cfg = await cloud.config();
  // The second loopback address keeps the backend in its normal (not local-database) mode.
  const base = cfg.remote_base_url ?? cfg.base_url;
  cloudEnv = {};
  for (const [k, v] of Object.entries(cfg.env)) cloudEnv[k] = v.replace(cfg.base_url, base);
  cloudEnv.ORBEK_TUNNEL_URL = "";
});
after(async () => {
  for (const b of started) {
    await b.stop();
    b.cleanup();
  }
  await cloud.stop();
});
beforeEach(() => cloud.reset());

async function startBackend(opts: { dataDir?: string; env?: Record<string, string> } = {}): Promise<Backend> {
  const b = await Backend.start({
    token: TOKEN,
    dataDir: opts.dataDir,
    env: { ...cloudEnv, HALVO_LOG_LEVEL: "debug", ...opts.env },
  });
  started.push(b);
  // Sign-ins start after the deferred start-up, whose token refresh would otherwise race them.
  await until(() => b.output.includes("Deferred initialization complete"), 3000);
  return b;
}

async function restart(b: Backend): Promise<Backend> {
  await b.stop();
  return startBackend({ dataDir: b.dataDir });
}

function api(b: Backend, path: string, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(init.headers);
  headers.set("X-Halvo-Zadaz-Token", TOKEN);
  return fetch(`${b.url}${path}`, { ...init, headers, redirect: "manual" });
}

async function json(b: Backend, path: string, init: RequestInit = {}): Promise<any> {
  const r = await api(b, path, init);
  return { status: r.status, body: await r.json() };
}

function postJson(b: Backend, path: string, body: unknown) {
  return json(b, path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
}

function claims(jwt: string): any {
  return JSON.parse(Buffer.from(jwt.split(".")[1], "base64url").toString());
}

// The connected page's address with the error as one percent-encoded query value.
function assertFailureRedirect(location: string, error: string, name: string) {
  assert.match(location, /^\/api\/halvo\/connected\?success=false&error=[A-Za-z0-9%._~-]*$/, name);
  const url = new URL(location, "http://backend");
  assert.equal(url.searchParams.get("error"), error, name);
}

const AUTHORIZE_QUERY =
  /^client_id=halvo-phone-desktop&response_type=code&redirect_uri=([^&]+)&scope=profile\+credits\+organizations\+offline_access&state=([A-Za-z0-9_-]{43})&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256$/;

function parseAuthorizeUrl(b: Backend, url: string) {
  assert.ok(url.startsWith(`${cloudEnv.HALVO_OAUTH_URL}/oauth-vexo?`), url);
  const query = url.slice(url.indexOf("?") + 1);
  const m = AUTHORIZE_QUERY.exec(query);
  assert.ok(m, `authorize query: ${query}`);
  assert.equal(decodeURIComponent(m[1]), `http://127.0.0.1:${b.port}/api/halvo/callback`);
  assert.equal(m[1], encodeURIComponent(`http://127.0.0.1:${b.port}/api/halvo/callback`));
  return { state: m[2], challenge: m[3] };
}

// Starts a sign-in (JSON form), lets the fake's authorise page answer, and follows its redirect
// to the backend's callback. Returns the callback's own redirect.
async function signIn(b: Backend) {
  const { body } = await json(b, "/api/halvo/authorize", { headers: { Accept: "application/json" } });
  const { state, challenge } = parseAuthorizeUrl(b, body.url);
  const page = await fetch(body.url, { redirect: "manual" });
  assert.equal(page.status, 302);
  const callback = page.headers.get("location")!;
  assert.ok(callback.startsWith(`http://127.0.0.1:${b.port}/api/halvo/callback?`), callback);
  const done = await fetch(callback, { redirect: "manual" });
  return { state, challenge, callback, status: done.status, location: done.headers.get("location") };
}

// Every secret value the fake issued or was sent: account tokens, codes, verifiers, refresh
// tokens, bearer JWTs; plus any extra values the test saw.
async function issuedSecrets(extra: string[] = []): Promise<Set<string>> {
  const secrets = new Set(extra.filter(Boolean));
  const account = await cloud.svc("account", "GET", "state");
  for (const t of Object.keys(account.tokens)) secrets.add(t);
  for (const c of account.codes) secrets.add(c.code);
  const auth = await cloud.svc("auth", "GET", "state");
  for (const s of auth.sessions) secrets.add(s.refresh_token);
  for (const e of await cloud.requests()) {
    if (e.path.startsWith("/__admin")) continue;
    for (const key of ["code", "code_verifier", "refresh_token", "access_token"]) {
      const v = e.json?.[key];
      if (typeof v === "string" && v) secrets.add(v);
    }
    const authz = e.headers.authorization;
    if (typeof authz === "string" && authz.startsWith("Bearer ")) secrets.add(authz.slice(7));
  }
  return secrets;
}

async function assertNoSecretsIn(b: Backend, extra: string[] = []) {
  const secrets = await issuedSecrets(extra);
  assert.ok(secrets.size > 0);
  for (const s of secrets) {
    const line = b.output.split("\n").find((l) => l.includes(s));
    assert.ok(line === undefined, `backend output holds a secret: ${line?.replaceAll(s, "<secret>")}`);
  }
}

test("the whole sign-in: authorize URL, PKCE, callback, status, restart", async () => {
  const b = await startBackend();
  const before = await json(b, "/api/halvo/status");
  assert.equal(before.body.authenticated, false);
  assert.equal(before.body.configured, true);

  // A plain browser gets a redirect to a fresh address.
  const plain = await fetch(`${b.url}/api/halvo/authorize`, { redirect: "manual" });
  assert.equal(plain.status, 307);
  const first = parseAuthorizeUrl(b, plain.headers.get("location")!);

  const flow = await signIn(b);
  assert.notEqual(flow.state, first.state);
  assert.equal(flow.status, 307);
  assert.equal(flow.location, "/api/halvo/connected?success=true");

  const exchanges = await cloud.requests({ method: "POST", path: "/api/oauth/token" });
  assert.equal(exchanges.length, 1);
  const sent = exchanges[0].json;
  assert.equal(createHash("sha256").update(sent.code_verifier, "ascii").digest("base64url"), flow.challenge);
  assert.match(sent.code_verifier, /^[A-Za-z0-9_-]{86}$/);
  assert.equal(sent.grant_type, "authorization_code");
  assert.equal(sent.client_id, "halvo-phone-desktop");
  assert.equal(sent.redirect_uri, `http://127.0.0.1:${b.port}/api/halvo/callback`);
  assert.equal(exchanges[0].status, 200);

  const expected = {
    configured: true,
    authenticated: true,
    has_supabase_token: true,
    user_id: USER_ID,
    username: "tester",
    email: "tester@example.test",
    orbek_chat_url: `${cloudEnv.HALVO_BACKEND_URL}/chat/agent/completions`,
    halvo_web_url: cloudEnv.HALVO_OAUTH_URL,
  };
  const status = await json(b, "/api/halvo/status");
  assert.deepEqual({ ...status.body, tunnel: undefined }, { ...expected, tunnel: undefined });
  assert.equal(status.body.tunnel.task_alive, false);

  const config = await json(b, "/api/halvo/supabase-config");
  assert.equal(config.status, 200);
  assert.equal(config.body.supabase_url, cloudEnv.HALVO_SUPABASE_URL);
  assert.equal(config.body.anon_key, cloudEnv.HALVO_SUPABASE_ANON_KEY);
  assert.equal(claims(config.body.access_token).sub, USER_ID);
  assert.ok("account_id" in config.body);

  const again = await restart(b);
  const restored = await json(again, "/api/halvo/status");
  assert.deepEqual({ ...restored.body, tunnel: undefined }, { ...expected, tunnel: undefined });
  // The restored session is the same one; the start-up refresh spent the stored refresh token.
  const restoredConfig = await json(again, "/api/halvo/supabase-config");
  assert.equal(claims(restoredConfig.body.access_token).session_id, claims(config.body.access_token).session_id);
  const startupRefresh = await cloud.requests({ method: "POST", path: "/auth/v1/token" });
  assert.deepEqual(startupRefresh.map((e) => e.status), [200]);

});

test("callback failures, in the JSON and the redirect form", async () => {
  const b = await startBackend();
  const tokens = { access_token: "acct_x", supabase_access_token: "header.payload.sig", user_id: "someone-else" };
  // Before any sign-in was started, tokens in the query are refused like a state mismatch.
  const cases: Array<{ name: string; query: Record<string, string>; error: string; setup?: () => Promise<unknown> }> = [
    { name: "tokens before any sign-in", query: { ...tokens, state: "made-up" }, error: STATE_MISMATCH },
    { name: "code before any sign-in", query: { code: "abc", state: "made-up" }, error: STATE_MISMATCH },
    {
      name: "tokens with another state",
      setup: () => api(b, "/api/halvo/authorize").then((r) => r.text()),
      query: { ...tokens, state: "x".repeat(43) },
      error: STATE_MISMATCH,
    },
    { name: "tokens without state", query: { ...tokens }, error: STATE_MISMATCH },
    { name: "code with another state", query: { code: "abc", state: "y".repeat(43) }, error: STATE_MISMATCH },
    { name: "code without state", query: { code: "abc" }, error: STATE_MISMATCH },
    { name: "neither code nor tokens", query: { state: "whatever" }, error: NO_CODE },
    { name: "only one of the two tokens", query: { access_token: "acct_x" }, error: NO_CODE },
    { name: "the account service's error", query: { error: "access_denied" }, error: "access_denied" },
  ];
  for (const c of cases) {
    await c.setup?.();
    for (const form of ["json", "redirect"] as const) {
      const q = new URLSearchParams(form === "json" ? { ...c.query, format: "json" } : c.query);
      const r = await fetch(`${b.url}/api/halvo/callback?${q}`, { redirect: "manual" });
      if (form === "json") {
        assert.equal(r.status, 200, c.name);
        assert.deepEqual(await r.json(), { success: false, error: c.error }, c.name);
      } else {
        assert.equal(r.status, 307, c.name);
        const location = r.headers.get("location")!;
        assertFailureRedirect(location, c.error, c.name);
        const page = await (await fetch(`${b.url}${location}`)).text();
        assert.ok(page.includes("Connection failed") && page.includes(c.error), c.name);
      }
    }
  }
  assert.equal((await cloud.requests({ path: "/api/oauth/token" })).length, 0);
  assert.equal((await json(b, "/api/halvo/status")).body.authenticated, false);
});

test("a failing token endpoint ends the sign-in with its status", async () => {
  const b = await startBackend();
  await cloud.script({ method: "POST", path: "/api/oauth/token", status: 500, body: { error: "server_error" }, times: 2 });
  const expected = "Token exchange failed: HTTP 500 (server_error)";
  const flow = await signIn(b);
  assertFailureRedirect(flow.location!, expected, "redirect form");
  // The interface's JSON form, with a code from a second sign-in.
  const { body } = await json(b, "/api/halvo/authorize", { headers: { Accept: "application/json" } });
  const back = new URL((await fetch(body.url, { redirect: "manual" })).headers.get("location")!);
  back.searchParams.set("format", "json");
  assert.deepEqual(await (await fetch(back)).json(), { success: false, error: expected });
  assert.equal((await json(b, "/api/halvo/status")).body.authenticated, false);
});

test("the account service's tokens in the callback sign in only the pending sign-in", async () => {
  const b = await startBackend();
  await cloud.svc("account", "POST", "config", { authorize_mode: "tokens" });
  const flow = await signIn(b);
  assert.equal(flow.location, "/api/halvo/connected?success=true");
  const status = await json(b, "/api/halvo/status");
  assert.equal(status.body.authenticated, true);
  assert.equal(status.body.user_id, USER_ID);
  // The same link again: the sign-in is no longer pending.
  const replay = await fetch(`${flow.callback}&format=json`);
  assert.deepEqual(await replay.json(), { success: false, error: STATE_MISMATCH });
  const config = await json(b, "/api/halvo/supabase-config");
});

test("the connected page shows the error text as text", async () => {
  const b = await startBackend();
  const ok = await fetch(`${b.url}/api/halvo/connected`);
  assert.equal(ok.status, 200);
  assert.match(ok.headers.get("content-type") ?? "", /text\/html/);
  const okPage = await ok.text();
  assert.ok(okPage.includes("Halvo account connected") && okPage.includes("You can close this window."));
  assert.ok(okPage.includes('type: "halvo_auth", success: true'));

  const nasty = `<img src=x onerror=alert(1)> & "quotes" 'too'`;
  const r = await fetch(`${b.url}/api/halvo/callback?error=${encodeURIComponent(nasty)}`, { redirect: "manual" });
  const page = await (await fetch(`${b.url}${r.headers.get("location")}`)).text();
  assert.ok(page.includes("Connection failed"));
  assert.ok(page.includes("&lt;img src=x onerror=alert(1)&gt; &amp; &quot;quotes&quot; &#x27;too&#x27;"), page);
  assert.ok(!page.includes("<img"));
  assert.ok(page.includes('type: "halvo_auth", success: false'));

  const unknown = await (await fetch(`${b.url}/api/halvo/connected?success=false`)).text();
  assert.ok(unknown.includes("Unknown error"));
});

test("an expiring database JWT is refreshed; a failed refresh attempt is retried", async () => {
  const b = await startBackend();
  await cloud.svc("auth", "POST", "config", { jwt_ttl: 120 }); // below the 300 s margin
  await signIn(b);
  // Work that follows the sign-in may already have refreshed the short-lived JWT; each read of
  // the configuration must refresh it again, as it stays under the margin.
  const tokenRefreshes = () => cloud.requests({ method: "POST", path: "/auth/v1/token" });
  const before = (await tokenRefreshes()).length;
  const first = (await json(b, "/api/halvo/supabase-config")).body.access_token;
  const afterFirst = (await tokenRefreshes()).length;
  assert.ok(afterFirst > before, `${afterFirst} refreshes after the first read`);
  const second = (await json(b, "/api/halvo/supabase-config")).body.access_token;
  const all = await tokenRefreshes();
  assert.ok(all.length > afterFirst, `${all.length} refreshes after the second read`);
  assert.ok(all.every((e) => e.status === 200), JSON.stringify(all.map((e) => e.status)));
  // Each refresh spent the refresh token that the one before it brought.
  const spent = all.map((e) => e.json.refresh_token);
  assert.equal(new Set(spent).size, spent.length);
  assert.ok(claims(second).exp >= claims(first).exp);

  // The fake's database accepts the refreshed JWT.
  const user = await fetch(`${cloudEnv.HALVO_SUPABASE_URL}/auth/v1/user`, {
    headers: { apikey: cloudEnv.HALVO_SUPABASE_ANON_KEY, authorization: `Bearer ${second}` },
  });
  assert.equal(user.status, 200);

  await cloud.svc("auth", "POST", "config", { jwt_ttl: 3600 });
  await cloud.script({ method: "POST", path: "/api/oauth/refresh-vexo", status: 503, body: { error: "unavailable" } });
  const forced = await json(b, "/api/halvo/force-refresh", { method: "POST" });
  assert.deepEqual(forced.body, { oauth: true, supabase: true });
  const accountRefreshes = await cloud.requests({ method: "POST", path: "/api/oauth/refresh-vexo" });
  assert.deepEqual(accountRefreshes.map((e) => e.status), [503, 200]);
  assert.equal((await json(b, "/api/halvo/status")).body.authenticated, true);
});

test("a refresh that keeps failing cools down instead of storming the cloud", async () => {
  const b = await startBackend();
  await cloud.svc("auth", "POST", "config", { jwt_ttl: -30 }); // issued already expired
  await signIn(b);
  // What the sign-in started in the background (the integrations' organisation read, with its
  // own refresh of the expired JWT) is done before the refusals begin and the count starts.
  assert.ok(await b.waitForIntegrationFetch(), b.output.slice(-3000));
  await cloud.quiet();
  const since = (await cloud.requests()).at(-1)!.seq;
  await cloud.script(
    { method: "POST", path: "/auth/v1/token", status: 500, body: { error_code: "unexpected_failure" }, times: 0 },
    { method: "POST", path: "/api/oauth/refresh-vexo", status: 500, body: { error: "server_error" }, times: 0 },
  );
  const burst = await Promise.all(Array.from({ length: 6 }, () => json(b, "/api/halvo/supabase-config")));
  for (const r of burst) assert.deepEqual(r, { status: 401, body: { detail: "No Supabase token" } });
  const log = (await cloud.requests()).map((e) => `${e.method} ${e.path} ${e.status} ${e.body}`).join("\n");
  assert.equal((await cloud.requests({ method: "POST", path: "/auth/v1/token", since })).length, 1, log);
  assert.equal((await cloud.requests({ method: "POST", path: "/api/oauth/refresh-vexo", since })).length, 1);
  assert.ok(await b.waitForOutput("All token refresh attempts failed, cooling down for 10s. Re-login required."));
});

test("a required second factor is reported and verified", async () => {
  const b = await startBackend();
  const factor = await cloud.svc("auth", "POST", "factor", { friendly_name: "Phone" });
  await signIn(b);
  const status = await json(b, "/api/halvo/mfa-status");
  assert.deepEqual(status.body, { needs_mfa: true, factors: [{ id: factor.id, friendly_name: "Phone" }] });

  const refusals: Array<[string, unknown, unknown]> = [
    ["no fields", {}, { success: false, error: "Missing factor_id or code" }],
    ["empty code", { factor_id: factor.id, code: "" }, { success: false, error: "Missing factor_id or code" }],
    ["wrong code", { factor_id: factor.id, code: "000000" }, { success: false }],
    ["unknown factor", { factor_id: "nope", code: "123456" }, { success: false }],
  ];
  for (const [name, body, expected] of refusals) {
    const r = await postJson(b, "/api/halvo/mfa-verify", body);
    assert.deepEqual(r, { status: 200, body: expected }, name);
  }
  const malformed = await api(b, "/api/halvo/mfa-verify", { method: "POST", headers: { "content-type": "application/json" }, body: "{" });
  assert.equal(malformed.status, 422);
  assert.equal((await json(b, "/api/halvo/mfa-status")).body.needs_mfa, true); // nothing lost

  const ok = await postJson(b, "/api/halvo/mfa-verify", { factor_id: factor.id, code: "123456" });
  assert.deepEqual(ok.body, { success: true });
  const before = (await cloud.requests({ path: "/auth/v1/user" })).length;
  assert.deepEqual((await json(b, "/api/halvo/mfa-status")).body, { needs_mfa: false, factors: [] });
  assert.equal((await cloud.requests({ path: "/auth/v1/user" })).length, before); // no cloud call at aal2
  const jwt = (await json(b, "/api/halvo/supabase-config")).body.access_token;
  assert.equal(claims(jwt).aal, "aal2");

  // The raised session survives a restart.
  const again = await restart(b);
  assert.deepEqual((await json(again, "/api/halvo/mfa-status")).body, { needs_mfa: false, factors: [] });
});

test("disconnect signs out for good", async () => {
  const b = await startBackend();
  await signIn(b);
  assert.deepEqual((await json(b, "/api/halvo/disconnect", { method: "POST" })).body, { success: true });
  const status = (await json(b, "/api/halvo/status")).body;
  assert.equal(status.authenticated, false);
  assert.equal(status.has_supabase_token, false);
  assert.equal(status.user_id, null);
  assert.equal(status.orbek_chat_url, null);
  assert.equal(status.tunnel.task_alive, false);
  assert.deepEqual(await json(b, "/api/halvo/supabase-config"), { status: 401, body: { detail: "Not authenticated" } });
  // What the sign-in started in the background (the integrations' organisation read) may still
  // reach the cloud: the count settles before nothing more may go out.
  assert.ok(await b.waitForIntegrationFetch(), b.output.slice(-3000));
  await cloud.quiet();
  const seen = (await cloud.requests()).length;
  assert.deepEqual((await json(b, "/api/halvo/force-refresh", { method: "POST" })).body, { oauth: false, supabase: false });
  assert.deepEqual((await json(b, "/api/halvo/mfa-status")).body, { needs_mfa: false, factors: [] });
  assert.equal((await cloud.requests()).length, seen); // no cloud request while signed out
  const again = await restart(b);
  assert.equal((await json(again, "/api/halvo/status")).body.authenticated, false);
});

test("without a client id the sign-in is not offered", async () => {
  const b = await startBackend({ env: { HALVO_CLIENT_ID: "" } });
  assert.deepEqual(await json(b, "/api/halvo/authorize", { headers: { Accept: "application/json" } }), {
    status: 200,
    body: { error: "Halvo client ID not configured" },
  });
  assert.equal((await json(b, "/api/halvo/status")).body.configured, false);
});

test("a sign-in against an account service that cannot be reached says where and why", async () => {
  const server = createServer();
  await new Promise<void>((ok) => server.listen(0, "127.0.0.2", ok));
  const port = (server.address() as AddressInfo).port;
  await new Promise<void>((ok) => server.close(() => ok()));
  const b = await startBackend({ env: { HALVO_OAUTH_URL: `http://127.0.0.2:${port}` } });
  const reason = "connect failed: Connection refused";
  assert.deepEqual(await json(b, "/api/halvo/authorize", { headers: { Accept: "application/json" } }), {
    status: 200,
    body: {
      error: `Can't reach the Halvo cloud at 127.0.0.2:${port}: ${reason}`,
      error_code: "cloud_unreachable",
      host: `127.0.0.2:${port}`,
      reason,
    },
  });
  // A plain browser is still sent on its way: it shows the failure itself.
  const plain = await api(b, "/api/halvo/authorize");
  assert.equal(plain.status, 307);
  assert.ok(plain.headers.get("location")!.startsWith(`http://127.0.0.2:${port}/oauth-vexo?`));
});

test("an account service that answers at all, even with an error, is reachable", async () => {
  const b = await startBackend();
  await cloud.script({ method: "GET", path: "/", status: 503, body: { detail: "down for maintenance" } });
  const { body } = await json(b, "/api/halvo/authorize", { headers: { Accept: "application/json" } });
  parseAuthorizeUrl(b, body.url);
  // Dropped twice: a kept-alive connection that fails is tried once more on a new one.
  await cloud.script({ method: "GET", path: "/", action: "drop", times: 2 });
  const dropped = await json(b, "/api/halvo/authorize", { headers: { Accept: "application/json" } });
  assert.equal(dropped.body.error_code, "cloud_unreachable");
  assert.match(dropped.body.error, /^Can't reach the Halvo cloud at 127\.0\.0\.2:\d+: .+/);
});

test("no token, code, verifier or refresh token reaches the backend's output", async () => {
  const b = await startBackend();
  const seen: string[] = [];
  const keep = async () => {
    for (const v of await issuedSecrets()) seen.push(v);
  };
  // Code flow with a second factor, a short-lived JWT and its refreshes.
  const factor = await cloud.svc("auth", "POST", "factor", { friendly_name: "Phone" });
  await cloud.svc("auth", "POST", "config", { jwt_ttl: 120 });
  await signIn(b);
  seen.push((await json(b, "/api/halvo/supabase-config")).body.access_token);
  await postJson(b, "/api/halvo/mfa-verify", { factor_id: factor.id, code: "000000" });
  await postJson(b, "/api/halvo/mfa-verify", { factor_id: factor.id, code: "123456" });
  seen.push((await json(b, "/api/halvo/supabase-config")).body.access_token);
  await json(b, "/api/halvo/force-refresh", { method: "POST" });
  // Refreshes that fail, then the cool-down.
  await cloud.script(
    { method: "POST", path: "/auth/v1/token", status: 400, body: { error_code: "refresh_token_already_used" } },
    { method: "POST", path: "/api/oauth/refresh-vexo", status: 401, body: { error: "invalid_token" } },
  );
  await json(b, "/api/halvo/supabase-config");
  await keep();
  // The token form, then sign-out.
  await cloud.reset();
  await cloud.svc("account", "POST", "config", { authorize_mode: "tokens" });
  await signIn(b);
  seen.push((await json(b, "/api/halvo/supabase-config")).body.access_token);
  await json(b, "/api/halvo/disconnect", { method: "POST" });
  await keep();
  await b.stop();
  await assertNoSecretsIn(b, seen);
});
