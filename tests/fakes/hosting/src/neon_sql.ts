// Neon's SQL endpoint: POST /sql over HTTPS, the database named by the `Neon-Connection-String`
// header, whose user and password must be those of a project's role. Queries run on one
// in-process Postgres (PGlite, started on the first query), each project in a schema of its own,
// each request in a transaction of its own. The certificate is signed by a test CA made with
// openssl when the fake starts; GET /__admin/neonsql/ca gives its path and PEM.
// GET /__admin/neonsql/ready starts the database and answers once it runs.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { PGlite } from "@electric-sql/pglite";
import { onProjectDropped, projectOfRole } from "./neon.ts";
import { type Ctx, type Service, sendJson } from "./service.ts";

let dir = "";
let caPem = "";
let db: Promise<PGlite> | undefined;
let queue: Promise<unknown> = Promise.resolve();
const schemas = new Set<string>();
// Scripted answers for the next queries, in order: {status, body}.
let scripted: { status: number; body: unknown }[] = [];

function openssl(...args: string[]): void {
  execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
}

function makeCertificates(): { key: string; cert: string } {
  dir = mkdtempSync(join(tmpdir(), "fake-neon-sql-"));
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
    "-out", "ca.pem", "-days", "2", "-subj", "/CN=Fake Neon test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
    "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  writeFileSync(join(dir, "server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "server.ext");
  caPem = readFileSync(join(dir, "ca.pem"), "utf8");
  return { key: readFileSync(join(dir, "server.key"), "utf8"), cert: readFileSync(join(dir, "server.pem"), "utf8") };
}

function database(): Promise<PGlite> {
  db ??= import("@electric-sql/pglite").then((m) => m.PGlite.create());
  return db;
}

// PGlite has one connection: database work runs one piece at a time.
function serial<T>(work: (pg: PGlite) => Promise<T>): Promise<T> {
  const run = queue.then(async () => work(await database()));
  queue = run.catch(() => undefined);
  return run;
}

function schemaOf(projectId: string): string {
  return `p_${projectId.replace(/[^a-z0-9]/gi, "_").toLowerCase()}`;
}

async function dropSchema(projectId: string): Promise<void> {
  const schema = schemaOf(projectId);
  if (!schemas.delete(schema)) return;
  await serial((pg) => pg.exec(`DROP SCHEMA IF EXISTS "${schema}" CASCADE`));
}
onProjectDropped(dropSchema);

function sqlError(ctx: Ctx, message: string, code: string): void {
  sendJson(ctx, 400, { message, code, severity: "ERROR" });
}

interface PgError {
  message?: string;
  code?: string;
  severity?: string;
  detail?: string;
  hint?: string;
  position?: string;
}

async function handle(ctx: Ctx): Promise<void> {
  if (ctx.path !== "/sql") return sendJson(ctx, 404, { message: "not found" });
  if (ctx.method !== "POST") return sendJson(ctx, 405, { message: "method not allowed" });
  const header = ctx.req.headers["neon-connection-string"];
  if (typeof header !== "string" || !header) return sqlError(ctx, "missing connection string", "08000");
  let address: URL;
  try {
    address = new URL(header);
  } catch {
    return sqlError(ctx, "invalid connection string", "08000");
  }
  if (address.protocol !== "postgresql:" && address.protocol !== "postgres:") {
    return sqlError(ctx, "invalid connection string", "08000");
  }
  const user = decodeURIComponent(address.username);
  const found = projectOfRole(user, decodeURIComponent(address.password));
  if (!found) return sqlError(ctx, `password authentication failed for user '${user}'`, "28P01");
  const dbName = decodeURIComponent(address.pathname.replace(/^\//, "")) || "neondb";
  if (!found.branch.databases.some((d) => d.name === dbName)) return sqlError(ctx, `database "${dbName}" does not exist`, "3D000");
  let body: { query?: unknown; params?: unknown };
  try {
    body = JSON.parse(ctx.body.toString("utf8"));
  } catch {
    return sendJson(ctx, 400, { message: "request body is not valid JSON" });
  }
  if (typeof body?.query !== "string") return sendJson(ctx, 400, { message: "query must be a string" });
  const params = body.params ?? [];
  if (!Array.isArray(params)) return sendJson(ctx, 400, { message: "params must be an array" });
  const next = scripted.shift();
  if (next) return sendJson(ctx, next.status, next.body);
  const arrays = String(ctx.req.headers["neon-array-mode"] ?? "").toLowerCase() === "true";
  const schema = schemaOf(found.project.id);
  try {
    const result = await serial(async (pg) => {
      if (!schemas.has(schema)) {
        await pg.exec(`CREATE SCHEMA IF NOT EXISTS "${schema}"`);
        schemas.add(schema);
      }
      return pg.transaction(async (tx) => {
        await tx.exec(`SET LOCAL search_path TO "${schema}"`);
        return tx.query(body.query as string, params, { rowMode: arrays ? "array" : "object" });
      });
    });
    const fields = result.fields.map((f) => ({ name: f.name, dataTypeID: f.dataTypeID, tableID: 0, columnID: 0, dataTypeSize: -1, dataTypeModifier: -1, format: "text" }));
    const command = (result as { command?: string }).command ?? "";
    const rowCount = fields.length ? result.rows.length : (result.affectedRows ?? 0);
    const text = JSON.stringify({ command, rowCount, rows: result.rows, fields, rowAsArray: arrays },
      (_k, v) => (typeof v === "bigint" ? v.toString() : v));
    ctx.res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    ctx.res.end(text);
  } catch (e) {
    const pe = e as PgError;
    if (!pe.code) throw e;
    sendJson(ctx, 400, { message: pe.message, code: pe.code, severity: pe.severity, detail: pe.detail, hint: pe.hint, position: pe.position });
  }
}

export const neonSql: Service = {
  name: "neonsql",
  base: "",
  async tls() {
    return makeCertificates();
  },
  handle,
  // ca (GET): {path, pem} of the test CA; next {status, body}: the answer to the next query,
  // in place of running it (answers queue up); ready (GET): answers once the database has
  // started (a suite warms it before its first query, whose client waits 30 s at most).
  async admin(ctx, sub, body) {
    if (sub === "ready") {
      await database();
      sendJson(ctx, 200, { ok: true });
      return true;
    }
    if (sub === "ca") {
      sendJson(ctx, 200, { path: join(dir, "ca.pem"), pem: caPem });
      return true;
    }
    if (sub === "next") {
      scripted.push({ status: Number(body.status ?? 200), body: body.body });
      sendJson(ctx, 200, { ok: true });
      return true;
    }
    return false;
  },
  reset() {
    scripted = [];
  },
  async stop() {
    if (db) await (await db).close().catch(() => undefined);
    if (dir) rmSync(dir, { recursive: true, force: true });
  },
};
