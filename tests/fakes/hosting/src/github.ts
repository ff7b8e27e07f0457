// GitHub's REST API: the token's user, repositories (each one a real bare repository that the
// git service serves), branches read from that repository, pull requests, scripted workflow
// runs, the API-version check and, on request, the exhausted rate limit.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { type Ctx, type Service, jsonBody, sendJson } from "./service.ts";

const DOCS = "https://docs.github.com/rest";
const SUPPORTED_VERSIONS = ["2022-11-28"];

export interface Repo {
  id: number;
  owner: string;
  name: string;
  private: boolean;
  description: string | null;
  default_branch: string;
  created_at: string;
  updated_at: string;
  pushed_at: string | null;
  stargazers_count: number;
  forks_count: number;
  dir: string; // the bare repository
}

interface Pull {
  number: number;
  title: string;
  body: string;
  state: "open" | "closed";
  head: string;
  base: string;
  user: string;
}

interface State {
  tokens: Map<string, string>; // token → login
  repos: Map<string, Repo>; // "owner/name" lower-cased → repo
  pulls: Map<string, Pull[]>;
  runs: Map<string, Record<string, unknown>[]>;
  workflows: Map<string, Record<string, unknown>[]>;
  rateLimited: boolean;
  nextId: number;
  clock: number; // repositories created later sort as updated later even within one millisecond
}

function fresh(): State {
  return { tokens: new Map(), repos: new Map(), pulls: new Map(), runs: new Map(), workflows: new Map(), rateLimited: false, nextId: 1, clock: 0 };
}

let state = fresh();
let root = "";

// The folder that holds the bare repositories (<owner>/<name>.git), made on first use.
export function repoRoot(): string {
  if (!root) root = mkdtempSync(join(tmpdir(), "fake-github-"));
  return root;
}

export function loginOfToken(token: string): string | undefined {
  return state.tokens.get(token);
}

export function findRepo(owner: string, name: string): Repo | undefined {
  return state.repos.get(`${owner}/${name.replace(/\.git$/, "")}`.toLowerCase());
}

function stamp(): string {
  state.clock = Math.max(state.clock + 1, Date.now());
  return new Date(state.clock).toISOString().replace(/\.\d{3}Z$/, "Z");
}

export function markPushed(repo: Repo): void {
  repo.pushed_at = stamp();
  repo.updated_at = repo.pushed_at;
}

