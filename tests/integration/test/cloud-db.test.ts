// The cloud-database routes under /api/halvo through the real backend against the fake cloud:
// profile, picture, integrations, credits, account memory and organisations; the resolution of
// the active organisation; a 401 in the middle of a session; every route's error replies.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { Backend } from "../lib/backend.ts";
import { FakeCloud } from "../../fakes/cloud/client.ts";

const TOKEN = "d".repeat(32) + "0123456789abcdef0123456789abcdef";
const USER = "11111111-1111-4111-8111-111111111111";
const OTHER = "66666666-6666-4666-8666-666666666666";
const NOT_CONNECTED = "Halvo not connected";

let cloud: FakeCloud;
let cloudEnv: Record<string, string>;
let backend: Backend;

before(async () => {
  cloud = await FakeCloud.start({ db: true });
  const cfg = await cloud.config();
  // The second loop-back address keeps the backend in its normal (not local-database) mode.
  const base = cfg.remote_base_url ?? cfg.base_url;
  cloudEnv = {};
  for (const [k, v] of Object.entries(cfg.env)) cloudEnv[k] = v.replace(cfg.base_url, base);
  cloudEnv.ORBEK_TUNNEL_URL = "";
  backend = await startBackend();
});
after(async () => {
  await backend?.stop();
  backend?.cleanup();
  await cloud.stop();
});
beforeEach(async () => {
  await cloud.reset();
  await call("POST", "/api/halvo/disconnect");
});

async function startBackend(dataDir?: string): Promise<Backend> {
  return Backend.start({ token: TOKEN, dataDir, env: { ...cloudEnv, HALVO_LOG_LEVEL: "debug" } });
}

interface Reply {
  status: number;
  body: any;
}

async function call(method: string, path: string, body?: unknown, init: RequestInit = {}): Promise<Reply> {
  const headers = new Headers(init.headers);
  headers.set("X-Halvo-Zadaz-Token", TOKEN);
  if (body !== undefined && !(body instanceof FormData)) headers.set("content-type", "application/json");
  const r = await fetch(`${backend.url}${path}`, {
    ...init,
    method,
    headers,
    body: body === undefined ? init.body : body instanceof FormData ? body : JSON.stringify(body),
    redirect: "manual",
  });
  const text = await r.text();
  return { status: r.status, body: text ? JSON.parse(text) : undefined };
}

// Signs the backend in through the real flow: authorise, the fake's page, the callback.
async function signIn() {
  const { body } = await call("GET", "/api/halvo/authorize", undefined, { headers: { Accept: "application/json" } });
  const page = await fetch(body.url, { redirect: "manual" });
  assert.equal(page.status, 302);
  const done = await fetch(page.headers.get("location")!, { redirect: "manual" });
  assert.equal(done.headers.get("location"), "/api/halvo/connected?success=true");
}

async function personal(extra: Record<string, unknown> = {}): Promise<string> {
  const [row] = await cloud.insert("accounts", {
    name: "Ada Lovelace",
    email: "ada@example.test",
    is_personal_account: true,
    primary_owner_user_id: USER,
    slug: "ada",
    ...extra,
  });
  return row.id;
}

async function team(name: string, opts: { owner?: string; member?: string; extra?: Record<string, unknown> } = {}): Promise<string> {
  const owner = opts.owner ?? USER;
  const member = opts.member ?? USER;
  const [row] = await cloud.insert("accounts", { name, slug: `${name}-slug`, is_personal_account: false, primary_owner_user_id: owner, ...opts.extra });
  await cloud.insert("accounts_memberships", { account_id: row.id, user_id: member, account_role: member === owner ? "owner" : "member" });
  return row.id;
}

async function account(id: string): Promise<any> {
  return (await cloud.rows("accounts")).find((r) => r.id === id);
}

function imageForm(type: string, name: string, bytes: Uint8Array = new Uint8Array([0x89, 0x50, 0x4e, 0x47])): FormData {
  const form = new FormData();
  form.append("file", new Blob([bytes], { type }), name);
  return form;
}

async function current(): Promise<string | null> {
  return (await call("GET", "/api/halvo/organisations/current")).body.active_org_id;
}

// ---------------------------------------------------------------------------------------------

