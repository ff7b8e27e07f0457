// The hosted database: /rest/v1 tables and remote procedures on an in-process Postgres (PGlite),
// with row-level security under the caller's JWT, and /storage/v1 (src/storage.ts).
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { mkdir, readFile, rename, writeFile } from "node:fs/promises";
import { PGlite, type Transaction } from "@electric-sql/pglite";
import type { AuthService } from "./auth.ts";
import { type Ctx, type Service, bearer, jsonBody, sendJson, sendText, setStatus } from "./http.ts";
import { type Catalog, PgrstError, type ReadRequest, type Source, type TableMeta, buildRead, buildWrite, parseQuery, q } from "./postgrest.ts";
import { type Bucket, StorageService } from "./storage.ts";

const SCHEMA = readFileSync(new URL("./schema.sql", import.meta.url), "utf8");

/** Where the database as it stands right after the schema is kept, one file per schema and
 * engine version (undefined when the engine's version cannot be read). */
function snapshotFile(): URL | undefined {
  let version: string;
  try {
    const pkg = new URL("../node_modules/@electric-sql/pglite/package.json", import.meta.url);
    version = (JSON.parse(readFileSync(pkg, "utf8")) as { version: string }).version;
  } catch {
    return undefined;
  }
  const key = createHash("sha256").update(version).update("\0").update(SCHEMA).digest("hex").slice(0, 20);
  return new URL(`../node_modules/.cache/halvo-fake-cloud/db-${key}.tar`, import.meta.url);
}

/** A fresh database with the schema. Creating the engine's cluster takes seconds of CPU, so the
 * first start keeps a snapshot of it and later starts load that instead; an unreadable snapshot
 * is ignored and written anew. */
async function openDatabase(): Promise<PGlite> {
  const file = snapshotFile();
  if (file) {
    try {
      const bytes = await readFile(file);
      return await PGlite.create({ loadDataDir: new Blob([new Uint8Array(bytes.buffer as ArrayBuffer, bytes.byteOffset, bytes.byteLength)]) });
    } catch {
      // missing or unusable: build it below
    }
  }
  const db = await PGlite.create();
  await db.exec(SCHEMA);
  if (file) {
    try {
      const dump = await db.dumpDataDir("none");
      await mkdir(new URL(".", file), { recursive: true });
      // Several fakes may start at once: each writes its own file and renames it in place.
      const tmp = new URL(`${file.pathname.split("/").pop()}.${process.pid}.tmp`, file);
      await writeFile(tmp, new Uint8Array(await dump.arrayBuffer()));
      await rename(tmp, file);
    } catch {
      // a read-only folder only costs the next start its time
    }
  }
  return db;
}

interface RestConfig {
  /** Lets the anon key read and write every row, as a local development database does. */
  anon_all: boolean;
}

const defaults = (): RestConfig => ({ anon_all: false });

/** The most rows one answer holds, as the hosted service is configured. */
export const MAX_ROWS = 1000;

const OBJECT = "application/vnd.pgrst.object+json";

interface Signature {
  names: string[] | null;
  types: string[];
  alltypes: string[];
  modes: string[] | null;
  ndefaults: number;
  retset: boolean;
  retrel: string | null;
}

/** `.single()` (or a write under it) that met other than one row. */
const singular = (n: number) => new PgrstError(406, "PGRST116", "JSON object requested, multiple (or no) rows returned", `The result contains ${n} rows`);

/** PostgreSQL error codes and the HTTP status a PostgREST service gives them. */
function statusOf(code: string, anon: boolean): number {
  if (code === "42501") return anon ? 401 : 403;
  if (code === "23505" || code === "23503") return 409;
  if (code === "42P01" || code === "42883") return 404;
  if (code.startsWith("22") || code.startsWith("23") || code.startsWith("42") || code === "P0001") return 400;
  return 500;
}

export class RestService implements Service {
  readonly name = "rest";
  private db?: Promise<PGlite>;
  private catalog?: Catalog;
  readonly storage = new StorageService();
  private config = defaults();
  private chain: Promise<unknown> = Promise.resolve();

  private writeListeners = new Set<() => Promise<void>>();

  constructor(private auth: AuthService) {}

  owns(path: string): boolean {
    return path.startsWith("/rest/v1/") || path.startsWith("/storage/v1/");
  }

