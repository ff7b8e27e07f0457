// The hosted database and storage as the interface's real client library sees them: one row per
// call, with the status, error code and data the service answers.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { beforeEach, test } from "node:test";
import { type SupabaseClient, createClient } from "@supabase/supabase-js";
import { FakeCloud } from "../client.ts";
import { ME, OTHER, PERSONAL, TEAM, seedAccounts, useFake } from "./support.ts";

const t = useFake({ db: true });
const FRIEND = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
const TEAM2 = "ffffffff-ffff-4fff-8fff-ffffffffffff";
const PDF = Buffer.from("%PDF-1.4 fake document\n");
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

let anonKey = "";
beforeEach(async () => {
  anonKey ||= (await t.fake.config()).anon_key;
});

const client = (token?: string): SupabaseClient =>
  token ? createClient(t.base, anonKey, { accessToken: async () => token }) : createClient(t.base, anonKey, { auth: { persistSession: false, autoRefreshToken: false } });

async function seed() {
  await seedAccounts(t.fake, {
    accounts: [{ id: TEAM2, name: "Team 2", slug: "team2", primary_owner_user_id: ME, theme: { primary: "#fff" } }],
    memberships: [
      { account_id: TEAM, user_id: FRIEND, account_role: "member" },
      { account_id: TEAM2, user_id: ME, account_role: "owner" },
    ],
  });
  await t.fake.insert("worker_tasks", [
    { user_id: ME, title: "alpha" },
    { user_id: ME, title: "beta" },
    { user_id: ME, title: "gamma" },
    { user_id: OTHER, title: "theirs" },
  ]);
  await t.fake.insert("notifications", [
    { account_id: TEAM, title: "n1" },
    { account_id: PERSONAL, title: "n2" },
    { account_id: TEAM2, title: "n3" },
  ]);
  await t.fake.insert("app_mail_contact", [
    { user_id: ME, name: "Ann Smith", notes: "The quick brown foxes jumped" },
    { user_id: ME, name: "Bob Johnson", notes: "A lazy dog sleeps" },
    { user_id: ME, name: "Anna", notes: "Quick thinking wins" },
  ]);
  const [file] = await t.fake.insert("app_docs2_files", { org_uuid: TEAM, title: "f" });
  await t.fake.insert("app_docs2_pages", [
    { file_id: file.id, page_num: 1, content: "one", embedding: [1, 0] },
    { file_id: file.id, page_num: 2, content: "two", embedding: [0.8, 0.6] },
    { file_id: file.id, page_num: 3, content: "three", embedding: [-1, 0] },
  ]);
  await t.fake.insert("worker_memory", { user_id: ME, org_uuid: TEAM, key: "k1", value: "old" });
  await t.fake.insert("accounts_settings", { user_id: ME, memory: { a: 1 } });
  return { file: file.id as string };
}

interface World {
  db: SupabaseClient;
  anon: SupabaseClient;
  file: string;
}

interface Outcome {
  status: number;
  code?: string;
  data: unknown;
  count?: number | null;
  message?: string;
}

/** What a call came back with, from the database client, the storage client or a plain fetch. */
function outcome(r: any): Outcome {
  if (typeof r?.status === "number" && !("error" in r)) return r;
  if (typeof r?.status === "number" && "statusText" in r) {
    return { status: r.status, code: r.error?.code, data: r.data, count: r.count, message: r.error?.message };
  }
  const e = r?.error;
  if (!e) return { status: 200, data: r.data };
  return { status: e.status ?? e.originalError?.status ?? 0, code: e.statusCode, data: r.data, message: e.message };
}

/** A plain request without key or token, as a browser's <img> or link makes it. */
async function open(url: string): Promise<Outcome> {
  const res = await fetch(url);
  const bytes = Buffer.from(await res.arrayBuffer());
  if (!res.ok) return { status: res.status, code: JSON.parse(bytes.toString()).statusCode, data: null, message: JSON.parse(bytes.toString()).message };
  return { status: res.status, data: { type: res.headers.get("content-type"), sha: createHash("sha256").update(bytes).digest("hex") } };
}

const sha = (b: Buffer) => createHash("sha256").update(b).digest("hex");
const tasks = async () => (await t.fake.sql("SELECT title, seen FROM worker_tasks ORDER BY title")).map((r) => `${r.title}${r.seen ? "*" : ""}`);
const docs = (w: World) => w.db.storage.from("docs2_files");
const put = async (w: World, path: string, bytes = PDF, type = "application/pdf") => {
  const r = await docs(w).upload(path, new File([bytes], path.split("/").pop()!, { type }));
  assert.equal(r.error, null, `upload ${path}`);
};

