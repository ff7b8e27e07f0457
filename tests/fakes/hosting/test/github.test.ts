// GitHub's REST API and its git over HTTP as the fake serves them: real git pushes and clones
// through Debian's git http-backend, GitHub's refusals and its pagination.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { FakeHosting } from "../client.ts";

let fake: FakeHosting;
const TOKEN = "ghp_fake_octo";
const OTHER = "ghp_fake_other";
const work = mkdtempSync(join(tmpdir(), "github-test-"));

before(async () => {
  fake = await FakeHosting.start();
});
after(async () => {
  await fake?.stop();
  rmSync(work, { recursive: true, force: true });
});
beforeEach(async () => {
  await fake.reset();
  await fake.admin("github/users", { login: "octo", token: TOKEN });
  await fake.admin("github/users", { login: "other", token: OTHER });
});

function api(path: string, init: { method?: string; token?: string | null; auth?: string; body?: unknown; version?: string } = {}) {
  const headers: Record<string, string> = { accept: "application/vnd.github+json" };
  if (init.auth !== undefined) headers.authorization = init.auth;
  else if (init.token !== null) headers.authorization = `token ${init.token ?? TOKEN}`;
  if (init.version) headers["x-github-api-version"] = init.version;
  if (init.body !== undefined) headers["content-type"] = "application/json";
  return fetch(`${fake.url("github")}${path}`, {
    method: init.method ?? (init.body === undefined ? "GET" : "POST"),
    headers,
    body: init.body === undefined ? undefined : JSON.stringify(init.body),
  });
}

async function createRepo(name: string, token = TOKEN, extra: Record<string, unknown> = {}) {
  const r = await api("/user/repos", { token, body: { name, private: false, auto_init: false, ...extra } });
  assert.equal(r.status, 201, await r.clone().text());
  return r.json();
}

// git runs without blocking this process's loop, so that pooled connections to the fake see
// their closes in time.
async function git(cwd: string, args: string[], env: Record<string, string> = {}): Promise<string> {
  const { stdout } = await promisify(execFile)("git", args, {
    cwd,
    encoding: "utf8",
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: work, GIT_TERMINAL_PROMPT: "0", ...env },
  });
  return stdout.trim();
}

async function tryGit(cwd: string, args: string[], env: Record<string, string> = {}): Promise<{ ok: boolean; err: string }> {
  try {
    await git(cwd, args, env);
    return { ok: true, err: "" };
  } catch (e) {
    return { ok: false, err: String((e as { stderr?: string }).stderr ?? e) };
  }
}

// A repository with one commit on main, its origin the fake's <web>/octo/<name>.git.
async function localRepo(name: string): Promise<string> {
  const dir = mkdtempSync(join(work, `${name}-`));
  await git(dir, ["init", "-q", "-b", "main"]);
  writeFileSync(join(dir, "index.html"), "<h1>hi</h1>\n");
  await git(dir, ["add", "-A"]);
  await git(dir, ["-c", "user.name=Tester", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "first"]);
  await git(dir, ["remote", "add", "origin", `${fake.url("git")}/octo/${name}.git`]);
  return dir;
}

function headerEnv(user: string, token: string): Record<string, string> {
  const basic = Buffer.from(`${user}:${token}`).toString("base64");
  return {
    GIT_CONFIG_COUNT: "1",
    GIT_CONFIG_KEY_0: `http.${fake.url("git")}/.extraheader`,
    GIT_CONFIG_VALUE_0: `Authorization: Basic ${basic}`,
  };
}

test("the token of `token` or `Bearer` names the user; anything else is refused as bad credentials", async () => {
  const cases: [string | undefined, number][] = [
    [`token ${TOKEN}`, 200],
    [`Bearer ${TOKEN}`, 200],
    [`bearer ${OTHER}`, 200],
    ["token wrong", 401],
    [`Basic ${Buffer.from(`x:${TOKEN}`).toString("base64")}`, 401],
    ["", 401],
  ];
  for (const [auth, status] of cases) {
    const r = await api("/user", { auth });
    assert.equal(r.status, status, String(auth));
    const body = await r.json();
    if (status === 401) assert.deepEqual({ message: body.message, status: body.status }, { message: "Bad credentials", status: "401" });
    else assert.ok(["octo", "other"].includes(body.login));
  }
  assert.equal((await api("/user", { version: "2022-11-28" })).status, 200);
  const old = await api("/user", { version: "2021-01-01" });
  assert.equal(old.status, 400);
  assert.match((await old.json()).message, /X-GitHub-Api-Version/);
});

