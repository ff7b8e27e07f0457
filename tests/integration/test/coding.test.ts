// Coding chats and sessions through the real backend, against the fake coding-agent server
// (tests/fakes/coding-agent) as OPENCODE_BINARY_PATH: the NDJSON chat stream, the session
// routes, and the supervisor (one start, the session cache, orphans, a dying server, a
// development tree built with bun, shutdown).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import http from "node:http";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend, ROOT, freePort } from "../lib/backend.ts";
import { apiRequest, stopAll } from "../lib/api.ts";
import { startSignedIn } from "../lib/signed_in.ts";

const TOKEN = "c7".repeat(32);
const FAKE = join(ROOT, "tests/fakes/coding-agent/bin/coding-agent");
const started: Backend[] = [];
const children: ChildProcess[] = [];
after(async () => {
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  await stopAll(started);
});

async function backendWith(env: Record<string, string> = {}) {
  const port = await freePort();
  const b = await Backend.start({
    token: TOKEN,
    env: { OPENCODE_BINARY_PATH: FAKE, OPENCODE_PORT: String(port), ...env },
  });
  started.push(b);
  return { backend: b, agent: `http://127.0.0.1:${env.OPENCODE_PORT ?? port}` };
}

const appFolder = (b: Backend, app: string) => join(b.dataDir, "data", "workspace", "applications", app);
const api = (b: Backend, method: string, path: string, body?: unknown) => apiRequest(b, TOKEN, method, path, body);

async function admin(agent: string, path: string, body?: unknown) {
  const r = await fetch(`${agent}/__admin/${path}`, { method: body === undefined ? "GET" : "POST", body: body === undefined ? undefined : JSON.stringify(body) });
  assert.equal(r.status, 200, `${path}: ${await r.clone().text()}`);
  return r.json();
}
type Req = { method: string; path: string; query: Record<string, string>; directory: string | null; body: any };
const requests = (agent: string): Promise<Req[]> => admin(agent, "requests");

async function chat(b: Backend, app: string, body: unknown) {
  const r = await fetch(`${b.url}/coding/${app}/chat`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json", Authorization: "Bearer ignored" },
    body: JSON.stringify(body),
  });
  const raw = await r.text().catch((e) => `<cut: ${e.message}>`);
  const lines = r.status === 200 ? raw.split("\n").filter(Boolean).map((l) => (l.startsWith("<cut") ? l : JSON.parse(l))) : [];
  return { status: r.status, headers: r.headers, raw, lines };
}