test("signed out: every route answers as the cloud-database client is not available", async () => {
  const unavailable: Array<[string, string, unknown?]> = [
    ["GET", "/api/halvo/profile"],
    ["PATCH", "/api/halvo/profile", { first_name: "A" }],
    ["DELETE", "/api/halvo/profile/image"],
    ["GET", "/api/halvo/credits"],
    ["GET", "/api/halvo/account-memory"],
    ["PUT", "/api/halvo/account-memory", {}],
    ["POST", "/api/halvo/organisations/create", { name: "Team" }],
    ["POST", "/api/halvo/organisations/switch", { org_id: "x" }],
    ["PATCH", "/api/halvo/organisation", { name: "x" }],
    ["PATCH", "/api/halvo/organisation/color", { primary: "#000", primaryForeground: "#fff" }],
    ["DELETE", "/api/halvo/organisation/image"],
    ["DELETE", "/api/halvo/organisation"],
    ["POST", "/api/halvo/organisation/leave"],
  ];
  for (const [method, path, body] of unavailable) {
    const r = await call(method, path, body);
    assert.deepEqual(r, { status: 503, body: { detail: NOT_CONNECTED } }, `${method} ${path}`);
  }
  for (const path of ["/api/halvo/profile/image", "/api/halvo/organisation/image"]) {
    const r = await call("POST", path, imageForm("image/png", "a.png"));
    assert.deepEqual(r, { status: 503, body: { detail: NOT_CONNECTED } }, path);
  }
  const answers: Array<[string, unknown]> = [
    ["/api/halvo/integrations", { integrations: [], connected: false, manage_url: null }],
    ["/api/halvo/organisation", { organisation: null, connected: false }],
    ["/api/halvo/organisations", { organisations: [], active_org_id: null, personal_account: null, connected: false }],
    ["/api/halvo/organisations/current", { active_org_id: null }],
  ];
  for (const [path, expected] of answers) assert.deepEqual(await call("GET", path), { status: 200, body: expected }, path);
  const db = await cloud.requests({ service: "rest" });
  assert.equal(db.length, 0, "no database request while signed out");
});

