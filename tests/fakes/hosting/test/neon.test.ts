// Neon's console API and its SQL endpoint: the bearer check, projects with their branch, role,
// database and endpoint, the documented refusals, and queries on a project's own database over
// HTTPS checked against the fake's test CA.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:https";
import { FakeHosting } from "../client.ts";

let fake: FakeHosting;
let ca = "";
before(async () => {
  fake = await FakeHosting.start();
  ca = (await fake.admin<{ pem: string }>("neonsql/ca")).pem;
});
after(async () => fake?.stop());
beforeEach(async () => fake.reset());

async function api(method: string, path: string, body?: unknown, token = "neon-key") {
  const r = await fetch(`${fake.url("neon")}/api/v2${path}`, {
    method,
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: r.status, body: (await r.json()) as any };
}

function sql(connection: string, query: string, params: unknown[] = [], arrays = true, trust = ca): Promise<{ status: number; body: any }> {
  const url = new URL(`${fake.url("neonsql")}/sql`);
  const payload = JSON.stringify({ query, params });
  return new Promise((ok, fail) => {
    const req = request(url, {
      method: "POST",
      ca: trust,
      headers: { "content-type": "application/json", "neon-connection-string": connection, ...(arrays ? { "neon-array-mode": "true" } : {}) },
    }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => ok({ status: res.statusCode ?? 0, body: JSON.parse(Buffer.concat(chunks).toString("utf8")) }));
    });
    req.on("error", fail);
    req.end(payload);
  });
}

test("the console refuses a missing or unknown key with its error body", async () => {
  for (const token of ["", "wrong"]) {
    const r = await api("GET", "/projects", undefined, token);
    assert.equal(r.status, 401);
    assert.deepEqual(Object.keys(r.body).sort(), ["code", "message"]);
  }
  await fake.admin("neon/config", { tokens: ["other"] });
  assert.equal((await api("GET", "/projects")).status, 401);
  assert.equal((await api("GET", "/projects", undefined, "other")).status, 200);
});

test("a project is created with its role, database, endpoint and address; listed by pages; deleted once", async () => {
  const made = await api("POST", "/projects", { project: { name: "shop-db", region_id: "aws-eu-central-1" } });
  assert.equal(made.status, 201);
  const { project, connection_uris, roles, databases, endpoints, branch, operations } = made.body;
  assert.match(project.id, /^[a-z]+-[a-z]+-\d{8}$/);
  assert.equal(project.name, "shop-db");
  assert.equal(project.region_id, "aws-eu-central-1");
  assert.equal(branch.default, true);
  assert.equal(databases[0].owner_name, roles[0].name);
  assert.equal(endpoints[0].host, new URL(fake.url("neonsql")).host);
  assert.ok(operations.length > 0);
  assert.equal(connection_uris[0].connection_uri,
    `postgresql://${roles[0].name}:${roles[0].password}@${endpoints[0].host}/neondb?sslmode=require`);

  for (let i = 0; i < 2; i++) await api("POST", "/projects", { project: {} });
  const first = await api("GET", "/projects?limit=2");
  assert.equal(first.body.projects.length, 2);
  const rest = await api("GET", `/projects?limit=2&cursor=${first.body.pagination.cursor}`);
  assert.equal(rest.body.projects.length, 1);
  assert.equal(rest.body.projects[0].region_id, "aws-us-east-2", "the default region");
  assert.equal((await api("GET", "/projects?limit=500")).status, 400);

  assert.equal((await api("DELETE", `/projects/${project.id}`)).status, 200);
  assert.equal((await api("DELETE", `/projects/${project.id}`)).status, 404);
});

test("scripted creations leave out the addresses or the endpoint's host", async () => {
  await fake.admin("neon/next_create", { connection_uris: false });
  const bare = await api("POST", "/projects", { project: { name: "a" } });
  assert.equal(bare.body.connection_uris, undefined);
  assert.ok(bare.body.endpoints[0].host);
  await fake.admin("neon/next_create", { host: "" });
  assert.equal((await api("POST", "/projects", { project: { name: "b" } })).body.endpoints[0].host, "");
  assert.ok((await api("POST", "/projects", { project: { name: "c" } })).body.connection_uris, "one creation only");
});

