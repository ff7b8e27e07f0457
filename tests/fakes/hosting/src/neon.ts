// Neon's console API under /api/v2: projects, each with its default branch, its owner role, its
// database and its compute endpoint, as the service answers them. The endpoint's host is the SQL
// endpoint of this fake (neon_sql.ts), which finds a project by its role's name and password.
import { randomBytes, randomInt } from "node:crypto";
import { type Ctx, type Service, authToken, sendJson } from "./service.ts";

export interface NeonDatabase {
  id: number;
  name: string;
  owner_name: string;
}
export interface NeonRole {
  name: string;
  password: string;
}
export interface NeonBranch {
  id: string;
  name: string;
  default: boolean;
  databases: NeonDatabase[];
  roles: NeonRole[];
}
export interface NeonProject {
  id: string;
  name: string;
  region_id: string;
  created_at: string;
  branches: NeonBranch[];
  endpoint: { id: string; host: string };
}

interface NextCreate {
  // false: the answer has no `connection_uris` (the client builds the address itself).
  connection_uris?: boolean;
  // The endpoint's host in the answer ("" for an endpoint without one).
  host?: string;
}

const WORDS = ["cold", "grass", "misty", "river", "quiet", "sun", "bold", "leaf", "dark", "wave"];
const DEFAULT_REGION = "aws-us-east-2";
const DEFAULT_TOKENS = ["neon-key"];

let tokens = new Set(DEFAULT_TOKENS);
let projects: NeonProject[] = [];
let nextCreate: NextCreate | undefined;
let sqlHost = "";
let serial = 0;
// Called with a project's id when it is deleted or the fake is reset (the SQL endpoint drops
// its data).
const dropped: ((id: string) => void | Promise<void>)[] = [];

function word(): string {
  return WORDS[randomInt(WORDS.length)];
}
function digits(n: number): string {
  return Array.from({ length: n }, () => randomInt(10)).join("");
}
function secret(): string {
  return `npg_${randomBytes(9).toString("base64url")}`;
}

function error(ctx: Ctx, status: number, message: string): void {
  sendJson(ctx, status, { code: "", message });
}

export function onProjectDropped(run: (id: string) => void | Promise<void>): void {
  dropped.push(run);
}

// The project whose default branch has this role with this password.
export function projectOfRole(user: string, password: string): { project: NeonProject; branch: NeonBranch } | undefined {
  for (const project of projects) {
    for (const branch of project.branches) {
      if (branch.roles.some((r) => r.name === user && r.password === password)) return { project, branch };
    }
  }
  return undefined;
}

function uri(role: NeonRole, host: string, database: string): string {
  return `postgresql://${encodeURIComponent(role.name)}:${encodeURIComponent(role.password)}@${host}/${encodeURIComponent(database)}?sslmode=require`;
}

function projectJson(p: NeonProject) {
  return {
    id: p.id,
    platform_id: "aws",
    region_id: p.region_id,
    name: p.name,
    provisioner: "k8s-neonvm",
    pg_version: 17,
    proxy_host: `${p.region_id}.aws.neon.tech`,
    store_passwords: true,
    creation_source: "console",
    history_retention_seconds: 86400,
    created_at: p.created_at,
    updated_at: p.created_at,
  };
}

function branchJson(p: NeonProject, b: NeonBranch) {
  return {
    id: b.id,
    project_id: p.id,
    name: b.name,
    current_state: "ready",
    default: b.default,
    protected: false,
    created_at: p.created_at,
    updated_at: p.created_at,
  };
}

function databaseJson(b: NeonBranch, d: NeonDatabase, at: string) {
  return { id: d.id, branch_id: b.id, name: d.name, owner_name: d.owner_name, created_at: at, updated_at: at };
}

function defaultBranch(p: NeonProject): NeonBranch {
  return p.branches.find((b) => b.default) ?? p.branches[0];
}

function create(ctx: Ctx): void {
  let body: { project?: { name?: unknown; region_id?: unknown } } | undefined;
  try {
    body = ctx.body.length ? JSON.parse(ctx.body.toString("utf8")) : {};
  } catch {
    return error(ctx, 400, "request body is not valid JSON");
  }
  const spec = body?.project ?? {};
  if (spec.name !== undefined && typeof spec.name !== "string") return error(ctx, 400, "project.name must be a string");
  if (spec.region_id !== undefined && typeof spec.region_id !== "string") return error(ctx, 400, "project.region_id must be a string");
  const at = new Date(Date.UTC(2026, 0, 1) + ++serial * 60_000).toISOString().replace(/\.\d+Z$/, "Z");
  const id = `${word()}-${word()}-${digits(8)}`;
  const role: NeonRole = { name: "neondb_owner", password: secret() };
  const database: NeonDatabase = { id: serial, name: "neondb", owner_name: role.name };
  const branch: NeonBranch = { id: `br-${word()}-${word()}-${digits(8)}`, name: "main", default: true, databases: [database], roles: [role] };
  const project: NeonProject = {
    id,
    name: spec.name || id,
    region_id: spec.region_id || DEFAULT_REGION,
    created_at: at,
    branches: [branch],
    endpoint: { id: `ep-${word()}-${word()}-${digits(8)}`, host: sqlHost },
  };
  projects.push(project);
  const script = nextCreate ?? {};
  nextCreate = undefined;
  const host = script.host ?? project.endpoint.host;
  const answer: Record<string, unknown> = {
    project: projectJson(project),
    roles: [{ branch_id: branch.id, name: role.name, password: role.password, protected: false, created_at: at, updated_at: at }],
    databases: [databaseJson(branch, database, at)],
    endpoints: [{ id: project.endpoint.id, host, project_id: id, branch_id: branch.id, region_id: project.region_id, type: "read_write", current_state: "idle", created_at: at, updated_at: at }],
    branch: branchJson(project, branch),
    operations: [{ id: randomBytes(8).toString("hex"), project_id: id, branch_id: branch.id, action: "create_timeline", status: "running" }],
  };
  if (script.connection_uris !== false) {
    answer.connection_uris = [{
      connection_uri: uri(role, host, database.name),
      connection_parameters: { database: database.name, password: role.password, role: role.name, host, pooler_host: host },
    }];
  }
  sendJson(ctx, 201, answer);
}