  /** Calls `listener` after every request or admin statement that may have written rows; an
   * admin write answers once the listeners are done. */
  onWrite(listener: () => Promise<void>): void {
    this.writeListeners.add(listener);
  }

  private async wrote(): Promise<void> {
    await Promise.all([...this.writeListeners].map((l) => l().catch((e) => console.error("[fake-cloud] write listener:", e))));
  }

  /** The columns and key of a public table, or undefined when there is none of that name. */
  async tableMeta(name: string): Promise<TableMeta | undefined> {
    await this.start();
    return this.catalog!.tables.get(name);
  }

  /** One statement as a caller with these claims (their role and row-level security); its rows. */
  async callerQuery(claims: Record<string, unknown>, sql: string, params: unknown[] = []): Promise<unknown[]> {
    return this.asCaller(claims, async (tx) => (await tx.query(sql, params)).rows);
  }

  /** Starts the database engine once; later calls wait for the same start. */
  start(): Promise<PGlite> {
    this.db ??= (async () => {
      const db = await openDatabase();
      this.catalog = await this.loadCatalog(db);
      return db;
    })();
    return this.db;
  }

  /** One statement with owner rights, for the other services of the fake; its rows. */
  async ownerQuery(sql: string, params: unknown[] = []): Promise<unknown[]> {
    return (await this.serial((db) => db.query(sql, params))).rows;
  }

  /** Runs database work one piece at a time: PGlite has a single connection. */
  private serial<T>(work: (db: PGlite) => Promise<T>): Promise<T> {
    const run = this.chain.then(async () => work(await this.start()));
    this.chain = run.catch(() => undefined);
    return run;
  }

  private async loadCatalog(db: PGlite): Promise<Catalog> {
    const cols = await db.query<{ table_name: string; column_name: string; type: string }>(
      `SELECT c.relname AS table_name, a.attname AS column_name, format_type(a.atttypid, a.atttypmod) AS type
       FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace
       WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v') AND a.attnum > 0 AND NOT a.attisdropped
       ORDER BY c.relname, a.attnum`,
    );
    const tables = new Map<string, TableMeta>();
    for (const r of cols.rows) {
      const t = tables.get(r.table_name) ?? { name: r.table_name, columns: new Map(), pk: [] };
      t.columns.set(r.column_name, r.type);
      tables.set(r.table_name, t);
    }
    const cons = await db.query<{ name: string; kind: string; table: string; columns: string[]; ref_table: string | null; ref_columns: string[] | null }>(
      `SELECT con.conname AS name, con.contype AS kind, c.relname AS table,
              (SELECT array_agg(a.attname ORDER BY k.i) FROM unnest(con.conkey) WITH ORDINALITY k(n, i)
                 JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = k.n) AS columns,
              r.relname AS ref_table,
              (SELECT array_agg(a.attname ORDER BY k.i) FROM unnest(con.confkey) WITH ORDINALITY k(n, i)
                 JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = k.n) AS ref_columns
       FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace
       LEFT JOIN pg_class r ON r.oid = con.confrelid
       WHERE n.nspname = 'public' AND con.contype IN ('p', 'f')`,
    );
    const fks = [];
    for (const c of cons.rows) {
      if (c.kind === "p") {
        const t = tables.get(c.table);
        if (t) t.pk = c.columns;
      } else fks.push({ name: c.name, table: c.table, columns: c.columns, ref_table: c.ref_table!, ref_columns: c.ref_columns! });
    }
    return { tables, fks };
  }

  async reset(): Promise<void> {
    this.storage.reset();
    this.config = defaults();
    if (!this.db) return;
    await this.serial(async (db) => {
      // Only the tables that hold rows, or whose numbering moved: truncating an empty table costs as much.
      const tables = (
        await db.query<{ name: string }>(
          `SELECT c.relname AS name FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relkind = 'r'`,
        )
      ).rows.map((r) => r.name);
      if (!tables.length) return;
      const probe = tables.map((t) => `SELECT ${q(t).replace(/^"|"$/g, "'")} AS name WHERE EXISTS (SELECT 1 FROM ${q(t)})`).join(" UNION ALL ");
      const used = new Set((await db.query<{ name: string }>(probe)).rows.map((r) => r.name));
      const moved = await db.query<{ name: string }>(
        `SELECT c.relname AS name FROM pg_sequences s JOIN pg_depend d ON d.objid = format('%I.%I', s.schemaname, s.sequencename)::regclass
         JOIN pg_class c ON c.oid = d.refobjid WHERE s.schemaname = 'public' AND s.last_value IS NOT NULL`,
      );
      for (const r of moved.rows) used.add(r.name);
      if (used.size) await db.exec(`TRUNCATE ${[...used].map(q).join(", ")} RESTART IDENTITY CASCADE`);
      await db.exec("DELETE FROM realtime.changes");
    });
  }

