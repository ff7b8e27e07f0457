import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";
import { ME, OTHER, PERSONAL, TEAM, seedAccounts, useFake } from "./support.ts";

const t = useFake({ db: true });

let anon = "";
beforeEach(async () => {
  anon ||= (await t.fake.config()).anon_key;
});

const seed = () => seedAccounts(t.fake);

async function api(method: string, path: string, opts: { body?: unknown; prefer?: string; token?: string | null } = {}) {
  const token = opts.token === undefined ? (await t.fake.session()).access_token : opts.token;
  const headers: Record<string, string> = { apikey: anon, "content-type": "application/json", prefer: opts.prefer ?? "return=representation" };
  if (token) headers.authorization = `Bearer ${token}`;
  const r = await fetch(`${t.base}${path}`, { method, headers, body: opts.body === undefined ? undefined : JSON.stringify(opts.body) });
  const text = await r.text();
  return { status: r.status, range: r.headers.get("content-range"), body: text ? JSON.parse(text) : undefined };
}

test("embedded !inner filter with row-level security: a user sees their own team organisations only", async () => {
  await seed();
  const r = await api("GET", "/rest/v1/accounts_memberships?select=account_id,account_role,accounts!inner(id,name,slug)&accounts.is_personal_account=eq.false");
  assert.equal(r.status, 200);
  assert.deepEqual(r.body, [{ account_id: TEAM, account_role: "owner", accounts: { id: TEAM, name: "Team", slug: "team" } }]);
  await t.fake.svc("auth", "POST", "user", { id: OTHER, email: "other@example.test", username: "other" });
  const other = await api("GET", "/rest/v1/accounts?select=slug&order=slug", { token: (await t.fake.session({ user_id: OTHER })).access_token });
  assert.deepEqual(other.body, [{ slug: "foreign" }]);
  const mine = await api("GET", "/rest/v1/accounts?select=slug&order=slug");
  assert.deepEqual(mine.body, [{ slug: "me" }, { slug: "team" }]);
});

test("filters with quoted values match literally and add no condition", async () => {
  await t.fake.insert("app_mail_contact", [
    { user_id: ME, name: "Smith, Jo (ACME)", email: "a@x" },
    { user_id: ME, name: "Doe", email: 'say "hi"' },
    { user_id: ME, name: "Roe", email: null },
    { user_id: OTHER, name: "Smith, Jo (ACME)", email: "theirs" },
  ]);
  const cases: Array<[string, string[]]> = [
    [`or=(name.ilike."*h, Jo (*",email.ilike."*zz*")`, ["Smith, Jo (ACME)"]],
    [`or=(name.ilike."*,email.eq.Doe*")`, []],
    [`email=ilike.*"hi"*`, ["Doe"]],
    [`name=in.("Smith, Jo (ACME)",Roe)`, ["Roe", "Smith, Jo (ACME)"]],
    [`email=is.null`, ["Roe"]],
    [`email=not.is.null&name=neq.Doe`, ["Smith, Jo (ACME)"]],
  ];
  for (const [qs, names] of cases) {
    const r = await api("GET", `/rest/v1/app_mail_contact?select=name&${qs}&order=name.asc`);
    assert.equal(r.status, 200, qs);
    assert.deepEqual(r.body.map((x: { name: string }) => x.name), names, qs);
  }
});

test("exact counts in content-range, limit and offset; part of the rows answers 206", async () => {
  await t.fake.insert("app_docs2_files", [1, 2, 3].map((i) => ({ org_uuid: TEAM, title: `doc ${i}`, created_at: `2024-01-0${i}T00:00:00Z` })));
  await seed();
  const r = await api("GET", `/rest/v1/app_docs2_files?select=title&org_uuid=eq.${TEAM}&order=created_at.desc&limit=2&offset=1`, { prefer: "count=exact" });
  assert.deepEqual([r.status, r.range, r.body], [206, "1-2/3", [{ title: "doc 2" }, { title: "doc 1" }]]);
  const plain = await api("GET", `/rest/v1/app_docs2_files?select=title&limit=1`);
  assert.equal(plain.range, "0-0/*");
  const none = await api("GET", `/rest/v1/app_docs2_files?select=title&title=eq.zz`, { prefer: "count=exact" });
  assert.deepEqual([none.range, none.body], ["*/0", []]);
});

