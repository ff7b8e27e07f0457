// Vercel's REST API and its deployed-site doubles.
//
// Bearer tokens are checked against the configured ones (403 otherwise). File uploads are kept
// by SHA-1 (only the digest and size, never the bytes); a deployment naming a digest never
// uploaded is refused with missing_files. Deployments move through a scripted list of states,
// one step per GET of the deployment (the last state repeats). Each deployment's alias is a
// site double, http://127.0.0.1:<port>/_sites/<id>, whose seed route keeps the hosted
// collections handler's contract in memory, one store per project.
//
// Admin (POST /__admin/vercel/<sub>):
//   tokens {tokens: [...]}                  the accepted bearer tokens
//   script {upload_status, refuse_uploads, states, error_event, seed_status}
//          upload_status: 409 to answer uploads of known files so; refuse_uploads: 400 for
//          every upload; states: the states of the next deployments after QUEUED (default
//          ["BUILDING","READY"]); error_event: text of the error event of a failed one;
//          seed_status: the status every site's seed route answers instead of its work;
//          no_alias: the next deployments have an empty alias list
//   rate_limit {count}                      the next <count> API requests answer 429
//   project {id, name, ...fields}           adds or replaces fields of a project
//   env {project, key, value}               puts a variable on a project directly
//   state                                   {deployments, projects, files, sites}
import { createHash } from "node:crypto";
import { type Ctx, type Service, authToken, jsonBody, sendJson } from "./service.ts";

interface Deployment {
  id: string;
  name: string;
  url: string;
  projectId: string;
  target: string | null;
  createdAt: number;
  states: string[];
  step: number;
  files: { file: string; sha: string; size: number }[];
  env: Record<string, string>;
  projectSettings: unknown;
  errorEvent?: string;
  noAlias?: boolean;
}

interface EnvVar {
  id: string;
  key: string;
  value: string;
  target: string[];
  type: string;
}

interface Project {
  id: string;
  name: string;
  env: EnvVar[];
  extra: Record<string, unknown>;
}

const DEFAULT_TOKENS = ["vercel-test-token"];
let tokens = [...DEFAULT_TOKENS];
let files = new Map<string, number>();
let deployments: Deployment[] = [];
let projects = new Map<string, Project>();
let sites = new Map<string, Map<string, unknown[]>>();
let script: { upload_status?: number; refuse_uploads?: boolean; states?: string[]; error_event?: string; seed_status?: number; no_alias?: boolean } = {};
let rateLimited = 0;
let counter = 0;

function error(ctx: Ctx, status: number, code: string, message: string, extra: Record<string, unknown> = {}, headers: Record<string, string> = {}) {
  sendJson(ctx, status, { error: { code, message, ...extra } }, headers);
}

function state(d: Deployment): string {
  return d.step === 0 ? "QUEUED" : d.states[Math.min(d.step, d.states.length) - 1];
}

function siteUrl(d: Deployment): string {
  return `${vercel.base}/_sites/${d.id}`;
}

function deploymentJson(d: Deployment) {
  const s = state(d);
  return {
    id: d.id,
    uid: d.id,
    name: d.name,
    url: d.url,
    projectId: d.projectId,
    target: d.target,
    readyState: s,
    status: s,
    state: s,
    createdAt: d.createdAt,
    alias: d.noAlias ? [] : [siteUrl(d)],
    creator: { uid: "usr_fake", username: "octo" },
  };
}

function projectOf(idOrName: string): Project | undefined {
  return projects.get(idOrName) ?? [...projects.values()].find((p) => p.name === idOrName);
}

function ensureProject(name: string): Project {
  const found = projectOf(name);
  if (found) return found;
  const p: Project = { id: `prj_${name}`, name, env: [], extra: {} };
  projects.set(p.id, p);
  return p;
}