  /** Runs `work` in a transaction as the caller's role, with the caller's claims. */
  private asCaller<T>(claims: Record<string, unknown>, work: (tx: Transaction) => Promise<T>): Promise<T> {
    const role = claims.role === "anon" ? "anon" : "authenticated";
    return this.serial((db) =>
      db.transaction(async (tx) => {
        await tx.query("SELECT set_config('request.jwt.claims', $1, true), set_config('fake.anon_all', $2, true)", [
          JSON.stringify(claims),
          this.config.anon_all ? "on" : "off",
        ]);
        await tx.exec(`SET LOCAL ROLE ${role}`);
        return work(tx);
      }),
    );
  }

  private fail(ctx: Ctx, e: unknown, anon: boolean) {
    if (e instanceof PgrstError) return sendJson(ctx, e.status, e.body());
    const pg = e as { code?: string; message?: string; detail?: string; hint?: string };
    if (typeof pg.code === "string" && /^[0-9A-Z]{5}$/.test(pg.code)) {
      return sendJson(ctx, statusOf(pg.code, anon), { code: pg.code, details: pg.detail ?? null, hint: pg.hint ?? null, message: pg.message ?? "" });
    }
    throw e;
  }

  async handle(ctx: Ctx): Promise<boolean> {
    if (!this.owns(ctx.path)) return false;
    if (ctx.path.startsWith("/storage/v1/") && this.storage.isOpen(ctx)) {
      this.storage.handleOpen(ctx);
      return true;
    }
    if (!this.auth.checkApiKey(ctx)) return true;
    // Like the hosted database, REST and storage check the JWT's signature and expiry only: a
    // revoked session is the authentication service's to refuse.
    const check = this.auth.checkJwt(bearer(ctx.req) ?? (ctx.req.headers["apikey"] as string));
    if (!check.ok) {
      const code = check.message === "JWT expired" ? "PGRST303" : "PGRST301";
      if (ctx.path.startsWith("/storage/v1/")) sendJson(ctx, 400, { statusCode: "403", error: "Unauthorized", message: check.message });
      else sendJson(ctx, 401, { code, details: null, hint: null, message: check.message });
      return true;
    }
    const anon = check.role === "anon";
    try {
      if (ctx.path.startsWith("/storage/v1/")) this.storage.handle(ctx, check.claims, this.config.anon_all);
      else if (ctx.path.startsWith("/rest/v1/rpc/")) await this.rpc(ctx, check.claims);
      else await this.table(ctx, check.claims);
    } catch (e) {
      this.fail(ctx, e, anon);
    }
    if (ctx.method !== "GET" && ctx.method !== "HEAD" && !ctx.path.startsWith("/storage/v1/")) await this.wrote();
    return true;
  }

  private prefer(ctx: Ctx): Set<string> {
    const raw = ctx.req.headers["prefer"];
    const text = Array.isArray(raw) ? raw.join(",") : (raw ?? "");
    return new Set(
      text
        .split(",")
        .map((s) => s.trim())
        .filter(Boolean),
    );
  }

  /** Whether the caller asked for one object (`.single()`) or an array; other media types are refused. */
  private accept(ctx: Ctx): "object" | "array" {
    const text = String(ctx.req.headers.accept ?? "").trim();
    if (!text) return "array";
    for (const part of text.split(",")) {
      const type = part.split(";")[0].trim().toLowerCase();
      if (type === OBJECT) return "object";
      if (type === "application/json" || type === "*/*" || type === "application/*") return "array";
    }
    throw new PgrstError(406, "PGRST107", `None of these media types are available: ${text}`);
  }