test("error replies of the routes, and bad input changes nothing", async () => {
  await signIn();
  // No personal account, no team yet.
  const before: Array<[string, string, unknown, number, string]> = [
    ["GET", "/api/halvo/profile", undefined, 404, "Profile not found"],
    ["PATCH", "/api/halvo/profile", { email: "only@x.test" }, 404, "Profile not found or update not permitted"],
    ["PATCH", "/api/halvo/organisation", { name: "x" }, 404, "No organisation found"],
    ["PATCH", "/api/halvo/organisation/color", { primary: "#000", primaryForeground: "#fff" }, 404, "No organisation found"],
    ["DELETE", "/api/halvo/organisation/image", undefined, 404, "No organisation found"],
    ["DELETE", "/api/halvo/organisation", undefined, 404, "No organisation found"],
    ["POST", "/api/halvo/organisation/leave", undefined, 404, "No organisation found"],
    ["POST", "/api/halvo/organisations/switch", { org_id: OTHER }, 400, `User is not a member of org ${OTHER}`],
  ];
  for (const [method, path, body, status, detail] of before) {
    assert.deepEqual(await call(method, path, body), { status, body: { detail } }, `${method} ${path}`);
  }
  assert.deepEqual(await call("POST", "/api/halvo/organisation/image", imageForm("image/png", "a.png")), {
    status: 404,
    body: { detail: "No organisation found" },
  });

  const me = await personal();
  const t = await team("crew");
  const unchanged = async () => {
    const a = await account(me);
    const b = await account(t);
    return JSON.stringify([a.name, a.first_name, a.last_name, a.picture_url, b.name, b.theme, b.picture_url]);
  };
  const snapshot = await unchanged();
  const since = (await cloud.requests()).at(-1)!.seq;
  const refused: Array<[string, string, unknown, number, string | undefined]> = [
    ["PATCH", "/api/halvo/profile", {}, 400, "No fields to update"],
    ["PATCH", "/api/halvo/profile", { first_name: null, last_name: null }, 400, "No fields to update"],
    ["PATCH", "/api/halvo/organisation", {}, 400, "No fields to update"],
    ["PATCH", "/api/halvo/profile", { first_name: 5 }, 422, undefined],
    ["PATCH", "/api/halvo/organisation/color", { primary: "#000" }, 422, undefined],
    ["POST", "/api/halvo/organisations/create", {}, 422, undefined],
    ["POST", "/api/halvo/organisations/switch", { org_id: 7 }, 422, undefined],
    ["PUT", "/api/halvo/account-memory", { profile: { bio: 3 } }, 422, undefined],
    ["PUT", "/api/halvo/account-memory", { company: "acme" }, 422, undefined],
  ];
  for (const [method, path, body, status, detail] of refused) {
    const r = await call(method, path, body);
    assert.equal(r.status, status, `${method} ${path} ${JSON.stringify(body)}`);
    if (detail) assert.deepEqual(r.body, { detail });
    else assert.ok(Array.isArray(r.body.detail) && r.body.detail.length > 0, JSON.stringify(r.body));
  }
  const memoryLoc = (await call("PUT", "/api/halvo/account-memory", { profile: { bio: 3 } })).body.detail[0].loc;
  assert.deepEqual(memoryLoc, ["body", "profile", "bio"]);

  // Uploads: a form with a file part `file`, an image type, a bounded size.
  for (const path of ["/api/halvo/profile/image", "/api/halvo/organisation/image"]) {
    const noFile = new FormData();
    noFile.append("other", "x");
    const missing = await call("POST", path, noFile);
    assert.equal(missing.status, 422, path);
    assert.deepEqual(missing.body.detail[0].loc, ["body", "file"]);
    assert.deepEqual(await call("POST", path, imageForm("text/html", "x.png")), { status: 400, body: { detail: "File must be an image" } });
    const big = await call("POST", path, imageForm("image/png", "big.png", new Uint8Array(10 * 1024 * 1024 + 1)));
    assert.deepEqual(big, { status: 413, body: { detail: "Image too large (max 10 MB)" } });
    const notForm = await call("POST", path, { file: "x" });
    assert.equal(notForm.status, 400, path);
  }
  assert.equal(await unchanged(), snapshot);
  assert.equal((await cloud.requests({ service: "rest", method: "PATCH", since })).length, 0);
  assert.equal((await cloud.requests({ service: "rest", path_prefix: "/storage/", since })).length, 0);

  // The cloud failing: 502 with the route's text.
  const failing: Array<[string, string, unknown, string, string]> = [
    ["GET", "/api/halvo/profile", undefined, "/rest/v1/accounts", "Failed to fetch profile"],
    ["PATCH", "/api/halvo/profile", { last_name: "X" }, "/rest/v1/accounts", "Failed to update profile"],
    ["GET", "/api/halvo/account-memory", undefined, "/rest/v1/accounts_settings", "Failed to fetch account memory"],
    ["PUT", "/api/halvo/account-memory", {}, "/rest/v1/accounts_settings", "Failed to update account memory"],
  ];
  for (const [method, path, body, dbPath, detail] of failing) {
    await cloud.script({ method: method === "PUT" ? "POST" : method, path: dbPath, status: 500, body: { message: "down" } });
    assert.deepEqual(await call(method, path, body), { status: 502, body: { detail } }, `${method} ${path}`);
  }
  await cloud.script(
    { path: "/rest/v1/rpc/get_credits_information", status: 500, body: { message: "down" } },
    { path: "/api/oauth/credits", status: 503, body: { error: "down" } },
  );
  assert.deepEqual(await call("GET", "/api/halvo/credits"), { status: 502, body: { detail: "Failed to fetch credits" } });
  await cloud.script({ path: "/rest/v1/rpc/create_team_account", status: 400, body: { message: "name taken" } });
  const create = await call("POST", "/api/halvo/organisations/create", { name: "crew" });
  assert.equal(create.status, 500);
  assert.match(create.body.detail, /HTTP 400 \(name taken\)/);
  assert.equal(await unchanged(), snapshot);
});