function list(ctx: Ctx): void {
  const limit = Number(ctx.query.get("limit") ?? 10);
  if (!Number.isInteger(limit) || limit < 1 || limit > 400) return error(ctx, 400, "limit must be an integer between 1 and 400");
  const cursor = ctx.query.get("cursor");
  let start = 0;
  if (cursor) {
    const at = projects.findIndex((p) => p.id === cursor);
    start = at < 0 ? projects.length : at + 1;
  }
  const page = projects.slice(start, start + limit);
  const pagination = page.length ? { cursor: page[page.length - 1].id } : {};
  sendJson(ctx, 200, { projects: page.map(projectJson), pagination });
}

async function handle(ctx: Ctx): Promise<void> {
  if (!tokens.has(authToken(ctx, ["Bearer"]))) return error(ctx, 401, "authorization failed");
  const m = /^\/api\/v2\/projects(?:\/([^/]+)(\/.*)?)?$/.exec(ctx.path);
  if (!m) return error(ctx, 404, "not found");
  const [, rawId, rest = ""] = m;
  if (rawId === undefined) {
    if (ctx.method === "GET") return list(ctx);
    if (ctx.method === "POST") return create(ctx);
    return error(ctx, 405, "method not allowed");
  }
  const id = decodeURIComponent(rawId);
  const project = projects.find((p) => p.id === id);
  if (!project) return error(ctx, 404, "project not found");
  if (rest === "" && ctx.method === "GET") return sendJson(ctx, 200, { project: projectJson(project) });
  if (rest === "" && ctx.method === "DELETE") {
    projects = projects.filter((p) => p !== project);
    for (const run of dropped) await run(project.id);
    return sendJson(ctx, 200, { project: projectJson(project) });
  }
  if (rest === "/connection_uri" && ctx.method === "GET") {
    for (const key of ["database_name", "role_name"]) {
      if (!ctx.query.get(key)) return error(ctx, 400, `missing required query parameter "${key}"`);
    }
    const branchId = ctx.query.get("branch_id");
    const branch = branchId ? project.branches.find((b) => b.id === branchId) : defaultBranch(project);
    if (!branch) return error(ctx, 404, "branch not found");
    const database = branch.databases.find((d) => d.name === ctx.query.get("database_name"));
    if (!database) return error(ctx, 404, "database not found");
    const role = branch.roles.find((r) => r.name === ctx.query.get("role_name"));
    if (!role) return error(ctx, 404, "role not found");
    return sendJson(ctx, 200, { uri: uri(role, project.endpoint.host, database.name) });
  }
  if (rest === "/branches" && ctx.method === "GET") {
    return sendJson(ctx, 200, { branches: project.branches.map((b) => branchJson(project, b)) });
  }
  const db = /^\/branches\/([^/]+)\/databases\/([^/]+)$/.exec(rest);
  if (db && ctx.method === "GET") {
    const branch = project.branches.find((b) => b.id === decodeURIComponent(db[1]));
    const database = branch?.databases.find((d) => d.name === decodeURIComponent(db[2]));
    if (!branch || !database) return error(ctx, 404, "database not found");
    return sendJson(ctx, 200, { database: databaseJson(branch, database, project.created_at) });
  }
  error(ctx, 404, "not found");
}

export const neon: Service = {
  name: "neon",
  base: "",
  ready(all) {
    sqlHost = new URL(all.neonsql.base).host;
  },
  handle,
  // config {tokens}: the API keys accepted (replacing the default "neon-key");
  // next_create {connection_uris?: false, host?}: how the next creation answers;
  // branch {project_id, name, owner}: a branch that is not the default, listed first, with a
  // database "neondb" of that owner; projects (GET): the projects with their secrets.
  admin(ctx, sub, body) {
    if (sub === "config") {
      if (Array.isArray(body.tokens)) tokens = new Set(body.tokens.map(String));
      sendJson(ctx, 200, { tokens: [...tokens] });
      return true;
    }
    if (sub === "next_create") {
      nextCreate = body as NextCreate;
      sendJson(ctx, 200, { ok: true });
      return true;
    }
    if (sub === "branch") {
      const project = projects.find((p) => p.id === body.project_id);
      if (!project) {
        sendJson(ctx, 404, { error: "no such project" });
        return true;
      }
      const owner = String(body.owner ?? "branch_owner");
      project.branches.unshift({
        id: `br-${word()}-${word()}-${digits(8)}`,
        name: String(body.name ?? "dev"),
        default: false,
        databases: [{ id: ++serial, name: "neondb", owner_name: owner }],
        roles: [{ name: owner, password: secret() }],
      });
      sendJson(ctx, 200, { branches: project.branches.map((b) => branchJson(project, b)) });
      return true;
    }
    if (sub === "projects") {
      sendJson(ctx, 200, projects);
      return true;
    }
    return false;
  },
  async reset() {
    const gone = projects;
    projects = [];
    tokens = new Set(DEFAULT_TOKENS);
    nextCreate = undefined;
    for (const p of gone) for (const run of dropped) await run(p.id);
  },
};