  private wantsCount(prefer: Set<string>): boolean {
    return [...prefer].some((p) => /^count=(exact|planned|estimated)$/.test(p));
  }

  /** Rows of a read, as the service answers them: the range, 206 for part of the rows, 416 past the end, one object when asked. */
  private answerRows(ctx: Ctx, rows: unknown[], total: number | undefined, offset: number, mode: "object" | "array") {
    const n = rows.length;
    if (total !== undefined && offset > total) {
      throw new PgrstError(416, "PGRST103", "Requested range not satisfiable", `An offset of ${offset} was requested, but there are only ${total} rows.`);
    }
    const headers = { "content-range": `${n ? `${offset}-${offset + n - 1}` : "*"}/${total ?? "*"}` };
    const status = total !== undefined && n < total ? 206 : 200;
    if (mode === "object" && n !== 1) throw singular(n);
    if (ctx.method === "HEAD") {
      setStatus(ctx, status);
      ctx.res.writeHead(status, headers);
      ctx.res.end();
      return;
    }
    sendText(ctx, status, JSON.stringify(mode === "object" ? rows[0] : rows), "application/json; charset=utf-8", headers);
  }

  /** Runs a read and its count (when asked) in one transaction as the caller. */
  private read(claims: Record<string, unknown>, built: ReturnType<typeof buildRead>, count: boolean) {
    return this.asCaller(claims, async (tx) => {
      const rows = await tx.query<{ body: string }>(built.sql, built.params);
      const total = count ? (await tx.query<{ n: number }>(built.countSql, built.countParams)).rows[0].n : undefined;
      return { rows: JSON.parse(rows.rows[0].body) as unknown[], total };
    });
  }

  private async table(ctx: Ctx, claims: Record<string, unknown>) {
    const name = decodeURIComponent(ctx.path.slice("/rest/v1/".length));
    if (!/^[A-Za-z_]\w*$/.test(name)) throw new PgrstError(404, "PGRST205", `Could not find the table 'public.${name}' in the schema cache`);
    await this.start();
    const catalog = this.catalog!;
    const r = parseQuery(ctx.url.searchParams);
    const prefer = this.prefer(ctx);
    const mode = this.accept(ctx);
    const count = this.wantsCount(prefer);
    if (ctx.method === "GET" || ctx.method === "HEAD") {
      const { rows, total } = await this.read(claims, buildRead(catalog, name, r, { maxRows: MAX_ROWS }), count);
      return this.answerRows(ctx, rows, total, r.offset ?? 0, mode);
    }
    const body = jsonBody(ctx);
    const kind = ctx.method === "POST" ? "insert" : ctx.method === "PATCH" ? "update" : ctx.method === "DELETE" ? "delete" : undefined;
    if (!kind) throw new PgrstError(405, "PGRST117", `Unsupported HTTP method: ${ctx.method}`);
    if (kind !== "delete" && (body === undefined || body === null)) throw new PgrstError(400, "PGRST102", "Empty or invalid json");
    const resolution = prefer.has("resolution=merge-duplicates") ? "merge" : prefer.has("resolution=ignore-duplicates") ? "ignore" : undefined;
    const built = buildWrite(catalog, name, r, { kind, body, resolution: kind === "insert" ? resolution : undefined, missingDefault: prefer.has("missing=default") });
    // Under `.single()` a write that touches other than one row is undone.
    const { out, n } = built.empty
      ? { out: "[]", n: 0 }
      : await this.asCaller(claims, async (tx) => {
          const row = (await tx.query<{ body: string; n: number }>(built.sql, built.params)).rows[0];
          if (mode === "object" && row.n !== 1) throw singular(row.n);
          return { out: row.body, n: row.n };
        });
    if (mode === "object" && n !== 1) throw singular(n);
    const total = count ? String(n) : "*";
    const range = kind === "insert" ? `*/${total}` : `${n ? `0-${n - 1}` : "*"}/${total}`;
    const representation = prefer.has("return=representation");
    const status = kind === "insert" ? 201 : representation ? 200 : 204;
    if (representation) {
      sendText(ctx, status, mode === "object" ? JSON.stringify((JSON.parse(out) as unknown[])[0]) : out, "application/json; charset=utf-8", { "content-range": range });
      return;
    }
    setStatus(ctx, status);
    ctx.res.writeHead(status, { "content-length": 0, "content-range": range });
    ctx.res.end();
  }