test("a 401 in the middle of a session: one refresh and one retry; a persistent 401 heals itself", async () => {
  const fetches = backend.integrationFetches();
  await signIn();
  await personal();
  assert.equal((await call("GET", "/api/halvo/profile")).status, 200);
  // What the sign-in started in the background (the integrations' organisation read) must not
  // take the scripted refusal meant for the profile's read.
  assert.ok(await backend.waitForIntegrationFetch(fetches), backend.output.slice(-3000));
  await cloud.quiet();

  await cloud.script({ method: "GET", path: "/rest/v1/accounts", status: 401, body: { message: "JWT expired" } });
  const since = (await cloud.requests()).at(-1)!.seq;
  const r = await call("GET", "/api/halvo/profile");
  assert.equal(r.status, 200);
  assert.equal(r.body.first_name, "Ada");
  assert.equal((await cloud.requests({ path: "/rest/v1/accounts", since })).length, 2);
  assert.equal((await cloud.requests({ path: "/auth/v1/token", since })).length, 1);
  assert.equal((await cloud.requests({ path: "/api/oauth/refresh-vexo", since })).length, 0);

  // Refused twice (the first try and the retry after the refresh): the tokens are dropped and
  // one forced refresh brings a new session; the next request works again.
  const jwtBefore = (await call("GET", "/api/halvo/supabase-config")).body.access_token;
  await cloud.script({ method: "GET", path: "/rest/v1/accounts", status: 401, times: 2, body: { message: "JWT invalid" } });
  const since2 = (await cloud.requests()).at(-1)!.seq;
  assert.deepEqual(await call("GET", "/api/halvo/profile"), { status: 502, body: { detail: "Failed to fetch profile" } });
  assert.equal((await cloud.requests({ path: "/api/oauth/refresh-vexo", since: since2 })).length, 1);
  assert.ok(await backend.waitForOutput("Supabase JWT invalid after refresh attempt"), backend.output.slice(-2000));
  const status = (await call("GET", "/api/halvo/status")).body;
  assert.equal(status.authenticated, true);
  assert.equal(status.has_supabase_token, true);
  const jwtAfter = (await call("GET", "/api/halvo/supabase-config")).body.access_token;
  assert.notEqual(jwtAfter, jwtBefore);
  assert.equal((await call("GET", "/api/halvo/profile")).status, 200);
  assert.ok(!backend.output.includes(jwtBefore) && !backend.output.includes(jwtAfter), "no JWT in the log");
});

test("the active organisation: stored choice, first team, personal account, switch, leave, delete", async () => {
  await signIn();
  const me = await personal();
  // No team: the personal account.
  assert.equal(await current(), me);
  const a = await team("alpha");
  const b = await team("beta", { owner: OTHER });
  // Teams come in account id order; the first is the default.
  const [first, second] = [a, b].sort();
  await call("POST", "/api/halvo/disconnect");
  await signIn();
  assert.equal(await current(), first);
  assert.deepEqual(await call("POST", "/api/halvo/organisations/switch", { org_id: second }), {
    status: 200,
    body: { ok: true, active_org_id: second },
  });
  assert.equal(await current(), second);
  const list = (await call("GET", "/api/halvo/organisations")).body;
  assert.equal(list.active_org_id, second);
  const row = (id: string) => (id === a ? [a, "alpha", "owner", "alpha-slug"] : [b, "beta", "member", "beta-slug"]);
  assert.deepEqual(
    list.organisations.map((o: any) => [o.id, o.name, o.role, o.slug]),
    [row(first), row(second)],
  );
  assert.deepEqual(list.personal_account, { id: me, name: "Ada Lovelace", email: "ada@example.test", picture_url: null });
  assert.equal(list.connected, true);

  // The stored choice survives a sign-out while the user still belongs to it...
  await call("POST", "/api/halvo/disconnect");
  await signIn();
  assert.equal(await current(), second);
  // ...and is ignored once they have left that team.
  await cloud.sql("DELETE FROM accounts_memberships WHERE account_id = $1", [second]);
  await call("POST", "/api/halvo/disconnect");
  await signIn();
  assert.equal(await current(), first);

  // Switching to the personal account is accepted; the managed team is then the first team.
  assert.equal((await call("POST", "/api/halvo/organisations/switch", { org_id: me })).status, 200);
  assert.equal(await current(), me);
  assert.equal((await call("GET", "/api/halvo/organisation")).body.organisation.id, first);

  // Leaving the active team: the next resolution takes the first remaining team.
  const c = await team("gamma", { owner: OTHER });
  assert.equal((await call("POST", "/api/halvo/organisations/switch", { org_id: c })).status, 200);
  assert.equal((await call("GET", "/api/halvo/organisation")).body.organisation.id, c);
  assert.deepEqual(await call("POST", "/api/halvo/organisation/leave"), { status: 200, body: { ok: true } });
  assert.equal(await current(), first);
  assert.ok(await account(c), "leaving keeps the team");

  // Deleting the managed team the user owns: the first remaining team is active again.
  const owned = await team("owned");
  assert.equal((await call("POST", "/api/halvo/organisations/switch", { org_id: owned })).status, 200);
  assert.deepEqual(await call("DELETE", "/api/halvo/organisation"), { status: 200, body: { ok: true } });
  assert.equal(await account(owned), undefined);
  assert.equal(await current(), first);

  // Leaving the last team: the personal account.
  assert.deepEqual(await call("POST", "/api/halvo/organisation/leave"), { status: 200, body: { ok: true } });
  assert.equal(await current(), me);

  // A team the user does not own cannot be deleted; the route still answers ok.
  const d = await team("delta", { owner: OTHER });
  assert.equal((await call("POST", "/api/halvo/organisations/switch", { org_id: d })).status, 200);
  assert.deepEqual(await call("DELETE", "/api/halvo/organisation"), { status: 200, body: { ok: true } });
  assert.ok(await account(d));

  // Creating a team does not make it active.
  const active = await current();
  const made = await call("POST", "/api/halvo/organisations/create", { name: "New Crew" });
  assert.equal(made.status, 200);
  assert.equal(made.body.ok, true);
  assert.equal(made.body.data.name, "New Crew");
  assert.notEqual(made.body.data.id, active);
  assert.equal(await current(), active);
});

