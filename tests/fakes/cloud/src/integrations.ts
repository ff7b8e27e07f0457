// The cloud's integration tools: `GET {/api/v1}/vexo/integrations/tools?org_uuid=` lists the
// tool definitions (function-tool form) of an organisation's connected services and
// `POST {/api/v1}/vexo/integrations/execute` ({org_uuid, tool_name, arguments}) runs one. Both
// take the account's access token as bearer (else 401) and answer only a member of the
// organisation (else 403). Tests script the definitions, results and error answers with
// `POST /__admin/integrations/config` {tools, results: {name: result}, errors: {name: {status,
// body}}} and read the runs with `GET /__admin/integrations/state`.
import type { AccountService } from "./account.ts";
import { type Ctx, type Service, UUID_RE, bearer, jsonBody, sendJson } from "./http.ts";
import type { RestService } from "./rest.ts";

const API_PREFIX = /^(?:\/api\/v1)?/;

interface Scripted {
  tools: unknown[];
  results: Record<string, unknown>;
  errors: Record<string, { status: number; body: string }>;
}

interface Run {
  org_uuid: string;
  tool_name: string;
  arguments: unknown;
  user_id: string;
}

export class IntegrationsService implements Service {
  readonly name = "integrations";
  private scripted: Scripted = { tools: [], results: {}, errors: {} };
  private runs: Run[] = [];

  constructor(
    private account: AccountService,
    private rest: RestService,
  ) {}

  owns(path: string): boolean {
    return path.replace(API_PREFIX, "").startsWith("/vexo/integrations/");
  }

  reset(): void {
    this.scripted = { tools: [], results: {}, errors: {} };
    this.runs = [];
  }

  private async member(user: string, org: string): Promise<boolean> {
    if (!UUID_RE.test(org)) return false;
    const rows = await this.rest.ownerQuery(
      `SELECT 1 FROM accounts_memberships WHERE account_id = $1 AND user_id = $2
       UNION SELECT 1 FROM accounts WHERE id = $1 AND primary_owner_user_id = $2`,
      [org, user],
    );
    return rows.length > 0;
  }

  async handle(ctx: Ctx): Promise<boolean> {
    if (!this.owns(ctx.path)) return false;
    const p = ctx.path.replace(API_PREFIX, "");
    const user = this.account.liveTokenUser(bearer(ctx.req));
    const route = p === "/vexo/integrations/tools" ? "GET" : p === "/vexo/integrations/execute" ? "POST" : undefined;
    if (!route) return sendJson(ctx, 404, { detail: "Not Found" }), true;
    if (ctx.method !== route) return sendJson(ctx, 405, { detail: "Method Not Allowed" }), true;
    if (!user) return sendJson(ctx, 401, { detail: "Invalid or expired token" }), true;
    if (route === "GET") {
      const org = ctx.url.searchParams.get("org_uuid") ?? "";
      if (!(await this.member(user, org))) return sendJson(ctx, 403, { detail: "Not a member of this organization" }), true;
      sendJson(ctx, 200, this.scripted.tools);
      return true;
    }
    const body = jsonBody(ctx) as Record<string, unknown> | null;
    if (!body || typeof body !== "object" || Array.isArray(body) || typeof body.tool_name !== "string" ||
        typeof body.org_uuid !== "string" || (body.arguments !== undefined && (typeof body.arguments !== "object" || Array.isArray(body.arguments)))) {
      return sendJson(ctx, 422, { detail: [{ loc: ["body"], msg: "org_uuid, tool_name and an arguments object are required", type: "value_error" }] }), true;
    }
    if (!(await this.member(user, body.org_uuid))) return sendJson(ctx, 403, { detail: "Not a member of this organization" }), true;
    this.runs.push({ org_uuid: body.org_uuid, tool_name: body.tool_name, arguments: body.arguments ?? {}, user_id: user });
    const error = this.scripted.errors[body.tool_name];
    if (error) {
      ctx.res.writeHead(error.status, { "content-type": "text/plain" });
      ctx.res.end(error.body);
      return true;
    }
    if (!(body.tool_name in this.scripted.results)) return sendJson(ctx, 404, { detail: `Unknown tool: ${body.tool_name}` }), true;
    sendJson(ctx, 200, { result: this.scripted.results[body.tool_name] });
    return true;
  }

  admin(ctx: Ctx, sub: string): boolean {
    if (sub === "state" && ctx.method === "GET") {
      sendJson(ctx, 200, { runs: this.runs });
      return true;
    }
    if (sub === "config" && ctx.method === "POST") {
      const b = (jsonBody(ctx) ?? {}) as Partial<Scripted>;
      this.scripted = { tools: b.tools ?? [], results: b.results ?? {}, errors: b.errors ?? {} };
      sendJson(ctx, 200, this.scripted);
      return true;
    }
    return false;
  }
}