test("the connection address needs both names; branches and a branch's database name the owner", async () => {
  const { project, roles } = (await api("POST", "/projects", { project: { name: "x" } })).body;
  const base = `/projects/${project.id}/connection_uri`;
  assert.equal((await api("GET", `${base}?database_name=neondb`)).status, 400);
  assert.equal((await api("GET", `${base}?role_name=${roles[0].name}`)).status, 400);
  assert.equal((await api("GET", `${base}?database_name=nope&role_name=${roles[0].name}`)).status, 404);
  assert.equal((await api("GET", `/projects/zz/connection_uri?database_name=neondb&role_name=r`)).status, 404);
  const got = await api("GET", `${base}?database_name=neondb&role_name=${roles[0].name}`);
  assert.match(got.body.uri, new RegExp(`^postgresql://${roles[0].name}:${roles[0].password}@`));

  await fake.admin("neon/branch", { project_id: project.id, name: "dev", owner: "dev_owner" });
  const branches = (await api("GET", `/projects/${project.id}/branches`)).body.branches;
  assert.deepEqual(branches.map((b: any) => [b.name, b.default]), [["dev", false], ["main", true]]);
  const main = branches[1];
  const db = await api("GET", `/projects/${project.id}/branches/${main.id}/databases/neondb`);
  assert.equal(db.body.database.owner_name, roles[0].name);
  assert.equal((await api("GET", `/projects/${project.id}/branches/${main.id}/databases/other`)).status, 404);
});

test("SQL runs on the project's own database, as value lists in array mode", async () => {
  const a = (await api("POST", "/projects", { project: { name: "a" } })).body.connection_uris[0].connection_uri;
  const b = (await api("POST", "/projects", { project: { name: "b" } })).body.connection_uris[0].connection_uri;
  assert.equal((await sql(a, "CREATE TABLE t (id int, name text)")).status, 200);
  const inserted = await sql(a, "INSERT INTO t VALUES (1, $1), (2, $2), (3, NULL)", ["x", "y"]);
  assert.deepEqual([inserted.body.command, inserted.body.rowCount, inserted.body.fields], ["INSERT", 3, []]);
  const updated = await sql(a, "UPDATE t SET id = id + 10");
  assert.deepEqual([updated.body.command, updated.body.rowCount], ["UPDATE", 3]);
  const rows = await sql(a, "SELECT id, name FROM t ORDER BY id");
  assert.deepEqual(rows.body.rows, [[11, "x"], [12, "y"], [13, null]]);
  assert.deepEqual(rows.body.fields.map((f: any) => f.name), ["id", "name"]);
  assert.deepEqual((await sql(a, "SELECT id FROM t ORDER BY id LIMIT 1", [], false)).body.rows, [{ id: 11 }]);

  const other = await sql(b, "SELECT * FROM t");
  assert.equal(other.status, 400);
  assert.equal(other.body.code, "42P01", "another project does not see the table");
  assert.match(other.body.message, /relation "t" does not exist/);
});

test("the SQL endpoint refuses a wrong password, an unknown database and an untrusted client", async () => {
  const good = (await api("POST", "/projects", { project: { name: "a" } })).body.connection_uris[0].connection_uri;
  const u = new URL(good);
  u.password = "wrong";
  const refused = await sql(u.toString(), "SELECT 1");
  assert.deepEqual([refused.status, refused.body.code], [400, "28P01"]);
  const other = new URL(good);
  other.pathname = "/otherdb";
  assert.deepEqual([(await sql(other.toString(), "SELECT 1")).body.code], ["3D000"]);
  await assert.rejects(sql(good, "SELECT 1", [], true, ""), /self-signed|unable to verify|certificate/i);
  await fake.admin("neonsql/next", { status: 200, body: { command: "SELECT", rows: [[1]], fields: [{}] } });
  assert.deepEqual((await sql(good, "SELECT 1")).body.fields, [{}]);
  const deleted = new URL(good);
  const id = (await api("GET", "/projects")).body.projects[0].id;
  await api("DELETE", `/projects/${id}`);
  assert.equal((await sql(deleted.toString(), "SELECT 1")).body.code, "28P01", "a deleted project's role is gone");
});
