// The cloud's worker service: `POST {/api/v1}/workers/tasks/<id>/resume` hands a paused task
// back to the cloud's own runner. It takes a live database JWT or account token as bearer (else
// 401) and a JSON object body (else 422), answers {task_id, status: "resumed"} and records each
// resume for `GET /__admin/workers/state`.
import type { AccountService } from "./account.ts";
import { type AuthService } from "./auth.ts";
import { type Ctx, type Service, bearer, jsonBody, sendJson } from "./http.ts";

const API_PREFIX = /^(?:\/api\/v1)?/;
const RESUME = /^\/workers\/tasks\/([^/]+)\/resume$/;

interface Resume {
  task_id: string;
  body: unknown;
  token: "database" | "account";
}

export class WorkersService implements Service {
  readonly name = "workers";
  private resumes: Resume[] = [];

  constructor(
    private auth: AuthService,
    private account: AccountService,
  ) {}

  owns(path: string): boolean {
    return path.replace(API_PREFIX, "").startsWith("/workers/");
  }

  reset(): void {
    this.resumes = [];
  }

  handle(ctx: Ctx): boolean {
    if (!this.owns(ctx.path)) return false;
    const m = RESUME.exec(ctx.path.replace(API_PREFIX, ""));
    if (!m) return sendJson(ctx, 404, { detail: "Not Found" }), true;
    if (ctx.method !== "POST") return sendJson(ctx, 405, { detail: "Method Not Allowed" }), true;
    const token = bearer(ctx.req);
    const kind = this.auth.checkUser(token).ok ? "database" : this.account.isLiveToken(token) ? "account" : undefined;
    if (!kind) return sendJson(ctx, 401, { detail: "Invalid or expired token" }), true;
    const body = jsonBody(ctx);
    if (body === null || typeof body !== "object" || Array.isArray(body)) {
      return sendJson(ctx, 422, { detail: [{ loc: ["body"], msg: "a JSON object is required", type: "value_error" }] }), true;
    }
    const message = (body as Record<string, unknown>).message;
    if (message !== undefined && typeof message !== "string") {
      return sendJson(ctx, 422, { detail: [{ loc: ["body", "message"], msg: "a text is required", type: "string_type" }] }), true;
    }
    const task_id = decodeURIComponent(m[1]);
    this.resumes.push({ task_id, body, token: kind });
    sendJson(ctx, 200, { task_id, status: "resumed" });
    return true;
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub !== "state" || ctx.method !== "GET") return false;
    sendJson(ctx, 200, { resumes: this.resumes });
    return true;
  }
}