function git(dir: string, args: string[]): string {
  return execFileSync("git", ["--git-dir", dir, ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
}

function branches(repo: Repo): { name: string; sha: string }[] {
  let out = "";
  try {
    out = git(repo.dir, ["for-each-ref", "--format=%(refname:short) %(objectname)", "refs/heads"]);
  } catch {
    return [];
  }
  return out
    .split("\n")
    .filter(Boolean)
    .map((l) => {
      const [name, sha] = l.split(" ");
      return { name, sha };
    });
}

function commitsBetween(repo: Repo, base: string, head: string): number {
  try {
    return Number(git(repo.dir, ["rev-list", "--count", `refs/heads/${base}..refs/heads/${head}`]));
  } catch {
    return 0;
  }
}

function webBase(all: Record<string, Service>): string {
  return all.git?.base ?? "";
}
let services: Record<string, Service> = {};

function repoJson(r: Repo) {
  const web = webBase(services);
  const full = `${r.owner}/${r.name}`;
  return {
    id: r.id,
    node_id: `R_${r.id}`,
    name: r.name,
    full_name: full,
    private: r.private,
    owner: { login: r.owner, id: 1, type: "User" },
    html_url: `${web}/${full}`,
    description: r.description,
    fork: false,
    url: `${github.base}/repos/${full}`,
    clone_url: `${web}/${full}.git`,
    created_at: r.created_at,
    updated_at: r.updated_at,
    pushed_at: r.pushed_at,
    stargazers_count: r.stargazers_count,
    watchers_count: r.stargazers_count,
    forks_count: r.forks_count,
    default_branch: r.default_branch,
    visibility: r.private ? "private" : "public",
  };
}

function pullJson(repo: Repo, p: Pull) {
  const web = webBase(services);
  const shaOf = (b: string) => branches(repo).find((x) => x.name === b)?.sha ?? null;
  return {
    number: p.number,
    state: p.state,
    title: p.title,
    body: p.body,
    html_url: `${web}/${repo.owner}/${repo.name}/pull/${p.number}`,
    user: { login: p.user },
    head: { ref: p.head, sha: shaOf(p.head) },
    base: { ref: p.base, sha: shaOf(p.base) },
  };
}

function error(ctx: Ctx, status: number, message: string, extra: Record<string, unknown> = {}, headers: Record<string, string> = {}) {
  sendJson(ctx, status, { message, ...extra, documentation_url: DOCS, status: String(status) }, headers);
}

function notFound(ctx: Ctx) {
  error(ctx, 404, "Not Found");
}

function perPage(ctx: Ctx, fallback = 30): number {
  const n = Number(ctx.query.get("per_page") ?? fallback);
  return Math.max(1, Math.min(100, Number.isFinite(n) ? Math.floor(n) : fallback));
}

function page(ctx: Ctx): number {
  const n = Number(ctx.query.get("page") ?? 1);
  return Math.max(1, Number.isFinite(n) ? Math.floor(n) : 1);
}

// One page of `items` with GitHub's Link header (next and last) when more follow.
function paged<T>(ctx: Ctx, items: T[], fallback = 30): { items: T[]; headers: Record<string, string> } {
  const size = perPage(ctx, fallback);
  const at = page(ctx);
  const last = Math.max(1, Math.ceil(items.length / size));
  const headers: Record<string, string> = {};
  if (at < last) {
    const link = (p: number) => {
      const q = new URLSearchParams(ctx.query);
      q.set("page", String(p));
      q.set("per_page", String(size));
      return `<${github.base}${ctx.path}?${q}>`;
    };
    headers.Link = `${link(at + 1)}; rel="next", ${link(last)}; rel="last"`;
  }
  return { items: items.slice((at - 1) * size, at * size), headers };
}

function rateHeaders(remaining: number): Record<string, string> {
  return {
    "x-ratelimit-limit": "5000",
    "x-ratelimit-remaining": String(remaining),
    "x-ratelimit-used": String(5000 - remaining),
    "x-ratelimit-reset": String(Math.floor(Date.now() / 1000) + 3600),
    "x-ratelimit-resource": "core",
  };
}

function createRepo(ctx: Ctx, login: string) {
  const body = jsonBody(ctx) as Record<string, unknown> | undefined;
  const name = typeof body?.name === "string" ? body.name : "";
  if (!body || !/^[A-Za-z0-9._-]{1,100}$/.test(name) || name === "." || name === "..") {
    return error(ctx, 422, "Repository creation failed.", {
      errors: [{ resource: "Repository", code: "missing_field", field: "name" }],
    });
  }
  if (findRepo(login, name)) {
    return error(ctx, 422, "Repository creation failed.", {
      errors: [{ resource: "Repository", code: "custom", field: "name", message: "name already exists on this account" }],
    });
  }
  const dir = join(repoRoot(), login, `${name}.git`);
  execFileSync("git", ["init", "--quiet", "--bare", "--initial-branch=main", dir], { stdio: "ignore" });
  const now = stamp();
  const repo: Repo = {
    id: state.nextId++,
    owner: login,
    name,
    private: body.private === true,
    description: typeof body.description === "string" ? body.description : null,
    default_branch: "main",
    created_at: now,
    updated_at: now,
    pushed_at: null,
    stargazers_count: 0,
    forks_count: 0,
    dir,
  };
  state.repos.set(`${login}/${name}`.toLowerCase(), repo);
  sendJson(ctx, 201, repoJson(repo));
}

function listRepos(ctx: Ctx, login: string) {
  const sort = ctx.query.get("sort") ?? "full_name";
  const direction = ctx.query.get("direction") ?? (sort === "full_name" ? "asc" : "desc");
  const key = (r: Repo): string =>
    sort === "created" ? r.created_at : sort === "updated" ? r.updated_at : sort === "pushed" ? (r.pushed_at ?? "") : `${r.owner}/${r.name}`.toLowerCase();
  const mine = [...state.repos.values()].filter((r) => r.owner === login);
  mine.sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : a.id - b.id) * (direction === "asc" ? 1 : -1));
  const { items, headers } = paged(ctx, mine);
  sendJson(ctx, 200, items.map(repoJson), headers);
}

