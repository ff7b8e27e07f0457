import assert from "node:assert/strict";
import { test } from "node:test";
import { type Catalog, PgrstError, buildRead, buildWrite, parseQuery } from "../src/postgrest.ts";

const table = (name: string, cols: string[], pk = ["id"]) => ({ name, columns: new Map(cols.map((c) => [c, "text"])), pk });
const catalog: Catalog = {
  tables: new Map([
    ["contacts", table("contacts", ["id", "name", "email", "n", "org_uuid", "deleted_at"])],
    ["accounts", table("accounts", ["id", "name", "is_personal_account"])],
    ["memberships", table("memberships", ["account_id", "user_id", "role"], ["account_id", "user_id"])],
  ]),
  fks: [{ name: "memberships_account_id_fkey", table: "memberships", columns: ["account_id"], ref_table: "accounts", ref_columns: ["id"] }],
};

/** The WHERE clause of the rows query and its values. */
function where(qs: string, tableName = "contacts") {
  const { sql, params } = buildRead(catalog, tableName, parseQuery(new URLSearchParams(qs)));
  const m = / FROM "[a-z]+" AS t0(?: WHERE (.*?))?(?: ORDER BY .*?)?(?: LIMIT \$\d+)?(?: OFFSET \$\d+)?\) AS _q$/.exec(sql);
  assert.ok(m, sql);
  return { where: m[1] ?? "", params };
}

test("filters translate to SQL with every value as a parameter", () => {
  const cases: Array<[string, string, unknown[]]> = [
    ["name=eq.Ann", `t0."name" = $1`, ["Ann"]],
    ["name=neq.consciousness", `t0."name" <> $1`, ["consciousness"]],
    ["n=lte.2024-01-01T00:00:00Z", `t0."n" <= $1`, ["2024-01-01T00:00:00Z"]],
    ["name=ilike.*an*", `t0."name"::text ILIKE $1`, ["%an%"]],
    ["name=like.A*", `t0."name"::text LIKE $1`, ["A%"]],
    ["deleted_at=is.null", `t0."deleted_at" IS NULL`, []],
    ["deleted_at=not.is.null", `NOT (t0."deleted_at" IS NULL)`, []],
    ["name=is.TRUE", `t0."name" IS TRUE`, []],
    ["id=in.(a,b)", `t0."id" IN ($1, $2)`, ["a", "b"]],
    ["id=not.in.(consciousness)", `NOT (t0."id" IN ($1))`, ["consciousness"]],
    ["id=in.()", `FALSE`, []],
    // Quoted list values keep commas, parentheses, dots and escaped quotes literally.
    [`name=in.("a,b","c)d","e.f","g\\"h","i\\\\j")`, `t0."name" IN ($1, $2, $3, $4, $5)`, ["a,b", "c)d", "e.f", 'g"h', "i\\j"]],
    // Outside lists a value is taken as it is, dots and quotes included.
    [`name=eq."x.y"`, `t0."name" = $1`, [`"x.y"`]],
    ["name=eq.a.b.c", `t0."name" = $1`, ["a.b.c"]],
    [`or=(name.ilike."*a,b)*",email.ilike."*\\"x*")`, `(t0."name"::text ILIKE $1 OR t0."email"::text ILIKE $2)`, ["%a,b)%", '%"x%']],
    ["or=(name.eq.a,and(n.gte.1,n.lte.5),not.or(email.is.null,email.eq.))", `(t0."name" = $1 OR (t0."n" >= $2 AND t0."n" <= $3) OR NOT (t0."email" IS NULL OR t0."email" = $4))`, ["a", "1", "5", ""]],
    ["or=(name.not.eq.a,id.in.(x,y))", `(NOT (t0."name" = $1) OR t0."id" IN ($2, $3))`, ["a", "x", "y"]],
    ["not.or=(n.eq.1,n.eq.2)", `NOT (t0."n" = $1 OR t0."n" = $2)`, ["1", "2"]],
    ["name=eq.a&org_uuid=eq.b", `t0."name" = $1 AND t0."org_uuid" = $2`, ["a", "b"]],
  ];
  for (const [qs, sql, params] of cases) {
    assert.deepEqual(where(qs), { where: sql, params }, qs);
  }
});

test("select, embedding, order and paging", () => {
  const r = buildRead(
    catalog,
    "memberships",
    parseQuery(new URLSearchParams("select=account_id,role:role,accounts!inner(id,name)&accounts.is_personal_account=eq.false&order=role.desc.nullslast,account_id&limit=5&offset=10")),
  );
  assert.match(r.sql, /SELECT t0\."account_id" AS "account_id", t0\."role" AS "role", \(SELECT row_to_json\(_e\) FROM \(SELECT t1\."id" AS "id", t1\."name" AS "name" FROM "accounts" AS t1 WHERE t1\."id" = t0\."account_id" AND t1\."is_personal_account" = \$1 LIMIT 1\) AS _e\) AS "accounts"/);
  assert.match(r.sql, /WHERE EXISTS \(SELECT 1 FROM "accounts" AS t2 WHERE t2\."id" = t0\."account_id" AND t2\."is_personal_account" = \$2\)/);
  assert.match(r.sql, /ORDER BY t0\."role" DESC NULLS LAST, t0\."account_id" ASC LIMIT \$3 OFFSET \$4\) AS _q$/);
  assert.deepEqual(r.params, ["false", "false", 5, 10]);
  assert.deepEqual(r.countParams, ["false", "false"]);
  // One-to-many embedding aggregates into a list.
  const back = buildRead(catalog, "accounts", parseQuery(new URLSearchParams("select=id,memberships(user_id)")));
  assert.match(back.sql, /coalesce\(json_agg\(_e\), '\[\]'::json\) FROM \(SELECT t1\."user_id" AS "user_id" FROM "memberships" AS t1 WHERE t1\."account_id" = t0\."id"\)/);
});