  /** The columns a procedure's rows have: a table it returns, or its RETURNS TABLE columns. */
  private resultMeta(fn: string, sig: Signature): TableMeta | undefined {
    if (sig.retrel) return this.catalog!.tables.get(sig.retrel);
    const modes = sig.modes ?? [];
    const cols = new Map<string, string>();
    modes.forEach((m, i) => {
      if (m === "t" && sig.names?.[i]) cols.set(sig.names[i], sig.alltypes[i]);
    });
    return cols.size ? { name: fn, columns: cols, pk: [] } : undefined;
  }

  private async rpc(ctx: Ctx, claims: Record<string, unknown>) {
    const fn = decodeURIComponent(ctx.path.slice("/rest/v1/rpc/".length));
    if (!/^[A-Za-z_]\w*$/.test(fn)) throw new PgrstError(404, "PGRST202", `Could not find the function public.${fn} in the schema cache`);
    if (ctx.method !== "POST" && ctx.method !== "GET" && ctx.method !== "HEAD") throw new PgrstError(405, "PGRST117", `Unsupported HTTP method: ${ctx.method}`);
    await this.start();
    const sigs = (
      await this.serial((d) =>
        d.query<Signature>(
          `SELECT p.proargnames AS names, ARRAY(SELECT format_type(t, NULL) FROM unnest(p.proargtypes) t) AS types,
                  ARRAY(SELECT format_type(t, NULL) FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) t) AS alltypes,
                  p.proargmodes::text[] AS modes, p.pronargdefaults AS ndefaults, p.proretset AS retset,
                  (SELECT c.relname FROM pg_class c JOIN pg_namespace cn ON cn.oid = c.relnamespace
                    WHERE c.oid = rt.typrelid AND cn.nspname = 'public') AS retrel
           FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_type rt ON rt.oid = p.prorettype
           WHERE n.nspname = 'public' AND p.proname = $1`,
          [fn],
        ),
      )
    ).rows;
    const inNames = (s: Signature) => (s.modes ? (s.names ?? []).filter((_, i) => ["i", "b", "v"].includes(s.modes![i])) : (s.names ?? []).slice(0, s.types.length));
    // Arguments come in the body (POST) or, for GET, as the query keys that name an argument.
    let args: Record<string, unknown>;
    let query = ctx.url.searchParams;
    if (ctx.method === "POST") {
      const body = jsonBody(ctx) ?? {};
      if (!body || typeof body !== "object" || Array.isArray(body)) throw new PgrstError(400, "PGRST102", "Empty or invalid json");
      args = body as Record<string, unknown>;
    } else {
      const known = new Set(sigs.flatMap(inNames));
      args = {};
      query = new URLSearchParams();
      for (const [k, v] of ctx.url.searchParams) {
        if (known.has(k)) args[k] = v;
        else query.append(k, v);
      }
    }
    const keys = Object.keys(args).sort();
    const match = sigs.find((s) => {
      const names = inNames(s);
      const required = names.slice(0, names.length - s.ndefaults);
      return keys.every((k) => names.includes(k)) && required.every((k) => keys.includes(k));
    });
    if (!match) {
      throw new PgrstError(404, "PGRST202", `Could not find the function public.${fn}(${keys.join(", ")}) in the schema cache`, null, "Perhaps you meant to call the function with different arguments");
    }
    const names = inNames(match);
    const given = names.map((n, i) => ({ name: n, type: match.types[i] })).filter((a) => Object.hasOwn(args, a.name));
    const call = (add: (v: unknown) => string) =>
      `${q(fn)}(${given
        .map(({ name, type }) => {
          const v = args[name];
          return `${q(name)} => ${add(v === null || v === undefined ? null : typeof v === "object" && !type.endsWith("[]") ? JSON.stringify(v) : v)}::${type}`;
        })
        .join(", ")})`;
    const r = parseQuery(query);
    const mode = this.accept(ctx);
    const meta = this.resultMeta(fn, match);
    if (meta) {
      // Rows of the procedure take filters, select, order, paging and `.single()` like a table's.
      const source: Source = { meta, from: (b) => call((v) => b.param(v)) };
      const { rows, total } = await this.read(claims, buildRead(this.catalog!, source, r, { maxRows: match.retset ? MAX_ROWS : undefined }), this.wantsCount(this.prefer(ctx)));
      if (match.retset) return this.answerRows(ctx, rows, total, r.offset ?? 0, mode);
      return sendText(ctx, 200, JSON.stringify(rows[0] ?? null), "application/json; charset=utf-8");
    }
    const params: unknown[] = [];
    const expr = call((v) => {
      params.push(v);
      return `$${params.length}`;
    });
    const sql = match.retset ? `SELECT coalesce(json_agg(_r), '[]'::json)::text AS body FROM ${expr} AS _r` : `SELECT to_json(${expr})::text AS body`;
    const out = await this.asCaller(claims, async (tx) => (await tx.query<{ body: string | null }>(sql, params)).rows[0].body);
    if (match.retset) return this.answerRows(ctx, JSON.parse(out ?? "[]") as unknown[], undefined, 0, mode);
    sendText(ctx, 200, out ?? "null", "application/json; charset=utf-8");
  }