test("a repository is created once per name and account; a second creation is GitHub's 422", async () => {
  const made = await createRepo("site", TOKEN, { private: true, description: "A site" });
  assert.equal(made.full_name, "octo/site");
  assert.equal(made.private, true);
  assert.equal(made.html_url, `${fake.url("git")}/octo/site`);
  assert.equal(made.pushed_at, null);
  const again = await api("/user/repos", { body: { name: "site" } });
  assert.equal(again.status, 422);
  const body = await again.json();
  assert.equal(body.message, "Repository creation failed.");
  assert.deepEqual(body.errors, [{ resource: "Repository", code: "custom", field: "name", message: "name already exists on this account" }]);
  await createRepo("site", OTHER); // the same name on another account is another repository
  for (const bad of [{}, { name: "" }, { name: "a/b" }]) assert.equal((await api("/user/repos", { body: bad })).status, 422);
  const missing = await api("/repos/octo/nothing");
  assert.equal(missing.status, 404);
  assert.equal((await missing.json()).message, "Not Found");
  assert.equal((await api("/repos/octo/site", { token: OTHER })).status, 404, "another user's private repository is not found");
  assert.equal((await (await api("/repos/octo/site")).json()).description, "A site");
});

test("the repository list pages at most 100 at a time with a Link header to the next page", async () => {
  for (let i = 0; i < 5; i++) await createRepo(`r${i}`);
  const first = await api("/user/repos?sort=updated&direction=desc&per_page=2");
  const names = (await first.json()).map((r: { name: string }) => r.name);
  assert.deepEqual(names, ["r4", "r3"]);
  const link = first.headers.get("link") ?? "";
  const next = /<([^>]+)>; rel="next"/.exec(link)?.[1];
  assert.ok(next, link);
  assert.match(link, /[?&]page=3>; rel="last"/);
  const second = await fetch(next!, { headers: { authorization: `token ${TOKEN}` } });
  assert.deepEqual((await second.json()).map((r: { name: string }) => r.name), ["r2", "r1"]);
  const all = await api("/user/repos?per_page=500");
  assert.equal((await all.json()).length, 5);
  assert.equal(all.headers.get("link"), null);
  assert.deepEqual(await (await api("/user/repos", { token: OTHER })).json(), []);
});

test("git over HTTP refuses requests without x-access-token credentials, with GitHub's realm", async () => {
  await createRepo("site");
  const dir = await localRepo("site");
  const plain = await tryGit(dir, ["push", "origin", "main"]);
  assert.equal(plain.ok, false);
  const refused = await fetch(`${fake.url("git")}/octo/site.git/info/refs?service=git-receive-pack`);
  assert.equal(refused.status, 401);
  assert.equal(refused.headers.get("www-authenticate"), 'Basic realm="GitHub"');
  for (const [user, token] of [
    ["octo", TOKEN],
    ["x-access-token", "wrong"],
  ]) {
    assert.equal((await tryGit(dir, ["push", "origin", "main"], headerEnv(user, token))).ok, false, `${user}:${token}`);
  }
  const other = await tryGit(dir, ["push", "origin", "main"], headerEnv("x-access-token", OTHER));
  assert.equal(other.ok, false);
  assert.match(other.err, /403|denied/);
  const unknown = await fetch(`${fake.url("git")}/octo/none.git/info/refs?service=git-upload-pack`, {
    headers: { authorization: `Basic ${Buffer.from(`x-access-token:${TOKEN}`).toString("base64")}` },
  });
  assert.equal(unknown.status, 404);
  assert.equal((await (await api("/repos/octo/site")).json()).pushed_at, null, "no refused push moved pushed_at");
});

test("a push with the token in git's request header lands in the bare repository, moves pushed_at and is logged", async () => {
  await createRepo("site");
  const dir = await localRepo("site");
  const ok = await tryGit(dir, ["push", "-u", "origin", "main"], headerEnv("x-access-token", TOKEN));
  assert.ok(ok.ok, ok.err);
  const repo = await (await api("/repos/octo/site")).json();
  assert.ok(repo.pushed_at, "pushed_at set");
  const state = await fake.admin("github/repo?repo=octo/site");
  assert.equal(await git(work, ["--git-dir", state.dir, "log", "-1", "--format=%an|%s", "main"]), "Tester|first");
  const branches = await (await api("/repos/octo/site/branches?per_page=10")).json();
  assert.deepEqual(branches.map((b: { name: string }) => b.name), ["main"]);
  const clone = join(work, `clone-${Date.now()}`);
  assert.ok((await tryGit(work, ["clone", "-q", `${fake.url("git")}/octo/site`, clone], headerEnv("x-access-token", TOKEN))).ok);
  const seen = (await fake.requests("git")).map((r) => r.headers.authorization);
  const expected = `Basic ${Buffer.from(`x-access-token:${TOKEN}`).toString("base64")}`;
  assert.ok(seen.length > 0 && seen.every((s) => s === expected), "every request the git service saw is logged with its Authorization");
});