interface Case {
  name: string;
  run: (w: World) => PromiseLike<unknown> | Promise<unknown>;
  status: number;
  code?: string;
  /** The data, or a check of it. */
  data?: unknown;
  count?: number | null;
  message?: string | RegExp;
  /** What must hold in the database or storage afterwards. */
  after?: (w: World) => Promise<void>;
}

const cases: Case[] = [
  // One object when one is asked for.
  { name: "single: one row gives an object", run: (w) => w.db.from("accounts").select("slug").eq("id", TEAM).single(), status: 200, data: { slug: "team" } },
  {
    name: "single: no row is 406 PGRST116",
    run: (w) => w.db.from("accounts").select("slug").eq("slug", "none").single(),
    status: 406,
    code: "PGRST116",
    data: null,
    message: "JSON object requested, multiple (or no) rows returned",
  },
  { name: "single: several rows are 406 PGRST116", run: (w) => w.db.from("accounts").select("slug").single(), status: 406, code: "PGRST116", data: null },
  { name: "maybeSingle: no row gives null", run: (w) => w.db.from("accounts").select("slug").eq("slug", "none").maybeSingle(), status: 200, data: null },
  { name: "maybeSingle: several rows are 406 PGRST116", run: (w) => w.db.from("accounts").select("slug").maybeSingle(), status: 406, code: "PGRST116", data: null },
  { name: "single insert returns the object", run: (w) => w.db.from("worker_tasks").insert({ title: "new" }).select("title, status").single(), status: 201, data: { title: "new", status: "pending" } },
  {
    name: "single update of one row returns it",
    run: (w) => w.db.from("worker_tasks").update({ title: "ALPHA" }).eq("title", "alpha").select("title").single(),
    status: 200,
    data: { title: "ALPHA" },
  },
  {
    name: "single update that would touch three rows changes nothing",
    run: (w) => w.db.from("worker_tasks").update({ seen: true }).eq("user_id", ME).select("id").single(),
    status: 406,
    code: "PGRST116",
    after: async () => assert.deepEqual(await tasks(), ["alpha", "beta", "gamma", "theirs"]),
  },
  {
    name: "single delete that would touch three rows changes nothing",
    run: (w) => w.db.from("worker_tasks").delete().eq("user_id", ME).select("id").single(),
    status: 406,
    code: "PGRST116",
    after: async () => assert.equal((await tasks()).length, 4),
  },
  { name: "maybeSingle update of no row gives null", run: (w) => w.db.from("worker_tasks").update({ seen: true }).eq("title", "none").select("id").maybeSingle(), status: 200, data: null },

  // Array writes.
  {
    name: "array insert: columns sent quoted, a missing key is null",
    run: (w) => w.db.from("worker_tasks").insert([{ title: "a", priority: "high" }, { title: "b" }]).select("title, priority").order("title"),
    status: 201,
    data: [
      { title: "a", priority: "high" },
      { title: "b", priority: null },
    ],
  },
  {
    name: "array insert with missing=default: a missing key takes the column default",
    run: (w) => w.db.from("worker_tasks").insert([{ title: "a", priority: "high" }, { title: "b" }], { defaultToNull: false }).select("title, priority").order("title"),
    status: 201,
    data: [
      { title: "a", priority: "high" },
      { title: "b", priority: "low" },
    ],
  },
  {
    name: "array insert: null into a NOT NULL column is refused and nothing is written",
    run: (w) => w.db.from("worker_tasks").insert([{ title: "a", status: "done" }, { title: "b" }]),
    status: 400,
    code: "23502",
    after: async () => assert.equal((await tasks()).length, 4),
  },
  {
    name: "array insert with missing=default fills the NOT NULL column",
    run: (w) => w.db.from("worker_tasks").insert([{ title: "a", status: "done" }, { title: "b" }], { defaultToNull: false }).select("title, status").order("title"),
    status: 201,
    data: [
      { title: "a", status: "done" },
      { title: "b", status: "pending" },
    ],
  },
  {
    name: "array upsert merges on the conflict columns",
    run: (w) =>
      w.db
        .from("worker_memory")
        .upsert(
          [
            { user_id: ME, org_uuid: TEAM, key: "k1", value: "new" },
            { user_id: ME, org_uuid: TEAM, key: "k2", value: "two" },
          ],
          { onConflict: "user_id,org_uuid,key" },
        )
        .select("key, value")
        .order("key"),
    status: 201,
    data: [
      { key: "k1", value: "new" },
      { key: "k2", value: "two" },
    ],
  },
  {
    name: "upsert that sends only the conflict column returns the existing row",
    run: (w) => w.db.from("accounts_settings").upsert({ user_id: ME }, { onConflict: "user_id" }).select("user_id, memory"),
    status: 201,
    data: [{ user_id: ME, memory: { a: 1 } }],
  },
  { name: "upsert ignoring duplicates returns no row for the existing one", run: (w) => w.db.from("accounts_settings").upsert({ user_id: ME }, { onConflict: "user_id", ignoreDuplicates: true }).select("user_id"), status: 201, data: [] },
  { name: "insert with count", run: (w) => w.db.from("worker_tasks").insert([{ title: "a" }, { title: "b" }], { count: "exact" }), status: 201, data: null, count: 2 },
  { name: "update with count", run: (w) => w.db.from("worker_tasks").update({ seen: true }, { count: "exact" }).eq("user_id", ME), status: 204, data: null, count: 3 },
  {
    name: "delete with count",
    run: (w) => w.db.from("worker_tasks").delete({ count: "exact" }).in("title", ["alpha", "beta"]),
    status: 204,
    count: 2,
    after: async () => assert.deepEqual(await tasks(), ["gamma", "theirs"]),
  },

  // Paging.
  {
    name: "part of the rows is 206 with the count",
    run: (w) => w.db.from("worker_tasks").select("title", { count: "exact" }).order("title").range(0, 1),
    status: 206,
    count: 3,
    data: [{ title: "alpha" }, { title: "beta" }],
  },
  { name: "a range holding every row is 200", run: (w) => w.db.from("worker_tasks").select("title", { count: "exact" }).order("title").range(0, 9), status: 200, count: 3, data: [{ title: "alpha" }, { title: "beta" }, { title: "gamma" }] },
  {
    name: "a range past the end with a count is 416 PGRST103",
    run: (w) => w.db.from("worker_tasks").select("title", { count: "exact" }).range(5, 9),
    status: 416,
    code: "PGRST103",
    message: "Requested range not satisfiable",
  },
  { name: "a range past the end without a count is an empty 200", run: (w) => w.db.from("worker_tasks").select("title").range(5, 9), status: 200, data: [] },
  { name: "head with count", run: (w) => w.db.from("worker_tasks").select("*", { count: "exact", head: true }), status: 200, data: null, count: 3 },
  {
    name: "an answer holds at most 1,000 rows",
    run: async (w) => {
      await t.fake.sql("INSERT INTO worker_tasks (user_id, title) SELECT $1, 'bulk ' || g FROM generate_series(1, 1005) g", [ME]);
      return w.db.from("worker_tasks").select("id", { count: "exact" }).limit(5000);
    },
    status: 206,
    count: 1008,
    data: (d: unknown[]) => assert.equal(d.length, 1000),
  },

  // The query syntax the client produces.
  {
    name: "spread embedding of a to-one resource",
    run: (w) => w.db.from("accounts_memberships").select("account_role, ...accounts(name, slug)").eq("account_id", TEAM).eq("user_id", ME),
    status: 200,
    data: [{ account_role: "owner", name: "Team", slug: "team" }],
  },
  { name: "spread embedding of a to-many resource is refused", run: (w) => w.db.from("accounts").select("id, ...accounts_memberships(user_id)"), status: 400, code: "PGRST119" },
  {
    name: "embedded count",
    run: (w) => w.db.from("accounts").select("slug, accounts_memberships(count)").order("slug"),
    status: 200,
    data: [
      { slug: "me", accounts_memberships: [{ count: 1 }] },
      { slug: "team", accounts_memberships: [{ count: 2 }] },
      { slug: "team2", accounts_memberships: [{ count: 1 }] },
    ],
  },
  {
    name: "not.is.null on an embedding keeps the rows whose embedding has a match",
    run: (w) => w.db.from("accounts").select("slug, accounts_memberships(user_id)").eq("accounts_memberships.user_id", FRIEND).not("accounts_memberships", "is", null),
    status: 200,
    data: [{ slug: "team", accounts_memberships: [{ user_id: FRIEND }] }],
  },
  {
    name: "is.null on an embedding keeps the rows whose embedding has none",
    run: (w) => w.db.from("accounts").select("slug, accounts_memberships(user_id)").eq("accounts_memberships.user_id", FRIEND).is("accounts_memberships", null).order("slug"),
    status: 200,
    data: [
      { slug: "me", accounts_memberships: [] },
      { slug: "team2", accounts_memberships: [] },
    ],
  },
  {
    name: "JSON paths in select",
    run: (w) => w.db.from("accounts").select("slug, theme->>primary, size:theme->size->n").eq("id", TEAM),
    status: 200,
    data: [{ slug: "team", primary: "#000", size: 2 }],
  },
  { name: "a JSON path in a filter", run: (w) => w.db.from("accounts").select("slug").eq("theme->>primary", "#fff"), status: 200, data: [{ slug: "team2" }] },
  { name: "a JSON path in order", run: (w) => w.db.from("accounts").select("slug").not("theme", "is", null).order("theme->>primary", { ascending: false }), status: 200, data: [{ slug: "team2" }, { slug: "team" }] },
  {
    name: "order and limit on a referenced table",
    run: (w) =>
      w.db
        .from("accounts")
        .select("slug, accounts_memberships(user_id)")
        .eq("id", TEAM)
        .order("user_id", { referencedTable: "accounts_memberships", ascending: false })
        .limit(1, { referencedTable: "accounts_memberships" }),
    status: 200,
    data: [{ slug: "team", accounts_memberships: [{ user_id: FRIEND }] }],
  },
  {
    name: "order by a column of a to-one embedding",
    run: (w) => w.db.from("notifications").select("title, accounts(name)").order("accounts(name)", { ascending: false }),
    status: 200,
    data: [
      { title: "n3", accounts: { name: "Team 2" } },
      { title: "n1", accounts: { name: "Team" } },
      { title: "n2", accounts: { name: "Me" } },
    ],
  },
  { name: "order by a to-many embedding is refused", run: (w) => w.db.from("accounts").select("slug, accounts_memberships(user_id)").order("accounts_memberships(user_id)"), status: 400, code: "PGRST118" },
  { name: "order by an embedding not selected is refused", run: (w) => w.db.from("notifications").select("title").order("accounts(name)"), status: 400, code: "PGRST108" },
  { name: "fts with a configuration stems the words", run: (w) => w.db.from("app_mail_contact").select("name").textSearch("notes", "quick & fox", { config: "english" }), status: 200, data: [{ name: "Ann Smith" }] },
  { name: "plfts", run: (w) => w.db.from("app_mail_contact").select("name").textSearch("notes", "quick foxes", { type: "plain", config: "english" }), status: 200, data: [{ name: "Ann Smith" }] },
  { name: "phfts keeps the word order", run: (w) => w.db.from("app_mail_contact").select("name").textSearch("notes", "foxes brown", { type: "phrase", config: "english" }), status: 200, data: [] },
  {
    name: "wfts",
    run: (w) => w.db.from("app_mail_contact").select("name").textSearch("notes", '"lazy dog" or thinking', { type: "websearch", config: "english" }).order("name"),
    status: 200,
    data: [{ name: "Anna" }, { name: "Bob Johnson" }],
  },
  { name: "fts without a configuration", run: (w) => w.db.from("app_mail_contact").select("name").textSearch("notes", "quick").order("name"), status: 200, data: [{ name: "Ann Smith" }, { name: "Anna" }] },
  { name: "like(any)", run: (w) => w.db.from("app_mail_contact").select("name").likeAnyOf("name", ["Bob*", "*na"]).order("name"), status: 200, data: [{ name: "Anna" }, { name: "Bob Johnson" }] },
  { name: "ilike(any)", run: (w) => w.db.from("app_mail_contact").select("name").ilikeAnyOf("name", ["bob*", "*NA"]).order("name"), status: 200, data: [{ name: "Anna" }, { name: "Bob Johnson" }] },
  { name: "like(all)", run: (w) => w.db.from("app_mail_contact").select("name").likeAllOf("name", ["A*", "*a"]), status: 200, data: [{ name: "Anna" }] },
  {
    name: "remote procedure rows selected, filtered and ordered",
    run: (w) =>
      w.db
        .rpc("match_documents_v3", { query_embedding: [1, 0], match_threshold: 0, match_count: 10, selected_file_ids: [w.file] })
        .select("content, page_num")
        .gte("page_num", 1)
        .order("page_num", { ascending: false }),
    status: 200,
    data: [
      { content: "two", page_num: 2 },
      { content: "one", page_num: 1 },
    ],
  },
  {
    name: "remote procedure rows under single",
    run: (w) => w.db.rpc("match_documents_v3", { query_embedding: [1, 0], match_threshold: 0, match_count: 10, selected_file_ids: [w.file] }).select("content").gte("similarity", 0.9).single(),
    status: 200,
    data: { content: "one" },
  },
  {
    name: "remote procedure rows under single with two rows is 406",
    run: (w) => w.db.rpc("match_documents_v3", { query_embedding: [1, 0], match_threshold: 0, match_count: 10, selected_file_ids: [w.file] }).single(),
    status: 406,
    code: "PGRST116",
  },
  {
    name: "a procedure called with GET takes its arguments from the query",
    run: (w) => w.db.rpc("get_credits_information", { p_org_uuid: TEAM, p_user_id: ME }, { get: true }),
    status: 200,
    data: { balance: 0, used: 0, plan: "free" },
  },
  { name: "a procedure returning one row answers an object", run: (w) => w.db.rpc("create_team_account", { account_name: "New Team" }).select("name, is_personal_account"), status: 200, data: { name: "New Team", is_personal_account: false } },

  // Refusals.
  {
    name: "UPDATE without a filter is refused and changes nothing",
    run: (w) => w.db.from("worker_tasks").update({ seen: true }),
    status: 400,
    code: "21000",
    message: "UPDATE requires a WHERE clause",
    after: async () => assert.deepEqual(await tasks(), ["alpha", "beta", "gamma", "theirs"]),
  },
  {
    name: "DELETE without a filter is refused and changes nothing",
    run: (w) => w.db.from("worker_tasks").delete(),
    status: 400,
    code: "21000",
    message: "DELETE requires a WHERE clause",
    after: async () => assert.equal((await tasks()).length, 4),
  },
  {
    name: "a revoked session's JWT still reads: the database checks signature and expiry only",
    run: async () => {
      const s = await t.fake.session();
      await t.fake.svc("auth", "POST", "revoke", { session_id: s.session_id });
      return client(s.access_token).from("accounts").select("slug").order("slug");
    },
    status: 200,
    data: [{ slug: "me" }, { slug: "team" }, { slug: "team2" }],
  },
  { name: "an expired JWT is 401 PGRST303", run: async () => client((await t.fake.session({ ttl: -1 })).access_token).from("accounts").select("slug"), status: 401, code: "PGRST303" },
  {
    name: "a JWT signed with another key is 401 PGRST301",
    run: async () => client((await t.fake.svc("auth", "POST", "jwt", { claims: { sub: ME }, secret: "other" })).token).from("accounts").select("slug"),
    status: 401,
    code: "PGRST301",
  },
  { name: "the anon key sees no user's rows", run: (w) => w.anon.from("accounts").select("slug"), status: 200, data: [] },
  { name: "csv answers are not offered", run: (w) => w.db.from("accounts").select("slug").csv(), status: 406, code: "PGRST107" },

  // Storage as a browser uses it.
  {
    name: "upload of a File stores its bytes and type",
    run: (w) => docs(w).upload("team/d1.pdf", new File([PDF], "d1.pdf", { type: "application/pdf" })),
    status: 200,
    data: (d: any) => assert.deepEqual([d.path, d.fullPath, typeof d.id], ["team/d1.pdf", "docs2_files/team/d1.pdf", "string"]),
    after: async () => {
      const { objects } = await t.fake.svc("rest", "GET", "storage");
      assert.deepEqual(objects, [{ id: "docs2_files/team/d1.pdf", bytes: PDF.length, sha256: sha(PDF), content_type: "application/pdf", owner: ME }]);
    },
  },
  {
    name: "upload of a Blob keeps its type; download gives it back",
    run: async (w) => {
      await docs(w).upload("x.png", new Blob([PNG], { type: "image/png" }));
      const r = await docs(w).download("x.png");
      return { data: r.data && { type: r.data.type, sha: sha(Buffer.from(await r.data.arrayBuffer())) }, error: r.error };
    },
    status: 200,
    data: { type: "image/png", sha: sha(PNG) },
  },
  {
    name: "upload of raw bytes with a content type",
    run: (w) => docs(w).upload("raw.txt", Buffer.from("hello"), { contentType: "text/plain" }),
    status: 200,
    after: async () => assert.equal((await t.fake.svc("rest", "GET", "storage")).objects[0].content_type, "text/plain"),
  },
  {
    name: "a second upload to the same path is refused",
    run: async (w) => {
      await put(w, "d.pdf");
      return docs(w).upload("d.pdf", new File([PDF], "d.pdf", { type: "application/pdf" }));
    },
    status: 400,
    code: "409",
    message: "The resource already exists",
  },
  {
    name: "upsert replaces the object",
    run: async (w) => {
      await put(w, "d.pdf");
      return docs(w).upload("d.pdf", new File([PNG], "d.png", { type: "image/png" }), { upsert: true });
    },
    status: 200,
    after: async () => assert.equal((await t.fake.svc("rest", "GET", "storage")).objects[0].sha256, sha(PNG)),
  },
  { name: "the anon key uploads nothing", run: (w) => w.anon.storage.from("docs2_files").upload("a.pdf", new File([PDF], "a.pdf")), status: 400, code: "403" },
  {
    name: "a public bucket serves without key",
    run: async (w) => {
      const r = await w.db.storage.from("account_image").upload(`${PERSONAL}/p.png`, new File([PNG], "p.png", { type: "image/png" }));
      assert.equal(r.error, null);
      return open(w.db.storage.from("account_image").getPublicUrl(`${PERSONAL}/p.png`).data.publicUrl);
    },
    status: 200,
    data: { type: "image/png", sha: sha(PNG) },
  },
  {
    name: "a private bucket serves nothing at its public address",
    run: async (w) => {
      await put(w, "d.pdf");
      return open(docs(w).getPublicUrl("d.pdf").data.publicUrl);
    },
    status: 404,
    code: "404",
  },
  {
    name: "a signed address works without key",
    run: async (w) => {
      await put(w, "team/d1.pdf");
      const r = await docs(w).createSignedUrl("team/d1.pdf", 1800);
      assert.equal(r.error, null);
      return open(r.data!.signedUrl);
    },
    status: 200,
    data: { type: "application/pdf", sha: sha(PDF) },
  },
  {
    name: "a signed address stops working when it expires",
    run: async (w) => {
      await put(w, "team/d1.pdf");
      const url = (await docs(w).createSignedUrl("team/d1.pdf", 1800)).data!.signedUrl;
      await t.fake.svc("rest", "POST", "config", { clock_offset: 1801 });
      return open(url);
    },
    status: 400,
    code: "400",
    message: '"exp" claim timestamp check failed',
  },
  {
    name: "a signed address's token opens only its own object",
    run: async (w) => {
      await put(w, "a.pdf");
      await put(w, "b.pdf", PNG);
      const url = (await docs(w).createSignedUrl("a.pdf", 60)).data!.signedUrl;
      return open(url.replace("/a.pdf?", "/b.pdf?"));
    },
    status: 400,
    code: "400",
  },
  { name: "signing a missing object is 404", run: (w) => docs(w).createSignedUrl("nope.pdf", 60), status: 404, code: "404" },
  {
    name: "several signed addresses at once, null for a missing object",
    run: async (w) => {
      await put(w, "a.pdf");
      const r = await docs(w).createSignedUrls(["a.pdf", "nope.pdf"], 1800);
      assert.equal((await open(r.data![0].signedUrl)).status, 200);
      return r;
    },
    status: 200,
    data: (d: any[]) =>
      assert.deepEqual(
        d.map((x) => [x.path, typeof x.signedUrl, x.error]),
        [
          ["a.pdf", "string", null],
          ["nope.pdf", "object", "Either the object does not exist or you do not have access to it"],
        ],
      ),
  },
  {
    name: "list gives the files and folders of one folder",
    run: async (w) => {
      for (const p of ["team/b.pdf", "team/a.pdf", "team/sub/c.pdf", "top.pdf"]) await put(w, p);
      return docs(w).list("team");
    },
    status: 200,
    data: (d: any[]) => {
      assert.deepEqual(
        d.map((x) => [x.name, x.id === null, x.metadata?.mimetype ?? null, x.metadata?.size ?? null]),
        [
          ["a.pdf", false, "application/pdf", PDF.length],
          ["b.pdf", false, "application/pdf", PDF.length],
          ["sub", true, null, null],
        ],
      );
    },
  },
  {
    name: "list with limit, offset, search and order",
    run: async (w) => {
      for (const p of ["team/b.pdf", "team/a.pdf", "team/ab.pdf", "team/c.pdf"]) await put(w, p);
      const page = await docs(w).list("team", { limit: 2, offset: 1 });
      const found = await docs(w).list("team", { search: "a", sortBy: { column: "name", order: "desc" } });
      return { data: [page.data!.map((x) => x.name), found.data!.map((x) => x.name)], error: page.error ?? found.error };
    },
    status: 200,
    data: [
      ["ab.pdf", "b.pdf"],
      ["ab.pdf", "a.pdf"],
    ],
  },
  {
    name: "exists: true for an object, false for a missing one",
    run: async (w) => {
      await put(w, "a.pdf");
      const yes = await docs(w).exists("a.pdf");
      const no = await docs(w).exists("nope.pdf");
      return { data: [yes.data, no.data, (no.error as any)?.originalError?.status], error: null };
    },
    status: 200,
    data: [true, false, 404],
  },
  {
    name: "move",
    run: async (w) => {
      await put(w, "team/a.pdf");
      return docs(w).move("team/a.pdf", "archive/a.pdf");
    },
    status: 200,
    data: { message: "Successfully moved" },
    after: async () => assert.deepEqual((await t.fake.svc("rest", "GET", "storage")).objects.map((o: any) => o.id), ["docs2_files/archive/a.pdf"]),
  },
  {
    name: "move onto an existing object is refused",
    run: async (w) => {
      await put(w, "a.pdf");
      await put(w, "b.pdf", PNG);
      return docs(w).move("a.pdf", "b.pdf");
    },
    status: 400,
    code: "409",
  },
  { name: "move of a missing object is 404", run: (w) => docs(w).move("nope.pdf", "b.pdf"), status: 404, code: "404" },
  {
    name: "copy",
    run: async (w) => {
      await put(w, "a.pdf");
      return docs(w).copy("a.pdf", "copies/a.pdf");
    },
    status: 200,
    data: { path: "docs2_files/copies/a.pdf" },
    after: async () => assert.deepEqual((await t.fake.svc("rest", "GET", "storage")).objects.map((o: any) => [o.id, o.sha256]).sort(), [["docs2_files/a.pdf", sha(PDF)], ["docs2_files/copies/a.pdf", sha(PDF)]]),
  },
  {
    name: "remove lists the objects it removed",
    run: async (w) => {
      await put(w, "a.pdf");
      await put(w, "b.pdf");
      return docs(w).remove(["a.pdf", "nope.pdf"]);
    },
    status: 200,
    data: (d: any[]) => assert.deepEqual(d.map((x) => [x.bucket_id, x.name]), [["docs2_files", "a.pdf"]]),
    after: async () => assert.deepEqual((await t.fake.svc("rest", "GET", "storage")).objects.map((o: any) => o.id), ["docs2_files/b.pdf"]),
  },
];

