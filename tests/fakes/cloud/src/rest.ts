// The hosted database: /rest/v1 tables and remote procedures on an in-process Postgres (PGlite),
// with row-level security under the caller's JWT, and /storage/v1 objects kept in memory.
import { createHash, randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { PGlite, type Transaction } from "@electric-sql/pglite";
import type { AuthService } from "./auth.ts";
import { type Ctx, type Service, bearer, jsonBody, sendJson, sendText, setStatus } from "./http.ts";
import { type Catalog, PgrstError, type TableMeta, buildRead, buildWrite, parseQuery, q } from "./postgrest.ts";

const SCHEMA = readFileSync(new URL("./schema.sql", import.meta.url), "utf8");

interface StoredObject {
  bytes: Buffer;
  content_type: string;
  owner: string | null;
  updated_at: string;
}

interface RestConfig {
  /** Lets the anon key read and write every row, as a local development database does. */
  anon_all: boolean;
  /** Buckets that exist, and whether their objects are public. */
  buckets: Record<string, { public: boolean }>;
}

const defaults = (): RestConfig => ({ anon_all: false, buckets: { account_image: { public: true } } });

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
  private objects = new Map<string, StoredObject>();
  private config = defaults();
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private auth: AuthService) {}

  owns(path: string): boolean {
    return path.startsWith("/rest/v1/") || path.startsWith("/storage/v1/");
  }

  /** Starts the database engine once; later calls wait for the same start. */
  start(): Promise<PGlite> {
    this.db ??= (async () => {
      const db = await PGlite.create();
      await db.exec(SCHEMA);
      this.catalog = await this.loadCatalog(db);
      return db;
    })();
    return this.db;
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
    this.objects.clear();
    this.config = defaults();
    if (!this.db) return;
    await this.serial(async (db) => {
      const names = [...(this.catalog?.tables.keys() ?? [])];
      if (names.length) await db.exec(`TRUNCATE ${names.map(q).join(", ")} RESTART IDENTITY CASCADE`);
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
    if (!this.auth.checkApiKey(ctx)) return true;
    const token = bearer(ctx.req) ?? (ctx.req.headers["apikey"] as string);
    const check = this.auth.checkToken(token);
    if (!check.ok) {
      const code = check.message === "JWT expired" ? "PGRST303" : "PGRST301";
      sendJson(ctx, 401, { code, details: null, hint: null, message: check.message });
      return true;
    }
    const anon = check.role === "anon";
    try {
      if (ctx.path.startsWith("/storage/v1/")) await this.storage(ctx, check.claims);
      else if (ctx.path.startsWith("/rest/v1/rpc/")) await this.rpc(ctx, check.claims);
      else await this.table(ctx, check.claims);
    } catch (e) {
      this.fail(ctx, e, anon);
    }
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

  private async table(ctx: Ctx, claims: Record<string, unknown>) {
    const name = decodeURIComponent(ctx.path.slice("/rest/v1/".length));
    if (!/^[A-Za-z_]\w*$/.test(name)) throw new PgrstError(404, "PGRST205", `Could not find the table 'public.${name}' in the schema cache`);
    await this.start();
    const catalog = this.catalog!;
    const r = parseQuery(ctx.url.searchParams);
    const prefer = this.prefer(ctx);
    if (ctx.method === "GET" || ctx.method === "HEAD") {
      const built = buildRead(catalog, name, r);
      const { body, total } = await this.asCaller(claims, async (tx) => {
        const rows = await tx.query<{ body: string }>(built.sql, built.params);
        const count = prefer.has("count=exact") ? (await tx.query<{ n: number }>(built.countSql, built.countParams)).rows[0].n : undefined;
        return { body: rows.rows[0].body, total: count };
      });
      const n = (JSON.parse(body) as unknown[]).length;
      const from = r.offset ?? 0;
      const range = `${n ? `${from}-${from + n - 1}` : "*"}/${total ?? "*"}`;
      const headers = { "content-range": range };
      if (ctx.method === "HEAD") {
        setStatus(ctx, 200);
        ctx.res.writeHead(200, headers);
        ctx.res.end();
        return;
      }
      sendText(ctx, 200, body, "application/json; charset=utf-8", headers);
      return;
    }
    const body = jsonBody(ctx);
    const kind = ctx.method === "POST" ? "insert" : ctx.method === "PATCH" ? "update" : ctx.method === "DELETE" ? "delete" : undefined;
    if (!kind) throw new PgrstError(405, "PGRST117", `Unsupported HTTP method: ${ctx.method}`);
    if (kind !== "delete" && (body === undefined || body === null)) throw new PgrstError(400, "PGRST102", "Empty or invalid json");
    const resolution = prefer.has("resolution=merge-duplicates") ? "merge" : prefer.has("resolution=ignore-duplicates") ? "ignore" : undefined;
    const built = buildWrite(catalog, name, r, { kind, body, resolution: kind === "insert" ? resolution : undefined });
    const out = built.empty ? "[]" : await this.asCaller(claims, async (tx) => (await tx.query<{ body: string }>(built.sql, built.params)).rows[0].body);
    const representation = prefer.has("return=representation");
    const status = kind === "insert" ? 201 : representation ? 200 : 204;
    if (representation) sendText(ctx, status, out, "application/json; charset=utf-8");
    else {
      setStatus(ctx, status);
      ctx.res.writeHead(status, { "content-length": 0 });
      ctx.res.end();
    }
  }

  private async rpc(ctx: Ctx, claims: Record<string, unknown>) {
    const fn = decodeURIComponent(ctx.path.slice("/rest/v1/rpc/".length));
    if (!/^[A-Za-z_]\w*$/.test(fn)) throw new PgrstError(404, "PGRST202", `Could not find the function public.${fn} in the schema cache`);
    if (ctx.method !== "POST" && ctx.method !== "GET") throw new PgrstError(405, "PGRST117", `Unsupported HTTP method: ${ctx.method}`);
    const args: Record<string, unknown> =
      ctx.method === "GET" ? Object.fromEntries(ctx.url.searchParams) : ((jsonBody(ctx) ?? {}) as Record<string, unknown>);
    if (!args || typeof args !== "object" || Array.isArray(args)) throw new PgrstError(400, "PGRST102", "Empty or invalid json");
    await this.start();
    const sig = await this.serial((d) =>
      d.query<{ names: string[] | null; types: string[]; retset: boolean }>(
        `SELECT p.proargnames AS names, ARRAY(SELECT format_type(t, NULL) FROM unnest(p.proargtypes) t) AS types, p.proretset AS retset
         FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = 'public' AND p.proname = $1`,
        [fn],
      ),
    );
    const keys = Object.keys(args).sort();
    const match = sig.rows.find((s) => {
      const names = (s.names ?? []).slice(0, s.types.length);
      return names.length === keys.length && [...names].sort().every((n, i) => n === keys[i]);
    });
    if (!match) {
      throw new PgrstError(404, "PGRST202", `Could not find the function public.${fn}(${keys.join(", ")}) in the schema cache`, null, "Perhaps you meant to call the function with different arguments");
    }
    const params: unknown[] = [];
    const names = match.names!;
    const call = `${q(fn)}(${match.types
      .map((type, i) => {
        const v = args[names[i]];
        params.push(v === null || v === undefined ? null : typeof v === "object" && !type.endsWith("[]") ? JSON.stringify(v) : v);
        return `${q(names[i])} => $${i + 1}::${type}`;
      })
      .join(", ")})`;
    const sql = match.retset
      ? `SELECT coalesce(json_agg(_r), '[]'::json)::text AS body FROM ${call} AS _r`
      : `SELECT to_json(${call})::text AS body`;
    const out = await this.asCaller(claims, async (tx) => (await tx.query<{ body: string | null }>(sql, params)).rows[0].body);
    sendText(ctx, 200, out ?? "null", "application/json; charset=utf-8");
  }

  private async storage(ctx: Ctx, claims: Record<string, unknown>) {
    const rest = ctx.path.slice("/storage/v1/object/".length);
    if (!ctx.path.startsWith("/storage/v1/object/")) throw new PgrstError(404, "404", "Not found");
    const isPublic = rest.startsWith("public/");
    const [bucket, ...parts] = (isPublic ? rest.slice(7) : rest).split("/").map(decodeURIComponent);
    const key = parts.join("/");
    const notFound = (message: string) => sendJson(ctx, 404, { statusCode: "404", error: "not_found", message });
    const b = this.config.buckets[bucket];
    if (!b) return notFound("Bucket not found");
    if (!key || parts.some((p) => p === "" || p === "." || p === "..")) return sendJson(ctx, 400, { statusCode: "400", error: "InvalidKey", message: `Invalid key: ${key}` });
    const id = `${bucket}/${key}`;
    if (ctx.method === "GET") {
      if (isPublic && !b.public) return notFound("Object not found");
      const o = this.objects.get(id);
      if (!o) return notFound("Object not found");
      return sendText(ctx, 200, o.bytes, o.content_type);
    }
    if (isPublic) return sendJson(ctx, 405, { statusCode: "405", error: "method_not_allowed", message: "Public addresses are read-only" });
    if (claims.role === "anon" && !this.config.anon_all) return sendJson(ctx, 403, { statusCode: "403", error: "Unauthorized", message: "new row violates row-level security policy" });
    if (ctx.method === "POST" || ctx.method === "PUT") {
      const upsert = ctx.method === "PUT" || String(ctx.req.headers["x-upsert"] ?? "") === "true";
      if (this.objects.has(id) && !upsert) return sendJson(ctx, 400, { statusCode: "409", error: "Duplicate", message: "The resource already exists" });
      this.objects.set(id, {
        bytes: ctx.body,
        content_type: String(ctx.req.headers["content-type"] ?? "application/octet-stream"),
        owner: typeof claims.sub === "string" ? claims.sub : null,
        updated_at: new Date().toISOString(),
      });
      return sendJson(ctx, 200, { Key: id, Id: randomUUID() });
    }
    if (ctx.method === "DELETE") {
      if (!this.objects.delete(id)) return notFound("Object not found");
      return sendJson(ctx, 200, { message: "Successfully deleted" });
    }
    return sendJson(ctx, 405, { statusCode: "405", error: "method_not_allowed", message: `Unsupported method ${ctx.method}` });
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
      if (body.buckets && typeof body.buckets === "object") this.config.buckets = { ...this.config.buckets, ...(body.buckets as RestConfig["buckets"]) };
      sendJson(ctx, 200, this.config);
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
        // Row by row, so that each row's missing columns take their defaults.
        const out: unknown[] = [];
        for (const row of rows) {
          const built = buildWrite(this.catalog!, table, parseQuery(new URLSearchParams()), { kind: "insert", body: row });
          const text = await this.serial(async (db) => (await db.query<{ body: string }>(built.sql, built.params)).rows[0].body);
          out.push(...(JSON.parse(text) as unknown[]));
        }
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
      sendJson(ctx, 200, {
        objects: [...this.objects].map(([id, o]) => ({ id, bytes: o.bytes.length, sha256: createHash("sha256").update(o.bytes).digest("hex"), content_type: o.content_type, owner: o.owner })),
      });
      return true;
    }
    return false;
  }
}