test("writes: insert, upsert on conflict columns, update and delete", () => {
  const none = parseQuery(new URLSearchParams(""));
  const ins = buildWrite(catalog, "contacts", parseQuery(new URLSearchParams('columns="name","email"')), { kind: "insert", body: [{ name: "a" }, { email: "b" }] });
  assert.match(ins.sql, /INSERT INTO "contacts" AS t0 \("name", "email"\) SELECT "name", "email" FROM json_populate_recordset\(NULL::"contacts", \$1::json\) RETURNING t0\.\*/);
  assert.deepEqual(ins.params, [JSON.stringify([{ name: "a" }, { email: "b" }])]);
  const up = buildWrite(catalog, "memberships", parseQuery(new URLSearchParams("on_conflict=account_id,user_id")), { kind: "insert", body: { account_id: "a", user_id: "u", role: "x" }, resolution: "merge" });
  assert.match(up.sql, /ON CONFLICT \("account_id", "user_id"\) DO UPDATE SET "role" = EXCLUDED\."role" RETURNING/);
  const pk = buildWrite(catalog, "contacts", none, { kind: "insert", body: { id: "1", name: "n" }, resolution: "ignore" });
  assert.match(pk.sql, /ON CONFLICT \("id"\) DO NOTHING/);
  const patch = buildWrite(catalog, "contacts", parseQuery(new URLSearchParams("id=eq.7")), { kind: "update", body: { name: "z" } });
  assert.match(patch.sql, /UPDATE "contacts" AS t0 SET "name" = _r\."name" FROM json_populate_record\(NULL::"contacts", \$2::json\) AS _r WHERE t0\."id" = \$1 RETURNING t0\.\*/);
  assert.deepEqual(patch.params, ["7", '{"name":"z"}']);
  const del = buildWrite(catalog, "contacts", parseQuery(new URLSearchParams("id=eq.7&name=neq.x")), { kind: "delete" });
  assert.match(del.sql, /DELETE FROM "contacts" AS t0 WHERE t0\."id" = \$1 AND t0\."name" <> \$2 RETURNING t0\.\*/);
});

test("requests the service refuses", () => {
  const cases: Array<[string, string, number, string]> = [
    ["contacts", "name=zz.1", 400, "PGRST100"],
    ["contacts", "name=eq", 400, "PGRST100"],
    ["contacts", "name=in.a,b", 400, "PGRST100"],
    ["contacts", "id=in.(a,b", 400, "PGRST100"],
    ["contacts", `or=(name.eq."a,b)`, 400, "PGRST100"],
    ["contacts", "or=name.eq.a", 400, "PGRST100"],
    ["contacts", "or=()", 400, "PGRST100"],
    ["contacts", "or=(name.eq.a,bad)", 400, "PGRST100"],
    ["contacts", "deleted_at=is.maybe", 400, "PGRST100"],
    ["contacts", "select=name;drop", 400, "PGRST100"],
    ["contacts", "order=name.sideways", 400, "PGRST100"],
    ["contacts", "limit=-1", 400, "PGRST100"],
    ["contacts", "nope=eq.1", 400, "42703"],
    ["contacts", 'na"me=eq.1', 400, "PGRST100"],
    ["contacts", "select=nope", 400, "42703"],
    ["contacts", "accounts.name=eq.x", 400, "PGRST108"],
    ["contacts", "select=id,accounts(id)", 400, "PGRST200"],
    ["missing", "", 404, "PGRST205"],
  ];
  for (const [tableName, qs, status, code] of cases) {
    assert.throws(
      () => buildRead(catalog, tableName, parseQuery(new URLSearchParams(qs))),
      (e: unknown) => e instanceof PgrstError && e.status === status && e.code === code,
      qs,
    );
  }
  assert.throws(() => buildWrite(catalog, "contacts", parseQuery(new URLSearchParams("")), { kind: "insert", body: [1] }), PgrstError);
  assert.throws(() => buildWrite(catalog, "contacts", parseQuery(new URLSearchParams("")), { kind: "insert", body: { nope: 1 } }), PgrstError);
  // An array without `columns` whose objects differ in their keys.
  assert.throws(() => buildWrite(catalog, "contacts", parseQuery(new URLSearchParams("")), { kind: "insert", body: [{ name: "a" }, { email: "b" }] }), (e: unknown) => e instanceof PgrstError && e.code === "PGRST102");
});
