// The cloud's recap processing under {/api/v1}/recap: the upload of a meeting recording (one
// multipart file part `filepond`, the recap named by headers), synthesis and retry. Each needs a
// user's database JWT; the work itself is only recorded, for tests to read.
import { type AuthService, callerOr401 } from "./auth.ts";
import { parseMultipart } from "./gateway.ts";
import { type Ctx, type Service, UUID_RE, jsonBody, sendJson } from "./http.ts";

const API_PREFIX = /^(?:\/api\/v1)?/;
const LANGUAGES = new Set(["fr", "en", "es", "de", "it", "pt"]);

interface RecapWork {
  kind: "upload" | "synthesis" | "retry";
  recap_id: string;
  org_uuid: string;
  language: string;
  selected_template?: string;
  file?: { filename: string; content_type: string; bytes: number; sha256: string };
}

export class RecapService implements Service {
  readonly name = "recap";
  private work: RecapWork[] = [];

  constructor(private auth: AuthService) {}

  owns(path: string): boolean {
    return path.replace(API_PREFIX, "").startsWith("/recap/");
  }

  reset(): void {
    this.work = [];
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    const p = ctx.path.replace(API_PREFIX, "");
    const check = callerOr401(this.auth, ctx);
    if (!check) return true;
    const synthesis = /^\/recap\/synthesis\/([^/]+)\/generate\/([^/]+)$/.exec(p);
    if (ctx.method !== "POST") sendJson(ctx, 405, { detail: "Method Not Allowed" });
    else if (p === "/recap/upload") this.upload(ctx);
    else if (p === "/recap/retry") this.retry(ctx);
    else if (synthesis) this.synthesize(ctx, decodeURIComponent(synthesis[1]), decodeURIComponent(synthesis[2]));
    else sendJson(ctx, 404, { detail: "Not Found" });
    return true;
  }

  private refuse(ctx: Ctx, recap: unknown, org: unknown, language: unknown): boolean {
    const bad = (field: string, msg: string) => {
      sendJson(ctx, 422, { detail: [{ loc: [field], msg, type: "value_error" }] });
      return true;
    };
    if (typeof recap !== "string" || !UUID_RE.test(recap)) return bad("recap_id", "a recap UUID is required");
    if (typeof org !== "string" || !UUID_RE.test(org)) return bad("org_uuid", "an organisation UUID is required");
    if (typeof language !== "string" || !LANGUAGES.has(language)) return bad("language", "unsupported language");
    return false;
  }

  private upload(ctx: Ctx): void {
    const h = ctx.req.headers;
    const [recap, org, language] = [h["x-recap-id"], h["x-org-uuid"], h["x-language"]];
    if (this.refuse(ctx, recap, org, language)) return;
    const type = String(h["content-type"] ?? "");
    const boundary = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(type);
    const closed = boundary && ctx.body.subarray(-64).toString("latin1").includes(`--${boundary[1] ?? boundary[2]}--`);
    const form = type.startsWith("multipart/form-data") && closed ? parseMultipart(ctx.body, type) : undefined;
    if (!form) {
      sendJson(ctx, 400, { detail: "There was an error parsing the body" });
      return;
    }
    if (!form.file || form.file.field !== "filepond") {
      sendJson(ctx, 422, { detail: [{ loc: ["body", "filepond"], msg: "Field required", type: "missing" }] });
      return;
    }
    const { field: _, ...file } = form.file;
    this.work.push({ kind: "upload", recap_id: String(recap), org_uuid: String(org), language: String(language), file });
    sendJson(ctx, 200, { recap_id: recap, status: "transcribing", filename: file.filename });
  }

  private synthesize(ctx: Ctx, org: string, recap: string): void {
    const body = jsonBody(ctx) as Record<string, unknown> | undefined;
    if (!body || typeof body !== "object") {
      sendJson(ctx, 422, { detail: [{ loc: ["body"], msg: "a JSON object is required", type: "missing" }] });
      return;
    }
    if (this.refuse(ctx, recap, org, body.language)) return;
    const template = typeof body.selected_template === "string" ? body.selected_template : "";
    this.work.push({ kind: "synthesis", recap_id: recap, org_uuid: org, language: String(body.language), selected_template: template });
    sendJson(ctx, 200, { recap_id: recap, status: "synthesizing" });
  }

  private retry(ctx: Ctx): void {
    const body = jsonBody(ctx) as Record<string, unknown> | undefined;
    if (!body || typeof body !== "object") {
      sendJson(ctx, 422, { detail: [{ loc: ["body"], msg: "a JSON object is required", type: "missing" }] });
      return;
    }
    if (this.refuse(ctx, body.recap_id, body.org_uuid, body.language)) return;
    this.work.push({ kind: "retry", recap_id: String(body.recap_id), org_uuid: String(body.org_uuid), language: String(body.language) });
    sendJson(ctx, 200, { recap_id: body.recap_id, status: "retrying" });
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { work: this.work });
      return true;
    }
    return false;
  }
}