function runsOf(ctx: Ctx, slug: string, workflow?: string) {
  let runs = state.runs.get(slug) ?? [];
  if (workflow !== undefined) {
    const flows = state.workflows.get(slug) ?? [];
    const flow = flows.find((w) => String(w.id) === workflow || String(w.path ?? "").split("/").pop() === workflow);
    if (!flow) return notFound(ctx);
    runs = runs.filter((r) => r.workflow_id === flow.id);
  }
  const status = ctx.query.get("status");
  if (status) runs = runs.filter((r) => r.status === status || r.conclusion === status);
  const branch = ctx.query.get("branch");
  if (branch) runs = runs.filter((r) => r.head_branch === branch);
  const { items, headers } = paged(ctx, runs);
  sendJson(ctx, 200, { total_count: runs.length, workflow_runs: items }, headers);
}

function pulls(ctx: Ctx, repo: Repo, login: string) {
  const slug = `${repo.owner}/${repo.name}`.toLowerCase();
  const list = state.pulls.get(slug) ?? [];
  if (ctx.method === "GET") {
    const want = ctx.query.get("state") ?? "open";
    const shown = list.filter((p) => want === "all" || p.state === want);
    const { items, headers } = paged(ctx, shown);
    return sendJson(ctx, 200, items.map((p) => pullJson(repo, p)), headers);
  }
  const body = (jsonBody(ctx) ?? {}) as Record<string, unknown>;
  const title = typeof body.title === "string" ? body.title : "";
  const head = typeof body.head === "string" ? body.head.replace(/^[^:]+:/, "") : "";
  const base = typeof body.base === "string" ? body.base : "";
  const names = branches(repo).map((b) => b.name);
  const invalid = (field: string, code: string) =>
    error(ctx, 422, "Validation Failed", { errors: [{ resource: "PullRequest", field, code }] });
  if (!title) return invalid("title", "missing_field");
  if (!base || !names.includes(base)) return invalid("base", "invalid");
  if (!head || !names.includes(head)) return invalid("head", "invalid");
  if (list.some((p) => p.state === "open" && p.head === head && p.base === base)) {
    return error(ctx, 422, "Validation Failed", {
      errors: [{ resource: "PullRequest", code: "custom", message: `A pull request already exists for ${repo.owner}:${head}.` }],
    });
  }
  if (commitsBetween(repo, base, head) === 0) {
    return error(ctx, 422, "Validation Failed", {
      errors: [{ resource: "PullRequest", code: "custom", message: `No commits between ${base} and ${head}` }],
    });
  }
  const number = list.reduce((m, p) => Math.max(m, p.number), 0) + 1;
  const pull: Pull = { number, title, body: typeof body.body === "string" ? body.body : "", state: "open", head, base, user: login };
  state.pulls.set(slug, [...list, pull]);
  sendJson(ctx, 201, pullJson(repo, pull));
}