test("writes: insert, upsert that merges, conflict without resolution, patch, delete, minimal returns", async () => {
  await seed();
  const key = { user_id: ME, org_uuid: TEAM, key: "k", category: "deep_memory" };
  const upsert = (value: string) => api("POST", "/rest/v1/worker_memory?on_conflict=user_id,org_uuid,key", { body: { ...key, value }, prefer: "return=representation,resolution=merge-duplicates" });
  const a = await upsert("one");
  const b = await upsert("two");
  assert.deepEqual([a.status, b.status, b.body[0].value, b.body[0].id], [201, 201, "two", a.body[0].id]);
  assert.ok(b.body[0].updated_at > a.body[0].updated_at, "a merging upsert stamps updated_at");
  assert.equal(b.body[0].created_at, a.body[0].created_at);
  const dup = await api("POST", "/rest/v1/worker_memory", { body: { ...key, value: "x" } });
  assert.equal(dup.status, 409);
  assert.equal(dup.body.code, "23505");
  const patched = await api("PATCH", `/rest/v1/worker_memory?id=eq.${a.body[0].id}`, { body: { value: "three" } });
  assert.deepEqual([patched.status, patched.body[0].value], [200, "three"]);
  assert.ok(patched.body[0].updated_at > b.body[0].updated_at, "a patch stamps updated_at");
  const quiet = await api("PATCH", `/rest/v1/worker_memory?id=eq.${a.body[0].id}`, { body: { value: "four" }, prefer: "" });
  assert.deepEqual([quiet.status, quiet.body], [204, undefined]);
  const gone = await api("DELETE", `/rest/v1/worker_memory?key=eq.k`);
  assert.deepEqual([gone.status, gone.body.length], [200, 1]);
  assert.deepEqual(await t.fake.rows("worker_memory"), []);
  const foreign = await api("POST", "/rest/v1/worker_tasks", { body: { user_id: OTHER, title: "not mine" } });
  assert.deepEqual([foreign.status, foreign.body.code], [403, "42501"]);
  const bad = await api("POST", "/rest/v1/worker_tasks", { body: { user_id: ME, title: "t", scheduled_for: "not a time" } });
  assert.deepEqual([bad.status, bad.body.code], [400, "22007"]);
});

test("remote procedures", async () => {
  await seed();
  const team = await api("POST", "/rest/v1/rpc/create_team_account", { body: { account_name: "New Team" } });
  assert.equal(team.status, 200);
  assert.equal(team.body.name, "New Team");
  assert.equal((await t.fake.sql("SELECT account_role FROM accounts_memberships WHERE account_id = $1", [team.body.id]))[0].account_role, "owner");
  await t.fake.insert("credits_information", { org_uuid: TEAM, info: { balance: 42 } });
  assert.deepEqual((await api("POST", "/rest/v1/rpc/get_credits_information", { body: { p_org_uuid: TEAM, p_user_id: ME } })).body, { balance: 42 });
  const [file] = await t.fake.insert("app_docs2_files", { org_uuid: TEAM, title: "f" });
  await t.fake.insert("app_docs2_pages", [
    { file_id: file.id, page_num: 1, content: "near", embedding: [1, 0.1] },
    { file_id: file.id, page_num: 2, content: "far", embedding: [-1, 0] },
  ]);
  const hits = await api("POST", "/rest/v1/rpc/match_documents_v3", { body: { query_embedding: [1, 0], match_threshold: 0.3, match_count: 5, selected_file_ids: [file.id] } });
  assert.deepEqual(hits.body.map((h: { content: string }) => h.content), ["near"]);
  const missing = await api("POST", "/rest/v1/rpc/create_team_account", { body: { wrong: 1 } });
  assert.deepEqual([missing.status, missing.body.code], [404, "PGRST202"]);
});

test("tokens: expired JWT, anon key without and with a local database's open access", async () => {
  await seed();
  const expired = await api("GET", "/rest/v1/accounts", { token: (await t.fake.session({ ttl: -1 })).access_token });
  assert.deepEqual([expired.status, expired.body.code, expired.body.message], [401, "PGRST303", "JWT expired"]);
  assert.deepEqual((await api("GET", "/rest/v1/accounts?select=id", { token: anon })).body, []);
  await t.fake.svc("rest", "POST", "config", { anon_all: true });
  assert.equal((await api("GET", "/rest/v1/accounts?select=id", { token: anon })).body.length, 3);
  const noKey = await fetch(`${t.base}/rest/v1/accounts`);
  assert.equal(noKey.status, 401);
});

test("storage: upload, public read, duplicate refusal, delete", async () => {
  const { access_token } = await t.fake.session();
  const h = { apikey: anon, authorization: `Bearer ${access_token}` };
  const path = `/storage/v1/object/account_image/${PERSONAL}/0123456789abcdef0123456789abcdef.png`;
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47]);
  const up = await fetch(`${t.base}${path}`, { method: "POST", headers: { ...h, "content-type": "image/png" }, body: png });
  assert.equal(up.status, 200);
  const again = await fetch(`${t.base}${path}`, { method: "POST", headers: { ...h, "content-type": "image/png" }, body: png });
  assert.equal(again.status, 400);
  const pub = await fetch(`${t.base}${path.replace("/object/", "/object/public/")}`, { headers: { apikey: anon } });
  assert.deepEqual([pub.status, pub.headers.get("content-type"), Buffer.from(await pub.arrayBuffer())], [200, "image/png", png]);
  assert.equal((await fetch(`${t.base}${path}`, { method: "DELETE", headers: h })).status, 200);
  assert.equal((await fetch(`${t.base}${path}`, { method: "DELETE", headers: h })).status, 404);
  assert.equal((await fetch(`${t.base}/storage/v1/object/nobucket/x`, { method: "POST", headers: h })).status, 404);
});

test("reset empties the tables", async () => {
  await seed();
  await t.fake.reset();
  assert.deepEqual(await t.fake.rows("accounts"), []);
});