test("pull requests need a head with commits beyond the base; the open ones are listed", async () => {
  await createRepo("site");
  const dir = await localRepo("site");
  const env = headerEnv("x-access-token", TOKEN);
  await git(dir, ["push", "-q", "origin", "main", "main:same"], env);
  const none = await api("/repos/octo/site/pulls", { body: { title: "Same", head: "same", base: "main" } });
  assert.equal(none.status, 422);
  const refused = await none.json();
  assert.equal(refused.message, "Validation Failed");
  assert.match(refused.errors[0].message, /No commits between main and same/);
  assert.equal((await api("/repos/octo/site/pulls", { body: { title: "X", head: "nope", base: "main" } })).status, 422);
  await git(dir, ["checkout", "-q", "-b", "feature"]);
  writeFileSync(join(dir, "more.html"), "more\n");
  await git(dir, ["add", "-A"]);
  await git(dir, ["-c", "user.name=Tester", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "more"]);
  await git(dir, ["push", "-q", "origin", "feature"], env);
  const made = await api("/repos/octo/site/pulls", { body: { title: "More", body: "b", head: "octo:feature", base: "main" } });
  assert.equal(made.status, 201);
  const pr = await made.json();
  assert.equal(pr.number, 1);
  assert.equal(pr.html_url, `${fake.url("git")}/octo/site/pull/1`);
  const open = await (await api("/repos/octo/site/pulls?state=open&per_page=5")).json();
  assert.deepEqual(open.map((p: { number: number; head: { ref: string }; base: { ref: string } }) => [p.number, p.head.ref, p.base.ref]), [[1, "feature", "main"]]);
  assert.equal((await api("/repos/octo/site/pulls", { body: { title: "Again", head: "feature", base: "main" } })).status, 422);
});

test("workflow runs are filtered by status and workflow; an unknown workflow is not found", async () => {
  await createRepo("site");
  const runs = [
    { id: 1, name: "CI", status: "completed", conclusion: "failure", workflow_id: 7, head_branch: "main", head_sha: "a".repeat(40) },
    { id: 2, name: "CI", status: "in_progress", conclusion: null, workflow_id: 7, head_branch: "main", head_sha: "b".repeat(40) },
    { id: 3, name: "Deploy", status: "queued", conclusion: null, workflow_id: 8, head_branch: "main", head_sha: "c".repeat(40) },
  ];
  await fake.admin("github/runs", { repo: "octo/site", runs, workflows: [{ id: 7, path: ".github/workflows/ci.yml" }, { id: 8, path: ".github/workflows/deploy.yml" }] });
  const ids = async (path: string) => {
    const r = await api(path);
    assert.equal(r.status, 200, path);
    return (await r.json()).workflow_runs.map((x: { id: number }) => x.id);
  };
  assert.deepEqual(await ids("/repos/octo/site/actions/runs?per_page=5"), [1, 2, 3]);
  assert.deepEqual(await ids("/repos/octo/site/actions/runs?status=in_progress"), [2]);
  assert.deepEqual(await ids("/repos/octo/site/actions/runs?status=failure"), [1]);
  assert.deepEqual(await ids("/repos/octo/site/actions/workflows/ci.yml/runs"), [1, 2]);
  assert.deepEqual(await ids("/repos/octo/site/actions/workflows/8/runs"), [3]);
  assert.equal((await api("/repos/octo/site/actions/workflows/none.yml/runs")).status, 404);
  assert.equal((await api("/repos/octo/gone/actions/runs")).status, 404);
});

test("an exhausted rate limit answers 403 with no requests remaining, until it is lifted", async () => {
  await fake.admin("github/rate-limit", { exhausted: true });
  const r = await api("/user");
  assert.equal(r.status, 403);
  assert.equal(r.headers.get("x-ratelimit-remaining"), "0");
  assert.match((await r.json()).message, /^API rate limit exceeded/);
  assert.equal((await api("/user", { token: "wrong" })).status, 401, "bad credentials are refused first");
  await fake.admin("github/rate-limit", { exhausted: false });
  assert.equal((await api("/user")).status, 200);
});