test("managing the team on display: rename, colours, logo", async () => {
  await signIn();
  await personal();
  const a = await team("alpha");
  const b = await team("beta");
  const [first, other] = [a, b].sort();
  const slug = first === a ? "alpha-slug" : "beta-slug";
  // The personal account is active by choice: the first team is managed.
  await call("POST", "/api/halvo/organisations/switch", { org_id: (await call("GET", "/api/halvo/organisations")).body.personal_account.id });
  const renamed = await call("PATCH", "/api/halvo/organisation", { name: "Renamed, Inc." });
  assert.equal(renamed.status, 200);
  assert.equal(renamed.body[0].id, first);
  assert.equal((await account(first)).name, "Renamed, Inc.");
  assert.notEqual((await account(other)).name, "Renamed, Inc.");

  const color = await call("PATCH", "/api/halvo/organisation/color", { primary: "#102030", primaryForeground: "#ffffff" });
  assert.equal(color.status, 200);
  assert.deepEqual((await account(first)).theme, { primary: "#102030", primaryForeground: "#ffffff" });
  assert.equal((await account(other)).theme, null);
  const shown = (await call("GET", "/api/halvo/organisation")).body;
  assert.deepEqual(shown, {
    organisation: { id: first, name: "Renamed, Inc.", slug, picture_url: null, role: "owner", primary_owner_user_id: USER, theme: { primary: "#102030", primaryForeground: "#ffffff" } },
    connected: true,
  });

  // The upload's type and a cleaned extension; the type defaults to image/png.
  const logo = await call("POST", "/api/halvo/organisation/image", imageForm("image/svg+xml", "../logo.S-V/G"));
  assert.equal(logo.status, 200);
  assert.match(logo.body.picture_url, new RegExp(`/storage/v1/object/public/account_image/${first}/[0-9a-f]{32}\\.svg$`));
  const stored = await cloud.requests({ service: "rest", method: "POST", path_prefix: "/storage/" });
  assert.equal(stored.at(-1)!.headers["content-type"], "image/svg+xml");
  assert.equal((await account(first)).picture_url, logo.body.picture_url);
  const anon = { headers: { apikey: cloudEnv.HALVO_SUPABASE_ANON_KEY } };
  const fetched = await fetch(logo.body.picture_url, anon);
  assert.equal(fetched.status, 200);
  assert.equal(fetched.headers.get("content-type"), "image/svg+xml");
  assert.deepEqual(await call("DELETE", "/api/halvo/organisation/image"), { status: 200, body: { ok: true } });
  assert.equal((await account(first)).picture_url, null);
  assert.equal((await fetch(logo.body.picture_url, anon)).status, 404);
  // No picture: ok at once, no storage request.
  const before = (await cloud.requests({ path_prefix: "/storage/" })).length;
  assert.deepEqual(await call("DELETE", "/api/halvo/organisation/image"), { status: 200, body: { ok: true } });
  assert.equal((await cloud.requests({ path_prefix: "/storage/" })).length, before);
  // A part without a type (a browser always sends one; a hand-made form may not).
  const boundary = "----untyped";
  const raw = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="noext"\r\n\r\nPNGDATA\r\n--${boundary}--\r\n`;
  const untyped = await call("POST", "/api/halvo/organisation/image", undefined, {
    body: raw,
    headers: { "content-type": `multipart/form-data; boundary=${boundary}` },
  });
  assert.equal(untyped.status, 200);
  assert.match(untyped.body.picture_url, /\.png$/);
});

test("profile: name split, update rebuilding the full name, picture", async () => {
  await signIn();
  const me = await personal({ name: "Grace", email: null });
  // A single word and no first or last name: the word is the first name; the e-mail is the
  // signed-in one when the account has none.
  assert.deepEqual(await call("GET", "/api/halvo/profile"), {
    status: 200,
    body: { first_name: "Grace", last_name: null, email: "tester@example.test", picture_url: null },
  });
  await cloud.sql("UPDATE accounts SET name = 'Grace Brewster Hopper' WHERE id = $1", [me]);
  assert.deepEqual((await call("GET", "/api/halvo/profile")).body, {
    first_name: "Grace",
    last_name: "Brewster Hopper",
    email: "tester@example.test",
    picture_url: null,
  });
  await cloud.sql("UPDATE accounts SET first_name = 'Grace', last_name = NULL WHERE id = $1", [me]);
  // Only the last name: the full name is rebuilt from the stored first name; the e-mail is
  // never written.
  const updated = await call("PATCH", "/api/halvo/profile", { last_name: "Hopper", email: "new@x.test" });
  assert.deepEqual(updated, { status: 200, body: { first_name: "Grace", last_name: "Hopper", email: "tester@example.test", picture_url: null } });
  const row = await account(me);
  assert.equal(row.name, "Grace Hopper");
  assert.equal(row.email, null);
  const patch = (await cloud.requests({ service: "rest", method: "PATCH" })).at(-1)!;
  assert.deepEqual(patch.json, { last_name: "Hopper", name: "Grace Hopper" });

  const up = await call("POST", "/api/halvo/profile/image", imageForm("image/jpeg", "Me.JPEG"));
  assert.equal(up.status, 200);
  assert.match(up.body.picture_url, new RegExp(`/account_image/${me}/[0-9a-f]{32}\\.jpeg$`));
  assert.equal((await call("GET", "/api/halvo/profile")).body.picture_url, up.body.picture_url);
  assert.deepEqual(await call("DELETE", "/api/halvo/profile/image"), { status: 200, body: { ok: true } });
  assert.equal((await account(me)).picture_url, null);
  assert.deepEqual(await call("DELETE", "/api/halvo/profile/image"), { status: 200, body: { ok: true } });
});

test("integrations: offered tools with their connection state, or the built-in list", async () => {
  await signIn();
  const org = await team("crew");
  // Nothing offered: the built-in services in order, none connected.
  const builtin = (await call("GET", "/api/halvo/integrations")).body;
  assert.equal(builtin.connected, true);
  assert.equal(builtin.manage_url, `${cloudEnv.HALVO_OAUTH_URL}/home/settings/personal/integrations`);
  assert.equal(builtin.integrations.length, 26);
  assert.deepEqual(builtin.integrations[2], { service: "x", label: "X (Twitter)", connected: false, active: false, display_name: null, icon_color: "#1DA1F2", image_url: null });
  assert.equal(builtin.integrations[25].label, "PostHog");

  await cloud.insert("app_chat_generic_tools", [
    { name: "slack", image_url: "https://img.test/slack.png" },
    { name: "google_drive" },
    { name: "hubspot" },
    { name: "notion" },
    { name: "retired", active: false },
  ]);
  await cloud.insert("accounts_org_settings", {
    user_id: USER,
    org_id: org,
    integration_credentials: {
      slack: { access_token: "xoxb", active: true, team_name: "Crew HQ" },
      hubspot: { api_key: "k", active: false, username: "hub" },
      notion: { active: true },
      google_drive: "not a map",
    },
  });
  const list = (await call("GET", "/api/halvo/integrations")).body.integrations;
  assert.deepEqual(list, [
    { service: "google_drive", label: "Google Drive", connected: false, active: false, display_name: null, icon_color: "#666666", image_url: null },
    { service: "hubspot", label: "HubSpot", connected: true, active: false, display_name: "hub", icon_color: "#FF7A59", image_url: null },
    { service: "notion", label: "Notion", connected: true, active: true, display_name: null, icon_color: "#000000", image_url: null },
    { service: "slack", label: "Slack", connected: true, active: true, display_name: "Crew HQ", icon_color: "#4A154B", image_url: "https://img.test/slack.png" },
  ]);
  // A failing read of the offered tools counts as none offered.
  await cloud.script({ path: "/rest/v1/app_chat_generic_tools", status: 500, body: { message: "down" } });
  assert.equal((await call("GET", "/api/halvo/integrations")).body.integrations.length, 26);
});

test("credits and account memory", async () => {
  await signIn();
  const org = await team("crew");
  await cloud.insert("credits_information", { org_uuid: org, info: { balance: 12, plan: "team" } });
  assert.deepEqual(await call("GET", "/api/halvo/credits"), { status: 200, body: { credits: { balance: 12, plan: "team" } } });
  // The RPC failing: the account service's credits as they come.
  await cloud.svc("account", "POST", "config", { credits: { remaining: 3 } });
  await cloud.script({ path: "/rest/v1/rpc/get_credits_information", status: 500, body: { message: "down" } });
  assert.deepEqual(await call("GET", "/api/halvo/credits"), { status: 200, body: { remaining: 3 } });

  const empty = {
    profile: { first_name: null, last_name: null, email: null, phone: null, title: null, bio: null, birthday: null, location: null, address: null },
    company: { name: null, about: null, address: null, website: null, industry: null, tax_information: null },
    preferences: { emojis: null, length: null, weekly_chat: null, instructions: null },
  };
  assert.deepEqual(await call("GET", "/api/halvo/account-memory"), { status: 200, body: empty });
  const full = {
    profile: { ...empty.profile, first_name: "Ada", bio: "Maths" },
    company: { ...empty.company, name: "Engines Ltd" },
    preferences: { ...empty.preferences, length: "short" },
  };
  assert.deepEqual(await call("PUT", "/api/halvo/account-memory", full), { status: 200, body: full });
  assert.deepEqual((await call("GET", "/api/halvo/account-memory")).body, full);
  // Only preferences: the stored profile and company fields are cleared; unknown fields dropped.
  const partial = { preferences: { emojis: "none", unknown: "x" } };
  assert.deepEqual(await call("PUT", "/api/halvo/account-memory", partial), { status: 200, body: partial });
  const stored = (await cloud.rows("accounts_settings"))[0].memory;
  assert.deepEqual(stored, { ...empty, preferences: { ...empty.preferences, emojis: "none" } });
  await cloud.sql("UPDATE accounts_settings SET memory = $1", [JSON.stringify({ profile: { bio: "b", extra: 1 }, other: {} })]);
  assert.deepEqual((await call("GET", "/api/halvo/account-memory")).body, { ...empty, profile: { ...empty.profile, bio: "b" } });
});

test("a restart while signed in: the worker settings row is made and the organisation resolved", async () => {
  await personal();
  const org = await team("Acme");
  await signIn();
  const dir = backend.dataDir;
  await backend.stop();
  backend = await startBackend(dir);
  backend.ownsDataDir = true;
  const deadline = Date.now() + 20000;
  while (!backend.output.includes("Orbek proxy available:") && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(await backend.waitForOutput(`Halvo org_id resolved: ${org}`), backend.output);
  assert.ok(await backend.waitForOutput("Orbek proxy available: true"), backend.output);
  const rows = (await cloud.rows("workers_settings")).filter((r) => r.worker_id === USER);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].org_id, org);
});