for (const c of cases) {
  test(c.name, async () => {
    const { file } = await seed();
    const s = await t.fake.session();
    const w: World = { db: client(s.access_token), anon: client(), file };
    const got = outcome(await c.run(w));
    assert.equal(got.status, c.status, `status (${got.code ?? ""} ${got.message ?? ""})`);
    assert.equal(got.code, c.code, "code");
    if (typeof c.data === "function") (c.data as (d: unknown) => void)(got.data);
    else if ("data" in c) assert.deepEqual(got.data, c.data, "data");
    if ("count" in c) assert.equal(got.count, c.count, "count");
    if (c.message !== undefined) assert.match(got.message ?? "", typeof c.message === "string" ? new RegExp(`^${c.message.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) : c.message);
    await c.after?.(w);
  });
}

// A browser reaches every service the interface calls: preflights are answered, and answers to
// the interface's origins carry its origin and expose Content-Range.
const ORIGINS = ["halvo://localhost", "http://127.0.0.1:5173", "http://localhost:5173"];
const PATHS = [
  "/rest/v1/accounts",
  "/rest/v1/rpc/create_team_account",
  "/storage/v1/object/list/docs2_files",
  `/storage/v1/object/sign/docs2_files/a.pdf`,
  `/phone/agent/completions/${TEAM}`,
  `/api/v1/openai-proxy/${TEAM}/chat/completions`,
  "/releases/updater.json",
];

test("cross-origin: preflights on every service answer 204 with the origin and the asked headers", async () => {
  for (const origin of ORIGINS) {
    for (const path of PATHS) {
      const r = await fetch(`${t.base}${path}`, {
        method: "OPTIONS",
        headers: { origin, "access-control-request-method": "POST", "access-control-request-headers": "authorization,apikey,content-type,prefer,x-client-info" },
      });
      assert.equal(r.status, 204, `${origin} ${path}`);
      assert.equal(r.headers.get("access-control-allow-origin"), origin, path);
      assert.match(r.headers.get("access-control-allow-methods") ?? "", /POST/, path);
      assert.equal(r.headers.get("access-control-allow-headers"), "authorization,apikey,content-type,prefer,x-client-info", path);
    }
  }
});

test("cross-origin: answers carry the origin and expose Content-Range, errors and scripted answers too", async () => {
  await seed();
  const { access_token } = await t.fake.session();
  const origin = "http://127.0.0.1:5173";
  const h = { origin, apikey: anonKey, authorization: `Bearer ${access_token}`, prefer: "count=exact" };
  const read = await fetch(`${t.base}/rest/v1/accounts?select=slug`, { headers: h });
  assert.deepEqual([read.status, read.headers.get("access-control-allow-origin"), read.headers.get("content-range")], [200, origin, "0-2/3"]);
  assert.match(read.headers.get("access-control-expose-headers") ?? "", /(^|, )Content-Range(,|$)/);
  const refused = await fetch(`${t.base}/rest/v1/accounts`, { headers: { origin } });
  assert.deepEqual([refused.status, refused.headers.get("access-control-allow-origin")], [401, origin]);
  await t.fake.script({ path: "/releases/updater.json", body: { version: "1.0.0" } });
  const feed = await fetch(`${t.base}/releases/updater.json`, { headers: { origin: "halvo://localhost" } });
  assert.deepEqual([feed.status, feed.headers.get("access-control-allow-origin")], [200, "halvo://localhost"]);
  const store = await fetch(`${t.base}/storage/v1/object/list/docs2_files`, { method: "POST", headers: { ...h, "content-type": "application/json" }, body: "{}" });
  assert.deepEqual([store.status, store.headers.get("access-control-allow-origin")], [200, origin]);
});

test("release feeds: a host of a test's own is served apart from the root and from other hosts", async () => {
  await t.fake.svc("releases", "POST", "feeds", { host: "mine", production: { version: "2.0.0" } });
  const status = async (path: string) => (await fetch(`${t.base}${path}`)).status;
  assert.deepEqual(await (await fetch(`${t.base}/hosts/mine/releases/updater.json`)).json(), { version: "2.0.0" });
  assert.deepEqual(
    [await status("/releases/updater.json"), await status("/hosts/other/releases/updater.json"), await status("/hosts/mine/releases/updater-staging.json")],
    [404, 404, 404],
  );
  await assert.rejects(t.fake.svc("releases", "POST", "feeds", { host: "../x", production: {} }), /400/);
});

test("cross-origin: a fake started with --allow-origin names that origin too, and no other", async () => {
  const own = "http://127.0.0.1:41999";
  const fake = await FakeCloud.start({ allowOrigins: [own] });
  try {
    for (const [origin, named] of [[own, own], ["http://127.0.0.1:5173", "http://127.0.0.1:5173"], ["http://127.0.0.1:42000", null]] as const) {
      const pre = await fetch(`${fake.baseUrl}/rest/v1/accounts`, { method: "OPTIONS", headers: { origin, "access-control-request-method": "GET" } });
      assert.equal(pre.headers.get("access-control-allow-origin"), named, origin);
    }
  } finally {
    await fake.stop();
  }
  for (const bad of ["http://127.0.0.1:41999/", "127.0.0.1:41999", ""]) {
    await assert.rejects(FakeCloud.start({ allowOrigins: [bad] }), /exited with 2/, bad);
  }
});

test("cross-origin: another origin is not named", async () => {
  const pre = await fetch(`${t.base}/rest/v1/accounts`, { method: "OPTIONS", headers: { origin: "https://evil.example", "access-control-request-method": "GET" } });
  assert.equal(pre.headers.get("access-control-allow-origin"), null);
  const get = await fetch(`${t.base}/rest/v1/accounts`, { headers: { origin: "https://evil.example" } });
  assert.equal(get.headers.get("access-control-allow-origin"), null);
});