export const github: Service = {
  name: "github",
  base: "",
  ready(all) {
    services = all;
  },
  handle(ctx: Ctx) {
    const version = ctx.req.headers["x-github-api-version"];
    if (version !== undefined && !SUPPORTED_VERSIONS.includes(String(version))) {
      return error(ctx, 400, `Unsupported 'X-GitHub-Api-Version' header value: ${String(version)}`);
    }
    const token = (() => {
      const h = String(ctx.req.headers.authorization ?? "");
      const m = /^(token|bearer) +(\S+)$/i.exec(h);
      return m ? m[2] : "";
    })();
    const login = token ? state.tokens.get(token) : undefined;
    if (!login) return error(ctx, 401, "Bad credentials");
    if (state.rateLimited) {
      return sendJson(
        ctx,
        403,
        {
          message: "API rate limit exceeded for user ID 1. If you reach out to GitHub Support for help, please include the request ID.",
          documentation_url: "https://docs.github.com/rest/overview/rate-limits-for-the-rest-api",
          status: "403",
        },
        rateHeaders(0),
      );
    }
    const parts = ctx.path.split("/").filter(Boolean).map(decodeURIComponent);
    if (ctx.path === "/user" && ctx.method === "GET") {
      return sendJson(ctx, 200, { login, id: 1, type: "User", name: login, html_url: `${webBase(services)}/${login}` }, rateHeaders(4999));
    }
    if (ctx.path === "/user/repos") {
      if (ctx.method === "POST") return createRepo(ctx, login);
      if (ctx.method === "GET") return listRepos(ctx, login);
    }
    if (parts[0] === "repos" && parts.length >= 3) {
      const repo = findRepo(parts[1], parts[2]);
      if (!repo || (repo.private && repo.owner !== login)) return notFound(ctx);
      const rest = parts.slice(3);
      const slug = `${repo.owner}/${repo.name}`.toLowerCase();
      if (rest.length === 0 && ctx.method === "GET") return sendJson(ctx, 200, repoJson(repo), rateHeaders(4999));
      if (rest.length === 1 && rest[0] === "branches" && ctx.method === "GET") {
        const { items, headers } = paged(ctx, branches(repo));
        return sendJson(ctx, 200, items.map((b) => ({ name: b.name, commit: { sha: b.sha }, protected: false })), headers);
      }
      if (rest.length === 1 && rest[0] === "pulls" && (ctx.method === "GET" || ctx.method === "POST")) return pulls(ctx, repo, login);
      if (rest.length === 2 && rest[0] === "actions" && rest[1] === "runs" && ctx.method === "GET") return runsOf(ctx, slug);
      if (rest.length === 4 && rest[0] === "actions" && rest[1] === "workflows" && rest[3] === "runs" && ctx.method === "GET") {
        return runsOf(ctx, slug, rest[2]);
      }
    }
    notFound(ctx);
  },
  // users {login, token}; runs {repo, runs: [...], workflows?: [...]}; rate-limit {exhausted};
  // repo?repo=owner/name → {dir, …} (the bare repository's folder, for the tests to read).
  admin(ctx, sub, body) {
    if (sub === "users") {
      state.tokens.set(String(body.token), String(body.login));
      sendJson(ctx, 200, { ok: true });
      return true;
    }
    if (sub === "runs") {
      const slug = String(body.repo).toLowerCase();
      state.runs.set(slug, (body.runs as Record<string, unknown>[]) ?? []);
      state.workflows.set(slug, (body.workflows as Record<string, unknown>[]) ?? []);
      sendJson(ctx, 200, { ok: true });
      return true;
    }
    if (sub === "rate-limit") {
      state.rateLimited = body.exhausted === true;
      sendJson(ctx, 200, { ok: true });
      return true;
    }
    if (sub === "repo") {
      const [owner, name] = String(ctx.query.get("repo") ?? "").split("/");
      const repo = owner && name ? findRepo(owner, name) : undefined;
      if (!repo) sendJson(ctx, 404, { error: "no such repository" });
      else sendJson(ctx, 200, { ...repoJson(repo), dir: repo.dir });
      return true;
    }
    return false;
  },
  reset() {
    state = fresh();
    if (root) rmSync(root, { recursive: true, force: true });
    root = "";
  },
  stop() {
    if (root) rmSync(root, { recursive: true, force: true });
  },
};
