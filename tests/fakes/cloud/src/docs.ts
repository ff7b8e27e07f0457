// The cloud's document library service under {/api/v1}/files: the multipart upload, which adds a
// row to app_docs2_files in "processing" and stores the file in the docs2_files bucket (or answers
// 409 naming the document when the same bytes were already uploaded for the organisation), and
// the reprocess request. Tests move documents
// on with `POST /__admin/docs/finish` and read what arrived with `GET /__admin/docs/state`.
import { randomUUID } from "node:crypto";
import { type AuthService, callerOr401 } from "./auth.ts";
import { type Upload as Form, parseMultipart } from "./gateway.ts";
import { type Ctx, type Service, UUID_RE, jsonBody, sendJson } from "./http.ts";
import { pdfPageCount } from "./pdf.ts";
import type { RestService } from "./rest.ts";
import { multipartParts } from "./storage.ts";

const API_PREFIX = /^(?:\/api\/v1)?/;

interface Upload extends Form {
  file_id?: string;
}

export class DocsService implements Service {
  readonly name = "docs";
  private uploads: Upload[] = [];
  private reprocessed: string[] = [];
  // org uuid + sha256 → document id
  private known = new Map<string, string>();

  constructor(
    private auth: AuthService,
    private rest: RestService,
  ) {}

  owns(path: string): boolean {
    return path.replace(API_PREFIX, "").startsWith("/files/");
  }

  reset(): void {
    this.uploads = [];
    this.reprocessed = [];
    this.known.clear();
  }

  async handle(ctx: Ctx): Promise<boolean> {
    if (!this.owns(ctx.path)) return false;
    const p = ctx.path.replace(API_PREFIX, "");
    const check = callerOr401(this.auth, ctx);
    if (!check) return true;
    const reprocess = /^\/files\/reprocess\/([^/]+)$/.exec(p);
    if (ctx.method !== "POST") sendJson(ctx, 405, { detail: "Method Not Allowed" });
    else if (p === "/files/upload") await this.upload(ctx, check.user_id ?? null);
    else if (reprocess) await this.reprocess(ctx, decodeURIComponent(reprocess[1]));
    else sendJson(ctx, 404, { detail: "Not Found" });
    return true;
  }

  private async upload(ctx: Ctx, user: string | null): Promise<void> {
    const up: Upload | undefined = parseMultipart(ctx.body, String(ctx.req.headers["content-type"] ?? ""));
    if (!up?.file) {
      sendJson(ctx, 422, { detail: [{ loc: ["body", "file"], msg: "Field required", type: "missing" }] });
      return;
    }
    const org = up.fields.org_uuid ?? "";
    if (!UUID_RE.test(org)) {
      sendJson(ctx, 422, { detail: [{ loc: ["body", "org_uuid"], msg: "an organisation UUID is required", type: "value_error" }] });
      return;
    }
    this.uploads.push(up);
    const key = `${org}:${up.file.sha256}`;
    const existing = this.known.get(key);
    if (existing && (await this.rest.ownerQuery("SELECT 1 FROM app_docs2_files WHERE id = $1", [existing])).length) {
      up.file_id = existing;
      sendJson(ctx, 409, { detail: { message: "File already exists", file_id: existing } });
      return;
    }
    const id = randomUUID();
    const name = up.file.filename;
    const dot = name.lastIndexOf(".");
    const type = dot > 0 ? name.slice(dot + 1).toLowerCase() : null;
    // The file goes into the library's bucket: a PDF under its bare id, others under id.type.
    const data = multipartParts(ctx.body, String(ctx.req.headers["content-type"] ?? ""))?.find((p) => p.filename !== undefined)?.data ?? Buffer.alloc(0);
    const pdf = !type || type === "pdf";
    this.rest.storage.put("docs2_files", pdf ? id : `${id}.${type}`, data, up.file.content_type || "application/octet-stream");
    await this.rest.ownerQuery(
      `INSERT INTO app_docs2_files (id, org_uuid, user_id, title, filename, file_type, size, num_pages, status)
       VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb)`,
      [id, org, user, dot > 0 ? name.slice(0, dot) : name, name, type, up.file.bytes, pdf ? pdfPageCount(data) : null,
        JSON.stringify({ step: "upload", status: "processing", progress: 0, message: "queued" })],
    );
    this.known.set(key, id);
    up.file_id = id;
    sendJson(ctx, 200, { file_id: id, filename: name, org_uuid: org, status: "processing" });
  }

  private async reprocess(ctx: Ctx, id: string): Promise<void> {
    const rows = UUID_RE.test(id) ? await this.rest.ownerQuery("SELECT id FROM app_docs2_files WHERE id = $1", [id]) : [];
    if (!rows.length) {
      sendJson(ctx, 404, { detail: "File not found" });
      return;
    }
    this.reprocessed.push(id);
    await this.rest.ownerQuery("UPDATE app_docs2_files SET status = $2::jsonb, updated_at = now() WHERE id = $1", [
      id,
      JSON.stringify({ step: "extract", status: "processing", progress: 10, message: "reprocessing" }),
    ]);
    sendJson(ctx, 200, { file_id: id, status: "processing" });
  }

  async admin(ctx: Ctx, sub: string): Promise<boolean> {
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { uploads: this.uploads, reprocessed: this.reprocessed });
      return true;
    }
    if (sub === "finish" && ctx.method === "POST") {
      // {file_id?, status?: "ready" | "failed"}: every processing document (or the one named) ends so.
      const body = (jsonBody(ctx) ?? {}) as { file_id?: string; status?: string };
      const status = body.status === "failed" ? "failed" : "ready";
      const value = status === "ready" ? JSON.stringify("ready") : JSON.stringify({ step: "extract", status: "failed", progress: 0, message: "extraction failed" });
      const rows = await this.rest.ownerQuery(
        `UPDATE app_docs2_files SET status = $1::jsonb, num_pages = coalesce(num_pages, 1), updated_at = now()
         WHERE ($2::uuid IS NULL OR id = $2::uuid) AND (status->>'status' IN ('processing', 'failed')) RETURNING id`,
        [value, body.file_id ?? null],
      );
      sendJson(ctx, 200, { finished: rows.map((r) => (r as { id: string }).id) });
      return true;
    }
    return false;
  }
}