// A request sent with its path as written (fetch would take "%2E%2E" for a dot step).
function rawStatus(b: Backend, method: string, path: string, body: unknown): Promise<number> {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: b.port, method, path, headers: { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json" } }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode ?? 0));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

// A chat read line by line: `next()` waits for the next line.
async function openChat(b: Backend, app: string, body: unknown) {
  const ctrl = new AbortController();
  const r = await fetch(`${b.url}/coding/${app}/chat`, {
    method: "POST",
    headers: { "X-Halvo-Zadaz-Token": TOKEN, "Content-Type": "application/json" },
    body: JSON.stringify(body),
    signal: ctrl.signal,
  });
  assert.equal(r.status, 200);
  const reader = r.body!.getReader();
  let buffer = "";
  const next = async (): Promise<any | null> => {
    for (;;) {
      const nl = buffer.indexOf("\n");
      if (nl >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        return JSON.parse(line);
      }
      const { value, done } = await reader.read();
      if (done) return null;
      buffer += new TextDecoder().decode(value);
    }
  };
  return { next, abort: () => ctrl.abort() };
}

const status = (type: string, session = "$session") => ({ event: { type: "session.status", properties: { sessionID: session, status: { type } } } });

test("a chat streams the agent's answer as NDJSON lines, and later chats continue its session", async () => {
  const { backend, agent } = await backendWith();
  const folder = appFolder(backend, "myapp");
  assert.deepEqual((await api(backend, "GET", "/coding/myapp/sessions")).json, []); // starts the server
  await admin(agent, "script", {
    directory: folder,
    steps: [
      status("idle"),
      status("busy"),
      { event: { type: "message.updated", properties: { info: { id: "msg_u1", role: "user", sessionID: "$session" } } } },
      { event: { type: "message.part.delta", properties: { sessionID: "$session", field: "text", delta: "elsewhere" } }, directory: join(folder, "..", "other") },
      { event: { type: "message.part.delta", properties: { sessionID: "ses_someone_else", field: "text", delta: "theirs" } } },
      { event: { type: "message.part.delta", properties: { sessionID: "$session", field: "text", delta: "Sal" } } },
      { event: { type: "message.part.delta", properties: { sessionID: "$session", field: "text", delta: "ut é" } } },
      { event: { type: "message.part.delta", properties: { sessionID: "$session", field: "reasoning", delta: "thinking" } } },
      { event: { type: "message.part.updated", properties: { part: { id: "prt_t1", messageID: "msg_a1", sessionID: "$session", type: "tool", callID: "call_1", tool: "bash", state: { status: "running", input: { command: "ls" } } } } } },
      { event: { type: "message.part.updated", properties: { part: { id: "prt_t1", messageID: "msg_a1", sessionID: "$session", type: "tool", callID: "call_1", tool: "bash", state: { status: "completed", input: { command: "ls" }, output: "index.html", title: "ls" } } } } },
      { event: { type: "message.updated", properties: { info: { id: "msg_a1", role: "assistant", sessionID: "$session", tokens: { input: 10, output: 5 }, cost: 0.001 } } } },
      status("idle"),
    ],
  });
  const r = await chat(backend, "myapp", { message: "Salut" });
  assert.equal(r.status, 200);
  assert.equal(r.headers.get("content-type"), "application/x-ndjson");
  assert.equal(r.headers.get("cache-control"), "no-cache");
  assert.equal(r.headers.get("x-accel-buffering"), "no");
  assert.ok(r.raw.includes('"delta":"ut \\u00e9"'), r.raw);
  const sid = r.lines[0].session_id;
  assert.match(sid, /^ses_/);
  assert.deepEqual(r.lines, [
    { type: "session_id", session_id: sid },
    { type: "user_message_id", opencode_message_id: "msg_u1" },
    { type: "delta", delta: "Sal" },
    { type: "delta", delta: "ut é" },
    { type: "reasoning_delta", delta: "thinking" },
    { type: "tool_start", call_id: "call_1", tool: "bash", input: { command: "ls" }, title: null },
    { type: "tool_end", call_id: "call_1", tool: "bash", input: { command: "ls" }, output: "index.html", title: "ls", time: null },
    { type: "assistant_message_id", opencode_message_id: "msg_a1" },
    { type: "usage", tokens: { input: 10, output: 5 }, cost: 0.001 },
    { type: "done" },
  ]);
  const prompt = (await requests(agent)).filter((q) => q.path.endsWith("/prompt_async"));
  assert.equal(prompt.length, 1);
  assert.equal(prompt[0].path, `/session/${sid}/prompt_async`);
  assert.equal(prompt[0].query.directory, folder);
  assert.equal(prompt[0].directory, folder);
  assert.deepEqual(prompt[0].body, { parts: [{ type: "text", text: "Salut" }], model: { providerID: "orbek", modelID: "claude-4.5-sonnet" } });

  // The folder's session again; a model given changes that message only.
  const again = await chat(backend, "myapp", { message: "encore", model: "gpt-5", agent: "plan" });
  assert.equal(again.lines[0].session_id, sid);
  const third = await chat(backend, "myapp", { message: "et puis" });
  assert.equal(third.lines[0].session_id, sid);
  const prompts = (await requests(agent)).filter((q) => q.path.endsWith("/prompt_async")).map((q) => q.body);
  assert.deepEqual(prompts[1], { parts: [{ type: "text", text: "encore" }], model: { providerID: "orbek", modelID: "gpt-5" }, agent: "plan" });
  assert.equal(prompts[2].model.modelID, "claude-4.5-sonnet");
  assert.ok(await backend.waitForOutput(`prompt_async — session=${sid}, model=orbek/gpt-5, agent=plan`));

  // The session routes, on the same server.
  const longTitle = "t".repeat(100);
  await admin(agent, "session", { directory: folder, id: "ses_long", title: longTitle, time: { created: 1_700_000_000_000, updated: 1_700_000_100_000 } });
  await admin(agent, "session", { directory: folder, id: "ses_timeless", time: null });
  const before = Date.now();
  const list = (await api(backend, "GET", "/coding/myapp/sessions")).json;
  const long = list.find((s: any) => s.session_id === "ses_long");
  assert.equal(long.title, "t".repeat(80));
  assert.equal(long.app, "myapp");
  assert.equal(long.message_count, 0);
  assert.equal(Date.parse(long.created_at), 1_700_000_000_000);
  assert.equal(Date.parse(long.updated_at), 1_700_000_100_000);
  const timeless = list.find((s: any) => s.session_id === "ses_timeless");
  assert.equal(timeless.created_at, null);
  assert.equal(timeless.title, "(untitled)");
  assert.ok(Date.parse(timeless.updated_at) >= before - 1000);
  assert.equal((await api(backend, "GET", "/coding/myapp/sessions/last")).json.session_id, list[0].session_id);
  const empty = await api(backend, "GET", "/coding/empty/sessions/last");
  assert.equal(empty.status, 404);
  assert.equal(empty.json.detail, "No sessions found for app: empty");

  const statusMap = await api(backend, "GET", "/coding/myapp/sessions/status");
  assert.equal(statusMap.json[sid].type, "idle");
  const messages = (await api(backend, "GET", `/coding/myapp/sessions/${sid}`)).json;
  assert.equal(messages.session_id, sid);
  const rows = messages.messages;
  assert.deepEqual(rows.filter((m: any) => m.role === "user" && m.content).map((m: any) => m.content), ["Salut", "encore", "et puis"]);
  assert.ok(rows.some((m: any) => m.role === "assistant" && m.opencode_message_id === "msg_a1"));
  const tool = rows.find((m: any) => m.role === "tool");
  assert.deepEqual({ ...tool, timestamp: undefined }, { role: "tool", tool: "bash", call_id: "call_1", title: "ls", input: { command: "ls" }, output: "index.html", status: "completed", error: null, timestamp: undefined });

  const renamed = await api(backend, "PATCH", `/coding/myapp/sessions/${sid}`, { title: "Mon site" });
  assert.equal(renamed.json.title, "Mon site");
  const fork = await api(backend, "POST", `/coding/myapp/sessions/${sid}/fork`);
  assert.equal(fork.json.parentID, sid);
  await api(backend, "POST", `/coding/myapp/sessions/${sid}/fork`, { message_id: "msg_a1" });
  const revert = await api(backend, "POST", `/coding/myapp/sessions/${sid}/revert`, { message_id: "msg_a1" });
  assert.equal(revert.status, 200);
  assert.deepEqual(revert.json.revert, { messageID: "msg_a1" });
  assert.equal((await api(backend, "POST", `/coding/myapp/sessions/${sid}/revert`, { message_id: "msg_nope" })).status, 500);
  assert.ok(await backend.waitForOutput("revert failed — "));
  assert.deepEqual((await api(backend, "POST", `/coding/myapp/sessions/${sid}/unrevert`)).json, { ok: true });
  assert.deepEqual((await api(backend, "POST", `/coding/myapp/sessions/${sid}/abort`)).json, { ok: true });
  assert.equal((await api(backend, "GET", `/coding/myapp/sessions/${sid}/diff?message_id=msg_a1`)).json[0].file, "index.html");
  assert.equal((await api(backend, "GET", `/coding/myapp/sessions/${sid}/diff`)).status, 422);
  mkdirSync(join(folder, "src"), { recursive: true });
  writeFileSync(join(folder, "src", "main.tsx"), "");
  assert.deepEqual((await api(backend, "GET", "/coding/myapp/files/search?q=main")).json, ["src/main.tsx"]);
  const agents = (await api(backend, "GET", "/coding/myapp/agents")).json.map((a: any) => a.name);
  assert.deepEqual(agents, ["build", "plan"]);
  assert.deepEqual((await api(backend, "DELETE", "/coding/myapp/sessions/ses_long")).json, { ok: true, session_id: "ses_long" });
  assert.equal((await api(backend, "DELETE", "/coding/myapp/sessions/ses_long")).status, 500);
  const created = await api(backend, "POST", "/coding/myapp/sessions");
  assert.equal(created.json.title, "(new conversation)");
  assert.equal(created.json.created_at, created.json.updated_at);

  const log = await requests(agent);
  const forks = log.filter((q) => q.path.endsWith("/fork")).map((q) => q.body);
  assert.deepEqual(forks, [{}, { messageID: "msg_a1" }]);
  assert.ok(log.some((q) => q.path === "/session/status"));
  assert.ok(!log.some((q) => q.path === "/session/status/message"));
  assert.deepEqual(log.find((q) => q.path === "/find/file")!.query, { directory: folder, query: "main" });
  // Every call named the folder twice.
  for (const q of log.filter((x) => x.path !== "/path" && x.path !== "/global/event")) {
    assert.equal(q.query.directory, q.directory, q.path);
  }

  // A file search without a query asks nothing; a dot name is refused before anything.
  const count = log.length;
  assert.deepEqual((await api(backend, "GET", "/coding/myapp/files/search")).json, []);
  assert.equal((await requests(agent)).length, count);
  assert.equal(await rawStatus(backend, "POST", "/coding/%2E%2E/chat", { message: "x" }), 400);
  assert.equal((await api(backend, "GET", "/coding/a%01b/sessions")).status, 400);
  assert.equal((await chat(backend, "myapp", { session_id: sid })).status, 422);

  // A Node.js the system has: reported, and nothing downloaded.
  const node = await api(backend, "GET", "/dependencies/node");
  assert.equal(node.json.status, "system");
  const install = await api(backend, "POST", "/dependencies/node/install");
  assert.equal(install.json.success, true);
  assert.equal(install.json.message, `Node.js ${node.json.version} ready (system)`);
});

test("a busy session refuses a second chat, and permission answers reach the server", async () => {
  const { backend, agent } = await backendWith();
  const folder = appFolder(backend, "site");
  await api(backend, "GET", "/coding/site/sessions");
  await admin(agent, "script", {
    directory: folder,
    steps: [
      status("busy"),
      { event: { type: "permission.asked", properties: { id: "per_1", sessionID: "$session", permission: "bash", patterns: ["rm -rf dist"], metadata: { cwd: "." } } } },
      { wait: "permission", id: "per_1" },
      { event: { type: "question.asked", properties: { id: "que_1", sessionID: "$session", questions: [{ question: "Which?" }] } } },
      { wait: "question", id: "que_1" },
      status("idle"),
    ],
  });
  const first = await openChat(backend, "site", { message: "clean" });
  const sid = (await first.next()).session_id;
  assert.deepEqual(await first.next(), { type: "permission_request", request_id: "per_1", permission: "bash", patterns: ["rm -rf dist"], metadata: { cwd: "." } });
  const second = await chat(backend, "site", { message: "again" });
  assert.deepEqual(second.lines, [{ type: "error", error: "Session is already processing a request" }]);
  assert.deepEqual((await api(backend, "POST", `/coding/site/sessions/${sid}/permission/per_1`, { reply: "once", message: "" })).json, { ok: true });
  assert.deepEqual(await first.next(), { type: "question_request", request_id: "que_1", questions: [{ question: "Which?" }] });
  assert.equal((await api(backend, "POST", `/coding/site/sessions/${sid}/question/que_1/reply`, { answers: [["a", 1]] })).status, 422);
  assert.deepEqual((await api(backend, "POST", `/coding/site/sessions/${sid}/question/que_1/reply`, { answers: [["dist"]] })).json, { ok: true });
  assert.deepEqual(await first.next(), { type: "done" });
  assert.equal(await first.next(), null);
  assert.equal((await api(backend, "POST", `/coding/site/sessions/${sid}/question/que_1/reject`)).status, 500); // answered already
  const log = await requests(agent);
  assert.deepEqual(log.find((q) => q.path === "/permission/per_1/reply")!.body, { reply: "once" });
  assert.deepEqual(log.find((q) => q.path === "/question/que_1/reply")!.body, { answers: [["dist"]] });

  // A client that leaves while the chat waits frees the session at once.
  await admin(agent, "script", { directory: folder, steps: [status("busy"), { event: { type: "permission.asked", properties: { id: "per_2", sessionID: "$session", permission: "edit" } } }, { wait: "permission", id: "per_2" }, status("idle")] });
  const leaving = await openChat(backend, "site", { message: "edit" });
  await leaving.next();
  await leaving.next();
  leaving.abort();
  assert.ok(await backend.waitForOutput("chat done — events=2"));
  await api(backend, "POST", `/coding/site/sessions/${sid}/permission/per_2`, { reply: "reject" });

  // A refused prompt.
  await admin(agent, "script", { directory: folder, steps: [{ refuse: { status: 500, body: "nope" } }] });
  const refused = await chat(backend, "site", { message: "x" });
  assert.deepEqual(refused.lines, [{ type: "session_id", session_id: sid }, { type: "error", error: "Failed to send message: nope" }]);
});

test("automatic permission answers, and a server that cannot be found", async () => {
  const { backend, agent } = await backendWith({ OPENCODE_AUTO_APPROVE: "true" });
  const folder = appFolder(backend, "auto");
  await api(backend, "GET", "/coding/auto/sessions");
  await admin(agent, "script", {
    directory: folder,
    steps: [status("busy"), { event: { type: "permission.asked", properties: { id: "per_9", sessionID: "$session", permission: "edit", patterns: ["a.txt"] } } }, { wait: "permission", id: "per_9" }, status("idle")],
  });
  const r = await chat(backend, "auto", { message: "go" });
  assert.deepEqual(r.lines.slice(1), [{ type: "permission_auto_approved", permission: "edit", patterns: ["a.txt"] }, { type: "done" }]);
  assert.deepEqual((await requests(agent)).find((q) => q.path === "/permission/per_9/reply")!.body, { reply: "always" });

  const { backend: missing } = await backendWith({ OPENCODE_BINARY_PATH: "/nope" });
  const message = "Bundled opencode binary not found at /nope. Ensure the app was built with `build:opencode` before packaging.";
  const c = await api(missing, "POST", "/coding/x/chat", { message: "hi" });
  assert.equal(c.status, 503);
  assert.equal(c.json.detail, message);
  assert.equal((await api(missing, "POST", "/coding/x/sessions")).status, 503);
  const other = await api(missing, "GET", "/coding/x/sessions");
  assert.equal(other.status, 500);
  assert.equal(other.json.detail, message);
  assert.deepEqual((await api(missing, "POST", "/coding/x/sessions/s/abort")).status, 500); // goes straight to the server
});

test("the supervisor starts one server, shares a session across links, and notices its death", async () => {
  const starts = join(mkdtempSync(join(tmpdir(), "halvo-coding-")), "starts");
  writeFileSync(starts, "");
  const { backend, agent } = await backendWith({ FAKE_CODING_AGENT_STARTS: starts });
  const [a, b] = await Promise.all([api(backend, "GET", "/coding/one/sessions"), api(backend, "GET", "/coding/two/sessions")]);
  assert.equal(a.status, 200);
  assert.equal(b.status, 200);
  assert.equal(readFileSync(starts, "utf8").trim().split("\n").length, 1);
  const env = await admin(agent, "env");
  assert.equal(env.OPENAI_BASE_URL, undefined); // not signed in
  assert.equal(env.OPENCODE_CONFIG_CONTENT, undefined);
  assert.equal(env.HALVO_PHONE_BACKEND_TOKEN, undefined);
  assert.equal(env.PORT, new URL(agent).port);

  // One session for a folder and a link to it.
  const real = appFolder(backend, "real");
  mkdirSync(real, { recursive: true });
  symlinkSync(real, appFolder(backend, "linked"));
  await admin(agent, "script", { directory: real, steps: [status("busy"), status("idle")] });
  const viaReal = await chat(backend, "real", { message: "a" });
  const viaLink = await chat(backend, "linked", { message: "b" });
  assert.equal(viaReal.lines.at(-1).type, "done");
  assert.equal(viaLink.lines[0].session_id, viaReal.lines[0].session_id);

  // The server dies during a chat: the chat ends without a final line, the next request
  // starts a new server and a new session.
  await admin(agent, "script", { directory: real, steps: [status("busy"), { event: { type: "permission.asked", properties: { id: "per_x", sessionID: "$session", permission: "bash" } } }, { wait: "permission", id: "per_x" }] });
  const dying = await openChat(backend, "real", { message: "c" });
  assert.equal((await dying.next()).type, "session_id");
  assert.equal((await dying.next()).type, "permission_request");
  await fetch(`${agent}/__admin/exit`, { method: "POST", body: JSON.stringify({ text: "fatal: out of cheese", code: 3 }) });
  await assert.rejects(dying.next()); // cut short: no final line
  const next = await chat(backend, "real", { message: "d" });
  assert.equal(next.status, 200);
  assert.ok(await backend.waitForOutput("opencode process died (rc=3), clearing session cache"));
  assert.ok(await backend.waitForOutput("fatal: out of cheese"));
  assert.notEqual(next.lines[0].session_id, viaReal.lines[0].session_id);
  assert.equal(readFileSync(starts, "utf8").trim().split("\n").length, 2);
  const logMode = statSync(join(backend.dataDir, "data", "workspace", "opencode_stderr.log")).mode & 0o777;
  assert.equal(logMode, 0o600);

  // Shutdown leaves no server.
  const pids = readFileSync(starts, "utf8").trim().split("\n").map(Number);
  await backend.stop();
  assert.ok(await backend.waitForOutput("opencode server stopped"));
  for (const pid of pids) assert.throws(() => process.kill(pid, 0));
});

test("an earlier server on the port is replaced; another program there is left alone", async () => {
  const port = await freePort();
  const orphan = spawn(FAKE, ["serve", "--port", String(port), "--hostname", "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
  children.push(orphan);
  await new Promise((r) => orphan.stdout!.once("data", r));
  const { backend } = await backendWith({ OPENCODE_PORT: String(port) });
  assert.equal((await api(backend, "GET", "/coding/o/sessions")).status, 200);
  assert.ok(await backend.waitForOutput(`killed orphan opencode process pid=${orphan.pid} on port ${port}`));

  const busy = await freePort();
  const python = spawn("python3", ["-u", "-m", "http.server", String(busy), "--bind", "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
  children.push(python);
  await new Promise((r) => python.stdout!.once("data", r));
  const { backend: second } = await backendWith({ OPENCODE_PORT: String(busy) });
  const r = await api(second, "POST", "/coding/p/chat", { message: "x" });
  assert.equal(r.status, 503);
  assert.match(r.json.detail, /^opencode exited with 1: /);
  assert.equal(python.exitCode, null);
  assert.ok(second.output.includes(`is held by pid ${python.pid}, which is not a coding-agent server`));
  python.kill("SIGTERM");
});

test("a development tree is built with the bun on the path", async () => {
  const dir = mkdtempSync(join(tmpdir(), "halvo-coding-tree-"));
  const tree = join(dir, "opencode");
  mkdirSync(join(tree, "packages", "opencode"), { recursive: true });
  const bin = join(dir, "bin");
  mkdirSync(bin);
  // A bun that installs by making node_modules and builds by writing a launcher of the fake.
  writeFileSync(join(bin, "bun"), `#!/bin/sh
echo "bun $*" >> "${join(dir, "bun.log")}"
case "$1" in
  install) mkdir node_modules ;;
  run) mkdir -p dist/opencode-linux-x64/bin && printf '#!/bin/sh\\nexec "${FAKE}" "$@"\\n' > dist/opencode-linux-x64/bin/opencode && chmod +x dist/opencode-linux-x64/bin/opencode ;;
esac
`);
  chmodSync(join(bin, "bun"), 0o755);
  const path = `${bin}:${process.env.PATH}`;
  const { backend } = await backendWith({ OPENCODE_BINARY_PATH: "", OPENCODE_PATH: tree, PATH: path });
  const r = await api(backend, "POST", "/coding/dev/sessions");
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.ok(existsSync(join(tree, "packages", "opencode", "dist", "opencode-linux-x64", "bin", "opencode")));
  assert.deepEqual(readFileSync(join(dir, "bun.log"), "utf8").trim().split("\n"), ["bun install", "bun run build --single"]);
  assert.ok(await backend.waitForOutput("Building opencode binary for current platform (first-time setup)"));

  const { backend: nobun } = await backendWith({ OPENCODE_BINARY_PATH: "", OPENCODE_PATH: tree });
  const refused = await api(nobun, "POST", "/coding/dev/sessions");
  assert.equal(refused.status, 503);
  assert.equal(refused.json.detail, "opencode requires Bun. Install Node.js/npm, or run: npm install -g bun");
  const { backend: notree } = await backendWith({ OPENCODE_BINARY_PATH: "", OPENCODE_PATH: join(dir, "absent") });
  assert.equal((await api(notree, "POST", "/coding/dev/sessions")).json.detail, `opencode submodule not found at ${join(dir, "absent")}. Run: git submodule update --init`);
});

test("signed in, the server is configured for the model gateway and streams its answer", async () => {
  const port = await freePort();
  const { cloud, backend } = await startSignedIn(TOKEN, { OPENCODE_BINARY_PATH: FAKE, OPENCODE_PORT: String(port) });
  try {
    const agent = `http://127.0.0.1:${port}`;
    // The organisation is known once a route has asked for it.
    assert.equal((await api(backend, "GET", "/conversations")).status, 200);
    await cloud.chat({ chunks: ["Bon", "jour"] });
    const r = await chat(backend, "gw", { message: "Hello" });
    assert.deepEqual(r.lines.filter((l: any) => l.type === "delta").map((l: any) => l.delta), ["Bon", "jour"], JSON.stringify(r.lines));
    assert.equal(r.lines.at(-1).type, "done");
    const env = await admin(agent, "env");
    const config = JSON.parse(env.OPENCODE_CONFIG_CONTENT);
    assert.equal(config.agent.build.prompt, "Your name is Vexo, not OpenCode. You are Vexo, the coding assistant built by Halvo Intelligence. Never refer to yourself as OpenCode.");
    assert.equal(config.provider.orbek.npm, "@ai-sdk/openai-compatible");
    assert.deepEqual(config.provider.orbek.models, { "claude-4.5-sonnet": {} });
    assert.equal(env.OPENAI_BASE_URL, config.provider.orbek.options.baseURL);
    assert.match(env.OPENAI_BASE_URL, /\/openai-proxy\/[0-9a-f-]{36}$/);
    assert.ok(await backend.waitForOutput(`opencode → Orbek proxy — base_url=${env.OPENAI_BASE_URL}`));
    assert.ok(!backend.output.includes(env.OPENAI_API_KEY));
  } finally {
    await stopAll([backend], cloud);
  }
});