function projectJson(p: Project) {
  const latest = deployments
    .filter((d) => d.projectId === p.id)
    .sort((a, b) => b.createdAt - a.createdAt)
    .map((d) => ({ id: d.id, url: d.url, target: d.target, readyState: state(d), alias: [] as string[] }));
  return { id: p.id, name: p.name, targets: {}, latestDeployments: latest, customEnvironments: [], ...p.extra };
}

function findDeployment(idOrHost: string): Deployment | undefined {
  const host = idOrHost.replace(/^https?:\/\//, "").replace(/\/.*$/, "");
  return deployments.find((d) => d.id === idOrHost || d.url === host);
}

async function uploadFile(ctx: Ctx) {
  const digest = String(ctx.req.headers["x-vercel-digest"] ?? "");
  if (!/^[0-9a-f]{40}$/.test(digest)) return error(ctx, 400, "missing_digest", "Missing or invalid `x-vercel-digest` header");
  const length = Number(ctx.req.headers["content-length"] ?? NaN);
  if (!Number.isFinite(length) || length !== ctx.body.length) {
    return error(ctx, 400, "invalid_content_length", "The `Content-Length` header does not match the body");
  }
  const sha = createHash("sha1").update(ctx.body).digest("hex");
  if (sha !== digest) return error(ctx, 400, "invalid_digest", "The `x-vercel-digest` header does not match the body's SHA-1");
  if (script.refuse_uploads) return error(ctx, 400, "bad_request", "Upload refused");
  const known = files.has(sha);
  files.set(sha, ctx.body.length);
  if (known && script.upload_status === 409) return error(ctx, 409, "file_already_exists", "File already exists");
  sendJson(ctx, 200, {});
}

function createDeployment(ctx: Ctx) {
  const body = jsonBody(ctx) as Record<string, unknown> | undefined;
  if (!body || typeof body.name !== "string" || !body.name) return error(ctx, 400, "bad_request", "Invalid request: missing required property `name`");
  const list = body.files;
  if (!Array.isArray(list)) return error(ctx, 400, "bad_request", "Invalid request: `files` should be array");
  const entries: Deployment["files"] = [];
  for (const f of list) {
    if (!f || typeof f !== "object" || typeof f.file !== "string" || typeof f.sha !== "string" || typeof f.size !== "number") {
      return error(ctx, 400, "bad_request", "Invalid request: every `files` entry needs file, sha and size");
    }
    entries.push({ file: f.file, sha: f.sha, size: f.size });
  }
  const missing = [...new Set(entries.filter((f) => !files.has(f.sha)).map((f) => f.sha))];
  if (missing.length) return error(ctx, 400, "missing_files", "Missing files", { missing });
  const env = body.env ?? {};
  if (typeof env !== "object" || Array.isArray(env)) return error(ctx, 400, "bad_request", "Invalid request: `env` should be object");
  if (body.target !== undefined && body.target !== "production" && body.target !== "preview") {
    return error(ctx, 400, "bad_request", "Invalid request: `target` should be production or preview");
  }
  const project = ensureProject(body.name);
  counter += 1;
  const id = `dpl_${counter.toString(36).padStart(6, "0")}`;
  const d: Deployment = {
    id,
    name: body.name,
    url: `${body.name}-${id.slice(4)}.vercel.app`,
    projectId: project.id,
    target: body.target === "production" ? "production" : null,
    createdAt: Date.now() + counter,
    states: script.states?.length ? [...script.states] : ["BUILDING", "READY"],
    step: 0,
    files: entries,
    env: env as Record<string, string>,
    projectSettings: body.projectSettings ?? null,
    errorEvent: script.error_event,
    noAlias: script.no_alias,
  };
  deployments.push(d);
  sendJson(ctx, 200, deploymentJson(d));
}

function listDeployments(ctx: Ctx) {
  const limit = Number(ctx.query.get("limit") ?? "20");
  if (!Number.isInteger(limit) || limit < 1 || limit > 100) return error(ctx, 400, "bad_request", "Invalid request: `limit` should be <= 100");
  const pid = ctx.query.get("projectId");
  const target = ctx.query.get("target");
  const project = pid ? projectOf(pid) : undefined;
  let list = [...deployments].sort((a, b) => b.createdAt - a.createdAt);
  if (pid) list = project ? list.filter((d) => d.projectId === project.id) : [];
  if (target) list = list.filter((d) => (d.target ?? "preview") === target);
  const page = list.slice(0, limit);
  sendJson(ctx, 200, {
    deployments: page.map(deploymentJson),
    pagination: { count: page.length, next: list.length > limit ? page[page.length - 1].createdAt : null, prev: null },
  });
}

function projectEnv(ctx: Ctx, p: Project, envId: string | undefined) {
  if (ctx.method === "GET" && !envId) return sendJson(ctx, 200, { envs: p.env });
  if (ctx.method === "POST" && !envId) {
    const body = jsonBody(ctx) as Partial<EnvVar> | undefined;
    if (!body || typeof body.key !== "string" || typeof body.value !== "string" || !Array.isArray(body.target)) {
      return error(ctx, 400, "bad_request", "Invalid request: key, value and target are required");
    }
    if (p.env.some((e) => e.key === body.key)) {
      return error(ctx, 400, "ENV_CONFLICT", `A variable with the name \`${body.key}\` already exists for the target production on branch undefined`, { key: body.key });
    }
    counter += 1;
    const created: EnvVar = { id: `env_${counter}`, key: body.key, value: body.value, target: body.target, type: body.type ?? "encrypted" };
    p.env.push(created);
    return sendJson(ctx, 201, { created });
  }
  if (ctx.method === "PATCH" && envId) {
    const e = p.env.find((x) => x.id === envId);
    if (!e) return error(ctx, 404, "not_found", "Environment variable not found");
    const body = jsonBody(ctx) as Partial<EnvVar> | undefined;
    if (!body || typeof body.value !== "string") return error(ctx, 400, "bad_request", "Invalid request: value should be string");
    e.value = body.value;
    return sendJson(ctx, 200, e);
  }
  error(ctx, 405, "method_not_allowed", "Method not allowed");
}

// The site double's collections seed route: the hosted handler's contract, in memory.
function site(ctx: Ctx, parts: string[]) {
  const d = deployments.find((x) => x.id === parts[0]);
  if (!d) return sendJson(ctx, 404, { error: "DEPLOYMENT_NOT_FOUND" });
  // The project's database: every deployment of one project shares it.
  const store = sites.get(d.projectId) ?? new Map<string, unknown[]>();
  sites.set(d.projectId, store);
  const [, a, b, collection, second] = parts;
  if (a !== "api" || b !== "collections" || !collection) return sendJson(ctx, 404, { error: "not found" });
  const items = store.get(collection) ?? [];
  if (ctx.method === "POST" && second === "seed") {
    if (script.seed_status) return sendJson(ctx, script.seed_status, { error: "seed failed" });
    if (items.length > 0) return sendJson(ctx, 200, { seeded: 0, skipped: true });
    const body = jsonBody(ctx) as { items?: unknown } | undefined;
    if (!body || (body.items !== undefined && !Array.isArray(body.items))) return sendJson(ctx, 400, { error: "invalid body" });
    const list = (body.items ?? []) as unknown[];
    store.set(collection, [...list]);
    return sendJson(ctx, 200, { seeded: list.length, skipped: false });
  }
  if (ctx.method === "GET" && !second) return sendJson(ctx, 200, items);
  sendJson(ctx, 404, { error: "not found" });
}

export const vercel: Service = {
  name: "vercel",
  base: "",
  handle(ctx: Ctx) {
    const parts = ctx.path.split("/").filter(Boolean).map(decodeURIComponent);
    if (parts[0] === "_sites") return site(ctx, parts.slice(1));
    if (!tokens.includes(authToken(ctx, ["Bearer"]))) {
      return error(ctx, 403, "forbidden", "Not authorized", { invalidToken: true });
    }
    if (rateLimited > 0) {
      rateLimited -= 1;
      const reset = String(Math.ceil(Date.now() / 1000) + 60);
      return error(ctx, 429, "rate_limited", "Rate limit exceeded", { limit: { remaining: 0, reset: Number(reset), total: 100 } }, {
        "X-RateLimit-Limit": "100",
        "X-RateLimit-Remaining": "0",
        "X-RateLimit-Reset": reset,
      });
    }
    const [version, kind, id, sub, subId] = parts;
    const m = ctx.method;
    if (m === "POST" && version === "v2" && kind === "files" && !id) return uploadFile(ctx);
    if (version === "v13" && kind === "deployments") {
      if (m === "POST" && !id) return createDeployment(ctx);
      if (m === "GET" && id && !sub) {
        const d = findDeployment(id);
        if (!d) return error(ctx, 404, "not_found", "Deployment not found");
        if (d.step < d.states.length) d.step += 1;
        return sendJson(ctx, 200, deploymentJson(d));
      }
    }
    if (m === "GET" && version === "v6" && kind === "deployments" && !id) return listDeployments(ctx);
    if (m === "GET" && version === "v2" && kind === "deployments" && id && sub === "events") {
      const d = findDeployment(id);
      if (!d) return error(ctx, 404, "not_found", "Deployment not found");
      const events: unknown[] = [
        { type: "command", created: d.createdAt, payload: { text: "Running build" } },
        { type: "stdout", created: d.createdAt + 1, payload: { text: "Building..." } },
      ];
      if (state(d) === "ERROR" && d.errorEvent) events.push({ type: "error", created: d.createdAt + 2, payload: { text: d.errorEvent } });
      return sendJson(ctx, 200, events);
    }
    if (version === "v9" && kind === "projects" && id && !sub && m === "GET") {
      const p = projectOf(id);
      if (!p) return error(ctx, 404, "not_found", "Project not found");
      return sendJson(ctx, 200, projectJson(p));
    }
    if (version === "v10" && kind === "projects" && id && sub === "env") {
      const p = projectOf(id);
      if (!p) return error(ctx, 404, "not_found", "Project not found");
      return projectEnv(ctx, p, subId);
    }
    error(ctx, 404, "not_found", "The requested path was not found");
  },
  admin(ctx: Ctx, sub: string, body: Record<string, unknown>) {
    if (sub === "tokens") {
      tokens = Array.isArray(body.tokens) ? body.tokens.map(String) : [...DEFAULT_TOKENS];
    } else if (sub === "script") {
      script = body as typeof script;
    } else if (sub === "rate_limit") {
      rateLimited = Number(body.count ?? 1);
    } else if (sub === "project") {
      const { id, name, ...extra } = body as { id?: string; name?: string };
      const p = ensureProject(String(name ?? id));
      if (id && p.id !== id) {
        projects.delete(p.id);
        p.id = String(id);
        projects.set(p.id, p);
      }
      p.extra = { ...p.extra, ...extra };
    } else if (sub === "env") {
      const p = ensureProject(String(body.project));
      counter += 1;
      p.env.push({ id: `env_${counter}`, key: String(body.key), value: String(body.value), target: ["production", "preview"], type: "encrypted" });
    } else if (sub === "state") {
      sendJson(ctx, 200, {
        deployments: deployments.map((d) => ({ ...deploymentJson(d), files: d.files, env: d.env, projectSettings: d.projectSettings })),
        projects: [...projects.values()].map((p) => ({ ...projectJson(p), env: p.env })),
        files: Object.fromEntries(files),
        sites: Object.fromEntries([...sites].map(([k, v]) => [k, Object.fromEntries(v)])),
      });
      return true;
    } else {
      return false;
    }
    sendJson(ctx, 200, { ok: true });
    return true;
  },
  reset() {
    tokens = [...DEFAULT_TOKENS];
    files = new Map();
    deployments = [];
    projects = new Map();
    sites = new Map();
    script = {};
    rateLimited = 0;
    counter = 0;
  },
};