  async admin(ctx: Ctx, sub: string): Promise<boolean> {
    const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
    if (sub === "start" && ctx.method === "POST") {
      await this.start();
      sendJson(ctx, 200, { ok: true, tables: [...this.catalog!.tables.keys()] });
      return true;
    }
    if (sub === "config" && ctx.method === "POST") {
      if (typeof body.anon_all === "boolean") this.config.anon_all = body.anon_all;
      if (body.buckets && typeof body.buckets === "object") this.storage.buckets = { ...this.storage.buckets, ...(body.buckets as Record<string, Bucket>) };
      if (typeof body.clock_offset === "number") this.storage.clockOffset = body.clock_offset;
      sendJson(ctx, 200, { ...this.config, buckets: this.storage.buckets, clock_offset: this.storage.clockOffset });
      return true;
    }
    if (sub === "sql" && ctx.method === "POST") {
      // Owner rights, for seeding and inspecting; schema changes refresh the catalog.
      try {
        const res = await this.serial(async (db) => {
          const r = await db.query(String(body.sql ?? ""), Array.isArray(body.params) ? body.params : []);
          if (/^\s*(create|alter|drop)\b/i.test(String(body.sql))) this.catalog = await this.loadCatalog(db);
          return r;
        });
        await this.wrote();
        sendJson(ctx, 200, { rows: res.rows, affected: res.affectedRows ?? 0 });
      } catch (e) {
        const pg = e as { code?: string; message?: string };
        sendJson(ctx, 400, { code: pg.code ?? null, message: pg.message ?? String(e) });
      }
      return true;
    }
    if (sub === "insert" && ctx.method === "POST") {
      const table = String(body.table ?? "");
      const rows = Array.isArray(body.rows) ? body.rows : [body.rows];
      try {
        await this.start();
        // One statement; each row's missing columns take their defaults.
        const columns = [...new Set(rows.flatMap((x) => (x && typeof x === "object" ? Object.keys(x) : [])))].map((k) => `"${k}"`).join(",");
        const built = buildWrite(this.catalog!, table, parseQuery(new URLSearchParams(columns ? { columns } : {})), { kind: "insert", body: rows, missingDefault: true });
        const out = built.empty ? [] : await this.serial(async (db) => JSON.parse((await db.query<{ body: string }>(built.sql, built.params)).rows[0].body) as unknown[]);
        await this.wrote();
        sendJson(ctx, 200, out);
      } catch (e) {
        const pg = e as { code?: string; message?: string };
        sendJson(ctx, 400, { code: pg.code ?? null, message: pg.message ?? String(e) });
      }
      return true;
    }
    if (sub === "rows" && ctx.method === "GET") {
      const table = ctx.url.searchParams.get("table") ?? "";
      try {
        await this.start();
        const built = buildRead(this.catalog!, table, parseQuery(new URLSearchParams()));
        const out = await this.serial(async (db) => (await db.query<{ body: string }>(built.sql, built.params)).rows[0].body);
        sendText(ctx, 200, out, "application/json; charset=utf-8");
      } catch (e) {
        sendJson(ctx, 400, { message: (e as Error).message });
      }
      return true;
    }
    if (sub === "storage" && ctx.method === "GET") {
      sendJson(ctx, 200, this.storage.state());
      return true;
    }
    return false;
  }
}
